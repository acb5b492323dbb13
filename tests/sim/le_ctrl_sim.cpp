// le_ctrl_sim: simulated LE controllers on a Unix SOCK_SEQPACKET socket.
// Point LE_DEVICE_NODE at the socket path; every connection gets its own
// controller on one air. Ends on SIGINT or SIGTERM.
#include <cstdlib>

#include "le_sim_ctrl_options.h"
#include "sim_options.h"

int main(int argc, char **argv) {
    const std::atomic<bool> &stop = sim::stop_on_signals();
    return le::sim_ctrl::run_program(std::vector<std::string>(argv + 1, argv + argc), std::getenv("LE_DEVICE_NODE"),
                                     stop);
}
