#include "le_sim_ctrl_options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <thread>

#include "le_sim_ctrl_server.h"
#include "sle_sim_options.h"

namespace le::sim_ctrl {

using sle::sim::parse_number;

bool apply_setting(Settings &s, std::string_view name, std::string_view value, std::string &error) {
    struct Field {
        std::string_view name;
        long min, max;
        void (*set)(Settings &, long);
    };
    static const Field kFields[] = {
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
    };
    if (name == "address") {
        Address a;
        if (!sle::sim::parse_address(value, a)) {
            error = "address wants aa:bb:cc:dd:ee:ff, got \"" + std::string(value) + "\"";
            return false;
        }
        std::reverse(a.begin(), a.end());  // written most significant first, kept as on the wire
        s.address = a;
        return true;
    }
    if (name == "event-mask" || name == "le-event-mask") {
        uint64_t v = 0;
        std::string_view digits = value.substr(0, 2) == "0x" ? value.substr(2) : value;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            error = std::string(name) + " wants a hexadecimal mask, got \"" + std::string(value) + "\"";
            return false;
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
    for (const auto &f : kFields) {
        if (f.name != name) continue;
        long v = 0;
        if (!parse_number(value, f.min, f.max, v)) {
            error = std::string(name) + " wants a number from " + std::to_string(f.min) + " to " +
                    std::to_string(f.max) + ", got \"" + std::string(value) + "\"";
            return false;
        }
        f.set(s, v);
        return true;
    }
    error = "unknown setting \"" + std::string(name) + "\"";
    return false;
}

const char *usage() {
    return "usage: le_ctrl_sim [--socket PATH] [--time-scale N] [--NAME VALUE ...] [--host N:NAME=VALUE[,...] ...]\n"
           "  --socket defaults to $LE_DEVICE_NODE\n"
           "  settings: address acl-len acl-num credits hci-version hci-revision manufacturer\n"
           "            subversion accept-list adv-tx-power rssi tx-power max-tx-power\n"
           "            unknown(status|complete) event-mask le-event-mask (hex)\n"
           "  --host N:... applies to the N-th connection (0-based), over the common settings\n";
}

bool parse_options(const std::vector<std::string> &args, const char *env_node, ProgramOptions &out,
                   std::string &error) {
    std::map<size_t, std::vector<std::pair<std::string, std::string>>> per_host;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            out.help = true;
            continue;
        }
        if (a.substr(0, 2) != "--" || i + 1 >= args.size()) {
            error = "expected --NAME VALUE at \"" + std::string(a) + "\"";
            return false;
        }
        std::string_view name = a.substr(2), value = args[++i];
        if (name == "socket") {
            out.socket_path = value;
        } else if (name == "time-scale") {
            long v = 0;
            if (!parse_number(value, 1, 1000000, v)) {
                error = "time-scale wants a number from 1 to 1000000, got \"" + std::string(value) + "\"";
                return false;
            }
            out.time_scale = uint32_t(v);
        } else if (name == "host") {
            auto colon = value.find(':');
            long index = 0;
            if (colon == std::string_view::npos || !parse_number(value.substr(0, colon), 0, 1000000, index)) {
                error = "--host wants N:NAME=VALUE[,...], got \"" + std::string(value) + "\"";
                return false;
            }
            std::string_view rest = value.substr(colon + 1);
            while (!rest.empty()) {
                auto comma = rest.find(',');
                std::string_view item = rest.substr(0, comma);
                auto eq = item.find('=');
                if (eq == std::string_view::npos) {
                    error = "--host item \"" + std::string(item) + "\" wants NAME=VALUE";
                    return false;
                }
                per_host[size_t(index)].emplace_back(item.substr(0, eq), item.substr(eq + 1));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (!apply_setting(out.defaults, name, value, error)) {
            return false;
        }
    }
    for (const auto &[index, items] : per_host) {
        Settings s = out.defaults;
        for (const auto &[n, v] : items)
            if (!apply_setting(s, n, v, error)) return false;
        out.hosts[index] = s;
    }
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
    if (!parse_options(args, env_node, opt, error)) {
        std::fprintf(stderr, "le_ctrl_sim: %s\n%s", error.c_str(), usage());
        return 2;
    }
    if (opt.help) {
        std::fputs(usage(), stdout);
        return 0;
    }
    // A long-running program keeps no command record.
    opt.defaults.keep_record = false;
    Server server(opt.socket_path, opt.defaults);
    for (auto [i, s] : opt.hosts) {
        s.keep_record = false;
        server.set_host_settings(i, s);
    }
    server.keep_finished(false);
    server.air().set_time_scale(opt.time_scale);
    if (!server.start()) return 1;
    std::printf("le_ctrl_sim listening on %s\n", opt.socket_path.c_str());
    std::fflush(stdout);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    return 0;
}

}  // namespace le::sim_ctrl
