/*
 * Turns command-line text into simulator settings and runs the simulated controller with them
 * until a stop flag is set. run_program calls parse_options, which sends each common option
 * through apply_setting into the defaults and then builds the per-connection settings on top of
 * those. A failure travels back as false with its text in error, and run_program exits before
 * building a server.
 */
#include "le_sim_ctrl_options.h"

#include <algorithm>
#include <charconv>

#include "le_sim_ctrl_server.h"
#include "sim_options.h"

namespace le::sim_ctrl {

// Names with a format of their own are handled first; the rest go through the number table. The
// special names parse or check the value before assigning, so a refused value leaves s unchanged.
bool apply_setting(Settings &s, std::string_view name, std::string_view value, std::string &error) {
    // Each row holds a name, its lowest and highest value, and a setter. The bounds fit the type
    // the setter casts to, so a value within them narrows without loss. A bound wider than its
    // field would wrap: 256 stored as uint8_t becomes 0.
    static const ::sim::NumberSetting<Settings> kFields[] = {
        {"acl-len", 1, 65535, [](Settings &s, long v) { s.acl_len = uint16_t(v); }},
        {"acl-num", 1, 255, [](Settings &s, long v) { s.acl_num = uint8_t(v); }},
        {"credits", 0, 255, [](Settings &s, long v) { s.credits = uint8_t(v); }},
        {"hci-version", 0, 255, [](Settings &s, long v) { s.hci_version = uint8_t(v); }},
        {"hci-revision", 0, 65535, [](Settings &s, long v) { s.hci_revision = uint16_t(v); }},
        {"manufacturer", 0, 65535, [](Settings &s, long v) { s.manufacturer = uint16_t(v); }},
        {"subversion", 0, 65535, [](Settings &s, long v) { s.subversion = uint16_t(v); }},
        {"accept-list", 0, 255, [](Settings &s, long v) { s.accept_list_size = uint8_t(v); }},
        {"adv-tx-power", -127, 20, [](Settings &s, long v) { s.adv_tx_power = int8_t(v); }},
        {"rssi", -127, 20, [](Settings &s, long v) { s.rssi = int8_t(v); }},
        {"tx-power", -127, 20, [](Settings &s, long v) { s.tx_power = int8_t(v); }},
        {"max-tx-power", -127, 20, [](Settings &s, long v) { s.max_tx_power = int8_t(v); }},
        {"resolving-list", 0, 255, [](Settings &s, long v) { s.resolving_list_size = uint8_t(v); }},
        {"max-adv-data-len", 31, 1650, [](Settings &s, long v) { s.max_adv_data_len = uint16_t(v); }},
        {"adv-sets", 1, 240, [](Settings &s, long v) { s.adv_sets = uint8_t(v); }},
        {"periodic-list", 1, 255, [](Settings &s, long v) { s.periodic_list_size = uint8_t(v); }},
    };
    if (name == "address") {
        // A local takes the parsed bytes so that s.address changes only on success. After the
        // reversal, aa:bb:cc:dd:ee:ff has 0xff in byte 0.
        Address a;
        if (!::sim::parse_setting_address(value, a, error)) return false;
        std::reverse(a.begin(), a.end());  // written most significant first, kept as on the wire
        s.address = a;
        return true;
    }
    if (name == "event-mask" || name == "le-event-mask" || name == "le-features" || name == "le-states") {
        uint64_t v = 0;
        // from_chars does not accept a 0x prefix in base 16, so it is removed here. Only the
        // lower-case form is: "0XFF" would stop at the X and be refused.
        std::string_view digits = value.substr(0, 2) == "0x" ? value.substr(2) : value;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        // Refuses a bare "0x" (no digits), a value over 64 bits (ec is set) and trailing text such
        // as "12g" (end stops early).
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            error = std::string(name) + " wants a hexadecimal mask, got \"" + std::string(value) + "\"";
            return false;
        }
        if (name == "le-features" || name == "le-states") {
            // The bits as one number: bit n is feature (or state) bit n.
            auto &bytes = name == "le-features" ? s.le_features : s.le_states;
            // Lowest byte first: 0x0120 puts 0x20 in byte 0 and 0x01 in byte 1.
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(v >> (8 * i));
            return true;
        }
        (name == "event-mask" ? s.event_mask : s.le_event_mask) = v;
        return true;
    }
    if (name == "unknown") {
        if (value != "status" && value != "complete") {
            error = "unknown wants status or complete, got \"" + std::string(value) + "\"";
            return false;
        }
        s.unknown_as_complete = value == "complete";
        return true;
    }
    // Any name not taken above reaches this lookup, misspelt ones included.
    return ::sim::apply_number(kFields, s, name, value, error);
}

// The names are listed by hand, so a setting added to apply_setting has to be added here too.
const char *usage() {
    return "usage: le_ctrl_sim [--socket PATH] [--time-scale N] [--NAME VALUE ...] [--host N:NAME=VALUE[,...] ...]\n"
           "  --socket defaults to $LE_DEVICE_NODE\n"
           "  settings: address acl-len acl-num credits hci-version hci-revision manufacturer\n"
           "            subversion accept-list adv-tx-power rssi tx-power max-tx-power\n"
           "            resolving-list max-adv-data-len adv-sets periodic-list\n"
           "            unknown(status|complete) event-mask le-event-mask le-features le-states (hex)\n"
           "  --host N:... applies to the N-th connection (0-based), over the common settings\n";
}

// Options are written straight into out while parsing, so after a false return it may be partly
// filled.
bool parse_options(const std::vector<std::string> &args, const char *env_node, ProgramOptions &out,
                   std::string &error) {
    ::sim::CommandLine cl;
    // time-scale belongs to the whole program, so it is caught here and kept out of apply_setting.
    // That also keeps it out of --host, which uses apply_setting directly.
    auto option = [&](std::string_view name, std::string_view value, std::string &err) {
        if (name != "time-scale") return apply_setting(out.defaults, name, value, err);
        long v = 0;
        if (!::sim::parse_setting_number(name, value, 1, 1000000, v, err)) return false;
        out.time_scale = uint32_t(v);
        return true;
    };
    if (!::sim::parse_command_line(args, option, cl, error)) return false;
    out.socket_path = cl.socket_path;
    out.help = cl.help;
    // This runs after the command line has been parsed, so out.defaults is complete before the
    // per-connection settings are laid over it.
    if (!::sim::settings_per_host(cl, out.defaults, apply_setting, out.hosts, error)) return false;
    // The command line wins over the environment. An empty LE_DEVICE_NODE counts as unset and
    // leads to the error below, unless help was asked for.
    if (out.socket_path.empty() && env_node) out.socket_path = env_node;
    if (out.socket_path.empty() && !out.help) {
        error = "--socket PATH (or LE_DEVICE_NODE) is required";
        return false;
    }
    return true;
}

int run_program(const std::vector<std::string> &args, const char *env_node, const std::atomic<bool> &stop) {
    ProgramOptions opt;
    std::string error;
    const bool parsed = parse_options(args, env_node, opt, error);
    if (auto rc = ::sim::exit_before_serving("le_ctrl_sim", parsed, opt.help, error, usage())) return *rc;
    // A long-running program keeps no command record.
    opt.defaults.keep_record = false;
    Server server(opt.socket_path, opt.defaults);
    // These settings were built before keep_record was cleared in the defaults, so each needs
    // clearing too. s is a copy; opt.hosts keeps its values.
    for (auto [i, s] : opt.hosts) {
        s.keep_record = false;
        server.set_host_settings(i, s);
    }
    server.keep_finished(false);
    server.air().set_time_scale(opt.time_scale);
    // All configuration comes before start(), so the first connection already meets it.
    if (!server.start()) return 1;
    ::sim::serve_until_stopped("le_ctrl_sim", opt.socket_path, stop);
    server.stop();
    return 0;
}

}  // namespace le::sim_ctrl
