// sle_ctrl_sim: simulated SLE controllers on a Unix SOCK_SEQPACKET socket.
// Point SLE_DEVICE_NODE at the socket path; every host that connects gets
// its own controller. Ends on SIGINT or SIGTERM.
#include <csignal>

#include "sle_sim_options.h"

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
    return sle::sim::run_program(args, g_stop);
}
