// Command line of the simulator program, and the settings names it shares
// with tests:
//   sle_ctrl_sim --socket PATH [--NAME VALUE ...] [--host N:NAME=VALUE[,NAME=VALUE...] ...]
// --NAME VALUE sets a setting for every host; --host N:... for the N-th host
// to connect (0-based), on top of the common ones.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sle_sim_controller.h"

namespace sle::sim {

// A decimal or 0x hex number (one leading minus) within [min, max]; an
// address written aa:bb:cc:dd:ee:ff, byte 0 first. Shared with the LE
// simulator's command line.
bool parse_number(std::string_view v, long min, long max, long &out);
bool parse_address(std::string_view v, std::array<uint8_t, 6> &a);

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
