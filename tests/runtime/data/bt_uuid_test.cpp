// UUID records, CRC-16 and the byte helpers.
#include "data/bt_uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "os/btos.h"
#include "store_log_capture.h"

namespace {

using store_test::LogCapture;

// Checks the UUID record functions, the CRC-16 pair and two byte helpers, mostly through tables of
// inputs and expected results. The two builders here make the records, including ones with lengths
// that must be refused. A LogCapture created at the start of a test collects what the calls log,
// so refusals and printed lines can be checked by their text as well as by return values.
bt_uuid_t make(uint8_t len, std::vector<uint8_t> bytes) {
    bt_uuid_t u{};
    u.len = len;
    // The copy is capped at the 16 bytes the cap allows for the field, while len is set on its
    // own, so a record can claim a length of 3 or 17. Empty input skips the copy because its data
    // pointer may be null.
    if (!bytes.empty()) std::memcpy(u.uuid, bytes.data(), std::min<size_t>(bytes.size(), 16));
    return u;
}

bt_uuid_t short_uuid(uint16_t v) {
    // Zeroing matters beyond the two value bytes: the equality table expects records that differ
    // further back to be unequal.
    bt_uuid_t u{};
    bts_data_to_uuid_len2(v, &u);
    return u;
}

// The 16-bit value 0x180D set into the Bluetooth base UUID, most significant byte first, so the
// value sits in bytes 2 and 3.
const std::vector<uint8_t> kHeartRate128 = {0x00, 0x00, 0x18, 0x0D, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

TEST(BtUuid, Validity) {
    // Lengths are in bytes: 2, 4 and 16 stand for 16-, 32- and 128-bit UUIDs.
    const std::pair<uint8_t, bool> rows[] = {{0, false}, {2, true}, {3, false}, {4, true}, {16, true}, {17, false}};
    for (auto [len, valid] : rows) {
        bt_uuid_t u = make(len, {});
        EXPECT_EQ(bts_uuid_is_valid(&u), valid) << int(len);
    }
    EXPECT_FALSE(bts_uuid_is_valid(nullptr));
}

struct EqualRow {
    const char *what;
    bt_uuid_t a;
    bt_uuid_t b;
    bool equal;
};

TEST(BtUuid, EqualityRows) {
    LogCapture log;
    bt_uuid_t with_tail = short_uuid(0x180D);
    // Byte 5 lies behind the two value bytes. The row using this record expects inequality
    // although both hold 0x180D.
    with_tail.uuid[5] = 1;
    const EqualRow rows[] = {
        {"16-bit against its 128-bit form", short_uuid(0x180D), make(16, kHeartRate128), true},
        {"128-bit against its 16-bit form", make(16, kHeartRate128), short_uuid(0x180D), true},
        {"other 16-bit value", short_uuid(0x180F), make(16, kHeartRate128), false},
        {"same value, different bytes behind it", short_uuid(0x180D), with_tail, false},
        {"same 16-bit records", short_uuid(0x2A00), short_uuid(0x2A00), true},
        {"32-bit against its 128-bit form", make(4, {0x12, 0x34, 0x56, 0x78}),
         make(16, {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}),
         true},
        {"32-bit against 16-bit of the same low half", make(4, {0x00, 0x00, 0x18, 0x0D}), short_uuid(0x180D), true},
        {"invalid first", make(3, {0x18, 0x0D}), short_uuid(0x180D), false},
        {"invalid second", short_uuid(0x180D), make(0, {}), false},
    };
    // Records of different length are equal when their 128-bit forms agree, so 0x0000180D in four
    // bytes equals 0x180D in two.
    for (const auto &r : rows) EXPECT_EQ(bts_uuid_is_equal(&r.a, &r.b), r.equal) << r.what;
    // The two rows with an invalid record leave these lines, and the number in the text tells
    // which operand was refused.
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "[btsrv][INFO] convert uuid1 fail\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "[btsrv][INFO] convert uuid2 fail\n"));
    EXPECT_FALSE(bts_uuid_is_equal(nullptr, &rows[0].a));
}

TEST(BtUuid, ExpansionTo128BitsLeastSignificantFirst) {
    LogCapture log;
    struct Row {
        bt_uuid_t in;
        // A 128-bit record is expected back with its bytes in the same order. The 32-bit one is
        // refused here, although bts_uuid_is_valid accepts its length.
        std::vector<uint8_t> out;  // empty: refused
    };
    const Row rows[] = {
        {short_uuid(0x180D),
         {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x18, 0x0D, 0x00, 0x00}},
        {make(16, kHeartRate128), kHeartRate128},
        {make(4, {1, 2, 3, 4}), {}},
        {make(0, {}), {}},
    };
    for (const auto &r : rows) {
        uint8_t *full = bts_init_128bit_uuid(&r.in);
        if (r.out.empty()) {
            EXPECT_EQ(full, nullptr) << int(r.in.len);
            continue;
        }
        ASSERT_NE(full, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(full, full + 16), r.out);
        // The result is a heap block that belongs to the caller, so it is released once its bytes
        // have been compared.
        bt_os_free(full);
    }
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "[btsrv][ERROR] GATT only supports 16-bit or 128-bit UUIDs.\n"));
}

TEST(BtUuid, PrintLines) {
    LogCapture log;
    bt_uuid_t s = short_uuid(0x180D);
    btsrv_print_uuid(&s);
    bt_uuid_t l = make(16, kHeartRate128);
    btsrv_print_uuid(&l);
    // A four-byte record prints nothing: the five expected lines are one for the short UUID and
    // four for the long one.
    bt_uuid_t bad = make(4, {1, 2, 3, 4});
    btsrv_print_uuid(&bad);
    std::vector<std::string> texts;
    for (const auto &line : LogCapture::snapshot()) {
        // Checked inside the loop so that each captured line, not just the set of texts, has the
        // info level.
        EXPECT_EQ(line.level, uint32_t(BT_LOG_LEVEL_INFO));
        texts.push_back(line.text);
    }
    const std::vector<std::string> expect = {
        "[btsrv][INFO]uuid:180D\n",       "[btsrv][INFO]uuid p1: 0000180D",   "[btsrv][INFO]uuid p2: 00001000",
        "[btsrv][INFO]uuid p3: 80000080", "[btsrv][INFO]uuid p4: 5F9B34FB\n",
    };
    EXPECT_EQ(texts, expect);
}

TEST(Crc16, XmodemCheckValueAndStoredCrc) {
    const char digits[] = "123456789";
    EXPECT_EQ(calc_crc16(reinterpret_cast<const uint8_t *>(digits), 9), 0x31C3);
    // With no bytes the result is the starting value, 0.
    EXPECT_EQ(calc_crc16(reinterpret_cast<const uint8_t *>(digits), 0), 0);
    const uint8_t a[] = {'A'};
    EXPECT_EQ(calc_crc16(a, 1), 0x58E5);

    uint8_t framed[4] = {0x01, 0x02, 0, 0};
    uint16_t crc = calc_crc16(framed, 2);
    // The stored CRC follows the data with its high byte first.
    framed[2] = uint8_t(crc >> 8);
    framed[3] = uint8_t(crc);
    // The length passed counts the data alone; the check reads the two CRC bytes right behind it.
    EXPECT_TRUE(check_crc16(framed, 2));
    framed[3] ^= 1;
    EXPECT_FALSE(check_crc16(framed, 2));

    // 65535 is the largest length that fits in 16 bits. The second CRC byte then sits at index
    // 65536, so an offset kept in 16 bits would wrap to 0 and read the wrong byte.
    std::vector<uint8_t> big(65535);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
    big.push_back(0);
    big.push_back(0);
    crc = calc_crc16(big.data(), 65535);
    big[65535] = uint8_t(crc >> 8);
    big[65536] = uint8_t(crc);
    EXPECT_TRUE(check_crc16(big.data(), 65535));
}

TEST(ByteHelpers, CompareAndReverse) {
    const uint8_t a[] = {1, 2, 0xF0};
    const uint8_t b[] = {1, 3, 0x10};
    const uint8_t c[] = {1, 2, 0x10};
    EXPECT_EQ(sdk_memcmp(a, b, 0), 0);
    // The result is the difference at the first unequal byte, so the larger third byte of a does
    // not matter.
    EXPECT_EQ(sdk_memcmp(a, b, 3), 2 - 3);
    EXPECT_EQ(sdk_memcmp(a, c, 3), 0xF0 - 0x10);  // bytes compare unsigned
    EXPECT_EQ(sdk_memcmp(a, a, 3), 0);
    // The arrays differ at the third byte, which a length of 2 leaves out.
    EXPECT_EQ(sdk_memcmp(a, c, 2), 0);

    std::array<uint8_t, 3> three = {1, 2, 3};
    // An odd length leaves the middle byte in place, an even one swaps every byte, and a single
    // byte stays as it is.
    bth_reverse_endian(three.data(), 3);
    EXPECT_EQ(three, (std::array<uint8_t, 3>{3, 2, 1}));
    std::array<uint8_t, 4> four = {1, 2, 3, 4};
    bth_reverse_endian(four.data(), 4);
    EXPECT_EQ(four, (std::array<uint8_t, 4>{4, 3, 2, 1}));
    uint8_t one = 9;
    bth_reverse_endian(&one, 1);
    EXPECT_EQ(one, 9);
}

}  // namespace
