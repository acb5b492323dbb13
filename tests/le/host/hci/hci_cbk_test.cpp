// Events and dispatch against the scripted controller: the dense index, LE
// sub-events through the programs, which registrations see what, the
// receive entry's checks, and the received-packet and traffic logs.
#include "hci/hci_cbk.h"

#include "hci/hci_conf.h"
#include "hci/hci_remote.h"
#include "le_test_host.h"
#include "os/bth_conf.h"

namespace le_test {
namespace {

// The listed codes up to 0x13 map to the code minus one (0x05 gives 4), while later ones are
// packed closer: 0x3E gives 0x33 and 0xFF gives 0x40, which is 64. An index of 65 or more
// therefore lies past every listed one, as for 0x60.
TEST(EventIndex, DenseIndexOfTheEventCodes) {
    const std::pair<uint8_t, uint8_t> examples[] = {{0x05, 4},    {0x0E, 0x0D}, {0x0F, 0x0E}, {0x10, 0x0F},
                                                    {0x13, 0x12}, {0x3E, 0x33}, {0xFF, 0x40}, {0x01, 0x00}};
    for (const auto &[code, index] : examples) EXPECT_EQ(le::hci_dt_get_ev_index(code), index) << int(code);
    EXPECT_GE(le::hci_dt_get_ev_index(0x60), 65);
}

// The tag is a template argument because a row takes a plain function with no room for context:
// each tag yields its own function, so the recorder can tell which table was called.
template <int Tag>
constexpr le::hci_cbk_row_t row(uint32_t key) {
    return {key, Recorder::tagged_row<Tag>};
}

// Tables of the dispatch checks, by tag.
const le::hci_cbk_row_t kReport1[] = {row<1>(0x42)};  // one-row report tables: priority list
const le::hci_cbk_row_t kReport2[] = {row<2>(0x42)};
const le::hci_cbk_row_t kNormal3[] = {row<3>(0x42), row<3>(0x4A)};  // lists 0x42 but sits on the normal list
const le::hci_cbk_row_t kDirected4[] = {row<4>(0x4B)};
// 0x55 is 0x40 plus sub-event 0x15. It is registered so that the empty result of the 0x15 case
// shows a drop and not merely a missing row.
const le::hci_cbk_row_t kOthers5[] = {row<5>(0xB0), row<5>(0x47), row<5>(0x55), row<5>(0x51), row<5>(0x54)};

// One report in 14 bytes: count, event type, address type, six address bytes, data length 3, three
// data bytes and the RSSI. The record puts a length byte after the count, hence 2 + 13.
const Bytes kAdvReport = {1, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 3, 0x02, 0x01, 0x06, 0xC4};
// 30 wire bytes: status, handle, role, peer address type, three 6-byte addresses, interval,
// latency, timeout and clock accuracy. Aligning the handle adds one byte after the status, which
// makes the record 31.
const Bytes kEnhanced = {0x00, 0x40, 0x00, 0x01, 0x01, 1,  2,  3,  4,    5,    6,    7,    8,    9,    10,
                         11,   12,   13,   14,   15,   16, 17, 18, 0x18, 0x00, 0x02, 0x00, 0x48, 0x00, 0x05};

// A count of 2 and two 16-byte elements, 33 bytes in all; the record has the same length, so no
// padding is added.
Bytes directed_two() {
    Bytes b = {2};
    for (int i = 0; i < 32; ++i) b.push_back(uint8_t(i));
    return b;
}

struct DispatchCase {
    const char *name;
    Bytes packet;
    // (tag, key, record length) of every row call, in order.
    std::vector<std::tuple<int, uint32_t, uint32_t>> seen;
};

// Keys of LE cases are 0x40 plus the sub-event. In the truncated case eight source bytes hold
// status, handle, role, address type and only three address bytes; the partial address is left
// out, so the record is 1 + 1 pad + 2 + 1 + 1 = 6.
const DispatchCase kDispatch[] = {
    {"advertising report: every one-row report table, not the normal list",
     le_sim::le_event(0x02, kAdvReport),
     {{1, 0x42, 2 + 13}, {2, 0x42, 2 + 13}}},
    {"enhanced connection complete as the 11-item record", le_sim::le_event(0x0A, kEnhanced), {{3, 0x4A, 31}}},
    {"directed report with two aligned elements", le_sim::le_event(0x0B, directed_two()), {{4, 0x4B, 33}}},
    {"a truncated source gives the truncated record",
     le_sim::le_event(0x0A, Bytes(kEnhanced.begin(), kEnhanced.begin() + 8)),
     {{3, 0x4A, 6}}},
    {"sub-event 0x15 is dropped", le_sim::le_event(0x15, {1, 2, 3}), {}},
    {"channel selection algorithm, the last programmed sub-event", le_sim::le_event(0x14, {0x40, 0x00, 0x01}),
     {{5, 0x54, 3}}},
    {"scan timeout carries no parameters", le_sim::le_event(0x11, {}), {{5, 0x51, 0}}},
    {"a scan timeout with a byte more is still taken", le_sim::le_event(0x11, {0x00}), {{5, 0x51, 0}}},
    {"sub-event 0x70 through the codec", le_sim::le_event(0x70, {0, 1, 2, 3}), {{5, 0xB0, 5}}},
    {"an index of 65 or more is dropped", le_sim::event(0x60, {1, 2, 3}), {}},
};

class DispatchTest : public LeHostTest, public ::testing::WithParamInterface<DispatchCase> {};
// GoogleTest finds this overload by argument lookup and prints the case's name on failure instead
// of its raw bytes.
void PrintTo(const DispatchCase &c, std::ostream *os) { *os << c.name; }

// All five tables are registered for each case, so a call to a wrong table shows up as well as a
// missing one. The packet goes in after the registrations, and settle() comes before the recorder
// is read.
TEST_P(DispatchTest, EventReachesItsRegistrations) {
    const DispatchCase &c = GetParam();
    le::hci_cbk_reg(kReport1, 1);
    le::hci_cbk_reg(kReport2, 1);
    le::hci_cbk_reg(kNormal3, 2);
    le::hci_cbk_reg(kDirected4, 1);
    le::hci_cbk_reg(kOthers5, std::size(kOthers5));
    ctrl.inject(c.packet);
    settle();
    std::vector<std::tuple<int, uint32_t, uint32_t>> seen;
    // Tag 0 marks recorder calls that do not come from the tables above, so they are left out of
    // the comparison.
    for (const Seen &s : Recorder::get().all())
        if (s.tag != 0) seen.emplace_back(s.tag, s.key, s.length);
    EXPECT_EQ(seen, c.seen);
}

// GoogleTest allows only letters, digits and underscores in these names, so the index is used in
// place of the descriptive text.
INSTANTIATE_TEST_SUITE_P(Dispatch, DispatchTest, ::testing::ValuesIn(kDispatch),
                         [](const ::testing::TestParamInfo<DispatchCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

TEST_F(LeHostTest, AdvertisingReportReachesTheCoreRowToo) {
    le::hci_cbk_reg(kReport1, 1);
    ctrl.inject_le(0x02, kAdvReport);
    settle();
    // The core row made the advertiser's remote record.
    bool made = false;
    // The lookup runs on the stack, and the assertion makes sure it did run; otherwise made would
    // still be false for the wrong reason. Address and type repeat the values in kAdvReport,
    // because the record is searched by both.
    ASSERT_TRUE(on_stack([&] {
        bt_addr_t a{};
        const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
        std::memcpy(a.addr, bytes, 6);
        a.type = 1;
        made = le::hci_remote_find_by_addr(&a) != nullptr;
    }));
    EXPECT_TRUE(made);
    EXPECT_EQ(Recorder::get().of(1).size(), 1u);
}

TEST_F(LeHostTest, CoreRowIsNotCalledWithoutData) {
    le::hci_cbk_reg(kReport1, 1);
    // The next step calls the dispatcher directly, so the registration has to be processed by now.
    settle();
    // Null data with length 0 under the report key: the core row's log line must be missing, while
    // the registered row is still called and sees the null pointer.
    const std::string out = stdout_of([&] { on_stack([&] { le::hci_cbk(local(), nullptr, nullptr, 0, 0x42); }); });
    EXPECT_EQ(count_of(out, "le advertising report"), 0u) << out;
    const auto seen = Recorder::get().of(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].null_data);
}

// The table lists a bare opcode, but its row is called with the opcode in the high half and the
// outcome in the low half: 0x20060065 for success, 0x2006005E for failure.
const le::hci_cbk_row_t kOpcode6[] = {row<6>(0x2006)};

TEST_F(LeHostTest, OpcodeTableSeesSuccessAndFailureAndTheFailureTableSeesEveryFailure) {
    // Registered just before the commands: registration is processed first.
    le::hci_cbk_reg(kOpcode6, 1);
    // This answer serves one command only; the second 0x2006 then gets the failing status 0x12
    // scripted next.
    ctrl.on(0x2006).complete({0}).times(1);
    ctrl.on(0x2006).complete({0x12});
    ctrl.on(0x200B).complete({0x0C});
    send(0x2006, Bytes(16, 0));
    send(0x2006, Bytes(16, 0));
    // Table 6 does not list this opcode, so its failure may appear only among the tag 0 calls,
    // next to that of 0x2006.
    send(0x200B, Bytes(8, 0));
    settle();
    std::vector<uint32_t> keys;
    for (const Seen &s : Recorder::get().of(6)) keys.push_back(s.key);
    EXPECT_EQ(keys, (std::vector<uint32_t>{0x20060065, 0x2006005E}));
    std::vector<uint32_t> failures;
    for (const Seen &s : Recorder::get().of(0))
        if (s.low() == 0x5E) failures.push_back(s.key);
    EXPECT_EQ(failures, (std::vector<uint32_t>{0x2006005E, 0x200B005E}));
}

const le::hci_cbk_row_t kBoth7[] = {row<7>(0x43), row<7>(0x44)};

TEST_F(LeHostTest, UnregisteringFromOneListLeavesTheOther) {
    le::hci_cbk_prime_reg(kBoth7, 2);
    le::hci_cbk_reg(kBoth7, 2);
    const Bytes update = {0, 0x40, 0, 0x18, 0, 0, 0, 0x48, 0};
    // Clearing first makes each count cover one injected update alone. Sub-event 0x03 arrives as
    // key 0x43, the first row of kBoth7.
    auto seen_after_one = [&] {
        Recorder::get().clear();
        ctrl.inject_le(0x03, update);
        settle();
        return Recorder::get().of(7).size();
    };
    EXPECT_EQ(seen_after_one(), 1u);  // the priority registration answers
    le::hci_cbk_un_reg(kBoth7);       // leaves the priority list
    EXPECT_EQ(seen_after_one(), 1u);  // the normal one is intact
    // The same table pointer is passed again: each call removes one registration, so two calls are
    // needed to silence a table held on both lists.
    le::hci_cbk_un_reg(kBoth7);
    EXPECT_EQ(seen_after_one(), 0u);
}

// ---- the receive entry ----

ble_hci_rx_buf_t *block(const Bytes &bytes, uint16_t offset = 0, uint16_t length = 0xFFFF) {
    auto *b = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + bytes.size())));
    // 0xFFFF stands for the real size, so a caller can state a length of 0 or any other that
    // differs from the bytes stored.
    b->length = length == 0xFFFF ? uint16_t(bytes.size()) : length;
    b->offset = offset;
    // An empty vector may return a null data pointer, which must not be passed to memcpy.
    if (!bytes.empty()) std::memcpy(b->data, bytes.data(), bytes.size());
    return b;
}

// One command is kept unanswered while bad blocks come in; none may complete it or reach a row.
// The entry returns 1 for these as for the good block, so the effect is judged by the recorder and
// the pending command. The blocks are handed over and not freed here.
TEST_F(LeHostTest, MalformedBlocksHaveNoEffect) {
    le::hci_cbk_reg(kOthers5, std::size(kOthers5));
    settle();
    Recorder::get().clear();
    ctrl.on(0x2006).silent();
    send(0x2006, Bytes(16, 0));
    settle();
    const Bytes complete = le_sim::command_complete(0x2006, {0});
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, block({}, 0, 0)), 1u);                             // length 0
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, block(complete, uint16_t(complete.size()))), 1u);  // offset at the end
    // Dropping the last byte leaves the event's own length byte counting one more than the block
    // holds.
    Bytes cut = complete;
    cut.pop_back();
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, block(cut)), 1u);              // length byte beyond the block
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, block({0x04})), 1u);           // one byte
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, block({0x04, 0x0E})), 1u);     // no length byte
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, block({0x07, 1, 2, 3})), 1u);  // unknown type
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, nullptr), 1u);
    settle();
    EXPECT_TRUE(Recorder::get().all().empty());
    on_stack([&] { EXPECT_NE(le::hci_command_find_by_op_code(local(), 0x2006), nullptr); });
    // The whole event still completes the command.
    EXPECT_EQ(le::hci_tl_recv_data_buff(1, block(complete)), 1u);
    settle();
    EXPECT_EQ(Recorder::get().completions().size(), 1u);
}

// A block whose length is 0 is dropped with its line: nothing past its end
// is read, whatever bytes lie there.
TEST_F(LeHostTest, EmptyBlockIsDroppedWithItsLine) {
    // A whole valid event lies in the memory while the stated length is 0, so reading past the end
    // would find something that parses.
    const Bytes behind = le_sim::command_complete(0x2006, {0});
    const std::string out = stdout_of([&] {
        EXPECT_EQ(le::hci_tl_recv_data_buff(1, block(behind, 0, 0)), 1u);
        settle();
    });
    EXPECT_EQ(count_of(out, "[HCI] received block dropped, offset 0 of 0"), 1u) << out;
    EXPECT_EQ(count_of(out, "dropped"), 1u) << out;
}

// Two owners' LE Read Remote Features outstanding on handles 0x40 and 0x41:
// each answer completes the command naming its handle, in whatever order
// the answers come; an answer for a handle no command names completes the
// first command waiting for that sub-event.
TEST_F(LeHostTest, SubEventCompletesTheCommandNamingItsHandle) {
    ctrl.on(0x2016).status(0, 2);
    // Only the addresses of these two integers matter: they identify the owners when the
    // completions are compared.
    int owner1 = 0;
    int owner2 = 0;
    // The command is answered by a status first and stays pending until event 0x44, which is 0x40
    // plus sub-event 0x04.
    le::hci_cmd_send_func(&owner1, structure({0x40, 0x00}), word_ev(0x2016, 2, 0x44));
    le::hci_cmd_send_func(&owner2, structure({0x41, 0x00}), word_ev(0x2016, 2, 0x44));
    // Both commands must have been written before the answers arrive, or there would be nothing to
    // match. The count runs on, so the later wait asks for 3.
    ASSERT_TRUE(ctrl.wait_written(2));
    settle();
    ctrl.inject_le(0x04, {0, 0x41, 0x00, 1, 1, 1, 1, 1, 1, 1, 1});
    ctrl.inject_le(0x04, {0, 0x40, 0x00, 2, 2, 2, 2, 2, 2, 2, 2});
    settle();
    // Owner 1 waits on 0x40 again, but the answer names 0x42, so the fallback to the first waiting
    // command is what completes it.
    le::hci_cmd_send_func(&owner1, structure({0x40, 0x00}), word_ev(0x2016, 2, 0x44));
    ASSERT_TRUE(ctrl.wait_written(3));
    settle();
    ctrl.inject_le(0x04, {0, 0x42, 0x00, 3, 3, 3, 3, 3, 3, 3, 3});
    settle();
    std::vector<std::pair<void *, uint8_t>> got;  // owner, handle in the record
    for (const Seen &s : Recorder::get().completions()) {
        EXPECT_EQ(s.key, 0x20160044u);
        // In the aligned record the status and a pad byte come before the handle, so its low byte
        // is at index 2 and four bytes are needed to hold it whole.
        ASSERT_GE(s.data.size(), 4u);
        got.emplace_back(s.owner, s.data[2]);
    }
    using P = std::pair<void *, uint8_t>;
    EXPECT_EQ(got, (std::vector<P>{{&owner2, 0x41}, {&owner1, 0x40}, {&owner1, 0x42}}));
}

TEST_F(LeHostTest, AclReachesTheDataPathWhateverTheHeapStatistics) {
    const std::string out = stdout_of([&] {
        for (uint32_t stat : {0u, 1u}) {
            g_bth_global_heap_statistic_enable = stat;
            ctrl.inject_acl(0x40, 2, {4, 0, 4, 0, 0x0A, 0x01, 0x00});
            settle();
        }
    });
    // No connection exists on this handle, so the line shows that the packet got as far as the
    // link lookup, once for each flag value.
    EXPECT_EQ(count_of(out, "[BT_APP] [HCI][RECV_ACL_DATA] CONN_HANDLE=0x40, link not found"), 2u) << out;
}

// ---- logs ----

TEST_F(LeHostTest, TrafficDumpMasksKeys) {
    struct Keyed {
        uint16_t opcode;
        size_t size;
        size_t from, to;  // key bytes
    };
    // The ranges are inclusive: 12 to 27 is one 16-byte key, and 7 to 38 is two keys side by side,
    // after one type byte and six address bytes.
    const Keyed commands[] = {{0x2019, 28, 12, 27}, {0x201A, 18, 2, 17}, {0x2027, 39, 7, 38}, {0x2017, 32, 0, 15}};
    g_config_hci_log_enable = 1;
    const std::string out = stdout_of([&] {
        for (const Keyed &k : commands) {
            // Key bytes and the rest get different fill values, so the dump shows which positions
            // were masked.
            Bytes p(k.size, 0x11);
            for (size_t i = k.from; i <= k.to; ++i) p[i] = 0xAB;
            ctrl.on(k.opcode).complete({0});
            send(k.opcode, p);
            settle();
        }
    });
    g_config_hci_log_enable = 0;
    // The dump prints one byte per line, so lines count bytes: 80 masked ones here, and 12 + 2 + 7
    // + 16 = 37 plain ones below.
    EXPECT_EQ(count_of(out, "[BT_APP] [HCI][H-->C] **\n"), 16u + 16 + 32 + 16) << out;
    EXPECT_EQ(count_of(out, "[HCI][H-->C] ab"), 0u);
    EXPECT_EQ(count_of(out, "[HCI][H-->C] 11"), (28u - 16) + (18 - 16) + (39 - 32) + (32 - 16));
    // The length is printed in hex: 1c is 28, the size of the first command only.
    EXPECT_EQ(count_of(out, "[BT_APP] hci command encode send tl [len] 1c"), 1u);
}

TEST_F(LeHostTest, ReceivedPacketLog) {
    le::bth_conf_set_hci_receive_printf(0x100);  // the low byte decides
    ctrl.inject_event(0x05, {0, 0x40, 0, 0x13});
    settle();
    le::bth_conf_set_hci_receive_printf(1);
    const std::string out = stdout_of([&] {
        ctrl.inject(le_sim::command_complete(0x0C03, {0}));
        ctrl.inject(le_sim::command_status(0x2006, 0x0C));
        ctrl.inject_le(0x02, kAdvReport);
        ctrl.inject_event(0x05, {0, 0x40, 0, 0x13});
        // Handle 0x40 with flag 2 forms 0x2040, logged low byte first as 40 20. Seven payload
        // bytes and the 4-byte header give LEN=11.
        ctrl.inject_acl(0x40, 2, {3, 0, 4, 0, 0x0A, 0x01, 0x00});
        settle();
    });
    le::bth_conf_set_hci_receive_printf(0);
    const char *lines[] = {
        "[BT_APP] [HCI][C-->H] ACTION=RECV_CMD_COMPLETE_EVENT, CODE=0x0E, OPCODE=0x0c03, OGF=0x3, OCF=0x3\n",
        "[BT_APP] [HCI][C-->H] ACTION=RECV_CMD_STATUS_EVENT, CODE=0x0F, STATUS=0xc, OPCODE=0x2006\n",
        "[BT_APP] [HCI][C-->H] ACTION=RECV_LE_META_EVENT, CODE=0x3E, SUB_EVENT_CODE=0x2\n",
        "[BT_APP] [HCI][C-->H] ACTION=RECV_OTHER_EVENT,CODE=0x05, LEN=4\n",
        "[BT_APP] [HCI][C-->H] ACTION=RECV_ACL_DATA, LEN=11\n",
        "[BT_APP] [HCI][C-->H] 40 20 07 00\n",
        "[BT_APP] [HCI][C-->H] 03 00 04 00\n",
        "[BT_APP] [HCI][C-->H] 0a 01 00\n",
    };
    for (const char *l : lines) EXPECT_EQ(count_of(out, l), 1u) << l << out;
    EXPECT_EQ(count_of(out, "RECV_OTHER_EVENT"), 1u);  // not logged while switched off
}

TEST_F(LeHostTest, ReceivedAclLogMasksKeysAndPrintsOtherShortPackets) {
    le::bth_conf_set_hci_receive_printf(1);
    Bytes enc_info = {17, 0, 6, 0, 0x06};  // L2CAP length, CID 6, Encryption Information
    for (int i = 0; i < 16; ++i) enc_info.push_back(0xAB);
    Bytes att = {22, 0, 4, 0};  // 30 bytes with the headers
    for (int i = 0; i < 22; ++i) att.push_back(0x5A);
    // This fragment has no L2CAP header or opcode of its own to reveal a key, yet it follows the
    // key packet on the same handle and must be masked too.
    const Bytes continuation(6, 0xAB);
    const std::string out = stdout_of([&] {
        ctrl.inject_acl(0x40, 2, enc_info);
        ctrl.inject_acl(0x40, 1, continuation);
        ctrl.inject_acl(0x40, 2, att);
        settle();
    });
    le::bth_conf_set_hci_receive_printf(0);
    EXPECT_EQ(count_of(out, "ab"), 0u) << out;
    // 16 key bytes from the first packet and all 6 from the continuation; the opcode and headers
    // are not masked.
    EXPECT_EQ(count_of(out, "**"), 16u + 6);
    EXPECT_EQ(count_of(out, "[BT_APP] [HCI][C-->H] ACTION=RECV_ACL_DATA, LEN=30\n"), 1u);
    EXPECT_EQ(count_of(out, "5a"), 22u);
    EXPECT_EQ(count_of(out, "[BT_APP] [HCI][C-->H] 5a 5a\n"), 1u);  // 30 bytes: seven lines of four, one of two
}

}  // namespace
}  // namespace le_test
