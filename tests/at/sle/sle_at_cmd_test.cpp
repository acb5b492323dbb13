// The SLE command set in one process: UUID text, the bit count, and the
// layout of every registered row (names, forms, argument slots), and the
// throughput sample's own checks with SLE off.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "sle_at_cmd.h"
#include "sle_sample_performance.h"

namespace {

// The braces pick the iterator-range constructor, because pointers cannot serve as byte elements.
// The caller must keep n within the uuid array.
std::vector<uint8_t> bytes_of(const bt_uuid_t &u, size_t n) { return {u.uuid, u.uuid + n}; }

const std::vector<uint8_t> kBase = {0x37, 0xBE, 0xA8, 0x80, 0xFC, 0x70, 0x11, 0xEA,
                                    0xB7, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Puts a two-byte UUID into the last two bytes of the base in the order it is written: "1234"
// gives 0x12 in byte 14 and 0x34 in byte 15.
std::vector<uint8_t> base_with(uint8_t b14, uint8_t b15) {
    std::vector<uint8_t> v = kBase;
    v[14] = b14;
    v[15] = b15;
    return v;
}

// Accepted text has 4 or 32 hex digits in either case, with or without a 0x or 0X prefix. The
// short form reports length 2 but still fills all 16 bytes from the base; the long form reports
// 16.
TEST(SleAtUuidText, ConvertsTheAcceptedFormsAndRefusesTheRest) {
    const std::vector<uint8_t> full = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    struct Case {
        const char *text;
        std::optional<std::pair<uint8_t, std::vector<uint8_t>>> want;  // length and 16 bytes, or refused
    };
    // These strings are named locals because the cases keep only their c_str pointers, which must
    // stay valid through the loop.
    const std::string digits32 = "00112233445566778899aabbccddeeff";
    const std::string prefixed = "0x" + digits32;
    const std::string upper = "0X00112233445566778899AABBCCDDEEFF";
    const std::string len33 = digits32 + "0";
    // As long as the prefixed form, 34 characters, but it starts with "00", so a check of the
    // length alone would wrongly accept it.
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
        // A nonzero fill exposes bytes the conversion leaves unwritten; with zeros, a skipped zero
        // byte of the base would go unnoticed.
        std::memset(&u, 0xEE, sizeof(u));
        uint32_t ret = sle_at_str_to_uuid(c.text, &u);
        if (!c.want) {
            EXPECT_EQ(ret, 1u);
            continue;
        }
        // A failure here leaves the whole test, so the later cases do not run.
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
    // Only a nonzero result is required for null here, while sle_at_str_to_uuid is held to exactly
    // 1.
    EXPECT_NE(sle_at_set_uuid_base(nullptr), 0u);
}

// The values cover no bits, nine bits that cross a byte boundary, and all 32 bits including the
// top one.
TEST(SleAtBitCount, CountsSetBits) {
    EXPECT_EQ(map_count_bit(0), 0);
    EXPECT_EQ(map_count_bit(0x1FF), 9);
    EXPECT_EQ(map_count_bit(0xFFFFFFFFu), 32);
}

// The rows carry no end marker, so count alone bounds the walk and must match the array.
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

// Gives the bytes a slot takes in the argument block. Other types give 0, which the caller must
// reject before it divides by the size.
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
            // The set outlives the table loop, so a name repeated in another table fails as well.
            EXPECT_TRUE(names.insert(e.name).second) << "name used twice";
            EXPECT_EQ(e.query, nullptr);
            EXPECT_EQ(e.test, nullptr);
            // A row without syntax must have only an exec handler; a row with syntax must have
            // only a set handler.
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
                // Must be an ASSERT: going on with size 0 would make the modulo below divide by
                // zero.
                ASSERT_NE(size, 0u) << "row of an unexpected type";
                EXPECT_GE(off, sizeof(uint32_t));
                EXPECT_LE(off + size, AT_BT_ARGS_BLOCK_SIZE);
                EXPECT_EQ(off % size, 0u) << "slot at " << off << " not aligned for " << size << " bytes";
                for (const auto &[o, n] : used) {
                    // Slots are half-open ranges, disjoint when one ends at or before the other's
                    // start. Four bytes at 4 and eight at 8 pass, as 4 + 4 <= 8; eight at 8 and
                    // four at 12 fail both comparisons.
                    EXPECT_TRUE(off + size <= o || o + n <= off) << "slot at " << off << " overlaps the one at " << o;
                }
                used.emplace_back(off, size);
                if ((s->attr & AT_SYNTAX_ATTR_LAST) != 0) {
                    break;
                }
                // Stops the walk when the LAST flag is absent: a command may have 16 rows at most,
                // and the sixteenth must carry the flag.
                ASSERT_LT(used.size(), 16u) << "no last row";
            }
        }
    }
    // The total over all tables; adding or removing a command means changing it.
    EXPECT_EQ(rows, 59u);
}

// Starts the sample refuses leave the entry idle: it takes a configuration.
TEST(SleSampleThroughput, RefusedStartsLeaveTheEntryIdle) {
    const uint8_t bytes[3] = {1, 2, 3};
    // Id 10 is just past the highest one these tests use with success, 9.
    sle_performance_cfg_t cfg = {1, 0, 0, 10};
    EXPECT_EQ(sle_sample_performance_cfg(&cfg), SLE_PERFORMANCE_PARAM_ERROR);
    struct Case {
        const char *what;
        uint8_t send_id;
        const uint8_t *data;
        uint32_t len;
        uint32_t write;   // result of a write start
        uint32_t notify;  // result of a notify start
    };
    // The same bad data gets a different code from each kind of start. 70000 exceeds 65535, the
    // largest 16-bit length.
    const Case cases[] = {
        {"send id 10", 10, bytes, 3, SLE_PERFORMANCE_PARAM_ERROR, SLE_PERFORMANCE_PARAM_ERROR},
        {"no data to copy", 0, nullptr, 3, SLE_PERFORMANCE_PARAM_ERROR, SLE_PERFORMANCE_COPY_ERROR},
        {"longer than 16 bits", 0, bytes, 70000, SLE_PERFORMANCE_PARAM_ERROR, SLE_PERFORMANCE_COPY_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sle_performance_send_req_t req = {};
        req.send_id = c.send_id;
        req.data = c.data;
        req.data_len = c.len;
        EXPECT_EQ(sle_sample_performance_ssapc_write(&req), c.write);
        // Uses the same id right after the refused write, so an entry left claimed would show up
        // as a wrong code here.
        EXPECT_EQ(sle_sample_performance_ssaps_notify(&req), c.notify);
    }
    sle_performance_send_req_t empty = {};
    EXPECT_EQ(sle_sample_performance_ssapc_write(&empty), SLE_PERFORMANCE_PARAM_ERROR) << "a write carries data";
    cfg.send_id = 0;
    // The proof that id 0 is idle: a held entry would answer SLE_PERFORMANCE_BUSY, as the next
    // test shows for id 9.
    EXPECT_EQ(sle_sample_performance_cfg(&cfg), SLE_PERFORMANCE_OK);
}

TEST(SleSampleThroughput, ARunHoldsItsIdUntilItEnds) {
    // A run of no packets starts, finishes and frees its id.
    sle_performance_cfg_t cfg = {0, 0, 0, 1};
    ASSERT_EQ(sle_sample_performance_cfg(&cfg), SLE_PERFORMANCE_OK);
    sle_performance_send_req_t req = {};
    req.send_id = 1;
    ASSERT_EQ(sle_sample_performance_ssaps_notify(&req), SLE_PERFORMANCE_OK) << "a notify run may carry no value";
    bool idle = false;
    // The configuration call doubles as the probe, since it is refused while the run holds the id;
    // success only sets the same values again. 6000 tries with 10 ms sleeps give up after about a
    // minute.
    for (int i = 0; i < 6000 && !idle; i++) {
        idle = sle_sample_performance_cfg(&cfg) == SLE_PERFORMANCE_OK;
        if (!idle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(idle);

    // A run waiting out its start delay holds id 9 against either kind of
    // start and against a configuration; it outlives the test.
    cfg = {1, 65535, 0, 9};
    // The run started below keeps id 9 after this test, so other tests in the process need a
    // different id.
    ASSERT_EQ(sle_sample_performance_cfg(&cfg), SLE_PERFORMANCE_OK);
    const uint8_t byte = 0xA5;
    req.send_id = 9;
    req.data = &byte;
    req.data_len = 1;
    ASSERT_EQ(sle_sample_performance_ssapc_write(&req), SLE_PERFORMANCE_OK);
    // A held id answers RUNNING to a start but BUSY to a configuration.
    EXPECT_EQ(sle_sample_performance_ssapc_write(&req), SLE_PERFORMANCE_RUNNING);
    EXPECT_EQ(sle_sample_performance_ssaps_notify(&req), SLE_PERFORMANCE_RUNNING);
    EXPECT_EQ(sle_sample_performance_cfg(&cfg), SLE_PERFORMANCE_BUSY);
}

TEST(SleSampleThroughput, CountsAndPrintsEveryByte) {
    // Clears the count first, because the expected text says "pkt count 1". Both callbacks expect
    // 1, so the second must not continue from the first.
    EXPECT_EQ(sle_sample_performance_clean_server_recv_pkt_count(), 0u);
    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); i++) {
        // The cast wraps at 256, so the pattern repeats and the last byte, index 1499, is 0xdb.
        data[i] = static_cast<uint8_t>(i);
    }
    ssapc_handle_value_t value = {20, 0, static_cast<uint16_t>(data.size()), data.data()};
    testing::internal::CaptureStdout();
    sle_sample_performance_ssapc_notification_cbk(2, 3, &value, 0);
    sle_sample_performance_ssapc_indication_cbk(2, 3, &value, 0);
    // Moves text still held in the stdio buffer to the captured stream before it is read.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sle sample performance notification recv client_id 2 conn_id 3 status 0 pkt count 1, "
                       "data_len 1500\n--------------data-----------------\r\n00 01 02 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("sle sample performance indication recv client_id 2 conn_id 3 status 0 pkt count 1, "
                       "data_len 1500\n"),
              std::string::npos)
        << out;
    std::string all;
    for (uint8_t b : data) {
        // Two digits, a space and the terminator fill the four bytes exactly.
        char hex[4];
        snprintf(hex, sizeof(hex), "%02x ", b);
        all += hex;
    }
    // Matching the full dump together with the closing line shows that none of the 1500 bytes was
    // cut off or added at the end.
    EXPECT_NE(out.find(all + "\r\n---------------------------------\r\n"), std::string::npos) << out;
}

}  // namespace
