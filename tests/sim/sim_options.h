// The command line shared by the simulated controller programs:
//   PROGRAM [--socket PATH] [--NAME VALUE ...] [--host N:NAME=VALUE[,NAME=VALUE...] ...]
// --NAME VALUE is a program option or a setting for every host; --host N:...
// sets settings for the N-th host to connect (0-based), on top of the common
// ones wherever they stand. Each program keeps its own settings and names.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// A decimal or 0x hex number (one leading minus) within [min, max].
bool parse_number(std::string_view v, long min, long max, long &out);
// An address written aa:bb:cc:dd:ee:ff, the first written byte in a[0].
bool parse_address(std::string_view v, std::array<uint8_t, 6> &a);
// parse_number and parse_address for a setting, with the error a user reads.
bool parse_setting_address(std::string_view value, std::array<uint8_t, 6> &a, std::string &error);
bool parse_setting_number(std::string_view name, std::string_view value, long min, long max, long &out,
                          std::string &error);

// A numeric setting: its name, its range and where it goes.
template <class Settings>
struct NumberSetting {
    std::string_view name;
    long min, max;
    void (*set)(Settings &, long);
};

// Sets the numeric setting `name` from the table; false with the error when
// the name is not there or the value is out of range.
template <class Settings, size_t N>
bool apply_number(const NumberSetting<Settings> (&table)[N], Settings &s, std::string_view name, std::string_view value,
                  std::string &error) {
    for (const auto &f : table) {
        if (f.name != name) continue;
        long v = 0;
        if (!parse_setting_number(name, value, f.min, f.max, v, error)) return false;
        f.set(s, v);
        return true;
    }
    error = "unknown setting \"" + std::string(name) + "\"";
    return false;
}

using NameValue = std::pair<std::string, std::string>;

struct CommandLine {
    std::string socket_path;
    bool help = false;                                  // --help or -h
    std::map<size_t, std::vector<NameValue>> per_host;  // --host items, in order
};

// Every --NAME VALUE other than --socket and --host goes to `option`, in the
// order given (program options and common settings); it refuses with false
// and the error.
using Option = std::function<bool(std::string_view name, std::string_view value, std::string &error)>;
bool parse_command_line(const std::vector<std::string> &args, const Option &option, CommandLine &out,
                        std::string &error);

// The settings of every host named by --host: the common ones, then the
// host's items through apply.
template <class Settings, class Apply>
bool settings_per_host(const CommandLine &cl, const Settings &common, Apply apply, std::map<size_t, Settings> &out,
                       std::string &error) {
    for (const auto &[index, items] : cl.per_host) {
        Settings s = common;
        for (const auto &[n, v] : items)
            if (!apply(s, n, v, error)) return false;
        out[index] = s;
    }
    return true;
}

// What a program does before it serves: exit status 2 with the error and
// the usage on standard error when the command line was refused, 0 with the
// usage on standard output for --help; nothing when it goes on.
std::optional<int> exit_before_serving(const char *program, bool parsed, bool help, const std::string &error,
                                       const char *usage);
// Prints "PROGRAM listening on PATH" and returns once stop is set.
void serve_until_stopped(const char *program, const std::string &path, const std::atomic<bool> &stop);
// For a program's main: SIGINT and SIGTERM set the flag returned, SIGPIPE is
// ignored (a host that hangs up is seen by the write).
const std::atomic<bool> &stop_on_signals();

}  // namespace sim
