// Key material of the security manager: the messages M, M1 and M2 byte by
// byte, golden vectors of the link key and the confirm code (computed apart
// from this code by nox_sm_key_vectors.py), the role independence of the link
// key, the labels that keep it apart from the confirm code's intermediate key,
// the confirm code's dependence on every negotiated byte, and its zero salt
// for every method.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "crypto/smp_aes_comm.h"
#include "sm/nox_sm_key.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Addr = std::array<uint8_t, 6>;

constexpr Addr kGAddr{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr Addr kTAddr{0xA1, 0x0A, 0x5E, 0x1E, 0xA0, 0xC0};

// Output of nox_sm_key_vectors.py.
constexpr std::array<uint8_t, 16> kGoldenLinkKey{0x12, 0x61, 0x15, 0x30, 0x82, 0x4A, 0x46, 0xB9,
                                                 0xE8, 0x4A, 0x3F, 0x67, 0xC5, 0x52, 0x0D, 0x89};
constexpr std::array<uint8_t, 16> kGoldenConfirmCode{0x5C, 0xF2, 0x8A, 0x59, 0x5E, 0x88, 0xA6, 0x01,
                                                     0x81, 0xD0, 0x17, 0xB6, 0xCD, 0x84, 0x4F, 0x70};
// The confirm code's intermediate key T = CMAC(K, M1).
constexpr std::array<uint8_t, 16> kGoldenIntermediateKey{0x97, 0xD5, 0x7B, 0xBD, 0x82, 0x4C, 0x5B, 0x5B,
                                                         0x81, 0x4B, 0x57, 0x63, 0x2B, 0xAC, 0xF5, 0x55};
// The confirm code for methods 0 to 5, each with a salt of 16 zero bytes.
constexpr std::array<uint8_t, 16> kGoldenCodeByMethod[6] = {
    {0x42, 0x6A, 0x80, 0x7E, 0x58, 0x0B, 0x44, 0xC2, 0x08, 0x54, 0x0F, 0xF3, 0xBB, 0xA5, 0x63, 0x3C},
    {0x5C, 0xF2, 0x8A, 0x59, 0x5E, 0x88, 0xA6, 0x01, 0x81, 0xD0, 0x17, 0xB6, 0xCD, 0x84, 0x4F, 0x70},
    {0xA7, 0x32, 0xD2, 0xC9, 0x21, 0xD3, 0x93, 0x24, 0x85, 0xB1, 0x64, 0x6F, 0x96, 0x0C, 0x92, 0x7B},
    {0x5D, 0x24, 0x8C, 0xB5, 0x1C, 0xB6, 0xE1, 0x6F, 0x90, 0x42, 0x43, 0x74, 0x05, 0x6F, 0xB2, 0x13},
    {0xF1, 0x3E, 0x7F, 0xE3, 0x46, 0x09, 0x8E, 0x10, 0xEE, 0x03, 0xAF, 0x2D, 0x40, 0x83, 0xC5, 0xED},
    {0x27, 0xF6, 0xC2, 0x89, 0xDE, 0xF3, 0x98, 0x10, 0x03, 0x2E, 0x19, 0x62, 0xC3, 0x5F, 0x93, 0x3E},
};

Bytes seq(uint8_t first, size_t n) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

// A record with its device link, as the script's inputs.
struct Fixture {
    nox_device_link_t link{};
    nox_secu_link_t rec{};
    explicit Fixture(uint8_t role) {
        link.role = role;
        // The G node's own address is its local one; the T node's is the peer's.
        const Addr &local = role == 0 ? kGAddr : kTAddr;
        const Addr &peer = role == 0 ? kTAddr : kGAddr;
        std::memcpy(link.local_addr.addr, local.data(), 6);
        std::memcpy(link.peer_addr.addr, peer.data(), 6);
        rec.device_link = &link;
        const Bytes dh = seq(0x10, 32), gr = seq(0xA0, 16), tr = seq(0xC0, 16);
        std::memcpy(rec.dhkey, dh.data(), 32);
        std::memcpy(rec.gnode.random, gr.data(), 16);
        std::memcpy(rec.tnode.random, tr.data(), 16);
        rec.gnode.io_ability = 3;
        rec.tnode.io_ability = 4;
        rec.method = 1;
        const uint8_t algo[4] = {2, 2, 3, 2};
        std::memcpy(rec.algo, algo, 4);
        rec.gnode.psk_flag = 0;
        rec.tnode.psk_flag = 1;
    }
    std::array<uint8_t, 16> code(const uint8_t *value = nullptr) {
        const Bytes v = seq(0x50, 16);
        std::array<uint8_t, 16> out{};
        EXPECT_EQ(nox_sm_dhkey_confirm_code_key_generate(value != nullptr ? value : v.data(), &rec, kGAddr.data(),
                                                         kTAddr.data(), out.data()),
                  0u);
        return out;
    }
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(SmKeyMessages, MAndM1CarryTheLabelRandomsAndTheGAddressFirst) {
    for (uint8_t role : {0, 1}) {
        Fixture f(role);
        Addr g{}, t{};
        ASSERT_EQ(nox_sm_link_addresses(&f.rec, g.data(), t.data()), 0u);
        EXPECT_EQ(g, kGAddr) << "role " << int(role);
        EXPECT_EQ(t, kTAddr) << "role " << int(role);
        std::array<uint8_t, NOX_SM_KEY_MSG_LEN> m{}, m1{};
        ASSERT_EQ(nox_sm_key_msg_build(NOX_SM_LABEL_LINK_KEY_0, NOX_SM_LABEL_LINK_KEY_1, &f.rec, g.data(), t.data(),
                                       m.data()),
                  0u);
        ASSERT_EQ(
            nox_sm_key_msg_build(NOX_SM_LABEL_CONFIRM_0, NOX_SM_LABEL_CONFIRM_1, &f.rec, g.data(), t.data(), m1.data()),
            0u);
        const Bytes body = cat(
            {seq(0xA0, 16), seq(0xC0, 16), Bytes(kGAddr.begin(), kGAddr.end()), Bytes(kTAddr.begin(), kTAddr.end())});
        EXPECT_EQ(Bytes(m.begin(), m.end()), cat({{0x6C, 0x6B}, body}));    // "lk"
        EXPECT_EQ(Bytes(m1.begin(), m1.end()), cat({{0x63, 0x6B}, body}));  // "ck"
    }
}

TEST(SmKeyMessages, M2HasEveryFieldAtItsOffset) {
    Fixture f(0);
    const Bytes value = seq(0x50, 16);
    Bytes salt(16, 0xEE);
    std::array<uint8_t, NOX_SM_CODE_MSG_LEN> m2{};
    ASSERT_EQ(nox_sm_code_msg_build(value.data(), salt.data(), &f.rec, kGAddr.data(), kTAddr.data(), m2.data()), 0u);
    const Bytes want = cat({value,
                            salt,
                            {3, 4, 1},
                            {2, 2, 3, 2},
                            {0, 1},
                            Bytes(kGAddr.begin(), kGAddr.end()),
                            Bytes(kTAddr.begin(), kTAddr.end())});
    EXPECT_EQ(Bytes(m2.begin(), m2.end()), want);
    EXPECT_EQ(m2[32], 3);  // G io
    EXPECT_EQ(m2[34], 1);  // method
    EXPECT_EQ(m2[35], 2);  // first selector
    EXPECT_EQ(m2[40], 1);  // T psk
    EXPECT_EQ(m2[41], 0x11);
    EXPECT_EQ(m2[47], 0xA1);
}

TEST(SmKeyDerivation, GoldenVectorsFromBothRoles) {
    for (uint8_t role : {0, 1}) {
        Fixture f(role);
        std::array<uint8_t, 16> lk{};
        ASSERT_EQ(nox_sm_link_key_generate(&f.rec, lk.data()), 0u);
        EXPECT_EQ(lk, kGoldenLinkKey) << "role " << int(role);
        EXPECT_EQ(f.code(), kGoldenConfirmCode) << "role " << int(role);
    }
}

TEST(SmKeyDerivation, TheLabelsKeepTheLinkKeyApartFromTheIntermediateKey) {
    // With one label for both, the link key would be the intermediate key T
    // of the confirm code, which the derivation computes from the same DH key.
    Fixture f(0);
    std::array<uint8_t, NOX_SM_KEY_MSG_LEN> m1{};
    ASSERT_EQ(
        nox_sm_key_msg_build(NOX_SM_LABEL_CONFIRM_0, NOX_SM_LABEL_CONFIRM_1, &f.rec, kGAddr.data(), kTAddr.data(),
                             m1.data()),
        0u);
    std::array<uint8_t, 16> t{};
    smp_cmac_reverse(f.rec.dhkey, m1.data(), NOX_SM_KEY_MSG_LEN, t.data(), 0);
    EXPECT_EQ(t, kGoldenIntermediateKey);
    std::array<uint8_t, 16> lk{};
    ASSERT_EQ(nox_sm_link_key_generate(&f.rec, lk.data()), 0u);
    EXPECT_NE(lk, t);
}

TEST(SmKeyDerivation, EveryNegotiatedByteChangesTheCode) {
    const auto base = Fixture(0).code();
    struct Change {
        const char *what;
        void (*apply)(nox_secu_link_t &);
    };
    const Change changes[] = {
        {"method", [](nox_secu_link_t &r) { r.method = 0; }},
        {"algo 0", [](nox_secu_link_t &r) { r.algo[0] ^= 1; }},
        {"algo 1", [](nox_secu_link_t &r) { r.algo[1] ^= 1; }},
        {"algo 2", [](nox_secu_link_t &r) { r.algo[2] ^= 1; }},
        {"algo 3", [](nox_secu_link_t &r) { r.algo[3] ^= 1; }},
        {"G io", [](nox_secu_link_t &r) { r.gnode.io_ability ^= 1; }},
        {"T io", [](nox_secu_link_t &r) { r.tnode.io_ability ^= 1; }},
        {"G psk", [](nox_secu_link_t &r) { r.gnode.psk_flag ^= 1; }},
        {"T psk", [](nox_secu_link_t &r) { r.tnode.psk_flag ^= 1; }},
    };
    for (const auto &c : changes) {
        Fixture f(0);
        c.apply(f.rec);
        EXPECT_NE(f.code(), base) << c.what;
    }
}

TEST(SmKeyDerivation, SaltIsZeroForEveryMethodAndDebugModeChangesNothing) {
    for (uint8_t method = 0; method <= 5; ++method) {
        SCOPED_TRACE(int(method));
        // The code of every method is the one with a zero salt.
        Fixture f(0);
        f.rec.method = method;
        EXPECT_EQ(f.code(), kGoldenCodeByMethod[method]);
        // The salt function itself writes zeros for method 1 only and leaves
        // the caller's buffer as it was otherwise.
        std::array<uint8_t, 16> marked;
        marked.fill(0x5A);
        nox_sm_get_dhkey_salt(&f.rec, marked.data());
        std::array<uint8_t, 16> want;
        want.fill(method == 1 ? 0x00 : 0x5A);
        EXPECT_EQ(marked, want);
    }
    Fixture f(1);
    std::array<uint8_t, 16> lk{};
    nox_sm_debug_mode(0xFFFF);
    EXPECT_EQ(g_debug_mode, 0xFFFF);
    ASSERT_EQ(nox_sm_link_key_generate(&f.rec, lk.data()), 0u);
    EXPECT_EQ(lk, kGoldenLinkKey);
    EXPECT_EQ(f.code(), kGoldenConfirmCode);
    nox_sm_debug_mode(0);
}

TEST(SmKeyDerivation, NoLinkNoKey) {
    Fixture f(0);
    f.rec.device_link = nullptr;
    std::array<uint8_t, 16> lk;
    lk.fill(0x77);
    EXPECT_EQ(nox_sm_link_key_generate(&f.rec, lk.data()), 9u);
    EXPECT_EQ(lk[0], 0x77);  // not written
}

}  // namespace
