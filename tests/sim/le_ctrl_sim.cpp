// le_ctrl_sim: simulated LE controllers on a Unix SOCK_SEQPACKET socket.
// Point LE_DEVICE_NODE at the socket path; every connection gets its own
// controller on one air. Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>

#include "le_sim_ctrl_options.h"

namespace {
std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop.store(true); }
}  // namespace

int main(int argc, char **argv) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    return le::sim_ctrl::run_program(args, std::getenv("LE_DEVICE_NODE"), g_stop);
}
