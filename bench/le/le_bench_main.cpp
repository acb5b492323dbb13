// The main of every LE host benchmark program. The LE host prints its lines
// on standard output: the figures go to the original standard output, the
// host's lines to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

int main(int argc, char **argv) {
    const int figures = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (figures < 0 || null < 0 || dup2(null, 1) < 0) return 1;
    close(null);
    std::ofstream out("/proc/self/fd/" + std::to_string(figures));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
