// LE hosts in processes of their own (le_host_driver, through HostProcess)
// on a simulated LE controller server that runs in the calling process:
// LE_DEVICE_NODE names the server's socket to each driver. Free of any test
// framework, so benchmarks use it too.
#pragma once

#include <string>

#include "host_child.h"

namespace le_test {

using test_support::field;

// A host process of the LE driver (LE_HOST_DRIVER, under the tests'
// emulator on cross builds).
class LeHostProcess : public test_support::HostProcess {
 public:
    LeHostProcess() : test_support::HostProcess("LE_DEVICE_NODE", LE_HOST_DRIVER, LE_HOST_EMULATOR) {}

    // Starts the driver and its host with stack timers scale times faster:
    // the STARTED line, or empty when the host did not come up.
    std::string start_host(const std::string &socket_path, unsigned scale = 1) {
        if (!start(socket_path)) return {};
        if (scale > 1) send("timescale " + std::to_string(scale));
        send("start");
        const auto l = wait_line("STARTED");
        return l ? *l : std::string();
    }
};

}  // namespace le_test
