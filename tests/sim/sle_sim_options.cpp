/*
 * Turns command-line words into simulator settings and runs a socket server on them until a stop
 * flag is raised. Common and per-host settings both go through apply_setting, so the two forms
 * share one set of names and limits. The common ones fill the defaults first, and the per-host
 * sets are built from those. run_program hands both to the server before it starts.
 */
#include "sle_sim_options.h"

#include "sim_options.h"
#include "sle_sim_server.h"

namespace sle::sim {

// Sets one field from its text form. The address is parsed on its own; any other name is looked up
// in kFields, where a row holds the name, the lowest and highest value and the setter.
bool apply_setting(Settings &s, std::string_view name, std::string_view value, std::string &error) {
    // The bounds fit the type each setter casts to. The two data lengths stop at 2095, the
    // 2100-byte packet limit less the 5 header bytes.
    static const ::sim::NumberSetting<Settings> kFields[] = {
        {"acb-len", 1, 2095, [](Settings &s, long v) { s.acb_data_len = uint16_t(v); }},
        {"acb-num", 0, 255, [](Settings &s, long v) { s.acb_buffers = uint8_t(v); }},
        {"icb-len", 0, 2095, [](Settings &s, long v) { s.icb_data_len = uint16_t(v); }},
        {"icb-num", 0, 255, [](Settings &s, long v) { s.icb_buffers = uint8_t(v); }},
        {"credits", 0, 255, [](Settings &s, long v) { s.credits = uint8_t(v); }},
        {"max-announce-len", 0, 65535, [](Settings &s, long v) { s.max_announce_data_len = uint16_t(v); }},
        {"announce-sets", 0, 255, [](Settings &s, long v) { s.announce_sets = uint8_t(v); }},
        {"filter-list", 0, 255, [](Settings &s, long v) { s.accept_filter_list_size = uint8_t(v); }},
        {"version", 0, 255, [](Settings &s, long v) { s.version = uint8_t(v); }},
        {"company-id", 0, 65535, [](Settings &s, long v) { s.company_id = uint16_t(v); }},
        {"subversion", 0, 65535, [](Settings &s, long v) { s.subversion = uint16_t(v); }},
        {"tx-power", -128, 127, [](Settings &s, long v) { s.tx_power = int8_t(v); }},
        {"rssi", -128, 127, [](Settings &s, long v) { s.rssi = int8_t(v); }},
        {"rf-packets", 0, 65535, [](Settings &s, long v) { s.rf_packets = uint16_t(v); }},
        {"rf-rssi", 0, 255, [](Settings &s, long v) { s.rf_rssi = uint8_t(v); }},
    };
    if (name == "address") {
        // Parsed into a local, so a bad address leaves the old one in s.
        Address a;
        if (!::sim::parse_setting_address(value, a, error)) return false;
        s.address = a;
        return true;
    }
    return ::sim::apply_number(kFields, s, name, value, error);
}

const char *usage() {
    return "usage: sle_ctrl_sim --socket PATH [--NAME VALUE ...] [--host N:NAME=VALUE[,NAME=VALUE...] ...]\n"
           "  settings: address acb-len acb-num icb-len icb-num credits max-announce-len\n"
           "            announce-sets filter-list version company-id subversion tx-power rssi\n"
           "            rf-packets rf-rssi\n"
           "  --host N:... applies to the N-th host to connect (0-based), over the common settings\n";
}

bool parse_options(const std::vector<std::string> &args, ProgramOptions &out, std::string &error) {
    ::sim::CommandLine cl;
    auto common = [&](std::string_view name, std::string_view value, std::string &err) {
        return apply_setting(out.defaults, name, value, err);
    };
    if (!::sim::parse_command_line(args, common, cl, error)) return false;
    out.socket_path = cl.socket_path;
    out.help = cl.help;
    // Comes after the whole line is parsed, when out.defaults is complete.
    if (!::sim::settings_per_host(cl, out.defaults, apply_setting, out.hosts, error)) return false;
    // A request for help is valid without a socket path.
    if (out.socket_path.empty() && !out.help) {
        error = "--socket PATH is required";
        return false;
    }
    return true;
}

int run_program(const std::vector<std::string> &args, const std::atomic<bool> &stop) {
    ProgramOptions opt;
    std::string error;
    const bool parsed = parse_options(args, opt, error);
    if (auto rc = ::sim::exit_before_serving("sle_ctrl_sim", parsed, opt.help, error, usage())) return *rc;
    // A long-running program keeps no packet record.
    opt.defaults.keep_record = false;
    Server server(opt.socket_path, opt.defaults);
    // s is a copy. The server uses a host's own settings in place of the defaults, not on top of
    // them, so keep_record has to be cleared in each set too.
    for (auto [i, s] : opt.hosts) {
        s.keep_record = false;
        server.set_host_settings(i, s);
    }
    server.keep_finished(false);
    if (!server.start()) return 1;
    ::sim::serve_until_stopped("sle_ctrl_sim", opt.socket_path, stop);
    server.stop();
    return 0;
}

}  // namespace sle::sim
