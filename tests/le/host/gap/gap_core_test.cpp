// GAP's core and entry points against the scripted controller: the start
// through GAP, HCI and vendor commands in both forms, unsolicited vendor
// events, the indication registry, shut-down and clean-up with operations in
// flight, and the answers to bad input.
#include "gap/gap_core.h"

#include <cstring>
#include <thread>

#include "gap_test_host.h"
#include "hci/hci_local.h"

namespace le_test {
namespace {

using le_sim::ScriptedController;

const Bytes kAddrA = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
const Bytes kAddrB = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};

// The first argument is taken by value, so appending never changes the caller's constant. Tests
// use it to put a status byte before an address: cat({0x00}, kAddrA) gives the 7 bytes 00 A1 A2 A3
// A4 A5 A6.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only the address of this variable matters. Tests pass it as the caller's context and compare the
// pointer that a callback hands back.
int kCtx;

// ---- start ----

struct StartCase {
    const char *name;
    std::function<void(ScriptedController &)> script;  // before the profile
    // Set when the controller leaves 0x1009 unanswered. The test must then expire the timers
    // itself, or the reset would have nothing to end it.
    bool manual_bd_addr_timeout;
    uint16_t status;
    // Chooses the checks after the reset: either the address reads back as the profile's identity
    // and a second reset works, or the read answers kGapNotUp and the known flag is clear.
    bool addr_known;
};

// The expected status shows where the start ended: 0 for the whole sequence, 3 as the controller's
// own refusal byte passed through, and 258 for a command whose timer ran out.
const StartCase kStartCases[] = {
    {"whole start", [](ScriptedController &) {}, false, 0, true},
    {"reset refused", [](ScriptedController &c) { c.on(0x0C03).complete({0x03}); }, false, 3, false},
    {"read bd addr silent", [](ScriptedController &c) { c.on(0x1009).silent(); }, true, 258, false},
};

class GapStartTest : public GapTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(GapStartTest, ResetRunsTheControllerStart) {
    const StartCase &c = GetParam();
    // The case's rules go in ahead of the profile's. The refused and silent cases end as listed
    // only if their own rule, not the profile's, decides the answer to that opcode.
    c.script(ctrl);
    profile.install(ctrl);
    up();
    // The 0xEE fill makes the check meaningful: reading back {0, 0} proves that the call wrote
    // both bytes, not that they happened to be zero.
    uint8_t result[2] = {0xEE, 0xEE};
    ASSERT_EQ(le::gap_register_transport_layer(ctrl.tl_id(), ctrl.ops(), result), 0);
    EXPECT_EQ(Bytes(result, result + 2), (Bytes{0, 0}));
    // The synchronous reset blocks its caller until the start ends, so it runs in a second thread.
    // The test thread stays free to expire the timers in the silent case.
    auto reset = in_thread([] { return le::gap_reset_hardware(); });
    if (c.manual_bd_addr_timeout) {
        // Timers may be expired only after the unanswered command has gone out. Expiring them
        // sooner could miss its timer and leave the reset thread waiting.
        ASSERT_TRUE(ctrl.wait_written(3));  // Reset, 0x1002, 0x1009
        settle();
        stack_timer_expire_all();
    }
    EXPECT_EQ(reset.get(), c.status) << c.name;
    uint16_t s = 0;
    const Bytes addr = gap_addr(&s);
    if (c.addr_known) {
        EXPECT_EQ(s, 0);
        EXPECT_EQ(addr, identity());
        // A second start on the running controller.
        EXPECT_EQ(le::gap_reset_hardware(), 0);
    } else {
        EXPECT_EQ(s, le::kGapNotUp) << c.name;
        EXPECT_EQ(gap_flags() & le::kGapFlagAddrKnown, 0);
    }
    EXPECT_EQ(pending_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GapStartTest, ::testing::ValuesIn(kStartCases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "whole start" becomes "whole_start". A case name
                             // with other punctuation would need more replacing here.
                             for (char &ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

TEST_F(GapTest, RefusedStartUpEndsWith260AndKindRemoved) {
    ctrl.set_startup_result(1);
    up();
    uint8_t result[2] = {0xEE, 0xEE};
    EXPECT_EQ(le::gap_register_transport_layer(ctrl.tl_id(), ctrl.ops(), result), le::kGapTransportStopped);
    // The transport's own start-up result, 1, is passed back through the result bytes, while the
    // return value reports the stop.
    EXPECT_EQ(Bytes(result, result + 2), (Bytes{1, 0}));
}

TEST_F(GapTest, UnregistrationClearsTheNameAndTheLocalFlags) {
    ASSERT_NO_FATAL_FAILURE(up_started());
    ASSERT_TRUE(on_stack([] {
        le::gap_state_t *st = le::gap_state();
        // The GAP state belongs to the scheduler thread, so the test edits it there. The name
        // takes 4 bytes: three letters and the terminator.
        st->local_name = static_cast<char *>(btos_new(4));
        std::memcpy(st->local_name, "abc", 4);
        st->flags |= 0x0001 | 0x0002 | 0x0004 | 0x0100 | 0x0200 | 0x0010;
    }));
    EXPECT_EQ(le::gap_unregister_transport_layer(ctrl.tl_id()), 0);
    // The bits set above add up to 0x0317. Unregistration keeps 0x0001 and 0x0010 and clears
    // 0x0306, which leaves 0x0011.
    EXPECT_EQ(gap_flags(), 0x0011);
    // Starts as a non-null dummy that is never dereferenced, so the null seen below must come from
    // the state itself.
    char *name = reinterpret_cast<char *>(1);
    ASSERT_TRUE(on_stack([&] { name = le::gap_state()->local_name; }));
    EXPECT_EQ(name, nullptr);
    uint16_t s = 0;
    gap_addr(&s);
    EXPECT_EQ(s, le::kGapNotUp);
    // Stop and start again.
    EXPECT_EQ(le::gap_register_transport_layer(ctrl.tl_id(), ctrl.ops(), nullptr), 0);
    EXPECT_EQ(le::gap_reset_hardware(), 0);
    EXPECT_EQ(gap_addr(), identity());
}

// Without the HCI core nothing would ever answer: each ends at once.
TEST_F(GapTest, WithoutTheHciCoreEveryOperationEndsWith256) {
    up();
    le::hci_done();
    // Waits until the scheduler has worked through what hci_done queued. Without it the calls
    // below could still find the HCI core present.
    ASSERT_TRUE(scheduler_barrier());
    uint8_t buf[8] = {};
    EXPECT_EQ(le::gap_register_transport_layer(ctrl.tl_id(), ctrl.ops(), buf), le::kGapNotUp);
    EXPECT_EQ(le::gap_unregister_transport_layer(ctrl.tl_id()), le::kGapNotUp);
    EXPECT_EQ(le::gap_reset_hardware(), le::kGapNotUp);
    EXPECT_EQ(le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, buf, sizeof buf), le::kGapNotUp);
    EXPECT_EQ(le::gap_vendor_command(0x0D, 0x32, nullptr, 0, buf, sizeof buf), le::kGapNotUp);
    // GAP itself is up, so the asynchronous form accepts the request and returns 0, and the 256
    // arrives through the callback. With GAP down the call returns 256 as well, as
    // GapDownAnswers256 checks.
    EXPECT_EQ(le::gap_execute_commanda(&kCtx, le::kGapReadBdAddrWord, nullptr, 0, GapRecorder::execute_done), 0);
    ASSERT_TRUE(GapRecorder::get().wait(1));
    const GapSeen s = GapRecorder::get().all()[0];
    EXPECT_EQ(s.status, le::kGapNotUp);
    EXPECT_EQ(s.word, le::kGapReadBdAddrWord);
    EXPECT_TRUE(s.null_data);
    EXPECT_EQ(pending_count(), 0u);
}

// ---- execute ----

TEST_F(GapTest, ExecuteReadBdAddrReturnsItsBytesAndUpdatesTheAddress) {
    // Each rule serves one command, and they are used up in this order: the synchronous call gets
    // address A, the asynchronous one address B, and the third call gets the short answer.
    ctrl.on(0x1009).complete(cat({0x00}, kAddrA)).times(1);
    ctrl.on(0x1009).complete(cat({0x00}, kAddrB)).times(1);
    ctrl.on(0x1009).complete({0x00, 0x01}).times(1);  // short: the address stays
    ASSERT_NO_FATAL_FAILURE(up_registered());
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, buf, sizeof buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 7), cat({0x00}, kAddrA));
    // The answer is 7 bytes long, one status byte and six of address, so the eighth byte must keep
    // its fill.
    EXPECT_EQ(buf[7], 0xEE);
    EXPECT_EQ(gap_addr(), kAddrA);
    // Asynchronously.
    EXPECT_EQ(le::gap_execute_commanda(&kCtx, le::kGapReadBdAddrWord, nullptr, 0, GapRecorder::execute_done), 0);
    ASSERT_TRUE(GapRecorder::get().wait(1));
    GapSeen s = GapRecorder::get().all()[0];
    EXPECT_EQ(s.context, &kCtx);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.word, le::kGapReadBdAddrWord);
    EXPECT_EQ(s.bytes, cat({0x00}, kAddrB));
    EXPECT_EQ(gap_addr(), kAddrB);
    // This answer carries status 0 but just one address byte. The call still succeeds, while the
    // stored address stays at B and a log line tells why.
    const std::string out = stdout_of([&] {
        EXPECT_EQ(le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, buf, sizeof buf), 0);
    });
    EXPECT_EQ(gap_addr(), kAddrB);
    EXPECT_EQ(count_of(out, "read bd addr answer of 2 bytes, address kept"), 1u) << out;
}

struct ExecCase {
    const char *name;
    // The low part names the command and the bits from 16 up hold the parameter length: 0x2005 |
    // (6u << 16) sends opcode 0x2005 with six bytes. The p256 word 0x4800A025 reaches the
    // controller as opcode 0x2025.
    uint32_t word;
    Bytes params;
    std::function<void(ScriptedController &)> script;
    uint32_t buf_size;
    uint16_t status;
    Bytes expect;  // the buffer's first bytes; the rest stays 0xEE
    // Log text that must appear exactly once during the call, or null when the log is not checked.
    const char *line;
};

// The event record after its sub-event code: a zero status byte, then 64 bytes counting 0 to 63.
// That makes 65 bytes, which fit the 80-byte buffer of its case.
Bytes p256_record() {
    Bytes r = {0x00};
    for (int i = 0; i < 64; ++i) r.push_back(uint8_t(i));
    return r;
}

// Two cases share opcode 0x2018, each with a rule for one use, so the table order decides which
// answer each gets. In the cut case a 9-byte answer meets a 4-byte buffer: 0, 1, 2, 3 are copied
// and the status stays 0.
const ExecCase kExecCases[] = {
    {"refused, buffer untouched", 0x00002018, {}, [](ScriptedController &c) { c.on(0x2018).complete({0x0C}).times(1); }, 16,
     0x0C, {}, nullptr},
    {"p256 key by its sub-event", 0x4800A025, {},
     [](ScriptedController &c) { c.on(0x2025).status(0).le_event(0x08, p256_record()); }, 80, 0, p256_record(),
     nullptr},
    {"answer longer than the buffer", 0x00002018, {},
     [](ScriptedController &c) { c.on(0x2018).complete({0, 1, 2, 3, 4, 5, 6, 7, 8}).times(1); }, 4, 0, {0, 1, 2, 3},
     "answer of 9 bytes cut to 4"},
    {"parameters as the word says", 0x2005 | (6u << 16), {1, 2, 3, 4, 5, 6},
     [](ScriptedController &c) { c.on(0x2005).with({1, 2, 3, 4, 5, 6}).complete({0}); }, 4, 0, {0}, nullptr},
};

TEST_F(GapTest, ExecuteTable) {
    // All rules are in place before the first command, and the calls below run in the same order.
    // Reordering one loop alone would hand the two 0x2018 cases each other's answers.
    for (const ExecCase &c : kExecCases) c.script(ctrl);
    ASSERT_NO_FATAL_FAILURE(up_registered());
    for (const ExecCase &c : kExecCases) {
        std::vector<uint8_t> buf(c.buf_size, 0xEE);
        uint16_t status = 0xFFFF;
        const std::string out = stdout_of([&] {
            status = le::gap_execute_command(c.word, c.params.data(), uint32_t(c.params.size()), buf.data(),
                                             uint32_t(buf.size()));
        });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.expect.size()), c.expect) << c.name;
        // Everything past the expected bytes must still hold the fill. For the refused case the
        // expected part is empty, so this covers the whole buffer.
        EXPECT_TRUE(std::all_of(buf.begin() + c.expect.size(), buf.end(), [](uint8_t b) { return b == 0xEE; }))
            << c.name;
        if (c.line != nullptr) {
            EXPECT_EQ(count_of(out, c.line), 1u) << c.name << out;
        }
    }
    EXPECT_EQ(pending_count(), 0u);
}

// A refusal reaches the callback as the controller's status with a null data pointer, although the
// controller did send that one status byte. The word is still given, so the caller can tell which
// command failed.
TEST_F(GapTest, ExecuteAsyncRefusedGivesNoData) {
    ctrl.on(0x2018).complete({0x0C});
    ASSERT_NO_FATAL_FAILURE(up_registered());
    EXPECT_EQ(le::gap_execute_commanda(&kCtx, 0x2018, nullptr, 0, GapRecorder::execute_done), 0);
    ASSERT_TRUE(GapRecorder::get().wait(1));
    const GapSeen s = GapRecorder::get().all()[0];
    EXPECT_EQ(s.status, 0x0C);
    EXPECT_TRUE(s.null_data);
    EXPECT_EQ(s.word, 0x2018u);
}

TEST_F(GapTest, TwoThreadsRunningOneOpcodeEachGetTheirOwnAnswer) {
    ctrl.on(0x1009).complete(cat({0x00}, kAddrA)).times(1);
    ctrl.on(0x1009).complete(cat({0x00}, kAddrB)).times(1);
    ASSERT_NO_FATAL_FAILURE(up_registered());
    uint8_t a[7] = {};
    uint8_t b[7] = {};
    auto ta = in_thread([&] { return le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, a, sizeof a); });
    auto tb = in_thread([&] { return le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, b, sizeof b); });
    EXPECT_EQ(ta.get(), 0);
    EXPECT_EQ(tb.get(), 0);
    // Which thread is served first is not fixed, so the answers are compared as a sorted set.
    // Index 0 is the status byte and is skipped; A sorts before B because 0xA1 is less than 0xB1.
    // Two equal addresses would mean that one answer had reached both callers.
    std::vector<Bytes> got = {Bytes(a + 1, a + 7), Bytes(b + 1, b + 7)};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<Bytes>{kAddrA, kAddrB}));
    EXPECT_EQ(pending_count(), 0u);
}

// ---- vendor ----

TEST_F(GapTest, VendorCommandCompleteIsRebuiltForBothForms) {
    ctrl.on(0xFC32).with({0x01, 0x02}).complete({0xAA, 0xBB});
    ASSERT_NO_FATAL_FAILURE(up_registered());
    const uint8_t p[2] = {0x01, 0x02};
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(le::gap_vendor_command(0x0D, 0x32, p, 2, buf, sizeof buf), 0);
    // The event is rebuilt with its head: 0x0E, then a length of 5 that covers 0x01, the opcode
    // 0xFC32 low byte first, and the two returned bytes. The whole is 2 + 5 = 7 bytes. The
    // synchronous call named the command as 0x32, the asynchronous one as 0xFC32, and both give
    // this result.
    const Bytes expect = {0x0E, 0x05, 0x01, 0x32, 0xFC, 0xAA, 0xBB};
    EXPECT_EQ(Bytes(buf, buf + 7), expect);
    EXPECT_EQ(buf[7], 0xEE);
    EXPECT_EQ(le::gap_vendor_commanda(&kCtx, 0x0D, 0xFC32, p, 2, GapRecorder::vendor_done), 0);
    ASSERT_TRUE(GapRecorder::get().wait(1));
    const GapSeen s = GapRecorder::get().all()[0];
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.bytes, expect);
    // A buffer too small for the event: cut, status kept.
    uint8_t small[3];
    EXPECT_EQ(le::gap_vendor_command(0x0D, 0x32, p, 2, small, sizeof small), 0);
    EXPECT_EQ(Bytes(small, small + 3), (Bytes{0x0E, 0x05, 0x01}));
}

struct VendorCase {
    const char *name;
    uint16_t opcode;
    // The event the caller waits for. With 0x0D the command's own answer ends the call; with 0x40
    // a command status of 0 does not, and the vendor event that follows completes it.
    uint8_t ev;
    std::function<void(ScriptedController &)> script;
    uint16_t status;
    Bytes expect;
};

// A completing vendor event is returned as 0xFF followed by its parameters. In the last case the
// inner length claims 9 bytes but one follows, so the result stops at the bytes received: FF 09
// 0A.
const VendorCase kVendorCases[] = {
    {"command status 0x01 ends the call", 0xFC40, 0x0D, [](ScriptedController &c) { c.on(0xFC40).status(0x01); }, 1,
     {}},
    {"completed by a vendor event", 0xFC41, 0x40,
     [](ScriptedController &c) { c.on(0xFC41).status(0).then_event(0xFF, {0x03, 0x0A, 0x0B, 0x0C}); }, 0,
     {0xFF, 0x03, 0x0A, 0x0B, 0x0C}},
    {"inner length beyond its bytes", 0xFC42, 0x40,
     [](ScriptedController &c) { c.on(0xFC42).status(0).then_event(0xFF, {0x09, 0x0A}); }, 0, {0xFF, 0x09, 0x0A}},
};

TEST_F(GapTest, VendorTable) {
    for (const VendorCase &c : kVendorCases) c.script(ctrl);
    ASSERT_NO_FATAL_FAILURE(up_registered());
    // A listener for all indications is registered first, so that a command's own vendor event
    // leaking out as an indication would be recorded and fail the last check.
    ASSERT_NE(le::gap_register_ind_cbk(&kCtx, le::kGapIndAll, GapRecorder::indication), nullptr);
    for (const VendorCase &c : kVendorCases) {
        uint8_t buf[32];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(le::gap_vendor_command(c.ev, c.opcode, nullptr, 0, buf, sizeof buf), c.status) << c.name;
        EXPECT_EQ(Bytes(buf, buf + c.expect.size()), c.expect) << c.name;
        // For the refused command the expected bytes are empty, so this looks at the first byte
        // and proves that the buffer was left alone.
        EXPECT_EQ(buf[c.expect.size()], 0xEE) << c.name;
    }
    settle();
    // Vendor events that completed a command raise no indication.
    EXPECT_TRUE(GapRecorder::get().all().empty());
}

TEST_F(GapTest, VendorErrorValue0x0100CompletesWith0) {
    ASSERT_NO_FATAL_FAILURE(up_registered());
    uint16_t result = 0xFFFF;
    le::gap_context_t *ctx = nullptr;
    ASSERT_TRUE(on_stack([&] {
        // The operation word holds the form in its low byte and the operation in the next one. An
        // asynchronous context takes the callback in the place where a synchronous one takes its
        // result buffer.
        ctx = le::gaph_create_context(&kCtx, le::kGapOpAsync | (le::kGapOpVendor << 8), nullptr, 0,
                                      reinterpret_cast<void *>(+[](void *, uint16_t status, void *) {
                                          GapRecorder::get().add(GapSeen{nullptr, 0, status});
                                      }));
        ctx->word = 0xFC32;
        // No request is posted here, so the context is put on the pending list by hand before the
        // answer function is called directly, as if the command were in flight.
        list_add_tail(&le::gap_state()->pending, ctx);
        auto *rec = static_cast<uint8_t *>(mem_news(4));
        // The error value comes low byte first: 00 01 is 0x0100, then 32 FC is the opcode 0xFC32.
        // The caller must see status 0 for it.
        const uint8_t err[4] = {0x00, 0x01, 0x32, 0xFC};
        std::memcpy(rec, err, 4);
        le::gaph_vendor_command_cbk(4u << 16, ctx, rec, (0xFC32u << 16) | le::kKeyCommandError);
    }));
    ASSERT_TRUE(GapRecorder::get().wait(1));
    EXPECT_EQ(GapRecorder::get().all()[0].status, 0);
    (void)result;
}

// The address 01 to 06 goes out as 06 to 01. GAP does not simply store what it was given: it reads
// the address back with 0x1009 and keeps that answer. The null call adds no command to the list
// checked below.
TEST_F(GapTest, ServiceSetLocalAddrSendsTheAddressReversedThenReadsItBack) {
    ctrl.on(0xFC32).with({0x06, 0x05, 0x04, 0x03, 0x02, 0x01}).complete({0x00});
    ctrl.on(0x1009).complete(cat({0x00}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
    ASSERT_NO_FATAL_FAILURE(up_registered());
    const uint8_t addr[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    le::gap_service_set_local_addr(addr);
    le::gap_service_set_local_addr(nullptr);  // does nothing
    ASSERT_TRUE(ctrl.wait_written(2));
    settle();
    // The first BD_ADDR also sets up the static address.
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{0xFC32, 0x1009, 0x2005}));
    EXPECT_EQ(gap_addr(), Bytes(addr, addr + 6));
}

TEST_F(GapTest, ServiceSetLocalAddrRefusedOnlyLogs) {
    ctrl.on(0xFC32).status(0x0C);
    ASSERT_NO_FATAL_FAILURE(up_registered());
    const uint8_t addr[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const std::string out = stdout_of([&] {
        le::gap_service_set_local_addr(addr);
        ASSERT_TRUE(ctrl.wait_written(1));
        settle();
    });
    // The function returns nothing, so the log is the only sign of failure. The refusal 0x0C
    // appears as 12, and no 0x1009 follows because there is no new address to read back.
    EXPECT_EQ(count_of(out, "[VRLD][GAP] gap set local addr cbk result is 12"), 1u) << out;
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{0xFC32}));
}

// ---- unsolicited vendor events and key 0x67 ----

struct IndCase {
    // A whole H4 block: packet type 0x04, event code 0xFF, parameter length, then the parameters.
    Bytes packet;
    int32_t event;
    Bytes data;
};

TEST_F(GapTest, UnsolicitedVendorEventsRaise199Or64) {
    // The DFR indication needs a lone 0xC7, either bare or after an inner length of exactly 1, and
    // delivers just that byte. In {02, C7} the inner length does not match the one byte after it,
    // so the whole body goes out as a plain vendor event, as {C8} does.
    const IndCase cases[] = {
        {{0x04, 0xFF, 0x02, 0x01, 0xC7}, le::kGapIndDfr, {0xC7}},
        {{0x04, 0xFF, 0x01, 0xC7}, le::kGapIndDfr, {0xC7}},
        {{0x04, 0xFF, 0x03, 0x05, 0x06, 0x07}, le::kGapIndVendorEvent, {0x05, 0x06, 0x07}},
        {{0x04, 0xFF, 0x02, 0x02, 0xC7}, le::kGapIndVendorEvent, {0x02, 0xC7}},
        {{0x04, 0xFF, 0x01, 0xC8}, le::kGapIndVendorEvent, {0xC8}},
    };
    ASSERT_NO_FATAL_FAILURE(up_registered());
    ASSERT_NE(le::gap_register_ind_cbk(&kCtx, le::kGapIndAll, GapRecorder::indication), nullptr);
    for (const IndCase &c : cases) ctrl.inject(c.packet);
    ASSERT_TRUE(GapRecorder::get().wait(std::size(cases)));
    const auto seen = GapRecorder::get().all();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen[i].event, cases[i].event) << i;
        EXPECT_EQ(seen[i].bytes, cases[i].data) << i;
        EXPECT_EQ(seen[i].context, &kCtx);
    }
}

TEST_F(GapTest, QosBufferTag4Raises103) {
    ASSERT_NO_FATAL_FAILURE(up_registered());
    ASSERT_NE(le::gap_register_ind_cbk(&kCtx, le::kGapIndQosBuffer, GapRecorder::indication), nullptr);
    struct Tag {
        Bytes record;
        bool raised;
    };
    // Only a record of at least two bytes reading 04 00 raises the indication. The others differ
    // in one point each: another tag, a missing second byte, and a second byte that is not zero.
    const Tag tags[] = {{{0x04, 0x00}, true}, {{0x05, 0x00}, false}, {{0x04}, false}, {{0x04, 0x01}, false}};
    for (const Tag &t : tags) {
        ASSERT_TRUE(on_stack([&] {
            void *rec = mem_news(uint32_t(t.record.size()));
            std::memcpy(rec, t.record.data(), t.record.size());
            // The HCI callback is called directly on the scheduler thread, so any indication has
            // been raised by the time on_stack returns and the test needs no wait before it looks.
            le::hci_cbk(local(), nullptr, rec, uint32_t(t.record.size()), 0x67);
        }));
    }
    const auto seen = GapRecorder::get().all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, le::kGapIndQosBuffer);
    EXPECT_TRUE(seen[0].null_data);
}

// ---- indications ----

std::atomic<int> g_calls[4];
// The context is an index into g_calls disguised as a pointer, not an address. Registrations that
// use this callback must therefore pass at(0) to at(3).
uint32_t counted(void *ctx, int32_t, void *, uint32_t) {
    ++g_calls[reinterpret_cast<uintptr_t>(ctx)];
    return 0;
}
uint32_t answers_five(void *ctx, int32_t, void *, uint32_t) {
    ++g_calls[reinterpret_cast<uintptr_t>(ctx)];
    return 5;
}
// Removes itself and registration 3 during the fan-out, and adds one (2).
uint32_t removes(void *ctx, int32_t event, void *, uint32_t) {
    ++g_calls[reinterpret_cast<uintptr_t>(ctx)];
    le::gap_unregister_ind_cbk(ctx, event, removes);
    le::gap_unregister_ind_cbk(reinterpret_cast<void *>(3), event, counted);
    le::gap_register_ind_cbk(reinterpret_cast<void *>(2), event, counted);
    return 0;
}

void *at(uintptr_t i) { return reinterpret_cast<void *>(i); }

TEST_F(GapTest, IndicationRegistry) {
    up();
    for (auto &c : g_calls) c = 0;
    le::gap_ind_cbk_t *one = le::gap_register_ind_cbk(at(0), 70, counted);
    // The same context, event and callback together count as one registration: the second call
    // returns the existing entry, so event 70 calls it once, not twice.
    EXPECT_EQ(le::gap_register_ind_cbk(at(0), 70, counted), one);  // kept once
    le::gap_register_ind_cbk(at(1), le::kGapIndAll, counted);
    uint32_t r = 9;
    // Event 70 reaches both its own registration and the one for all events, while 71 reaches only
    // the latter. The counts are therefore 1 and 2.
    ASSERT_TRUE(on_stack([&] { r = le::gaph_cbk(70, nullptr, 0, 0); }));
    ASSERT_TRUE(on_stack([&] { r = le::gaph_cbk(71, nullptr, 0, 0); }));
    EXPECT_EQ(g_calls[0], 1);
    EXPECT_EQ(g_calls[1], 2);
    // Stop: the first non-zero answer hides the rest.
    le::gap_unregister_ind_cbk(at(0), 70, counted);
    le::gap_unregister_ind_cbk(at(1), le::kGapIndAll, counted);
    le::gap_register_ind_cbk(at(2), 72, answers_five);
    le::gap_register_ind_cbk(at(3), 72, counted);
    // The last argument, 1, ends the walk at the first non-zero answer, so the 5 from the entry
    // registered first keeps registration 3 from being called. With 0, below, both run and the
    // later answer, 0, is returned.
    ASSERT_TRUE(on_stack([&] { r = le::gaph_cbk(72, nullptr, 0, 1); }));
    EXPECT_EQ(r, 5u);
    EXPECT_EQ(g_calls[3], 0);
    ASSERT_TRUE(on_stack([&] { r = le::gaph_cbk(72, nullptr, 0, 0); }));
    EXPECT_EQ(r, 0u);  // the last answer
    EXPECT_EQ(g_calls[2], 2);
    EXPECT_EQ(g_calls[3], 1);
}

TEST_F(GapTest, ACallbackRemovesItselfAndAnotherDuringTheFanOut) {
    up();
    for (auto &c : g_calls) c = 0;
    le::gap_register_ind_cbk(at(1), 80, removes);
    le::gap_register_ind_cbk(at(3), 80, counted);
    ASSERT_TRUE(on_stack([] { le::gaph_cbk(80, nullptr, 0, 0); }));
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_EQ(g_calls[3], 0);  // removed before its turn
    EXPECT_EQ(g_calls[2], 0);  // added during the walk
    ASSERT_TRUE(on_stack([] { le::gaph_cbk(80, nullptr, 0, 0); }));
    EXPECT_EQ(g_calls[1], 1);
    EXPECT_EQ(g_calls[3], 0);
    EXPECT_EQ(g_calls[2], 1);
    // After both walks registrations 1 and 3 are gone and only 2, added during the first walk, is
    // left.
    size_t n = 0;
    ASSERT_TRUE(on_stack([&] { n = list_count(&le::gap_state()->indications); }));
    EXPECT_EQ(n, 1u);
}

TEST_F(GapTest, RegistrationsFromAThreadWhileVendorEventsFanOut) {
    ASSERT_NO_FATAL_FAILURE(up_registered());
    std::atomic<bool> stop{false};
    std::thread regs([&] {
        for (int i = 0; i < 300 && !stop; ++i) {
            le::gap_register_ind_cbk(at(1), le::kGapIndVendorEvent, counted);
            le::gap_register_ind_cbk(at(2), le::kGapIndAll, counted);
            le::gap_unregister_ind_cbk(at(1), le::kGapIndVendorEvent, counted);
            le::gap_unregister_ind_cbk(at(2), le::kGapIndAll, counted);
        }
    });
    // The low byte of i wraps after 255, which is harmless as the callbacks do not read the data.
    // How many of them run depends on timing, so the test checks only that the registry ends
    // empty.
    for (int i = 0; i < 300; ++i) ctrl.vendor_event({0x02, uint8_t(i), 0x00});
    regs.join();
    stop = true;
    settle();
    size_t n = 9;
    ASSERT_TRUE(on_stack([&] { n = list_count(&le::gap_state()->indications); }));
    EXPECT_EQ(n, 0u);
}

// A synchronous call where it would wait for itself.
TEST_F(GapTest, SynchronousCallOnTheSchedulerThreadReturns256AtOnce) {
    ASSERT_NO_FATAL_FAILURE(up_registered());
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local. It starts at -1, so a callback that never ran would fail the check.
    static std::atomic<int> got{-1};
    le::gap_register_ind_cbk(nullptr, le::kGapIndVendorEvent, [](void *, int32_t, void *, uint32_t) -> uint32_t {
        uint8_t buf[8];
        got = le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, buf, sizeof buf);
        return 0;
    });
    const std::string out = stdout_of([&] {
        ctrl.vendor_event({0x01, 0x05});
        settle();
    });
    // The answer could only be handled by the very thread that would be waiting for it. The call
    // must refuse before it sends anything, which is why the controller has seen no command.
    EXPECT_EQ(got.load(), le::kGapNotUp);
    EXPECT_EQ(count_of(out, "called on the scheduler thread, refused"), 1u) << out;
    EXPECT_TRUE(ctrl.written().empty());
}

TEST_F(GapTest, WaitHandleIsKeyedOnTheWholeContextPointer) {
    up();
    uint16_t result = 0xFFFF;
    le::gap_context_t *ctx = le::gaph_create_context(&result, le::kGapOpExecute << 8, nullptr, 0, nullptr);
    ASSERT_NE(ctx, nullptr);
    // The key is the pointer's own bytes, hence &ctx and the size of the pointer, not of the
    // context.
    EXPECT_EQ(find_handle(le::kGapWaitId, sizeof ctx, reinterpret_cast<const uint8_t *>(&ctx)), ctx->waiter);
    // Another context sharing the pointer's low half is a different key.
    le::gap_context_t *twin = reinterpret_cast<le::gap_context_t *>(reinterpret_cast<uintptr_t>(ctx) ^
                                                                     (uintptr_t(1) << (8 * sizeof(void *) - 1)));
    EXPECT_EQ(find_handle(le::kGapWaitId, sizeof twin, reinterpret_cast<const uint8_t *>(&twin)), nullptr);
    auto *handle = static_cast<wait_handle_t *>(ctx->waiter);
    le::gaph_fsm_free_context_arg(nullptr, 0, ctx);  // releases the waiter with its preset
    EXPECT_EQ(bth_wait_handle(handle), 1);
    // A synchronous context outlives its completion so that the waiter can still use it. Whoever
    // waited frees it, and only after the wait has returned.
    list_node_free(ctx);
    EXPECT_EQ(result, 0xFFFF);
}

// ---- bad input ----

TEST_F(GapTest, GapDownAnswers256) {
    uint8_t buf[8] = {};
    EXPECT_EQ(le::gap_register_transport_layer(1, ctrl.ops(), buf), le::kGapNotUp);
    EXPECT_EQ(le::gap_unregister_transport_layer(1), le::kGapNotUp);
    EXPECT_EQ(le::gap_reset_hardware(), le::kGapNotUp);
    EXPECT_EQ(le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, buf, sizeof buf), le::kGapNotUp);
    EXPECT_EQ(le::gap_vendor_command(0x0D, 0x32, nullptr, 0, buf, sizeof buf), le::kGapNotUp);
    EXPECT_EQ(le::gap_get_local_device_address(buf, sizeof buf), le::kGapNotUp);
    EXPECT_EQ(le::gap_register_ind_cbk(nullptr, 5, GapRecorder::indication), nullptr);
    EXPECT_EQ(le::gap_execute_commanda(&kCtx, 0x2018, nullptr, 0, GapRecorder::execute_done), le::kGapNotUp);
    EXPECT_EQ(le::gap_vendor_commanda(&kCtx, 0x0D, 0x32, nullptr, 0, GapRecorder::vendor_done), le::kGapNotUp);
    EXPECT_EQ(le::gap_reset_hardwarea(&kCtx, GapRecorder::status_done), le::kGapNotUp);
    // Only the three asynchronous calls have a callback, and each both returns 256 and reports it
    // there. The records are read without a wait, so the callbacks must have run before the calls
    // returned.
    const auto seen = GapRecorder::get().all();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].word, 0x2018u);
    EXPECT_TRUE(seen[0].null_data);
    for (const GapSeen &s : seen) EXPECT_EQ(s.status, le::kGapNotUp);
}

TEST_F(GapTest, BadArgumentsAre261AndNothingIsWritten) {
    ASSERT_NO_FATAL_FAILURE(up_registered());
    uint8_t buf[8] = {};
    const uint8_t four[4] = {1, 2, 3, 4};
    static uint8_t big[300];
    // This word asks for 8 parameter bytes, so a length of 4 is refused, and so is a null pointer
    // with the right length.
    const uint32_t event_mask_word = 0x2001 | (8u << 16);
    EXPECT_EQ(le::gap_register_transport_layer(7, nullptr, buf), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_execute_command(event_mask_word, four, 4, buf, sizeof buf), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_execute_command(event_mask_word, nullptr, 8, buf, sizeof buf), le::kGapInvalidParameter);
    // 256 is one more than a one-byte parameter length can express.
    EXPECT_EQ(le::gap_vendor_command(0x0D, 0x32, big, 256, buf, sizeof buf), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_vendor_command(0x0D, 0x32, nullptr, 2, buf, sizeof buf), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_get_local_device_address(nullptr, 6), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_get_local_device_address(buf, 5), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_execute_commanda(&kCtx, event_mask_word, four, 4, GapRecorder::execute_done),
              le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_vendor_commanda(&kCtx, 0x0D, 0x32, big, 256, GapRecorder::vendor_done),
              le::kGapInvalidParameter);
    const auto seen = GapRecorder::get().all();
    ASSERT_EQ(seen.size(), 2u);
    for (const GapSeen &s : seen) EXPECT_EQ(s.status, le::kGapInvalidParameter);
    settle();
    EXPECT_TRUE(ctrl.written().empty());
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(GapTest, AsyncWithoutCallbackRunsAndCallsNothing) {
    ctrl.on(0x1009).complete(cat({0x00}, kAddrA));
    ASSERT_NO_FATAL_FAILURE(up_registered());
    EXPECT_EQ(le::gap_execute_commanda(nullptr, le::kGapReadBdAddrWord, nullptr, 0, nullptr), 0);
    ASSERT_TRUE(ctrl.wait_written(1));
    settle();
    // With no callback to report the result, the updated address is the evidence that the answer
    // was still processed.
    EXPECT_EQ(gap_addr(), kAddrA);
    EXPECT_EQ(pending_count(), 0u);
}

// ---- shut-down and clean-up ----

TEST_F(GapTest, ShutDownCompletesEveryOperationWith256) {
    // The held answer and the silent opcode keep the operations in flight, so that the shut-down,
    // not the controller, has to complete them.
    ctrl.on(0x2018).hold().complete({0, 1, 2, 3, 4, 5, 6, 7, 8});
    ctrl.on(0xFC50).silent();
    ASSERT_NO_FATAL_FAILURE(up_registered());
    uint8_t buf[16];
    auto exec = in_thread([&] { return le::gap_execute_command(0x2018, nullptr, 0, buf, sizeof buf); });
    // Waiting for each operation to become pending fixes their order and makes sure that all
    // three, execute, vendor and reset, are registered before the shut-down starts.
    ASSERT_TRUE(wait_pending(1));
    EXPECT_EQ(le::gap_vendor_commanda(&kCtx, 0x0D, 0xFC50, nullptr, 0, GapRecorder::vendor_done), 0);
    auto reset = in_thread([] { return le::gap_reset_hardware(); });
    ASSERT_TRUE(wait_pending(3));
    le::bt_done();
    EXPECT_EQ(exec.get(), le::kGapNotUp);
    EXPECT_EQ(reset.get(), le::kGapNotUp);
    const auto seen = GapRecorder::get().all();
    // Only the vendor command was asynchronous. The execute and the reset give their 256 as return
    // values in their own threads.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, le::kGapNotUp);
    EXPECT_TRUE(seen[0].gap_up);  // completed before gap_fsminst went
    EXPECT_EQ(le::gap_fsminst, nullptr);
    EXPECT_EQ(le::gap_execute_command(0x2018, nullptr, 0, buf, sizeof buf), le::kGapNotUp);
    EXPECT_EQ(le::gap_get_local_device_address(buf, sizeof buf), le::kGapNotUp);
}

// Another thread posts and reads while GAP goes down: every call either
// reaches GAP or answers 256, and gap_fsminst is never read unguarded.
TEST_F(GapTest, CallsFromAThreadWhileGapGoesDown) {
    ctrl.on(0x2018).silent();
    ASSERT_NO_FATAL_FAILURE(up_registered());
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread caller([&] {
        uint8_t addr[6];
        while (!stop) {
            le::gap_execute_commanda(nullptr, 0x2018, nullptr, 0, nullptr);
            le::gap_get_local_device_address(addr, sizeof addr);
            ++calls;
            std::this_thread::yield();
        }
    });
    while (calls < 20) std::this_thread::yield();
    le::gap_done();
    ASSERT_TRUE(scheduler_barrier());
    // The caller must get through 20 more calls from here, so that calls made after the tear-down
    // are exercised as well as those that raced with it.
    const int at_done = calls;
    while (calls < at_done + 20) std::this_thread::yield();
    stop = true;
    caller.join();
    EXPECT_EQ(le::gap_fsminst, nullptr);
}

// GAP goes down before HCI: a completion dispatched in between finds no row
// of a freed context.
TEST_F(GapTest, CompletionAfterGapTearDownReachesNoFreedRow) {
    ctrl.on(0x2018).hold().complete({0, 1, 2, 3, 4, 5, 6, 7, 8});
    ctrl.on(0xFC51).hold().complete({0x01});
    ASSERT_NO_FATAL_FAILURE(up_registered());
    uint8_t buf[16];
    auto exec = in_thread([&] { return le::gap_execute_command(0x2018, nullptr, 0, buf, sizeof buf); });
    ASSERT_TRUE(wait_pending(1));
    EXPECT_EQ(le::gap_vendor_commanda(&kCtx, 0x0D, 0xFC51, nullptr, 0, GapRecorder::vendor_done), 0);
    ASSERT_TRUE(wait_pending(2));
    le::gap_done();
    EXPECT_EQ(exec.get(), le::kGapNotUp);
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(le::gap_fsminst, nullptr);
    // The first release answers 0x2018, and only then does the second command go out. It needs its
    // own release after wait_written(2).
    ctrl.release();
    ASSERT_TRUE(ctrl.wait_written(2));
    settle();
    ctrl.release();
    settle();
    // HCI still records both late answers, while GAP's callback count stays at 1: the vendor
    // command was already completed by the tear-down and must not be reported again.
    EXPECT_EQ(Recorder::get().completions().size(), 2u);
    EXPECT_EQ(GapRecorder::get().all().size(), 1u);
}

TEST_F(GapTest, CleanupCompletesEveryOperationWith256) {
    ctrl.on(0x2018).hold().complete({0});
    ctrl.on(0x0C14).silent();
    ASSERT_NO_FATAL_FAILURE(up_registered());
    uint8_t buf[16];
    auto exec = in_thread([&] { return le::gap_execute_command(0x2018, nullptr, 0, buf, sizeof buf); });
    ASSERT_TRUE(wait_pending(1));
    EXPECT_EQ(le::gap_execute_commanda(&kCtx, 0x0C14, nullptr, 0, GapRecorder::execute_done), 0);
    ASSERT_TRUE(wait_pending(2));
    // The scheduler no longer serves GAP.
    ASSERT_TRUE(test_support::end_scheduler());
    le::gap_cleanup();
    EXPECT_EQ(exec.get(), le::kGapNotUp);
    const auto seen = GapRecorder::get().all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, le::kGapNotUp);
    EXPECT_EQ(seen[0].word, 0x0C14u);
    EXPECT_TRUE(seen[0].null_data);
    // The list can be read directly from the test thread here because the scheduler thread no
    // longer runs.
    EXPECT_EQ(list_count(&le::gap_state()->pending), 0u);
}

}  // namespace
}  // namespace le_test
