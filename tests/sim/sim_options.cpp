/*
 * Turns program arguments into a CommandLine and covers the start and stop of a program's main.
 * parse_command_line stores --socket and --host itself and passes other names to the caller's
 * Option, which can use the parse_setting helpers to check a value and word the error.
 * exit_before_serving turns the outcome into an exit status or lets the program go on to
 * serve_until_stopped, which waits on a flag such as the one stop_on_signals returns.
 */
#include "sim_options.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <thread>

namespace sim {

// out is written only on success. "-0x10" loses its sign, then its prefix, is read as 16 in base
// 16 and negated to -16. A bare "0x" is too short for the prefix rule, so decimal reading stops at
// the x and it is refused.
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

// With the length fixed at 17, byte i starts at i * 3 and its colon stands just before it: byte 2
// is read from 6 and 7, its colon from 5. A refusal part way leaves the bytes already read in a.
bool parse_address(std::string_view v, std::array<uint8_t, 6> &a) {
    if (v.size() != 17) return false;
    for (size_t i = 0; i < 6; ++i) {
        if (i && v[i * 3 - 1] != ':') return false;
        auto [end, ec] = std::from_chars(v.data() + i * 3, v.data() + i * 3 + 2, a[i], 16);
        if (ec != std::errc() || end != v.data() + i * 3 + 2) return false;
    }
    return true;
}

bool parse_setting_address(std::string_view value, std::array<uint8_t, 6> &a, std::string &error) {
    if (parse_address(value, a)) return true;
    error = "address wants aa:bb:cc:dd:ee:ff, got \"" + std::string(value) + "\"";
    return false;
}

bool parse_setting_number(std::string_view name, std::string_view value, long min, long max, long &out,
                          std::string &error) {
    if (parse_number(value, min, max, out)) return true;
    error = std::string(name) + " wants a number from " + std::to_string(min) + " to " + std::to_string(max) +
            ", got \"" + std::string(value) + "\"";
    return false;
}

bool parse_command_line(const std::vector<std::string> &args, const Option &option, CommandLine &out,
                        std::string &error) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            // Parsing goes on, so a bad argument later on the line still makes the result false.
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
            // "2:a=1,b=x=y" gives host 2 the pairs a, 1 and b, x=y: an item ends at a comma, a
            // name at its first equals sign. A repeated --host for one index appends, "2:" adds no
            // entry, and a trailing comma is accepted.
            while (!rest.empty()) {
                auto comma = rest.find(',');
                std::string_view item = rest.substr(0, comma);
                auto eq = item.find('=');
                if (eq == std::string_view::npos) {
                    error = "--host item \"" + std::string(item) + "\" wants NAME=VALUE";
                    return false;
                }
                out.per_host[size_t(index)].emplace_back(item.substr(0, eq), item.substr(eq + 1));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (!option(name, value, error)) {
            return false;
        }
    }
    return true;
}

std::optional<int> exit_before_serving(const char *program, bool parsed, bool help, const std::string &error,
                                       const char *usage) {
    // Tested before help, so a refused line that also holds --help exits with 2.
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\n%s", program, error.c_str(), usage);
        return 2;
    }
    if (help) {
        std::fputs(usage, stdout);
        return 0;
    }
    return std::nullopt;
}

void serve_until_stopped(const char *program, const std::string &path, const std::atomic<bool> &stop) {
    std::printf("%s listening on %s\n", program, path.c_str());
    // Output to a pipe is buffered; the flush lets a reader see the line before the wait below,
    // which checks stop every 50 ms.
    std::fflush(stdout);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {
// At file scope because a signal handler gets no argument to reach it by; once true, it stays
// true.
std::atomic<bool> g_stop{false};
extern "C" void on_stop_signal(int) { g_stop.store(true); }
}  // namespace

const std::atomic<bool> &stop_on_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return g_stop;
}

}  // namespace sim
