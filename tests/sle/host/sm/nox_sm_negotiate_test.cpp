// Negotiation of the pairing phase and the payload builders, without a host:
// the method matrix for every IO pair, psk and oob before it, the range
// checks, key size, options, the further requirement, the algorithms with the
// fourth mask, the bonding, and the request/response payload.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "os/btos.h"
#include "sm/nox_sm_pairing.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMatrix[5][5] = {
    {1, 1, 2, 1, 2}, {1, 0, 2, 1, 0}, {2, 2, 3, 1, 3}, {1, 1, 1, 1, 1}, {2, 0, 3, 1, 3},
};

nox_sm_security_params_t local_params() {
    nox_sm_security_params_t p{};
    p.io_ability = 3;
    p.reserved = 2;
    p.key_size = 16;
    const uint8_t masks[4] = {0x03, 0x03, 0x03, 0x03};
    std::memcpy(p.algo_mask, masks, 4);
    p.flags = 0x05;
    return p;
}

// The peer's payload: io, oob, flags, key size, options, masks, psk.
std::array<uint8_t, 10> q_of(uint8_t io, uint8_t flags = 0x05, uint8_t key_size = 16) {
    return {io, 0, flags, key_size, 0, 0x03, 0x03, 0x03, 0x03, 0};
}

struct Neg {
    nox_device_link_t link{};
    nox_secu_link_t rec{};
    Neg() { rec.device_link = &link; }
    // Run as the T node on a request: G values from q, T values local.
    uint8_t as_t(const std::array<uint8_t, 10> &q, const nox_sm_security_params_t &l) {
        link.role = 1;
        rec.gnode.io_ability = q[0];
        rec.gnode.psk_flag = q[9];
        rec.tnode.io_ability = l.io_ability;
        rec.tnode.psk_flag = l.psk_flag;
        return nox_sm_pairing_negotiate(q.data(), uint8_t((q[2] >> 2) & 1), uint8_t((l.flags >> 2) & 1), &rec, &l);
    }
};

TEST(SmNegotiate, MethodForEveryIoPairWithAndWithoutMitm) {
    for (uint8_t t = 0; t < 5; ++t) {
        for (uint8_t g = 0; g < 5; ++g) {
            auto l = local_params();
            l.io_ability = t;
            // MITM on the G side only, then on neither side.
            Neg a;
            l.flags = 0x01;
            ASSERT_EQ(a.as_t(q_of(g, 0x05), l), 0);
            EXPECT_EQ(a.rec.method, kMatrix[t][g]) << "T " << int(t) << " G " << int(g);
            Neg b;
            l.flags = 0x05;
            ASSERT_EQ(b.as_t(q_of(g, 0x01), l), 0);  // MITM on the T side only
            EXPECT_EQ(b.rec.method, kMatrix[t][g]);
            Neg c;
            l.flags = 0x01;
            ASSERT_EQ(c.as_t(q_of(g, 0x01), l), 0);
            EXPECT_EQ(c.rec.method, 1) << "no MITM: no entry";
            EXPECT_EQ(nox_sm_get_authentication_method(t, g), kMatrix[t][g]);
        }
    }
    EXPECT_EQ(nox_sm_get_authentication_method(5, 0), 1);  // out of the matrix
}

TEST(SmNegotiate, PskBeforeOobBeforeTheMatrix) {
    auto l = local_params();
    l.io_ability = 1;  // with G 1 and MITM the matrix says 0
    auto q = q_of(1);
    Neg plain;
    ASSERT_EQ(plain.as_t(q, l), 0);
    EXPECT_EQ(plain.rec.method, 0);
    l.oob_flag = 1;
    q[1] = 1;
    Neg oob;
    ASSERT_EQ(oob.as_t(q, l), 0);
    EXPECT_EQ(oob.rec.method, 4);
    l.psk_flag = 1;
    q[9] = 1;
    Neg psk;
    ASSERT_EQ(psk.as_t(q, l), 0);
    EXPECT_EQ(psk.rec.method, 5);
    q[9] = 0;  // psk on one side only: oob
    Neg one;
    ASSERT_EQ(one.as_t(q, l), 0);
    EXPECT_EQ(one.rec.method, 4);
}

TEST(SmNegotiate, OutOfRangeParametersAreRefusedAndSetNothing) {
    struct Case {
        size_t byte;
        uint8_t value;
    };
    const Case cases[] = {{0, 5}, {1, 2}, {9, 2}, {3, 6}, {4, 4}};
    for (const auto &c : cases) {
        auto q = q_of(2);
        q[c.byte] = c.value;
        Neg n;
        n.rec.method = 0xEE;
        n.rec.key_size = 0xEE;
        EXPECT_EQ(n.as_t(q, local_params()), 10) << "byte " << c.byte;
        EXPECT_EQ(nox_sm_pairing_param_check(q.data()), 10);
        EXPECT_EQ(n.rec.method, 0xEE);
        EXPECT_EQ(n.rec.key_size, 0xEE);
    }
    auto edge = q_of(4, 0xFF, 7);  // the last accepted values
    edge[1] = 1;
    edge[4] = 3;
    edge[9] = 1;
    EXPECT_EQ(nox_sm_pairing_param_check(edge.data()), 0);
}

TEST(SmNegotiate, KeySizeOptionsFurtherRequirementAndBonding) {
    auto l = local_params();
    l.key_size = 12;
    l.option0 = 1;
    l.option1 = 0;
    l.flags = 0x0D;             // bonding 1, MITM, further requirement
    auto q = q_of(3, 0x0A, 9);  // bonding 2, further requirement
    q[4] = 3;
    Neg n;
    ASSERT_EQ(n.as_t(q, l), 0);
    EXPECT_EQ(n.rec.key_size, 9);
    EXPECT_EQ(n.rec.opt0, 1);
    EXPECT_EQ(n.rec.opt1, 0);
    EXPECT_EQ(n.rec.ext_req, 1);
    EXPECT_EQ(n.rec.bond, 0);  // 2 AND 1
    l.key_size = 8;
    l.flags = 0x03;
    Neg m;
    ASSERT_EQ(m.as_t(q_of(3, 0x03, 16), l), 0);
    EXPECT_EQ(m.rec.key_size, 8);
    EXPECT_EQ(m.rec.ext_req, 0);
    EXPECT_EQ(m.rec.bond, 3);
}

TEST(SmNegotiate, AlgorithmsTakeTheHighestCommonBit) {
    struct Case {
        std::array<uint8_t, 4> peer, local, want;
    };
    const Case cases[] = {
        {{0x0F, 0x0F, 0x0A, 0x0F}, {0x03, 0x03, 0x03, 0x03}, {2, 2, 2, 2}},
        {{0x0F, 0x0F, 0x0F, 0x0C}, {0x0F, 0x0F, 0x0F, 0x07}, {4, 4, 4, 3}},
        {{0x04, 0x08, 0x01, 0x02}, {0x03, 0x03, 0x03, 0x01}, {0, 0, 1, 0}},  // no common bit: the AND stays
        {{0x01, 0x02, 0x03, 0x02}, {0x03, 0x03, 0x03, 0x02}, {1, 2, 3, 2}},
    };
    for (const auto &c : cases) {
        nox_device_link_t link{};
        nox_secu_link_t rec{};
        rec.device_link = &link;
        EXPECT_EQ(nox_sm_negotiate_encrypt_algorithm(c.peer.data(), c.local.data(), &rec), 0);
        EXPECT_EQ(std::to_array(rec.algo), c.want);
        EXPECT_EQ(link.dev_type, 0);
    }
}

TEST(SmNegotiate, AFourthMaskOfZeroIsTwoMarksTheDeviceAndBonds) {
    auto q = q_of(3, 0x00);  // no bonding asked
    q[8] = 0;
    Neg n;
    ASSERT_EQ(n.as_t(q, local_params()), 0);
    EXPECT_EQ(n.rec.algo[3], 2);
    EXPECT_EQ(n.link.dev_type, 3);
    EXPECT_EQ(n.rec.bond, 1);
}

TEST(SmPdu, RequestPayloadFromTheParameters) {
    nox_sm_security_params_t p{};
    p.io_ability = 4;
    p.oob_flag = 1;
    p.key_size = 12;
    p.option0 = 1;
    p.option1 = 1;
    const uint8_t masks[4] = {0x0F, 0x0E, 0x05, 0x03};
    std::memcpy(p.algo_mask, masks, 4);
    p.psk_flag = 1;
    p.flags = 0xF7;  // bits 4-7 never leave
    std::array<uint8_t, 10> out{};
    nox_sm_pairing_commom_sdu(&p, out.data());
    EXPECT_EQ(out, (std::array<uint8_t, 10>{4, 1, 0x07, 12, 3, 0x0F, 0x0E, 0x05, 0x03, 1}));
}

TEST(SmPdu, TheTableAndZeroedPackets) {
    EXPECT_EQ(nox_sm_cmd_list[0].opcode, 0x0133);
    EXPECT_EQ(nox_sm_cmd_list[3].len, 70);
    EXPECT_EQ(nox_sm_cmd_list[4].len, 64);
    EXPECT_EQ(nox_sm_cmd_list[16].opcode, 0x0004);
    EXPECT_EQ(nox_sm_cmd_list[26].opcode, 0x01FF);
    for (uint8_t row = 0; row < NOX_SM_ROWS; ++row)
        EXPECT_EQ(nox_sm_cmd_list[row].handler != nullptr, row < 5) << "row " << int(row);
    nox_device_link_t link{};
    link.conn_handle = 0x0123;
    nox_secu_link_t rec{};
    rec.device_link = &link;
    for (uint8_t row : {0, 3, 4, 26}) {
        // A block of the same size, full of old bytes, freed just before.
        const size_t size = 5 + nox_sm_cmd_list[row].len;
        void *old = btos_new(uint32_t(size));
        ASSERT_NE(old, nullptr);
        std::memset(old, 0xA5, size);
        btos_free(old);
        nox_sm_packet_t *p = nox_sm_packet_new(row, &rec);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->conn_handle, 0x0123);
        EXPECT_EQ(p->opcode, nox_sm_cmd_list[row].opcode);
        EXPECT_EQ(p->payload_len, nox_sm_cmd_list[row].len);
        EXPECT_EQ(Bytes(p->payload, p->payload + p->payload_len), Bytes(p->payload_len, 0)) << "row " << int(row);
        btos_free(p);
    }
    rec.device_link = nullptr;
    EXPECT_EQ(nox_sm_packet_new(0, &rec), nullptr);
}

}  // namespace
