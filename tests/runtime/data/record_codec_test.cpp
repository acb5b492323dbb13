// The record codec in both directions from one table of rows.
#include "data/record_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "os/bth_conf.h"

namespace {

constexpr uint8_t G = 0xEE;  // a record byte the codec skips for alignment

struct CodecRow {
    const char *what;
    // Without CODEC_RAW_MODE this is a list of two-bit field codes read from the low end: 1 is a
    // byte, 2 a u16, 3 a u32 and 0 the end. 0x36 is 11 01 10 in binary, so u16, byte, u32.
    uint32_t descriptor;
    uint8_t byte_order;
    std::vector<uint8_t> record;  // in memory, gaps marked G
    std::vector<uint8_t> bytes;   // on the byte side
    // With CODEC_REPEAT the two results differ by one, since encoding counts the leading count
    // byte and decoding leaves it out: two u16 give 5 and 4.
    uint8_t encoded;              // result of encode_new
    uint8_t decoded;              // result of decode_new
};

// In the CODEC_REPEAT rows the count takes four bytes of the record but one on the byte side, so
// the repeated fields start at record offset 4.
const CodecRow kRows[] = {
    {"u32 in memory order", 3, 0, {0x44, 0x33, 0x22, 0x11}, {0x44, 0x33, 0x22, 0x11}, 4, 4},
    {"u32 most significant first", 3, 1, {0x44, 0x33, 0x22, 0x11}, {0x11, 0x22, 0x33, 0x44}, 4, 4},
    {"byte then aligned u16", 0x9, 0, {0xAB, G, 0x34, 0x12}, {0xAB, 0x34, 0x12}, 3, 3},
    {"byte then aligned u16, reversed", 0x9, 1, {0xAB, G, 0x34, 0x12}, {0xAB, 0x12, 0x34}, 3, 3},
    {"byte then aligned u32", 0xD, 0, {0x01, G, G, G, 0x04, 0x03, 0x02, 0x01}, {0x01, 0x04, 0x03, 0x02, 0x01}, 5, 5},
    {"u16, byte, u32",
     0x36,
     0,
     {0x02, 0x01, 0x03, G, 0x07, 0x06, 0x05, 0x04},
     {0x02, 0x01, 0x03, 0x07, 0x06, 0x05, 0x04},
     7,
     7},
    {"bytes need no alignment", 0x15, 1, {1, 2, 3}, {1, 2, 3}, 3, 3},
    {"fields end at the first code 0", 0x3 | (0x1u << 4), 0, {9, 8, 7, 6}, {9, 8, 7, 6}, 4, 4},
    {"raw chunks 2 and 3", CODEC_RAW_MODE | 0x0302, 1, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 5, 5},
    {"raw chunk in bits 24-27", CODEC_RAW_MODE | 0x01010101, 0, {1, 2, 3, 4}, {1, 2, 3, 4}, 4, 4},
    {"raw list ends at a zero length", CODEC_RAW_MODE | 0x00030002, 0, {1, 2}, {1, 2}, 2, 2},
    {"count 2 of u16", CODEC_REPEAT | 0x2, 0, {2, 0, 0, 0, 0x22, 0x11, 0x44, 0x33}, {2, 0x22, 0x11, 0x44, 0x33}, 5, 4},
    {"count 2 of byte+u16: each repetition aligns from its own start",
     CODEC_REPEAT | 0x9,
     0,
     {2, 0, 0, 0, 0xA1, G, 0x01, 0x02, 0xA2, G, 0x03, 0x04},
     {2, 0xA1, 0x01, 0x02, 0xA2, 0x03, 0x04},
     7,
     6},
    {"count 0", CODEC_REPEAT | 0x3, 0, {0, 0, 0, 0}, {0}, 1, 0},
    {"count 1 of raw 3", CODEC_REPEAT | CODEC_RAW_MODE | 0x3, 0, {1, 0, 0, 0, 7, 8, 9}, {1, 7, 8, 9}, 4, 3},
};

TEST(RecordCodec, RowsEncodeAndDecode) {
    for (const auto &row : kRows) {
        // Four spare bytes of 0x77 lie behind the expected output, and the first of them is
        // checked for an overrun.
        std::vector<uint8_t> bytes(row.bytes.size() + 4, 0x77);
        EXPECT_EQ(encode_new(bytes.data(), row.record.data(), row.descriptor, row.byte_order), row.encoded) << row.what;
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(row.bytes.size())), row.bytes) << row.what;
        EXPECT_EQ(bytes[row.bytes.size()], 0x77) << row.what << ": wrote past its fields";

        // Alignment gaps are neither read nor written.
        std::vector<uint8_t> record(row.record.size() + 4, G);
        // The buffer starts out full of G, so gaps compare equal when left alone. A count row
        // expects 2, 0, 0, 0 over that fill, so the decoder must write the upper bytes of the
        // count too.
        EXPECT_EQ(decode_new(record.data(), row.bytes.data(), row.descriptor, row.byte_order), row.decoded) << row.what;
        EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + long(row.record.size())), row.record)
            << row.what;
        EXPECT_EQ(record[row.record.size()], G) << row.what << ": wrote past its record";
    }
}

TEST(RecordCodec, OneByteAlignmentPacksTheRecord) {
    // The setting is global to the process, so it has to go back to 0 at the end, or later tests
    // would lose natural alignment. The EXPECT macros do not return, so a failed check still
    // reaches the reset.
    g_config_align_onebyte = 1;
    const uint8_t record[] = {0xAB, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01};
    uint8_t bytes[7] = {};
    EXPECT_EQ(encode_new(bytes, record, 0x39, 1), 7);  // byte, u16, u32
    const uint8_t expect[] = {0xAB, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(std::memcmp(bytes, expect, sizeof(expect)), 0);
    uint8_t back[7] = {};
    EXPECT_EQ(decode_new(back, bytes, 0x39, 1), 7);
    EXPECT_EQ(std::memcmp(back, record, sizeof(record)), 0);
    g_config_align_onebyte = 0;
}

TEST(RecordCodec, DeviceClassAndPasskeyRoundTrip) {
    // The SDK packs a 3-byte class of device and a passkey as one u32.
    for (uint32_t v : {0x00200404u, 999999u, 0u, 0xFFFFFFFFu}) {
        uint8_t bytes[4] = {};
        EXPECT_EQ(encode_new(bytes, &v, 3, 0), 4);
        // Byte order 0 puts the low byte first: 0x00200404 becomes 04 04 20 00.
        EXPECT_EQ(bytes[0], uint8_t(v));
        EXPECT_EQ(bytes[3], uint8_t(v >> 24));
        uint32_t back = 0;
        EXPECT_EQ(decode_new(&back, bytes, 3, 0), 4);
        EXPECT_EQ(back, v);
    }
}

}  // namespace
