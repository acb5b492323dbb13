// Command line of the simulator program (the common form is in
// sim_options.h), and the settings names it shares with tests:
//   sle_ctrl_sim --socket PATH [--NAME VALUE ...] [--host N:NAME=VALUE[,NAME=VALUE...] ...]
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sle_sim_controller.h"

namespace sle::sim {

// Setting names: address (aa:bb:cc:dd:ee:ff, byte 0 first), acb-len, acb-num,
// icb-len, icb-num, credits, max-announce-len, announce-sets, filter-list,
// version, company-id, subversion, tx-power, rssi. Numbers are decimal or 0x hex.
bool apply_setting(Settings &s, std::string_view name, std::string_view value, std::string &error);

struct ProgramOptions {
    std::string socket_path;
    Settings defaults;
    std::map<size_t, Settings> hosts;
    bool help = false;
};

bool parse_options(const std::vector<std::string> &args, ProgramOptions &out, std::string &error);
const char *usage();

// Runs the server until stop becomes true; the program's main with a stop flag.
int run_program(const std::vector<std::string> &args, const std::atomic<bool> &stop);

}  // namespace sle::sim
