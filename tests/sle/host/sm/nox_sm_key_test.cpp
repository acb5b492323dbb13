// Key material of the security manager: the messages M, M1 and M2 byte by
// byte, golden vectors of the link key and the confirm code (computed apart
// from this code by nox_sm_key_vectors.py), the role independence of the link
// key, the confirm code's dependence on every negotiated byte, and the salt.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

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
    // of the confirm code: the labels differ in byte 0.
    EXPECT_NE(NOX_SM_LABEL_LINK_KEY_0, NOX_SM_LABEL_CONFIRM_0);
    Fixture f(0);
    std::array<uint8_t, 16> lk{};
    ASSERT_EQ(nox_sm_link_key_generate(&f.rec, lk.data()), 0u);
    EXPECT_NE(lk, f.code());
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
        Fixture f(0);
        f.rec.method = method;
        std::array<uint8_t, 16> salt{};
        nox_sm_get_dhkey_salt(&f.rec, salt.data());
        EXPECT_EQ(salt, (std::array<uint8_t, 16>{})) << "method " << int(method);
        // Only method 1 writes the salt; the derivation starts from zeros.
        std::array<uint8_t, 16> marked;
        marked.fill(0x5A);
        nox_sm_get_dhkey_salt(&f.rec, marked.data());
        if (method == 1)
            EXPECT_EQ(marked, (std::array<uint8_t, 16>{}));
        else
            EXPECT_EQ(marked[0], 0x5A);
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
