// Brings the sample mouse up with sle_uuid_server_init, serves until standard
// input closes, then turns SLE off. The controller node comes from
// SLE_DEVICE_NODE.
#include <cstdio>
#include <unistd.h>

#include "sle_device_discovery.h"
#include "sle_uuid_server.h"

namespace {
constexpr uint32_t kDisableWaitMs = 5000;
}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    (void)sle_uuid_server_init();
    // Some of the sample's lines end without a line feed.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof(buf)) > 0) {
    }
    // The host writes the controller reset on its own thread: wait for it, or
    // the reset dies with the process.
    if (disable_sle() == 0) {
        (void)btsrv_sle_wait_disable_done(kDisableWaitMs);
    }
    std::fputs("sle uuid server demo end.\n", stdout);
    return 0;
}
