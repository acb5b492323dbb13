// The HCI command queue and event decoding against the scripted controller:
// credits, time-outs, refusals, clearing, the error-completion marker and
// the checks on received events.
#include <gtest/gtest.h>

#include "os/bth_conf.h"
#include "access/nox_aa.h"
#include "transport/nox_adapter.h"
#include "hci/nox_hci.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

constexpr uint8_t kTestCfm = NOX_CFM_FREE_17;  // a type no layer registers

struct EvtRecord {
    uint32_t op_ev;
    bool error;
    uintptr_t arg;
    std::vector<uint8_t> params;
};

// What the test's event-table rows saw. Never destroyed: the scheduler may
// still dispatch while the process exits.
struct EvtRecords {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<EvtRecord> evts;
};
EvtRecords &rec() {
    static EvtRecords *r = new EvtRecords;
    return *r;
}

void on_evt(void *p) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(p);
    const auto *b = static_cast<const uint8_t *>(a->params);
    std::lock_guard<std::mutex> l(rec().mu);
    rec().evts.push_back({uint32_t(a->op_ev), nox_hci_evt_is_error(a) != 0, a->arg,
                          std::vector<uint8_t>(b, b + nox_hci_evt_arg_len(a))});
    rec().cv.notify_all();
}

const nox_hci_evt_cbk_t kRows[] = {{NOX_HCI_OPCODE_ERROR, on_evt}, {0x0011, on_evt}};

std::vector<Cfm> wait_cfms(size_t n) { return CfmRecorder::get().wait_of(kTestCfm, n); }

std::vector<EvtRecord> wait_evts(size_t n) {
    std::unique_lock<std::mutex> l(rec().mu);
    rec().cv.wait_for(l, kWait, [&] { return rec().evts.size() >= n; });
    return rec().evts;
}

void queue(uint16_t opcode, uintptr_t arg, uint32_t op_index = 0, uint8_t type = kTestCfm,
           std::vector<uint8_t> params = {}) {
    nox_hci_cmd_t *node = pack_hci_nox_par(op_index != 0 ? op_index : opcode, type);
    ASSERT_NE(node, nullptr);
    nox_hci_cmd_send_proc(node, params.empty() ? nullptr : params.data(), uint16_t(params.size()), arg);
}

// The host initialised only: the cases queue their own commands, and their
// confirmations reach the recorder under a type no layer registers.
class HciTest : public HostTest {
 protected:
    void start(uint32_t scale = 1, sle::sim::Settings s = {}) {
        HostTest::start(HostOptions().settings(s).time_scale(scale).init_only());
        CfmRecorder::get().take<kTestCfm>();
    }
};

TEST_F(HciTest, OneCreditSendsOneCommandAtATime) {
    start();
    ctrl().on(0x0C07).silent();
    queue(0x0C07, 1);
    queue(0x040A, 2);
    queue(0x0406, 3);
    ASSERT_TRUE(ctrl().wait_written(1, kWait));
    EXPECT_FALSE(ctrl().wait_written(2, std::chrono::milliseconds(300)));
    // The late Command Complete of the first restores the credit.
    ASSERT_TRUE(ctrl().inject_event(0x0002, {0x07, 0x0C, 0x01, 0x00, 0x04}));
    const auto got = wait_cfms(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(ctrl().commands(), (std::vector<uint16_t>{0x0C07, 0x040A, 0x0406}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].arg, i + 1);
        EXPECT_EQ(got[i].status, 0u);
    }
    EXPECT_EQ(got[0].params, (std::vector<uint8_t>{0x07, 0x0C, 0x01, 0x00, 0x04}));
}

struct StallCase {
    const char *name;
    std::vector<uint8_t> event;  // raw event packet injected while stalled
    bool resumes;
};

TEST_F(HciTest, ZeroCreditsStallUntilAStatusGivesThemBack) {
    start();
    ctrl().on(0x0C07).credits(0);
    const StallCase cases[] = {
        // A Command Complete that completes nothing leaves the credits alone.
        {"unmatched complete", {0xA2, 0x02, 0x00, 0x04, 0x00, 0x34, 0x12, 0x01, 0x00}, false},
        {"command status", {0xA2, 0x01, 0x00, 0x04, 0x00, 0x34, 0x12, 0x01, 0x00}, true},
    };
    queue(0x0C07, 1);
    queue(0x040A, 2);
    ASSERT_EQ(wait_cfms(1).size(), 1u);
    EXPECT_FALSE(ctrl().wait_written(2, std::chrono::milliseconds(300)));
    for (const auto &k : cases) {
        ASSERT_TRUE(ctrl().inject_raw(k.event));
        EXPECT_EQ(ctrl().wait_written(2, std::chrono::milliseconds(k.resumes ? 20000 : 300)), k.resumes) << k.name;
    }
    EXPECT_EQ(wait_cfms(2).size(), 2u);
}

TEST_F(HciTest, CommandStatusRestartsTheTimerAsHciErtx) {
    // Scale 10: "HCICRTX" 200 ms, "HCIERTX" 1000 ms for create connection and
    // 1050 ms otherwise. Only lower bounds are checked.
    struct Case {
        uint16_t opcode;
        uint32_t at_least_ms;
    };
    const Case cases[] = {{0x1401, 1000}, {0x0C07, 1050}};
    EXPECT_EQ(nox_hci_ev_cmd_status_restart_event_rtx(nullptr), 10500u);
    start(10);
    for (size_t i = 0; i < std::size(cases); ++i) {
        ctrl().on(cases[i].opcode).reply_status(0);
        const auto t0 = std::chrono::steady_clock::now();
        queue(cases[i].opcode, i);
        const auto got = wait_cfms(i + 1);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        ASSERT_EQ(got.size(), i + 1);
        EXPECT_EQ(got[i].status, 13u);
        EXPECT_GE(ms.count(), int64_t(cases[i].at_least_ms) - 5) << std::hex << cases[i].opcode;
    }
}

TEST_F(HciTest, TimeOutCompletesWithThirteenAndGivesOneCredit) {
    start(10);
    ctrl().on(0x0C07).silent().once();
    queue(0x0C07, 1);
    const auto got = wait_cfms(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 13u);
    EXPECT_TRUE(got[0].params.empty());
    EXPECT_TRUE(LogCapture::get().wait("[TIMEOUT]nox hci cmd rtx opcode=0xc07"));
    EXPECT_EQ(nox_hci_get_command_number(), 1);
    // Never sent twice, and the credit lets the next one go.
    queue(0x0C07, 2);
    EXPECT_EQ(wait_cfms(2).size(), 2u);
    EXPECT_EQ(ctrl().commands(), (std::vector<uint16_t>{0x0C07, 0x0C07}));
}

TEST_F(HciTest, TimeOutFindsItsOwnCommand) {
    sle::sim::Settings s;
    s.credits = 2;
    // At the real speed: the acknowledgement of the first must arrive
    // before its 2 s command timer, however slow the machine is.
    start(1, s);
    // Both written at once; the first is acknowledged (long timer), the
    // second not (short timer), so the second times out first.
    ctrl().on(0x0C07).silent();
    ctrl().on(0x0C07).reply_status(0).once();
    queue(0x0C07, 1);
    queue(0x0C07, 2);
    const auto got = wait_cfms(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].arg, 2u);
    EXPECT_EQ(got[1].arg, 1u);
    EXPECT_EQ(got[0].status, 13u);
    EXPECT_EQ(got[1].status, 13u);
}

TEST_F(HciTest, ErrorCompletionsAreMarkedApartFromEvents) {
    start();
    nox_hci_event_reg_cbks(kRows, std::size(kRows));
    ctrl().on(0x1801).refuse_status(0x0C);
    ctrl().on(0x1C03).refuse_status(0x0C);
    queue(0x1801, 0x55, 0xFF9801, NOX_CFM_NONE, {0x01, 0x00});
    queue(0x1C03, 0x66, 0x00118000u | 0x1C03, NOX_CFM_NONE, std::vector<uint8_t>(21, 0));
    auto evts = wait_evts(2);
    ASSERT_EQ(evts.size(), 2u);
    // A refused command completed by its own opcode reaches the 0xEE rows.
    EXPECT_EQ(evts[0].op_ev & 0xFFFF, 0xEEu);
    EXPECT_TRUE(evts[0].error);
    EXPECT_EQ(evts[0].arg, 0x55u);
    // {status, opcode, the command's first two parameter bytes (its handle)}
    EXPECT_EQ(evts[0].params, (std::vector<uint8_t>{0x0C, 0x00, 0x01, 0x18, 0x01, 0x00}));
    EXPECT_EQ(evts[1].op_ev & 0xFFFF, 0x11u);
    EXPECT_TRUE(evts[1].error);
    EXPECT_EQ(evts[1].arg, 0x66u);
    EXPECT_EQ(evts[1].params, (std::vector<uint8_t>{0x00, 0x00, 0x0C, 0x00}));
    // A received event of the same code is not marked.
    ASSERT_TRUE(ctrl().inject_event(0x0011, {0x01, 0x00, 0x0C, 0x00}));
    evts = wait_evts(3);
    ASSERT_EQ(evts.size(), 3u);
    EXPECT_FALSE(evts[2].error);
    EXPECT_EQ(evts[2].arg, 0u);
}

TEST_F(HciTest, MalformedEventsAreDroppedWithoutTouchingCredits) {
    start(10);
    ctrl().on(0x0C07).silent();
    queue(0x0C07, 1);
    ASSERT_TRUE(ctrl().wait_written(1, kWait));
    const std::vector<std::vector<uint8_t>> bad = {
        {0xA2, 0x02, 0x00, 0x03, 0x00, 0x07, 0x0C, 0x05},                    // Command Complete without status
        {0xA2, 0x01, 0x00, 0x03, 0x00, 0x07, 0x0C, 0x05},                    // Command Status without status
        {0xA2, 0x09, 0x00, 0x02, 0x00, 0x01, 0x00},                          // completed packets without count
        {0xA2, 0x02, 0x00, 0x00, 0x00},                                      // zero length
        {0xA2, 0x02, 0x00, 0x09, 0x00, 0x07, 0x0C, 0x05, 0x00},              // length longer than the bytes
        {0xA2, 0x02},                                                        // no header
        {0xA2, 0xEE, 0x00, 0x06, 0x00, 0x0D, 0x00, 0x01, 0x14, 0x00, 0x00},  // the host's own pseudo-event
    };
    for (const auto &raw : bad) ASSERT_TRUE(ctrl().inject_raw(raw));
    EXPECT_TRUE(LogCapture::get().wait("too short", 3));
    EXPECT_TRUE(LogCapture::get().wait("recv event error, decode len", 2));
    EXPECT_TRUE(LogCapture::get().wait("nox hci event recv data len error"));
    EXPECT_TRUE(LogCapture::get().wait("reserved, dropped"));
    EXPECT_EQ(LogCapture::get().count("nox hci ev command error"), 0u);
    // The command still ends by its time-out, not by a short answer.
    const auto got = wait_cfms(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 13u);
}

TEST_F(HciTest, CleanupCompletesEveryQueuedCommandWithEighteen) {
    start();
    ctrl().on(0x0C07).silent();
    queue(0x0C07, 1);
    queue(0x040A, 2);
    queue(0x0406, 3);
    ASSERT_TRUE(ctrl().wait_written(1, kWait));
    EXPECT_EQ(nox_cleanup(), 0u);
    const auto got = wait_cfms(3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto &c : got) EXPECT_EQ(c.status, 18u);
    EXPECT_EQ(nox_hci_get_command_list_head(), nullptr);
    EXPECT_EQ(nox_hci_get_pend_command(), nullptr);
    EXPECT_TRUE(eventually([] { return threads_named("osal_timer") == 0; }));
}

TEST_F(HciTest, TrafficDumpMasksKeyBytes) {
    start();
    bth_conf_set_hci_log_status(1);
    struct Case {
        uint16_t opcode;
        size_t len;
        size_t first, last;  // masked parameter bytes [first, last)
    };
    const Case cases[] = {{0x1C01, 33, 0, 16}, {0x1C03, 21, 2, 18}, {0x1C05, 20, 2, 18}};
    size_t masked = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<uint8_t> params(cases[i].len, 0x11);
        for (size_t k = cases[i].first; k < cases[i].last; ++k) params[k] = 0xAB;
        queue(cases[i].opcode, i, 0, kTestCfm, params);
        ASSERT_EQ(wait_cfms(i + 1).size(), i + 1);
        masked += cases[i].last - cases[i].first;
        EXPECT_EQ(LogCapture::get().count("[HCI][H-->C] **"), masked);
    }
    EXPECT_EQ(LogCapture::get().count("[HCI][H-->C] ab"), 0u);
    EXPECT_GT(LogCapture::get().count("[HCI][H-->C] 11"), 0u);
    bth_conf_set_hci_log_status(0);
}

TEST_F(HciTest, DfrReachesSlotThreeOnlyWithinTheRegisteredTable) {
    start();
    // A table registered one slot long: slot 3 does not exist in the copy.
    nox_manager_cbks_t t{ManagerRecorder::on_enable, nullptr, nullptr, ManagerRecorder::on_dfr};
    ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, &t, sizeof(void *)), 0u);
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x41}));
    // The answer comes behind the event on the node: once it is handled, so is the event.
    queue(0x0406, 1);
    ASSERT_EQ(wait_cfms(1).size(), 1u);
    // Registering again replaces the table, and says so.
    const size_t replaced = LogCapture::get().count("will be overlaped");
    ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
    EXPECT_EQ(LogCapture::get().count("will be overlaped"), replaced + 1);
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x42}));
    ASSERT_TRUE(ManagerRecorder::get().wait_dfr(1));
    EXPECT_EQ(ManagerRecorder::get().dfr_codes, std::vector<uint8_t>{0x42});
}

TEST_F(HciTest, RegistrationsFromAnotherThreadWhileEventsAreDispatched) {
    start();
    ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) ManagerRecorder::get().register_table();
    });
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(ctrl().inject_event(0xFCAA, {uint8_t(i)}));
    EXPECT_TRUE(ManagerRecorder::get().wait_dfr(50));
    done = true;
    writer.join();
}

// The shortest parameter block of every event the host decodes, as the
// layouts give it (a variable part counted with its length field 0).
struct MinCase {
    uint16_t code;
    uint16_t min;
};
const MinCase kMinCases[] = {
    {NOX_EVT_COMMAND_STATUS, 4},    {NOX_EVT_COMMAND_COMPLETE, 4},  {NOX_EVT_DATA_LEN_CHANGE, 6},
    {NOX_EVT_ADV_TERMINATED, 4},    {NOX_EVT_DISCONNECTION, 4},     {NOX_EVT_UPDATE_REQUEST, 15},
    {NOX_EVT_COMPLETED_PACKETS, 3}, {NOX_EVT_ENCRYPT_PARAM_REQ, 2}, {NOX_EVT_ENCRYPTION_CHANGE, 4},
    {NOX_EVT_LOW_LATENCY, 5},       {NOX_EVT_CONTROLLER_DATA, 5},   {NOX_EVT_IQ_REPORT, 135},
    {NOX_EVT_GLP_REPORT, 7},        {NOX_EVT_CONNECTION, 30},       {NOX_EVT_REMOTE_FEATURES, 13},
    {NOX_EVT_REMOTE_VERSION, 8},    {NOX_EVT_SET_PHY, 11},          {NOX_EVT_CONNECTION_UPDATE, 12},
    {NOX_EVT_ADV_REPORT, 23},       {NOX_EVT_ACB_EVT_PARAM, 6},     {NOX_EVT_DFR_REPORT, 1},
};

// Parameters of `len` bytes that every layer can take without side effects
// on the test: command credits 1 where an answer carries them, failure
// status 1 for the connection event (no link is made), zeros elsewhere.
std::vector<uint8_t> benign(uint16_t code, uint16_t len) {
    std::vector<uint8_t> p(len, 0);
    if ((code == NOX_EVT_COMMAND_STATUS || code == NOX_EVT_COMMAND_COMPLETE) && len > 2) p[2] = 1;
    if (code == NOX_EVT_CONNECTION && len > 0) p[0] = 1;
    return p;
}

struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<uint16_t, uint16_t>> events;  // code, length
};
Seen &seen() {
    static Seen *s = new Seen;  // never destroyed: the scheduler may still dispatch at exit
    return *s;
}
void on_any(void *p) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(p);
    if (nox_hci_evt_is_error(a)) return;
    std::lock_guard<std::mutex> l(seen().mu);
    seen().events.emplace_back(uint16_t(a->op_ev), nox_hci_evt_arg_len(a));
    seen().cv.notify_all();
}
const nox_hci_evt_cbk_t kAnyRows[] = {
    {NOX_EVT_COMMAND_STATUS, on_any},    {NOX_EVT_COMMAND_COMPLETE, on_any},  {NOX_EVT_DATA_LEN_CHANGE, on_any},
    {NOX_EVT_ADV_TERMINATED, on_any},    {NOX_EVT_DISCONNECTION, on_any},     {NOX_EVT_UPDATE_REQUEST, on_any},
    {NOX_EVT_COMPLETED_PACKETS, on_any}, {NOX_EVT_ENCRYPT_PARAM_REQ, on_any}, {NOX_EVT_ENCRYPTION_CHANGE, on_any},
    {NOX_EVT_LOW_LATENCY, on_any},       {NOX_EVT_CONTROLLER_DATA, on_any},   {NOX_EVT_IQ_REPORT, on_any},
    {NOX_EVT_GLP_REPORT, on_any},        {NOX_EVT_CONNECTION, on_any},        {NOX_EVT_REMOTE_FEATURES, on_any},
    {NOX_EVT_REMOTE_VERSION, on_any},    {NOX_EVT_SET_PHY, on_any},           {NOX_EVT_CONNECTION_UPDATE, on_any},
    {NOX_EVT_ADV_REPORT, on_any},        {NOX_EVT_ACB_EVT_PARAM, on_any},     {NOX_EVT_DFR_REPORT, on_any},
};

// One byte short of its minimum, every event is dropped on receipt with one
// log line: no table sees it and the command waiting for an answer is not
// completed (it ends by its time-out). At exactly the minimum, every event
// reaches the tables.
TEST_F(HciTest, EventsShortOfTheirMinimumAreDroppedAndAtItAreTaken) {
    start(10);
    static_assert(std::size(kMinCases) == std::size(kAnyRows));
    nox_hci_event_reg_cbks(kAnyRows, std::size(kAnyRows));
    ctrl().on(0x0C07).silent().once();
    queue(0x0C07, 1);
    ASSERT_TRUE(ctrl().wait_written(1, kWait));
    for (const MinCase &c : kMinCases) {
        SCOPED_TRACE(testing::Message() << "event 0x" << std::hex << c.code);
        char line[64];
        snprintf(line, sizeof line, "recv event 0x%04x too short, len: %u", c.code, unsigned(c.min - 1));
        const size_t before = LogCapture::get().count(line);
        if (c.min > 1) {
            ASSERT_TRUE(ctrl().inject_event(c.code, benign(c.code, uint16_t(c.min - 1))));
            EXPECT_TRUE(LogCapture::get().wait(line, before + 1));
        }
    }
    // The waiting command ends by its time-out, not by a short answer.
    const auto got = wait_cfms(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 13u);
    {
        std::lock_guard<std::mutex> l(seen().mu);
        EXPECT_TRUE(seen().events.empty());
    }
    for (const MinCase &c : kMinCases) ASSERT_TRUE(ctrl().inject_event(c.code, benign(c.code, c.min)));
    std::unique_lock<std::mutex> l(seen().mu);
    seen().cv.wait_for(l, kWait, [] { return seen().events.size() >= std::size(kMinCases); });
    ASSERT_EQ(seen().events.size(), std::size(kMinCases));
    for (size_t i = 0; i < std::size(kMinCases); ++i) {
        EXPECT_EQ(seen().events[i].first, kMinCases[i].code) << i;
        EXPECT_EQ(seen().events[i].second, kMinCases[i].min) << i;
    }
}

// Fifty commands that each end by their own time-out (real timers, a
// hundred times faster) leave the process with the threads and descriptors
// it had before.
TEST_F(HciTest, FiftyTimeOutsKeepThreadsAndDescriptors) {
    constexpr size_t kTimeOuts = 50;
    start(100);
    ctrl().on(0x0C07).silent();
    on_stack([] {});
    const size_t threads = thread_count();
    const size_t fds = fd_count();
    for (size_t i = 0; i < kTimeOuts; ++i) queue(0x0C07, i);
    const auto got = wait_cfms(kTimeOuts);
    ASSERT_EQ(got.size(), kTimeOuts);
    for (const Cfm &c : got) EXPECT_EQ(c.status, 13u);
    EXPECT_TRUE(eventually([&] { return thread_count() == threads && fd_count() == fds; }))
        << "threads " << threads << " -> " << thread_count() << ", descriptors " << fds << " -> " << fd_count();
}

}  // namespace
