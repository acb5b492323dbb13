// Fixed public addresses of the hosts on the simulated air, for the tests
// with several host processes: host i of the air (A, B, C) gets address i
// through Server::set_host_settings, set before the server starts.
#pragma once

#include <string>

#include "nox_test_host.h"

namespace nox_test::air_addr {

inline const sle::sim::Address kAddrA{0xA1, 0x0A, 0x5E, 0x1E, 0xA0, 0xC0};
inline const sle::sim::Address kAddrB{0xB2, 0x0B, 0x5E, 0x1E, 0xA0, 0xC0};
inline const sle::sim::Address kAddrC{0xC3, 0x0C, 0x5E, 0x1E, 0xA0, 0xC0};
// As the drivers print and read them: 12 hex digits, byte 0 first.
inline const std::string kA = "a10a5e1ea0c0";
inline const std::string kB = "b20b5e1ea0c0";
inline const std::string kC = "c30c5e1ea0c0";

// Default settings with the address a.
inline sle::sim::Settings settings(const sle::sim::Address &a) {
    sle::sim::Settings s;
    s.address = a;
    return s;
}

// Hosts 0 to n - 1 get A, B, C, in that order.
inline void set_fixed_addresses(sle::sim::Server &server, size_t n) {
    const sle::sim::Address *addrs[] = {&kAddrA, &kAddrB, &kAddrC};
    for (size_t i = 0; i < n && i < 3; ++i) server.set_host_settings(i, settings(*addrs[i]));
}

}  // namespace nox_test::air_addr
