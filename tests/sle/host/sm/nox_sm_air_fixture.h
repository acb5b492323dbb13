// The two-host fixture of the security manager's pairing tests: A announces
// and is the T node; B connects to A and is the G node. Each host runs the
// security test program with its own store on the test time scale; the
// air's controller-data log shows every security PDU, and its tampering
// rules change one relayed PDU.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "nox_air_addresses.h"
#include "nox_driver_io.h"
#include "nox_host_process.h"
#include "nox_sm_run.h"

namespace nox_test::sm_air {

using sle::sim::Air;
using Bytes = std::vector<uint8_t>;

using air_addr::kA;
using air_addr::kAddrA;
using air_addr::kAddrB;
using air_addr::kB;
inline const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c";
inline constexpr uint32_t kScale = 10;  // stack timers 10 times faster (command time-outs too: 200 ms)
inline constexpr auto kLinkTimer = std::chrono::milliseconds(30000 / kScale);  // "NOX_SM_Link", scaled
// The timer starts just before its PDU goes out; the air sees the PDU a
// little later.
inline constexpr auto kLinkTimerSeen = kLinkTimer * 8 / 10;
// The parameters both hosts send by default: io 3, no oob, bonding and MITM,
// key size 16, no options, the masks of the default algorithm bytes 03 03 07
// 01 (a0 AND a1 twice, a2, a3 OR 2), no psk.
inline const Bytes kDefaultParams{3, 0, 0x05, 16, 0, 3, 3, 7, 3, 0};

inline std::string must_line(HostProcess &h, const std::string &prefix) {
    auto l = h.wait_line(prefix);
    EXPECT_TRUE(l.has_value()) << "no line " << prefix;
    return l ? *l : std::string();
}

class PairAirTest : public AirTest {
 protected:
    void SetUp() override {
        sim_.server().set_host_settings(0, settings(kAddrA));
        sim_.server().set_host_settings(1, settings(kAddrB, b_algorithms_));
        ASSERT_TRUE(sim_.start());
        for (auto *d : {&dir_a_, &dir_b_}) {
            char t[] = "/tmp/nox_pair_store_XXXXXX";
            ASSERT_NE(mkdtemp(t), nullptr);
            *d = t;
        }
    }
    void TearDown() override {
        // A sanitizer report in a host makes its exit status non-zero.
        a_.stop();
        b_.stop();
        EXPECT_EQ(a_.exit_status(), 0);
        EXPECT_EQ(b_.exit_status(), 0);
        std::filesystem::remove_all(dir_a_);
        std::filesystem::remove_all(dir_b_);
    }
    static sle::sim::Settings settings(const sle::sim::Address &a,
                                       std::array<uint8_t, 4> algo = {0x03, 0x03, 0x07, 0x01}) {
        sle::sim::Settings s = air_addr::settings(a);
        s.crypto_algorithms = algo;
        return s;
    }
    // A host with its own store, seeded keys and parameters, enabled.
    void up(HostProcess &h, const std::string &dir, const std::vector<std::string> &seeds = {},
            const std::string &params = "") {
        ASSERT_TRUE(h.start(path(), NOX_SECU_DRIVER));
        h.send("timescale " + std::to_string(scale_));
        must_line(h, "TIMESCALE");
        h.send("store " + dir);
        EXPECT_EQ(must_line(h, "STORE"), "STORE 0");
        for (const auto &s : seeds) {
            h.send("seed " + s);
            must_line(h, "SEEDED");
        }
        h.send("smenable");
        must_line(h, "KEYS");
        EXPECT_EQ(field(must_line(h, "ENABLED"), 1), "0");
        if (!params.empty()) {
            h.send("params " + params);
            EXPECT_EQ(must_line(h, "PARAMS"), "PARAMS 0");
        }
    }
    // A announces with its public address; B connects to it. The handles on A and B.
    void link_up(const std::vector<std::string> &seeds_a = {}, const std::vector<std::string> &seeds_b = {},
                 const std::string &params = "") {
        up(a_, dir_a_, seeds_a, params);
        up(b_, dir_b_, seeds_b, params);
        join(a_, b_);
    }
    // t announces (with its public address, or with the own address given)
    // and g connects to that address; ha_ and hb_ take the handles.
    void join(HostProcess &t, HostProcess &g, const std::string &own = "") {
        t.send("dd");
        EXPECT_EQ(must_line(t, "POSTED"), "POSTED 0");
        t.send(own.empty() ? "announce 1 0 020106" : "announceown 1 0 " + own + " 020106");
        must_line(t, "ADV 1 1 0");
        t.send("adv 1 1");
        must_line(t, "ADV 3 1 0");
        g.send("connect 0 " + (own.empty() ? kA : own));
        const std::string cg = must_line(g, "CONN ");
        const std::string ct = must_line(t, "CONN ");
        ASSERT_EQ(field(cg, 1), "0");
        ASSERT_EQ(field(ct, 1), "0");
        ha_ = field(ct, 3);
        hb_ = field(cg, 3);
    }
    Air &air() { return sim_.server().air(); }
    std::vector<Air::DataRecord> log_when(size_t n) {
        EXPECT_TRUE(eventually([&] { return air().controller_data_log().size() >= n; })) << "fewer than " << n;
        return air().controller_data_log();
    }
    static std::vector<uint16_t> opcodes(const std::vector<Air::DataRecord> &log) {
        std::vector<uint16_t> out;
        for (const auto &r : log) out.push_back(r.opcode);
        return out;
    }
    std::string secu(HostProcess &h, const std::string &peer) {
        h.send("secu " + peer);
        return must_line(h, "SECU " + peer);
    }
    Bytes pubkey(HostProcess &h) {
        h.send("pubkey");
        Bytes k;
        EXPECT_TRUE(nox_driver::parse_hex(field(must_line(h, "PUBKEY"), 1), k));
        return k;
    }
    static size_t count(const std::vector<uint16_t> &v, uint16_t op) {
        return size_t(std::count(v.begin(), v.end(), op));
    }
    static size_t smev(HostProcess &h, const std::string &prefix) {
        const auto lines = h.lines();
        return size_t(
            std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
    }
    // The four PDUs of the pairing phase, each sent by one host and
    // delivered unchanged to the other.
    void expect_phase(const std::vector<Air::DataRecord> &log, size_t first) {
        ASSERT_GE(log.size(), first + 4);
        const uint16_t ops[] = {0x0134, 0x0135, 0x0136, 0x0137};
        const uint8_t lens[] = {10, 10, 70, 64};
        const sle::sim::Address from[] = {kAddrB, kAddrA, kAddrB, kAddrA};
        for (size_t i = 0; i < 4; ++i) {
            const auto &r = log[first + i];
            EXPECT_EQ(r.opcode, ops[i]) << i;
            EXPECT_EQ(r.length, lens[i]) << i;
            EXPECT_EQ(r.payload.size(), lens[i]) << i;
            EXPECT_EQ(r.from, from[i]) << i;
            EXPECT_FALSE(r.dropped) << i;
        }
    }

    std::array<uint8_t, 4> b_algorithms_{0x03, 0x03, 0x07, 0x01};
    uint32_t scale_ = kScale;
    std::string dir_a_, dir_b_, ha_, hb_;
};

}  // namespace nox_test::sm_air
