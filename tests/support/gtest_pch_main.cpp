// The program that carries the test programs' precompiled header: built as
// an executable so that the header's code model (-fPIE) is theirs.
int main() { return 0; }
