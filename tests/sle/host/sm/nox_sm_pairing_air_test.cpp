// The pairing phase between two host processes on one simulated air. A
// announces and is the T node; B connects to A and is the G node. The air's
// controller-data log shows every security PDU in order; its tampering rules
// change one relayed PDU to show how each check ends the pairing on both
// sides with one fail PDU. Complete pairings, with the authentication
// phase, are in nox_sm_auth_air_test.cpp.
#include "sm/nox_sm_air_fixture.h"

using namespace nox_test;
using namespace nox_test::sm_air;

namespace {

TEST_F(PairAirTest, BStartsThePairingPhase) {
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
    // The authentication follows and the link ends encrypted.
    must_line(a_, "SMEV 3");
    must_line(b_, "SMEV 3");
    EXPECT_EQ(secu(b_, kA), "SECU " + kA + " 6 0 1 16 02020202");
}

TEST_F(PairAirTest, AAsksForThePairingWithItsFlagsByte) {
    link_up();
    a_.send("pair 0 " + kB);
    const auto log = log_when(5);
    EXPECT_EQ(log[0].opcode, 0x0133);
    EXPECT_EQ(log[0].from, kAddrA);
    EXPECT_EQ(log[0].payload, Bytes{0x05});
    expect_phase(log, 1);
    must_line(a_, "SMEV 3");
    must_line(b_, "SMEV 3");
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
    must_line(a_, "SMEV 3");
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
    Air::Tamper rule;
    const char *fail_from;  // "A", "B" or "" (no fail PDU)
    Bytes reasons;          // of the fail PDUs, in order
};

// Offsets: 0-1 handle, 2-3 opcode, 4 length, 5 on the payload.
const TamperRow kTamperRows[] = {
    {"RequestLengthShort", rewrite(kAddrB, 0x0134, 4, {8}), "A", {10}},
    {"RequestLengthBeyondTheEvent", rewrite(kAddrB, 0x0134, 4, {11}), "", {}},
    {"ResponseOpcode", flip(kAddrA, 0x0135, 2, 0), "B", {7}},
    {"RequestIo", rewrite(kAddrB, 0x0134, 5, {7}), "A", {10}},
    {"ConfirmKeySize", rewrite(kAddrB, 0x0136, 5, {15}), "A", {6}},
    {"ConfirmMethod", rewrite(kAddrB, 0x0136, 6, {2}), "A", {3}},
    {"ConfirmKeySizeAndMethod", rewrite(kAddrB, 0x0136, 5, {15, 2}), "A", {3}},
    {"ConfirmPublicKey", flip(kAddrB, 0x0136, 11 + 17, 3), "A", {10}},
    // A's commitment follows its initial information at once: B refuses the
    // key, then the commitment, which it no longer expects.
    {"InitialInformationPublicKey", flip(kAddrA, 0x0137, 5 + 40, 5), "B", {10, 7}},
};

void PrintTo(const TamperRow &row, std::ostream *os) { *os << row.name; }

class PairTamperTest : public PairAirTest, public ::testing::WithParamInterface<TamperRow> {};

TEST_P(PairTamperTest, OneChangeEndsThePairingOnBothSidesWithOneFailPdu) {
    const TamperRow &row = GetParam();
    link_up();
    air().tamper(row.rule);
    b_.send("pair 0 " + kA);  // B starts
    const std::string fail_from = row.fail_from;
    if (fail_from.empty()) {
        // A's access adapter drops the record: no check runs, B's link
        // timer releases the link 30 s (scaled) after its request.
        ASSERT_TRUE(ctrl(1).wait_command(0x1403, kWait).has_value());
        const auto log = air().controller_data_log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_GE(std::chrono::steady_clock::now() - log[0].at, kLinkTimerSeen);
        EXPECT_EQ(count(ctrl(0).commands(), 0x1403), 0u);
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
    Bytes reasons;
    for (const auto &r : log) {
        if (r.opcode != 0x01FF) continue;
        EXPECT_EQ(r.from, fail_from == "A" ? kAddrA : kAddrB);
        EXPECT_EQ(r.payload.size(), 1u);
        if (!r.payload.empty()) reasons.push_back(r.payload[0]);
    }
    EXPECT_EQ(reasons, row.reasons);
    EXPECT_EQ(smev(a_, "SMEV 2"), row.reasons.size());
    EXPECT_EQ(smev(b_, "SMEV 2"), row.reasons.size());
    EXPECT_EQ(count(ctrl(0).commands(), 0x1C03) + count(ctrl(1).commands(), 0x1C03), 0u);
    EXPECT_EQ(field(secu(a_, kB), 2), "0");
    EXPECT_EQ(field(secu(b_, kA), 2), "0");
}

INSTANTIATE_TEST_SUITE_P(Rows, PairTamperTest, ::testing::ValuesIn(kTamperRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
