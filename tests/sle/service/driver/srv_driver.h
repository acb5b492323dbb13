// The service-layer driver program (sle_srv_driver): one SLE host per
// process, brought up and driven only through the service layer's
// application functions. Tests start it through HostProcess
// (host_child.h) and AirTest (nox_host_process.h), as they start
// nox_host_driver for the host core: it speaks the same READY, ENABLED and
// BYE lines.
//
// Adding commands: a service writes its own file driver/srv_driver_<name>.cpp
// (picked up by the build), and in it one namespace-scope object
//
//     const srv_driver::Commands kMine{
//         {"mycmd", "ARG1 ARG2", [](srv_driver::Args &in) { ... }},
//     };
//
// Each command reads its arguments from `in` and prints its result with
// srv_driver::say. Work that must follow every enable (registering a table
// of the service's own) goes into srv_driver::AfterEnable{fn}. Nothing in the
// main file needs to change; a name taken twice stops the program at start.
//
// Lines out: every line the driver prints is a line of its own (say starts
// and ends it), so text that the layer or the runtime writes on standard
// output, finished or not, never runs into it. Callback lines start with the
// callback's name, then the name of the thread it ran on, then its
// arguments; data is printed in hex, "-" for none.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>

namespace srv_driver {

using Args = std::istringstream;

struct Command {
    const char *name;
    const char *usage;  // the arguments, for the listing at "help"
    void (*run)(Args &in);
};

// Adds its commands to the driver's table when the program starts.
struct Commands {
    Commands(std::initializer_list<Command> commands);
};

// Runs fn after every enable that reached sle_enable_cb with status 0,
// before the ENABLED line, in the order the files were linked.
struct AfterEnable {
    explicit AfterEnable(void (*fn)());
};

// One line on standard output, whole, as a line of its own.
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...);

// The name of the calling thread (as Linux keeps it, at most 15 characters).
std::string thread_name();

// n bytes in hex, "-" when there are none.
std::string hex_or_dash(const uint8_t *p, size_t n);

// Reads hex bytes ("-" for none) into out; false for anything else.
bool read_hex(Args &in, std::string &out_bytes);

// For the announce/seek table (driver/srv_driver_dd.cpp): slots 0 and 1
// report here, so that "enable" and "disable" can wait for them.
void enable_reported(uint32_t status);
void disable_reported(uint32_t status);
// Registers the driver's announce/seek table; the register call's result.
uint32_t register_announce_seek_table();

}  // namespace srv_driver
