/*
 * Checks the packet codec against literal bytes, in both directions and at the size limit, and the
 * AES block function against a known answer. No controller or socket is involved.
 */
#include <gtest/gtest.h>

#include "sle_sim_aes.h"
#include "sle_sim_packet.h"

namespace sle::sim {
namespace {

struct DecodeCase {
    const char *name;
    std::vector<uint8_t> raw;
    DecodeError expect;
};

TEST(SimPacket, DecodeChecksEveryHeaderField) {
    std::vector<uint8_t> oversized(kMaxPacket + 1, 0);
    oversized[0] = SLE_PKT_ACB;
    // The length field is true, 2101 - 5 = 2096, so the total size is the only thing wrong with
    // this packet.
    runtime::ByteWriter(std::span<uint8_t>(oversized).subspan(3, 2)).u16le(uint16_t(kMaxPacket + 1 - kHeaderLen));
    const DecodeCase cases[] = {
        {"command without parameters", {0xA1, 0x02, 0x04, 0x00, 0x00}, DecodeError::kNone},
        {"event", {0xA2, 0x02, 0x00, 0x02, 0x00, 0xAA, 0xBB}, DecodeError::kNone},
        {"empty", {}, DecodeError::kShortHeader},
        {"header cut", {0xA1, 0x02, 0x04, 0x00}, DecodeError::kShortHeader},
        {"length says more", {0xA1, 0x02, 0x04, 0x02, 0x00, 0x01}, DecodeError::kLengthMismatch},
        {"length says less", {0xA1, 0x02, 0x04, 0x00, 0x00, 0x01}, DecodeError::kLengthMismatch},
        {"unknown indicator", {0x01, 0x03, 0x0C, 0x00, 0x00}, DecodeError::kUnknownIndicator},
        {"oversized", oversized, DecodeError::kTooLong},
    };
    for (const auto &c : cases) {
        Packet p;
        EXPECT_EQ(decode(c.raw, p), c.expect) << c.name;
    }
}

TEST(SimPacket, EncodeIsLittleEndianAndRoundTrips) {
    Packet p = acb(0x123, 2, {1, 2, 3});
    // The handle word is 0x123 | 2 << 12 = 0x2123, sent low byte first as 23 21.
    EXPECT_EQ(encode(p), (std::vector<uint8_t>{0xA3, 0x23, 0x21, 0x03, 0x00, 1, 2, 3}));
    Packet back;
    ASSERT_EQ(decode(encode(p), back), DecodeError::kNone);
    EXPECT_EQ(back, p);
    EXPECT_EQ(back.handle(), 0x123);
    EXPECT_EQ(back.boundary(), 2);

    // Four parameter bytes: the opcode 0x0402 as 02 04, then credits and status. A Command Status
    // has the same layout and differs in its event code.
    EXPECT_EQ(encode(command_complete(0x0402, 1, 0x0C)),
              (std::vector<uint8_t>{0xA2, 0x02, 0x00, 0x04, 0x00, 0x02, 0x04, 0x01, 0x0C}));
    EXPECT_EQ(encode(command_status(0x1401, 2, 0)),
              (std::vector<uint8_t>{0xA2, 0x01, 0x00, 0x04, 0x00, 0x01, 0x14, 0x02, 0x00}));
    // Parameters that cannot fit one packet are not encoded at all.
    EXPECT_TRUE(encode(event(0x0014, std::vector<uint8_t>(kMaxParams + 1))).empty());
    // The largest block that still fits, one byte less than the refused one above.
    EXPECT_EQ(encode(event(0x0014, std::vector<uint8_t>(kMaxParams))).size(), kMaxPacket);
}

TEST(SimAes, MatchesTheStandardVector) {
    Block key, plain;
    for (int i = 0; i < 16; ++i) {
        key[i] = uint8_t(i);
        // Gives 00, 11, 22 and so on up to 15 * 0x11 = 0xFF.
        plain[i] = uint8_t(i * 0x11);
    }
    const Block expect{0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    EXPECT_EQ(aes128_encrypt(key, plain), expect);
}

}  // namespace
}  // namespace sle::sim
