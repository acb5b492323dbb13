// AES-128, AES-CMAC and the byte helpers against the published vectors.
#include "crypto/smp_aes_comm.h"

#include <gtest/gtest.h>

#include <array>

#include "crypto_test_util.h"

using crypto_test::Bytes;
using crypto_test::hex;
using crypto_test::reversed;
using crypto_test::to_hex;

namespace {

// FIPS-197 appendix B and appendix C.1.
struct AesCase {
    // Each string is 16 bytes in hex. The expected cipher is compared as text, so it must be
    // written exactly as to_hex prints it.
    const char *key, *plain, *cipher;
};
const AesCase kAesCases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    // RFC 4493's L = AES(K, 0).
    {"2b7e151628aed2a6abf7158809cf4f3c", "00000000000000000000000000000000", "7df76b0c1ab899b33e42f047b91b546f"},
};

TEST(SmpAes128, Fips197VectorsInStandardByteOrder) {
    for (const auto &c : kAesCases) {
        const Bytes key = hex(c.key), plain = hex(c.plain);
        Bytes out(16, 0xEE);
        smp_aes128(key.data(), 16, plain.data(), 16, out.data());
        EXPECT_EQ(to_hex(out), c.cipher) << c.plain;
        // The output may be the input block.
        Bytes in_place = plain;
        // A cipher that stored output before it had read the whole block would fail here, though
        // it passes with separate buffers.
        smp_aes128(key.data(), 16, in_place.data(), 16, in_place.data());
        EXPECT_EQ(to_hex(in_place), c.cipher);
    }
}

TEST(SmpAes128, StateIsFilledColumnByColumn) {
    const Bytes block = hex("000102030405060708090a0b0c0d0e0f");
    uint8_t state[4][4];
    aes_input(state, block.data());
    // Byte 0x0b is 11 = 4 * 2 + 3, so it lands in row 3, column 2; a row-by-row fill would put it
    // in row 2, column 3.
    EXPECT_EQ(state[1][0], 0x01);  // byte 4c + r goes to row r, column c
    EXPECT_EQ(state[0][1], 0x04);
    EXPECT_EQ(state[3][2], 0x0b);
    // The round trip alone would miss a transposition made in both directions, since the two would
    // cancel out; the checks above pin the input side first.
    Bytes back(16);
    aes_output(state, back.data());
    EXPECT_EQ(back, block);
}

// RFC 4493, section 4: key 2b7e..4f3c over the first 0, 16, 40 and 64 bytes.
constexpr const char *kCmacKey = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr const char *kCmacMsg =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
struct CmacCase {
    // A count of bytes taken from the front of kCmacMsg, so at most 64.
    uint32_t len;
    const char *tag;
};
// The lengths cover both endings of CMAC: 16 and 64 end on a full block (K1), while 0 and 40 = 2 *
// 16 + 8 need padding (K2). CoreCutWritesOnlyTheLeadingBytes takes the 40-byte row by its index,
// 2, so the order matters.
const CmacCase kCmacCases[] = {
    {0, "bb1d6929e95937287fa37d129b756746"},
    {16, "070a16b46b4d4144f79bdd9dd04a287c"},
    {40, "dfa66747de9ae63030ca32611497c827"},
    {64, "51f0bebf7e3b9d92fc49741779363cfe"},
};

TEST(SmpCmac, Rfc4493VectorsThroughTheCore) {
    const Bytes key = hex(kCmacKey), msg = hex(kCmacMsg);
    for (const auto &c : kCmacCases) {
        Bytes out(16, 0xEE);
        smp_cmac_core(key.data(), msg.data(), c.len, out.data(), 0);
        EXPECT_EQ(to_hex(out), c.tag) << "len " << c.len;
    }
}

TEST(SmpCmac, CoreCutWritesOnlyTheLeadingBytes) {
    const Bytes key = hex(kCmacKey), msg = hex(kCmacMsg);
    const Bytes tag = hex(kCmacCases[2].tag);
    for (uint8_t cut : {uint8_t(1), uint8_t(8), uint8_t(15), uint8_t(16), uint8_t(40)}) {
        Bytes out(16, 0xEE);
        smp_cmac_core(key.data(), msg.data(), 40, out.data(), cut);
        for (size_t i = 0; i < 16; ++i) {
            // A cut of 15 leaves only tag[0], and 16 or 40 leaves nothing. The sum is deliberate:
            // i < 16 - cut would turn -24 into a huge unsigned value for cut 40 and expect tag
            // bytes everywhere.
            EXPECT_EQ(out[i], i + cut < 16 ? tag[i] : 0xEE) << "cut " << int(cut) << " byte " << i;
        }
    }
}

TEST(SmpCmac, Rfc4493VectorsByteReversedThroughReverse) {
    const Bytes key_le = reversed(hex(kCmacKey));
    const Bytes msg = hex(kCmacMsg);
    for (const auto &c : kCmacCases) {
        // The prefix is taken before reversing; the other order would pick the last c.len bytes of
        // the message.
        const Bytes msg_le = reversed(Bytes(msg.begin(), msg.begin() + c.len));
        const Bytes key_before = key_le, msg_before = msg_le;
        Bytes out(16, 0xEE);
        smp_cmac_reverse(key_le.data(), msg_le.data(), c.len, out.data(), 0);
        EXPECT_EQ(out, reversed(hex(c.tag))) << "len " << c.len;
        EXPECT_EQ(key_le, key_before);
        EXPECT_EQ(msg_le, msg_before);

        // Cut 8, the signing MAC: T[7], T[6], ..., T[0], nothing behind it.
        const Bytes tag = hex(c.tag);
        Bytes out8(16, 0xEE);
        smp_cmac_reverse(key_le.data(), msg_le.data(), c.len, out8.data(), 8);
        // The cut keeps the leading half of the standard tag and then reverses it, so it is not
        // the first half of the uncut output, which starts at T[15]. For length 0 the bytes are 28
        // 37 59 e9 29 69 1d bb.
        const Bytes expect8 = {tag[7], tag[6], tag[5], tag[4], tag[3], tag[2], tag[1], tag[0],
                               0xEE,   0xEE,   0xEE,   0xEE,   0xEE,   0xEE,   0xEE,   0xEE};
        EXPECT_EQ(out8, expect8) << "len " << c.len;
    }
}

// The subkey steps of RFC 4493 section 4 (K1 = L << 1; K2 = K1 << 1 ^ Rb).
TEST(SmpCmac, SubkeyShiftAndPadding) {
    const Bytes l = hex("7df76b0c1ab899b33e42f047b91b546f");
    Bytes k1(16), k2(16);
    // The helper only shifts. L starts with 0x7d, top bit clear, so K1 needs no Rb; K1 starts with
    // 0xfb, top bit set, so the test adds 0x87 to K2 itself: 0xde << 1 leaves 0xbc, and 0xbc ^
    // 0x87 = 0x3b.
    cmac_l_shift1bit(l.data(), 16, k1.data());
    EXPECT_EQ(to_hex(k1), "fbeed618357133667c85e08f7236a8de");
    cmac_l_shift1bit(k1.data(), 16, k2.data());
    k2[15] ^= 0x87;
    EXPECT_EQ(to_hex(k2), "f7ddac306ae266ccf90bc11ee46d513b");

    const Bytes tail = hex("a1a2a3");
    Bytes padded(16, 0xEE);
    cmac_padding(tail.data(), padded.data(), 3);
    EXPECT_EQ(to_hex(padded), "a1a2a380000000000000000000000000");
    // An empty tail may be null. The buffer still holds the previous block, so stale bytes would
    // show.
    cmac_padding(nullptr, padded.data(), 0);
    EXPECT_EQ(to_hex(padded), "80000000000000000000000000000000");
}

TEST(SmpByteHelpers, XorAndReverse) {
    Bytes a = hex("00ff0f"), b = hex("0f0f0f");
    smp_xor(a.data(), b.data(), a.data(), 3);  // out may be an input
    EXPECT_EQ(to_hex(a), "0ff000");
    smp_xor(a.data(), b.data(), b.data(), 0);  // a count of 0 writes nothing
    EXPECT_EQ(to_hex(b), "0f0f0f");

    struct {
        const char *in, *out;
    } rows[] = {{"", ""}, {"01", "01"}, {"0102", "0201"}, {"010203", "030201"}, {"01020304", "04030201"}};
    // Odd lengths keep their middle byte, and the empty row catches a length - 1 that wraps round.
    for (const auto &r : rows) {
        Bytes v = hex(r.in);
        smp_reverse_octets(v.data(), uint32_t(v.size()));
        EXPECT_EQ(to_hex(v), r.out);
    }
}

TEST(SmpRand, FillsAtMostThirtyTwoBytes) {
    struct {
        uint16_t bits;
        size_t filled;
    } rows[] = {{7, 0}, {32, 4}, {128, 16}, {255, 31}, {256, 32}, {512, 32}};
    // The fill is bits / 8 rounded down, then capped at 32: 255 gives 31, and 512 gives 32 instead
    // of 64.
    for (const auto &r : rows) {
        // A fill is random, so a written byte may still equal the sentinel; two
        // draws over different sentinels show which bytes were written.
        std::array<uint8_t, 64> a, b;
        a.fill(0x00);
        b.fill(0xFF);
        smp_rand(a.data(), r.bits);
        smp_rand(b.data(), r.bits);
        for (size_t i = r.filled; i < a.size(); ++i) {
            ASSERT_EQ(a[i], 0x00) << "bits " << r.bits << " byte " << i;
            ASSERT_EQ(b[i], 0xFF) << "bits " << r.bits << " byte " << i;
        }
        // Short fills are left out: two empty ranges are always equal, and two 4-byte draws could
        // match by chance.
        if (r.filled >= 16) {
            EXPECT_NE(Bytes(a.begin(), a.begin() + r.filled), Bytes(b.begin(), b.begin() + r.filled));
        }
    }
}

}  // namespace
