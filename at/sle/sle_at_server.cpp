// sle_at_server: the SLE host driven by AT lines from a console (ostrel).
// Starts with SLE off, serves console lines until "Quit", then turns SLE off.
// The controller node comes from SLE_DEVICE_NODE; no store directory is
// registered, so pairings last as long as the process.
#include <cstdio>

#include "at_engine.h"
#include "sle_at_cmd.h"
#include "sle_device_discovery.h"

namespace {
constexpr uint32_t kDisableWaitMs = 5000;
}  // namespace

int main() {
    // Line-buffered before the first output: the loop's own setvbuf comes too
    // late for that, and printers on other threads write lines of their own.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::fputs("spark link main start.\n", stdout);
    (void)cmd_main_add_functions(sle_at_enable_register, sle_at_register_all);
    // The host writes the controller reset on its own thread: wait for the
    // cleanup's report, or the reset dies with the process.
    if (disable_sle() == 0) {
        (void)btsrv_sle_wait_disable_done(kDisableWaitMs);
    }
    std::fputs("spark link main end.\n", stdout);
    return 0;
}
