// sle_ctrl_sim: simulated SLE controllers on a Unix SOCK_SEQPACKET socket.
// Point SLE_DEVICE_NODE at the socket path; every host that connects gets
// its own controller. Ends on SIGINT or SIGTERM.
#include "sim_options.h"
#include "sle_sim_options.h"

int main(int argc, char **argv) {
    const std::atomic<bool> &stop = sim::stop_on_signals();
    return sle::sim::run_program(std::vector<std::string>(argv + 1, argv + argc), stop);
}
