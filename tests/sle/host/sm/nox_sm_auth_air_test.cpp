// Complete pairings between two host processes on one simulated air: the
// pairing phase, the authentication (commitment, randoms, DHKey check
// values) and the encryption that the G node starts. The tamper table
// changes one relayed PDU and shows which changes the protocol binds. What
// the key service stores of a pairing is tested with the service layer
// (tests/sle/service/srv/sle_srv_cm_air_test.cpp).
#include "nox_sm_run.h"
#include "sm/nox_sm_air_fixture.h"

using namespace nox_test;
using namespace nox_test::sm_air;

namespace {

// The base point of the curve (x then y, least significant byte first): a
// valid public key that neither host holds.
Bytes base_point() {
    Bytes x{0x96, 0xC2, 0x98, 0xD8, 0x45, 0x39, 0xA1, 0xF4, 0xA0, 0x33, 0xEB, 0x2D, 0x81, 0x7D, 0x03, 0x77,
            0xF2, 0x40, 0xA4, 0x63, 0xE5, 0xE6, 0xBC, 0xF8, 0x47, 0x42, 0x2C, 0xE1, 0xF2, 0xD1, 0x17, 0x6B};
    const Bytes y{0xF5, 0x51, 0xBF, 0x37, 0x68, 0x40, 0xB6, 0xCB, 0xCE, 0x5E, 0x31, 0x6B, 0x57, 0x33, 0xCE, 0x2B,
                  0x16, 0x9E, 0x0F, 0x7C, 0x4A, 0xEB, 0xE7, 0x8E, 0x9B, 0x7F, 0x1A, 0xFE, 0xE2, 0x42, 0xE3, 0x4F};
    x.insert(x.end(), y.begin(), y.end());
    return x;
}

class AuthAirTest : public PairAirTest {
 protected:
    // The lines of h that start with prefix, in order.
    static std::vector<std::string> lines_of(HostProcess &h, const std::string &prefix) {
        std::vector<std::string> out;
        for (const auto &l : h.lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
    // The AUTH line without its handle: key crypt key_deriv integr_chk bond reserved.
    static std::string auth_values(const std::string &line) {
        const auto at = line.find(' ', 5);
        return at == std::string::npos ? std::string() : line.substr(at + 1);
    }
    std::string query(HostProcess &h, const std::string &handle) {
        h.send("query " + handle);
        return must_line(h, "QUERY " + handle);
    }
    // The key the simulator encrypted the link with (both ends), as hex.
    std::string encrypted_with(size_t ctrl_t, size_t ctrl_g, const std::string &ht, const std::string &hg) {
        const auto lt = ctrl(ctrl_t).link(uint16_t(std::stoi(ht)));
        const auto lg = ctrl(ctrl_g).link(uint16_t(std::stoi(hg)));
        if (!lt || !lg || !lt->encrypted_key || !lg->encrypted_key || *lt->encrypted_key != *lg->encrypted_key)
            return "none";
        return nox_driver::hex(lt->encrypted_key->data(), 16);
    }
    // The PDUs of a complete pairing from log[first] on.
    void expect_run(const std::vector<Air::DataRecord> &log, size_t first) {
        ASSERT_GE(log.size(), first + std::size(kRunOps));
        for (size_t i = 0; i < std::size(kRunOps); ++i) {
            const auto &r = log[first + i];
            EXPECT_EQ(r.opcode, kRunOps[i]) << i;
            EXPECT_EQ(r.length, kRunLens[i]) << i;
            EXPECT_EQ(r.payload.size(), kRunLens[i]) << i;
            EXPECT_EQ(r.from, kRunFrom[i] == 'A' ? kAddrA : kAddrB) << i;
            // Sent as controller data, delivered unchanged as its event.
            EXPECT_FALSE(r.dropped) << i;
            ASSERT_EQ(r.delivered.size(), 3u + kRunLens[i]) << i;
            EXPECT_EQ(Bytes(r.delivered.begin() + 3, r.delivered.end()), r.payload) << i;
        }
    }
    // After a complete pairing between A (T node, controller ca) and B (G
    // node, controller cb): the events in order on both hosts, the same key
    // on both, encryption by B, both queries. The key as hex.
    std::string expect_paired(HostProcess &a, HostProcess &b, size_t ca, size_t cb, const std::string &peer_of_b) {
        must_line(a, "SMEV 3");
        must_line(b, "SMEV 3");
        for (HostProcess *h : {&a, &b}) {
            const auto ev = lines_of(*h, "SMEV");
            const std::string peer = h == &a ? kB : peer_of_b;
            const std::string handle = h == &a ? ha_ : hb_;
            EXPECT_EQ(ev, (std::vector<std::string>{"SMEV 0 " + handle + " 0 000000000000 1",
                                                    "SMEV 2 " + handle + " 0 " + peer + " 0",
                                                    "SMEV 3 " + handle + " 0 " + peer + " 0"}));
        }
        const auto auth_a = lines_of(a, "AUTH"), auth_b = lines_of(b, "AUTH");
        EXPECT_EQ(auth_a.size(), 1u);
        EXPECT_EQ(auth_b.size(), 1u);
        if (auth_a.empty() || auth_b.empty()) return "";
        const std::string values = auth_values(auth_a.back());
        EXPECT_EQ(values, auth_values(auth_b.back()));
        const std::string key = field(auth_a.back(), 2);
        EXPECT_EQ(key.size(), 32u);
        EXPECT_NE(key, std::string(32, '0'));
        EXPECT_EQ(count(ctrl(ca).commands(), 0x1C03), 0u);
        EXPECT_EQ(count(ctrl(cb).commands(), 0x1C03), 1u);
        EXPECT_EQ(count(ctrl(ca).commands(), 0x1C05), 1u);
        EXPECT_EQ(encrypted_with(ca, cb, ha_, hb_), key);
        EXPECT_EQ(query(a, ha_), "QUERY " + ha_ + " 1 1");
        EXPECT_EQ(query(b, hb_), "QUERY " + hb_ + " 1 1");
        return key;
    }
};

TEST_F(AuthAirTest, BPairsWithAFromStartToEnd) {
    link_up();
    b_.send("pair 0 " + kA);
    const std::string key = expect_paired(a_, b_, 0, 1, kA);
    const auto log = air().controller_data_log();
    ASSERT_EQ(log.size(), std::size(kRunOps));
    expect_run(log, 0);
    // crypt = algo[0], key_deriv = algo[2] of 2 2 2 2, no integrity check,
    // bonding; the tail zero.
    EXPECT_EQ(auth_values(lines_of(a_, "AUTH").back()), key + " 2 2 0 1 0000");
}

TEST_F(AuthAirTest, AAsksAndThePairingRunsTheSame) {
    link_up();
    a_.send("pair 0 " + kB);
    expect_paired(a_, b_, 0, 1, kA);
    const auto log = air().controller_data_log();
    ASSERT_EQ(log.size(), 1 + std::size(kRunOps));
    EXPECT_EQ(log[0].opcode, 0x0133);
    EXPECT_EQ(log[0].from, kAddrA);
    expect_run(log, 1);
}

// A announces under an own address other than its public one, and B names
// it: both links hold the addresses that the check values bind.
TEST_F(AuthAirTest, ThePairingCompletesThroughAnOwnAnnounceAddress) {
    const std::string own = "c6c5c4c3c2c1";
    up(a_, dir_a_);
    up(b_, dir_b_);
    join(a_, b_, own);
    b_.send("pair 0 " + own);
    expect_paired(a_, b_, 0, 1, own);
    expect_run(air().controller_data_log(), 0);
}

class AuthAirAlgoTest : public AuthAirTest {
 protected:
    AuthAirAlgoTest() { b_algorithms_ = {0x0D, 0x0F, 0x05, 0x04}; }
};

// Different algorithm bytes: both report the values of the negotiation, and
// the two encryption commands carry matching selectors.
TEST_F(AuthAirAlgoTest, BothReportTheNegotiatedAlgorithmsAndEncryptAlike) {
    link_up();
    b_.send("pair 0 " + kA);
    expect_paired(a_, b_, 0, 1, kA);
    // Masks AND: 01 01 05 02; bit 0 common to the first three, bit 1 in the fourth.
    EXPECT_EQ(field(secu(a_, kB), 6), "01010102");
    EXPECT_EQ(field(secu(b_, kA), 6), "01010102");
    const std::string auth = lines_of(a_, "AUTH").back();
    EXPECT_EQ(field(auth, 3) + " " + field(auth, 4), "1 1");
    const auto enable = ctrl(1).wait_command(0x1C03, kWait);
    const auto reply = ctrl(0).wait_command(0x1C05, kWait);
    ASSERT_TRUE(enable && reply);
    ASSERT_EQ(enable->params.size(), 21u);
    ASSERT_EQ(reply->params.size(), 20u);
    EXPECT_EQ(Bytes(enable->params.begin() + 18, enable->params.begin() + 20),
              Bytes(reply->params.begin() + 18, reply->params.end()));
    EXPECT_EQ(Bytes(reply->params.begin() + 18, reply->params.end()), (Bytes{0, 0}));
}

// ---- tampering: one relayed PDU changed once ----

struct AuthTamperRow {
    const char *name;
    bool a_starts;
    Air::Tamper rule;
    // "A" or "B" sends one fail PDU with reason 11; "" the pairing completes.
    const char *fail_from;
    uint16_t refused;  // the opcode after which the fail PDU goes
};

// Offsets: 0-1 handle, 2-3 opcode, 4 length, 5 on the payload.
const AuthTamperRow kAuthTamperRows[] = {
    // Bound by the check values (M2): the IO capabilities, the PSK flags,
    // the algorithm values.
    {"RequestIo", false, rewrite(kAddrB, 0x0134, 5, {2}), "A", 0x0141},
    {"ResponsePsk", false, rewrite(kAddrA, 0x0135, 5 + 9, {1}), "A", 0x0141},
    {"ConfirmAlgorithm", false, rewrite(kAddrB, 0x0136, 5 + 2, {1}), "A", 0x0141},
    // Bound by the commitment: both public keys.
    {"ConfirmPublicKeyOtherPoint", false, rewrite(kAddrB, 0x0136, 5 + 6, base_point()), "B", 0x013A},
    {"InitialInformationOtherPoint", false, rewrite(kAddrA, 0x0137, 5, base_point()), "B", 0x013A},
    {"Commitment", false, flip(kAddrA, 0x0138, 5 + 3, 1), "B", 0x013A},
    {"GRandom", false, flip(kAddrB, 0x0139, 5 + 15, 7), "A", 0x0141},
    {"TRandom", false, flip(kAddrA, 0x013A, 5, 0), "B", 0x013A},
    {"GCheckValue", false, flip(kAddrB, 0x0141, 5 + 8, 4), "A", 0x0141},
    {"TCheckValue", false, flip(kAddrA, 0x0142, 5 + 1, 2), "B", 0x0142},
    // Not bound: the bonding bits and the pairing-start byte.
    {"RequestBonding", false, rewrite(kAddrB, 0x0134, 5 + 2, {0x04}), "", 0},
    {"PairingStartByte", true, flip(kAddrA, 0x0133, 5, 0), "", 0},
};

void PrintTo(const AuthTamperRow &row, std::ostream *os) { *os << row.name; }

class AuthTamperTest : public AuthAirTest, public ::testing::WithParamInterface<AuthTamperRow> {};

TEST_P(AuthTamperTest, BoundChangesFailOnBothSidesAndTheRestIsKept) {
    const AuthTamperRow &row = GetParam();
    link_up();
    air().tamper(row.rule);
    if (row.a_starts)
        a_.send("pair 0 " + kB);
    else
        b_.send("pair 0 " + kA);
    const std::string fail_from = row.fail_from;
    if (fail_from.empty()) {
        must_line(a_, "SMEV 3");
        must_line(b_, "SMEV 3");
        const auto a2 = lines_of(a_, "SMEV 2"), b2 = lines_of(b_, "SMEV 2");
        ASSERT_EQ(a2.size(), 1u);
        ASSERT_EQ(b2.size(), 1u);
        EXPECT_EQ(field(a2[0], 5), "0");
        EXPECT_EQ(field(b2[0], 5), "0");
        const std::string auth_a = lines_of(a_, "AUTH").back(), auth_b = lines_of(b_, "AUTH").back();
        EXPECT_EQ(field(auth_a, 2), field(auth_b, 2));
        // The bond each side negotiated from what it received.
        const bool bonding_changed = std::string(row.name) == "RequestBonding";
        EXPECT_EQ(field(auth_a, 6), bonding_changed ? "0" : "1");
        EXPECT_EQ(field(auth_b, 6), "1");
        EXPECT_EQ(encrypted_with(0, 1, ha_, hb_), field(auth_a, 2));
        EXPECT_EQ(count(opcodes(air().controller_data_log()), 0x01FF), 0u);
        return;
    }
    // A link timer releases the link once both have failed.
    must_line(a_, "CONN 2");
    must_line(b_, "CONN 2");
    const auto log = air().controller_data_log();
    size_t fails = 0;
    uint16_t before = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].opcode != 0x01FF) continue;
        ++fails;
        EXPECT_EQ(log[i].from, fail_from == "A" ? kAddrA : kAddrB);
        EXPECT_EQ(log[i].payload, Bytes{11});
        if (i > 0) before = log[i - 1].opcode;
    }
    EXPECT_EQ(fails, 1u);
    EXPECT_EQ(before, row.refused);
    if (row.refused == 0x013A) {
        EXPECT_EQ(count(opcodes(log), 0x0141), 0u);  // no DH key, no check value
    }
    for (HostProcess *h : {&a_, &b_}) {
        const auto ev = lines_of(*h, "SMEV 2");
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(field(ev.back(), 5), "1");
    }
    // A reported success as soon as it sent its check value, then heard of
    // the failure.
    const auto a2 = lines_of(a_, "SMEV 2");
    if (row.refused == 0x0142) {
        ASSERT_EQ(a2.size(), 2u);
        EXPECT_EQ(field(a2[0], 5), "0");
    } else {
        EXPECT_EQ(a2.size(), 1u);
    }
    EXPECT_EQ(lines_of(b_, "SMEV 2").size(), 1u);
    EXPECT_EQ(count(ctrl(0).commands(), 0x1C03) + count(ctrl(1).commands(), 0x1C03), 0u);
    EXPECT_EQ(field(secu(a_, kB), 2), "0");
    EXPECT_EQ(field(secu(b_, kA), 2), "0");
    if (std::string(row.name) == "ConfirmAlgorithm") {
        EXPECT_EQ(field(secu(a_, kB), 6), "01020202");  // A adopted what it received
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AuthTamperTest, ::testing::ValuesIn(kAuthTamperRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
