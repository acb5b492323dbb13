#include "sle_sim_options.h"

#include <charconv>
#include <cstdio>
#include <thread>

#include "sle_sim_server.h"

namespace sle::sim {

bool parse_number(std::string_view v, long min, long max, long &out) {
    int base = 10;
    bool negative = false;
    if (!v.empty() && v[0] == '-') {
        negative = true;
        v.remove_prefix(1);
    }
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    // One sign at most, before the prefix: from_chars would take a second one
    // (and "--LONG_MIN" would overflow the negation below).
    if (v.empty() || v[0] == '-') return false;
    long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
    if (ec != std::errc() || end != v.data() + v.size()) return false;
    if (negative) n = -n;
    if (n < min || n > max) return false;
    out = n;
    return true;
}

bool parse_address(std::string_view v, Address &a) {
    if (v.size() != 17) return false;
    for (size_t i = 0; i < 6; ++i) {
        if (i && v[i * 3 - 1] != ':') return false;
        auto [end, ec] = std::from_chars(v.data() + i * 3, v.data() + i * 3 + 2, a[i], 16);
        if (ec != std::errc() || end != v.data() + i * 3 + 2) return false;
    }
    return true;
}

bool apply_setting(Settings &s, std::string_view name, std::string_view value, std::string &error) {
    struct Field {
        std::string_view name;
        long min, max;
        void (*set)(Settings &, long);
    };
    static const Field kFields[] = {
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
    };
    if (name == "address") {
        Address a;
        if (!parse_address(value, a)) {
            error = "address wants aa:bb:cc:dd:ee:ff, got \"" + std::string(value) + "\"";
            return false;
        }
        s.address = a;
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
    return "usage: sle_ctrl_sim --socket PATH [--NAME VALUE ...] [--host N:NAME=VALUE[,NAME=VALUE...] ...]\n"
           "  settings: address acb-len acb-num icb-len icb-num credits max-announce-len\n"
           "            announce-sets filter-list version company-id subversion tx-power rssi\n"
           "  --host N:... applies to the N-th host to connect (0-based), over the common settings\n";
}

bool parse_options(const std::vector<std::string> &args, ProgramOptions &out, std::string &error) {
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
    // Per-host settings start from the common ones, wherever they stood.
    for (const auto &[index, items] : per_host) {
        Settings s = out.defaults;
        for (const auto &[n, v] : items)
            if (!apply_setting(s, n, v, error)) return false;
        out.hosts[index] = s;
    }
    if (out.socket_path.empty() && !out.help) {
        error = "--socket PATH is required";
        return false;
    }
    return true;
}

int run_program(const std::vector<std::string> &args, const std::atomic<bool> &stop) {
    ProgramOptions opt;
    std::string error;
    if (!parse_options(args, opt, error)) {
        std::fprintf(stderr, "sle_ctrl_sim: %s\n%s", error.c_str(), usage());
        return 2;
    }
    if (opt.help) {
        std::fputs(usage(), stdout);
        return 0;
    }
    // A long-running program keeps no packet record.
    opt.defaults.keep_record = false;
    Server server(opt.socket_path, opt.defaults);
    for (auto [i, s] : opt.hosts) {
        s.keep_record = false;
        server.set_host_settings(i, s);
    }
    server.keep_finished(false);
    if (!server.start()) return 1;
    std::printf("sle_ctrl_sim listening on %s\n", opt.socket_path.c_str());
    std::fflush(stdout);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    return 0;
}

}  // namespace sle::sim
