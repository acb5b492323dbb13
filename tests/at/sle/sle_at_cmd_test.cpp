// The SLE command set in one process: UUID text, the bit count, and the
// layout of every registered row (names, forms, argument slots).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sle_at_cmd.h"

namespace {

std::vector<uint8_t> bytes_of(const bt_uuid_t &u, size_t n) { return {u.uuid, u.uuid + n}; }

const std::vector<uint8_t> kBase = {0x37, 0xBE, 0xA8, 0x80, 0xFC, 0x70, 0x11, 0xEA,
                                    0xB7, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

std::vector<uint8_t> base_with(uint8_t b14, uint8_t b15) {
    std::vector<uint8_t> v = kBase;
    v[14] = b14;
    v[15] = b15;
    return v;
}

TEST(SleAtUuidText, ConvertsTheAcceptedFormsAndRefusesTheRest) {
    const std::vector<uint8_t> full = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    struct Case {
        const char *text;
        std::optional<std::pair<uint8_t, std::vector<uint8_t>>> want;  // length and 16 bytes, or refused
    };
    const std::string digits32 = "00112233445566778899aabbccddeeff";
    const std::string prefixed = "0x" + digits32;
    const std::string upper = "0X00112233445566778899AABBCCDDEEFF";
    const std::string len33 = digits32 + "0";
    const std::string len34_no_prefix = digits32 + "00";
    const Case cases[] = {
        {"1234", std::make_pair(uint8_t{2}, base_with(0x12, 0x34))},
        {"0x1234", std::make_pair(uint8_t{2}, base_with(0x12, 0x34))},
        {"0X1234", std::make_pair(uint8_t{2}, base_with(0x12, 0x34))},
        {"abCD", std::make_pair(uint8_t{2}, base_with(0xAB, 0xCD))},
        {digits32.c_str(), std::make_pair(uint8_t{16}, full)},
        {prefixed.c_str(), std::make_pair(uint8_t{16}, full)},
        {upper.c_str(), std::make_pair(uint8_t{16}, full)},
        {"123456", std::nullopt},
        {len33.c_str(), std::nullopt},
        {len34_no_prefix.c_str(), std::nullopt},
        {"12G4", std::nullopt},
        {"", std::nullopt},
        {"0x12", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bt_uuid_t u;
        std::memset(&u, 0xEE, sizeof(u));
        uint32_t ret = sle_at_str_to_uuid(c.text, &u);
        if (!c.want) {
            EXPECT_EQ(ret, 1u);
            continue;
        }
        ASSERT_EQ(ret, 0u);
        EXPECT_EQ(u.len, c.want->first);
        EXPECT_EQ(bytes_of(u, 16), c.want->second);
    }
    bt_uuid_t u = {};
    EXPECT_EQ(sle_at_str_to_uuid(nullptr, &u), 1u);
    EXPECT_EQ(sle_at_str_to_uuid("1234", nullptr), 1u);
}

TEST(SleAtUuidText, BaseIsTheSleBaseWithLengthTwo) {
    bt_uuid_t u;
    std::memset(&u, 0xEE, sizeof(u));
    EXPECT_EQ(sle_at_set_uuid_base(&u), 0u);
    EXPECT_EQ(u.len, 2);
    EXPECT_EQ(bytes_of(u, 16), kBase);
    EXPECT_NE(sle_at_set_uuid_base(nullptr), 0u);
}

TEST(SleAtBitCount, CountsSetBits) {
    EXPECT_EQ(map_count_bit(0), 0);
    EXPECT_EQ(map_count_bit(0x1FF), 9);
    EXPECT_EQ(map_count_bit(0xFFFFFFFFu), 32);
}

struct Table {
    const at_cmd_entry_t *rows;
    size_t count;
};

// Every row must be reachable through the register functions, and each
// table registers exactly the rows checked here.
const Table kTables[] = {
    {at_bt_cmd_enable_table, SLE_AT_ENABLE_ROWS},
    {at_bt_cmd_dd_table, SLE_AT_DD_ROWS},
    {at_bt_cmd_pair_table, SLE_AT_PAIR_ROWS},
    {at_bt_cmd_cm_table, SLE_AT_CM_ROWS},
    {at_bt_cmd_ssapc_table, SLE_AT_SSAPC_ROWS},
    {at_bt_cmd_ssaps_table, SLE_AT_SSAPS_ROWS},
    {at_bt_cmd_performance_table, SLE_AT_PERFORMANCE_ROWS},
};

size_t slot_size(uint32_t type) {
    switch (type) {
        case AT_SYNTAX_TYPE_INT:
            return sizeof(int32_t);
        case AT_SYNTAX_TYPE_STRING:
            return sizeof(char *);
        default:
            return 0;
    }
}

TEST(SleAtTables, NamesFormsAndSlots) {
    std::set<std::string> names;
    size_t rows = 0;
    for (const Table &t : kTables) {
        for (size_t r = 0; r < t.count; r++) {
            const at_cmd_entry_t &e = t.rows[r];
            SCOPED_TRACE(e.name);
            rows++;
            EXPECT_TRUE(names.insert(e.name).second) << "name used twice";
            EXPECT_EQ(e.query, nullptr);
            EXPECT_EQ(e.test, nullptr);
            if (e.syntax == nullptr) {
                EXPECT_NE(e.exec, nullptr);
                EXPECT_EQ(e.set, nullptr);
                continue;
            }
            EXPECT_EQ(e.exec, nullptr);
            EXPECT_NE(e.set, nullptr);
            // Slots: inside the block, behind the presence word, aligned for
            // their type, and disjoint within the command.
            std::vector<std::pair<size_t, size_t>> used;
            for (const at_para_syntax_t *s = e.syntax;; s++) {
                size_t off = AT_SYNTAX_GET_OFFSET(s->attr);
                size_t size = slot_size(s->attr & AT_SYNTAX_TYPE_MASK);
                ASSERT_NE(size, 0u) << "row of an unexpected type";
                EXPECT_GE(off, sizeof(uint32_t));
                EXPECT_LE(off + size, AT_BT_ARGS_BLOCK_SIZE);
                EXPECT_EQ(off % size, 0u) << "slot at " << off << " not aligned for " << size << " bytes";
                for (const auto &[o, n] : used) {
                    EXPECT_TRUE(off + size <= o || o + n <= off) << "slot at " << off << " overlaps the one at " << o;
                }
                used.emplace_back(off, size);
                if ((s->attr & AT_SYNTAX_ATTR_LAST) != 0) {
                    break;
                }
                ASSERT_LT(used.size(), 16u) << "no last row";
            }
        }
    }
    EXPECT_EQ(rows, 59u);
}

}  // namespace
