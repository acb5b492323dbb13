// The pairing phase between two host processes on one simulated air. A
// announces and is the T node; B connects to A and is the G node. The air's
// controller-data log shows every security PDU in order; its tampering rules
// change one relayed PDU to show how each check ends the pairing on both
// sides with one fail PDU. The authentication phase is not part of the host
// yet: a pairing stops in state 2 and the link timer releases the link.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "nox_driver_io.h"
#include "nox_host_process.h"

using namespace nox_test;
using sle::sim::Air;
using Bytes = std::vector<uint8_t>;

namespace {

const sle::sim::Address kAddrA{0xA1, 0x0A, 0x5E, 0x1E, 0xA0, 0xC0};
const sle::sim::Address kAddrB{0xB2, 0x0B, 0x5E, 0x1E, 0xA0, 0xC0};
const std::string kA = "a10a5e1ea0c0";
const std::string kB = "b20b5e1ea0c0";
const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr uint32_t kScale = 10;  // stack timers 10 times faster (command time-outs too: 200 ms)
constexpr auto kLinkTimer = std::chrono::milliseconds(30000 / kScale);  // "NOX_SM_Link", scaled
// The timer starts just before its PDU goes out; the air sees the PDU a
// little later.
constexpr auto kLinkTimerSeen = kLinkTimer * 8 / 10;
// The parameters both hosts send by default: io 3, no oob, bonding and MITM,
// key size 16, no options, the masks of the default algorithm bytes 03 03 07
// 01 (a0 AND a1 twice, a2, a3 OR 2), no psk.
const Bytes kDefaultParams{3, 0, 0x05, 16, 0, 3, 3, 7, 3, 0};

std::string must_line(HostProcess &h, const std::string &prefix) {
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
        sle::sim::Settings s;
        s.address = a;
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
        a_.send("dd");
        EXPECT_EQ(must_line(a_, "POSTED"), "POSTED 0");
        a_.send("announce 1 0 020106");
        must_line(a_, "ADV 1 1 0");
        a_.send("adv 1 1");
        must_line(a_, "ADV 3 1 0");
        b_.send("connect 0 " + kA);
        const std::string cb = must_line(b_, "CONN ");
        const std::string ca = must_line(a_, "CONN ");
        ASSERT_EQ(field(cb, 1), "0");
        ASSERT_EQ(field(ca, 1), "0");
        ha_ = field(ca, 3);
        hb_ = field(cb, 3);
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

TEST_F(PairAirTest, BStartsThePairingPhaseAndAsLinkTimerEndsIt) {
    link_up();
    const Bytes key_a = pubkey(a_), key_b = pubkey(b_);
    b_.send("pair 0 " + kA);
    const auto log = log_when(4);
    expect_phase(log, 0);
    EXPECT_EQ(log[0].payload, kDefaultParams);
    EXPECT_EQ(log[1].payload, kDefaultParams);
    // Key size 16, method 1 (io 3 on both sides), the algorithms 2 2 2 2,
    // B's public key; then A's.
    Bytes cfm{16, 1, 2, 2, 2, 2};
    cfm.insert(cfm.end(), key_b.begin(), key_b.end());
    EXPECT_EQ(log[2].payload, cfm);
    EXPECT_EQ(log[3].payload, key_a);
    EXPECT_NE(key_a, key_b);
    // Event 0 with the bond as status, address type 0 and a zero address.
    EXPECT_EQ(must_line(b_, "SMEV 0"), "SMEV 0 " + hb_ + " 0 000000000000 1");
    EXPECT_EQ(must_line(a_, "SMEV 0"), "SMEV 0 " + ha_ + " 0 000000000000 1");
    // Authentication would follow: both stop in state 2, B waiting for row 4.
    EXPECT_TRUE(eventually([&] { return field(secu(b_, kA), 2) == "2"; }));
    EXPECT_EQ(secu(b_, kA), "SECU " + kA + " 2 4 1 16 02020202");
    EXPECT_EQ(field(secu(a_, kB), 2), "2");
    // A's timer runs from its response (its initial information restarts
    // none) and releases the link. B's, restarted by its confirm a PDU's
    // transit later, goes with the link unless it fires within that transit
    // itself, so only A's request is certain.
    ASSERT_TRUE(ctrl(0).wait_command(0x1403, kWait).has_value());
    const auto released = std::chrono::steady_clock::now();
    EXPECT_GE(released - log[1].at, kLinkTimerSeen);
    must_line(a_, "CONN 2");
    must_line(b_, "CONN 2");
    EXPECT_TRUE(eventually([&] { return field(secu(a_, kB), 2) == "0" && field(secu(b_, kA), 2) == "0"; }));
    EXPECT_EQ(smev(a_, "SMEV 2") + smev(b_, "SMEV 2"), 0u);
    EXPECT_EQ(air().controller_data_log().size(), 4u);  // no authentication PDU
}

TEST_F(PairAirTest, AAsksForThePairingWithItsFlagsByte) {
    link_up();
    a_.send("pair 0 " + kB);
    const auto log = log_when(5);
    EXPECT_EQ(log[0].opcode, 0x0133);
    EXPECT_EQ(log[0].from, kAddrA);
    EXPECT_EQ(log[0].payload, Bytes{0x05});
    expect_phase(log, 1);
    EXPECT_TRUE(eventually([&] { return field(secu(a_, kB), 2) == "2" && field(secu(b_, kA), 2) == "2"; }));
}

TEST_F(PairAirTest, BothWithPskNegotiateMethod5) {
    // io 3, oob 0, key size 16, options 0, the default masks, psk 1, flags 05.
    link_up({}, {}, "030200100000030307030105");
    b_.send("pair 0 " + kA);
    const auto log = log_when(4);
    expect_phase(log, 0);
    EXPECT_EQ(log[2].payload[1], 5);
    EXPECT_EQ(log[0].payload[9], 1);
    EXPECT_TRUE(eventually([&] { return field(secu(a_, kB), 2) == "2" && field(secu(b_, kA), 2) == "2"; }));
    EXPECT_EQ(field(secu(b_, kA), 4), "5");
    std::this_thread::sleep_for(kLinkTimer / 2);
    EXPECT_EQ(air().controller_data_log().size(), 4u);
}

class PairAirAlgoTest : public PairAirTest {
 protected:
    PairAirAlgoTest() { b_algorithms_ = {0x0D, 0x0F, 0x05, 0x04}; }
};

TEST_F(PairAirAlgoTest, MasksFollowEachControllerAndTheConfirmTheNegotiation) {
    link_up();
    b_.send("pair 0 " + kA);
    const auto log = log_when(4);
    expect_phase(log, 0);
    // B: a0 AND a1 = 0D twice, 05, 04 OR 2 = 06. A: 03 03 07 03.
    EXPECT_EQ(Bytes(log[0].payload.begin() + 5, log[0].payload.begin() + 9), (Bytes{0x0D, 0x0D, 0x05, 0x06}));
    EXPECT_EQ(Bytes(log[1].payload.begin() + 5, log[1].payload.begin() + 9), (Bytes{0x03, 0x03, 0x07, 0x03}));
    // AND: 01 01 05 02; bit 0 is common to the first three, bit 1 in the fourth.
    EXPECT_EQ(Bytes(log[2].payload.begin() + 2, log[2].payload.begin() + 6), (Bytes{1, 1, 1, 2}));
    EXPECT_TRUE(eventually([&] { return field(secu(a_, kB), 2) == "2"; }));
    EXPECT_EQ(field(secu(a_, kB), 6), "01010102");  // A adopted B's values
}

// A paired T node asks its G node to encrypt with the pairing
// start PDU; the G node starts encryption.
TEST_F(PairAirTest, APairedTNodeAsksItsGNodeToEncrypt) {
    link_up({"0 " + kB + " " + kKey + " 2 2 0"}, {"0 " + kA + " " + kKey + " 2 2 0"});
    a_.send("pair 0 " + kB);
    EXPECT_EQ(must_line(b_, "SMEV 3"), "SMEV 3 " + hb_ + " 0 " + kA + " 0");
    EXPECT_EQ(must_line(a_, "SMEV 3"), "SMEV 3 " + ha_ + " 0 " + kB + " 0");
    const auto log = air().controller_data_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].opcode, 0x0133);
    EXPECT_EQ(log[0].payload, Bytes{0x05});
    EXPECT_EQ(count(ctrl(0).commands(), 0x1C03), 0u);
    EXPECT_EQ(count(ctrl(1).commands(), 0x1C03), 1u);
    EXPECT_EQ(count(ctrl(0).commands(), 0x1C05), 1u);
    a_.send("query " + ha_);
    EXPECT_EQ(must_line(a_, "QUERY"), "QUERY " + ha_ + " 1 1");
    b_.send("query " + hb_);
    EXPECT_EQ(must_line(b_, "QUERY"), "QUERY " + hb_ + " 1 1");
    // Again on the encrypted link: only A's log line.
    a_.send("pair 0 " + kB);
    a_.send("query " + ha_);
    EXPECT_EQ(must_line(a_, "QUERY"), "QUERY " + ha_ + " 1 1");
    EXPECT_EQ(air().controller_data_log().size(), 1u);
    EXPECT_EQ(smev(a_, "SMEV") + smev(b_, "SMEV"), 2u);
}

// Application threads on both hosts set two parameter sets in turn while B
// pairs with A again and again on one link (each pairing ended by a changed
// key size in 0x0136): every request and response carries one whole set.
TEST_F(PairAirTest, PairingsWhileApplicationsChangeParameters) {
    scale_ = 1;  // the link timer must not end the link between pairings
    link_up();
    // io 3 in both (method 1 whatever the mix), key size 16 / 12, options 1 /
    // 2, masks, psk 0, flags 05 / 01.
    const std::string x = "030200100100030307030005", y = "0302000c0001010105020001";
    const Bytes px{3, 0, 0x05, 16, 1, 3, 3, 7, 3, 0}, py{3, 0, 0x01, 12, 2, 1, 1, 5, 2, 0};
    a_.send("paramflip " + x + " " + y);
    b_.send("paramflip " + y + " " + x);
    must_line(a_, "PARAMFLIP");
    must_line(b_, "PARAMFLIP");
    constexpr unsigned kRounds = 6;
    for (unsigned i = 1; i <= kRounds; ++i) {
        Air::Tamper t;
        t.from = kAddrB;
        t.opcode = 0x0136;
        t.occurrence = i;
        t.kind = Air::Tamper::Kind::kRewrite;
        t.offset = 5;
        t.bytes = {6};  // below any key size both sides negotiate: reason 6
        air().tamper(t);
        b_.send("pair 0 " + kA);
        ASSERT_EQ(must_line(b_, "SMEV 2"), "SMEV 2 " + hb_ + " 0 " + kA + " 1") << "round " << i;
        ASSERT_EQ(must_line(a_, "SMEV 2"), "SMEV 2 " + ha_ + " 0 " + kB + " 1") << "round " << i;
    }
    a_.send("paramstop");
    b_.send("paramstop");
    must_line(a_, "PARAMSTOP");
    must_line(b_, "PARAMSTOP");
    size_t checked = 0;
    for (const auto &r : air().controller_data_log()) {
        if (r.opcode != 0x0134 && r.opcode != 0x0135) continue;
        EXPECT_TRUE(r.payload == px || r.payload == py) << nox_driver::hex(r.payload.data(), r.payload.size());
        ++checked;
    }
    EXPECT_EQ(checked, 2 * kRounds);
}

// ---- tampering: one relayed PDU changed once ----

struct TamperRow {
    const char *name;
    bool a_starts;
    Air::Tamper rule;
    const char *fail_from;  // "A", "B" or "" (no fail PDU)
    uint8_t reason;
};

Air::Tamper rewrite(const sle::sim::Address &from, uint16_t op, size_t offset, Bytes bytes) {
    Air::Tamper t;
    t.from = from;
    t.opcode = op;
    t.kind = Air::Tamper::Kind::kRewrite;
    t.offset = offset;
    t.bytes = std::move(bytes);
    return t;
}

Air::Tamper flip(const sle::sim::Address &from, uint16_t op, size_t offset, uint8_t bit) {
    Air::Tamper t;
    t.from = from;
    t.opcode = op;
    t.kind = Air::Tamper::Kind::kFlipBit;
    t.offset = offset;
    t.bit = bit;
    return t;
}

// Offsets: 0-1 handle, 2-3 opcode, 4 length, 5 on the payload.
const TamperRow kTamperRows[] = {
    {"RequestLengthShort", false, rewrite(kAddrB, 0x0134, 4, {8}), "A", 10},
    {"RequestLengthBeyondTheEvent", false, rewrite(kAddrB, 0x0134, 4, {11}), "", 0},
    {"ResponseOpcode", false, flip(kAddrA, 0x0135, 2, 0), "B", 7},
    {"RequestIo", false, rewrite(kAddrB, 0x0134, 5, {7}), "A", 10},
    {"ConfirmKeySize", false, rewrite(kAddrB, 0x0136, 5, {15}), "A", 6},
    {"ConfirmMethod", false, rewrite(kAddrB, 0x0136, 6, {2}), "A", 3},
    {"ConfirmKeySizeAndMethod", false, rewrite(kAddrB, 0x0136, 5, {15, 2}), "A", 3},
    {"ConfirmPublicKey", false, flip(kAddrB, 0x0136, 11 + 17, 3), "A", 10},
    {"InitialInformationPublicKey", false, flip(kAddrA, 0x0137, 5 + 40, 5), "B", 10},
    {"PairingStartByte", true, flip(kAddrA, 0x0133, 5, 0), "", 0},
};

void PrintTo(const TamperRow &row, std::ostream *os) { *os << row.name; }

class PairTamperTest : public PairAirTest, public ::testing::WithParamInterface<TamperRow> {};

TEST_P(PairTamperTest, OneChangeEndsThePairingOnBothSidesWithOneFailPdu) {
    const TamperRow &row = GetParam();
    link_up();
    air().tamper(row.rule);
    if (row.a_starts)
        a_.send("pair 0 " + kB);
    else
        b_.send("pair 0 " + kA);
    const std::string fail_from = row.fail_from;
    if (fail_from.empty()) {
        if (row.a_starts) {
            // The receiver does not read the byte: the pairing goes on.
            const auto log = log_when(5);
            expect_phase(log, 1);
            EXPECT_NE(log[0].delivered, (Bytes{0x33, 0x01, 1, 0x05}));
            EXPECT_TRUE(eventually([&] { return field(secu(a_, kB), 2) == "2" && field(secu(b_, kA), 2) == "2"; }));
        } else {
            // A's access adapter drops the record: no check runs, B's link
            // timer releases the link 30 s (scaled) after its request.
            ASSERT_TRUE(ctrl(1).wait_command(0x1403, kWait).has_value());
            const auto log = air().controller_data_log();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_GE(std::chrono::steady_clock::now() - log[0].at, kLinkTimerSeen);
            EXPECT_EQ(count(ctrl(0).commands(), 0x1403), 0u);
        }
        must_line(a_, "CONN 2");
        must_line(b_, "CONN 2");
        const auto ops = opcodes(air().controller_data_log());
        EXPECT_EQ(count(ops, 0x01FF), 0u);
        EXPECT_EQ(smev(a_, "SMEV 2") + smev(b_, "SMEV 2"), 0u);
        return;
    }
    // Both report the failure (event 2, status 1).
    EXPECT_EQ(must_line(a_, "SMEV 2"), "SMEV 2 " + ha_ + " 0 " + kB + " 1");
    EXPECT_EQ(must_line(b_, "SMEV 2"), "SMEV 2 " + hb_ + " 0 " + kA + " 1");
    // A link timer then releases the link.
    must_line(a_, "CONN 2");
    must_line(b_, "CONN 2");
    const auto log = air().controller_data_log();
    size_t fails = 0;
    for (const auto &r : log) {
        if (r.opcode != 0x01FF) continue;
        ++fails;
        EXPECT_EQ(r.from, fail_from == "A" ? kAddrA : kAddrB);
        EXPECT_EQ(r.payload, Bytes{row.reason});
    }
    EXPECT_EQ(fails, 1u);
    EXPECT_EQ(smev(a_, "SMEV 2"), 1u);
    EXPECT_EQ(smev(b_, "SMEV 2"), 1u);
    EXPECT_EQ(count(ctrl(0).commands(), 0x1C03) + count(ctrl(1).commands(), 0x1C03), 0u);
    EXPECT_EQ(field(secu(a_, kB), 2), "0");
    EXPECT_EQ(field(secu(b_, kA), 2), "0");
}

INSTANTIATE_TEST_SUITE_P(Rows, PairTamperTest, ::testing::ValuesIn(kTamperRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
