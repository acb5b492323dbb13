// Command line of the simulated LE controller program:
//   le_ctrl_sim [--socket PATH] [--time-scale N] [--NAME VALUE ...] [--host N:NAME=VALUE[,NAME=VALUE...] ...]
// Without --socket the path is LE_DEVICE_NODE from the environment.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "le_sim_ctrl.h"

namespace le::sim_ctrl {

// Setting names: address (aa:bb:cc:dd:ee:ff, the most significant byte
// first, as addresses are written), acl-len, acl-num, credits, hci-version,
// hci-revision, manufacturer, subversion, accept-list, adv-tx-power, rssi,
// tx-power, max-tx-power, unknown (status or complete), event-mask and
// le-event-mask (the power-on masks, hexadecimal). Numbers are decimal or 0x hex.
bool apply_setting(Settings &s, std::string_view name, std::string_view value, std::string &error);

struct ProgramOptions {
    std::string socket_path;
    uint32_t time_scale = 1;
    Settings defaults;
    std::map<size_t, Settings> hosts;
    bool help = false;
};

// env_node: LE_DEVICE_NODE as the caller read it (null when unset).
bool parse_options(const std::vector<std::string> &args, const char *env_node, ProgramOptions &out, std::string &error);
const char *usage();

// Runs the server until stop becomes true; the program's main with a stop flag.
int run_program(const std::vector<std::string> &args, const char *env_node, const std::atomic<bool> &stop);

}  // namespace le::sim_ctrl
