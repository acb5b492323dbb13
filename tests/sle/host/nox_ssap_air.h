// What the SSAP tests between host processes share (nox_ssap_driver on the
// simulated air): the SSAP PDUs a host wrote, hex text back to bytes, and a
// fixture with B connecting to A and the hosts' clean end.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nox_host_process.h"

namespace nox_test {

using Bytes = std::vector<uint8_t>;

// The SSAP PDUs (channel 10) a host wrote on its handle, in order.
inline std::vector<Bytes> ssap_pdus(sle::sim::Controller &c, unsigned handle) {
    std::vector<Bytes> v;
    for (const Bytes &r : c.written_records(uint16_t(handle)))
        if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) v.emplace_back(r.begin() + 4, r.end());
    return v;
}

inline Bytes unhex(const std::string &s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

class SsapAirFixture : public AirTest {
 protected:
    using AirTest::connect;
    // B connects to A: {B's handle, A's handle}.
    std::pair<unsigned, unsigned> connect() { return connect(b_, a_, a_addr_); }
    static void expect_clean_exit(HostProcess &h) {
        h.stop();
        EXPECT_TRUE(WIFEXITED(h.exit_status()) && WEXITSTATUS(h.exit_status()) == 0) << h.exit_status();
    }
};

}  // namespace nox_test
