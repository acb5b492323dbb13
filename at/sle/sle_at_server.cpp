// sle_at_server: the SLE host driven by AT lines from a console (ostrel).
// Starts with SLE off, serves console lines until "Quit", then turns SLE off.
// The controller node comes from SLE_DEVICE_NODE; no store directory is
// registered, so pairings last as long as the process.
#include <cstdio>

#include "at_engine.h"
#include "sle_at_cmd.h"
#include "sle_device_discovery.h"

int main() {
    // Line-buffered before the first output: the loop's own setvbuf comes too
    // late for that, and printers on other threads write lines of their own.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::fputs("spark link main start.\n", stdout);
    (void)cmd_main_add_functions(sle_at_enable_register, sle_at_register_all);
    (void)disable_sle();
    std::fputs("spark link main end.\n", stdout);
    return 0;
}
