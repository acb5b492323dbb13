// The command queue on real stack timers, scaled down (every other suite runs
// them on the manual clock): which command a time-out ends, the credit a
// time-out gives back, what expired timers leave behind in threads and
// descriptors, and a controller start against a controller that never
// answers.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "hci/hci_controller.h"
#include "le_start_done.h"
#include "le_test_host.h"
#include "proc_counts.h"

// The link wraps timer_restart_lite, through which the core starts every
// command timer: a test can make it refuse, as when no timer can be made
// (the old timer goes all the same).
std::atomic<bool> g_refuse_timers{false};
std::atomic<const void *> g_refused_data{nullptr};
std::atomic<bool> g_refused_data_freed{false};

extern "C" osal_timer_t *__real_timer_restart_lite(osal_timer_t *old_handle, fsm_inst_t *inst, uint32_t ms,
                                                   uint8_t event, fsm_handler_t handler, void *data,
                                                   const char *label, uintptr_t tag);
extern "C" osal_timer_t *__wrap_timer_restart_lite(osal_timer_t *old_handle, fsm_inst_t *inst, uint32_t ms,
                                                   uint8_t event, fsm_handler_t handler, void *data,
                                                   const char *label, uintptr_t tag) {
    if (!g_refuse_timers.load()) return __real_timer_restart_lite(old_handle, inst, ms, event, handler, data, label, tag);
    if (old_handle != nullptr) btos_free(timer_del_lite(old_handle));
    g_refused_data_freed = false;
    g_refused_data = data;
    return nullptr;
}

namespace le_test {
namespace {

constexpr uint16_t kReadVersion = 0x1001;
constexpr uint16_t kSetAdvParams = 0x2006;
constexpr uint16_t kSetScanParams = 0x200B;
constexpr uint16_t kSetRandomAddress = 0x2005;
const Bytes kVersion = {0, 9, 0, 0, 9, 0x5F, 0, 0, 0};
// Disconnect: {u16 handle; u8 reason; gap}; Disconnection Complete: {status; u16 handle; reason}.
const Bytes kDisconnect = {0x40, 0x00, 0x13, 0x00};
const Bytes kDisconnectionComplete = {0x00, 0x40, 0x00, 0x16};
constexpr uint8_t kEvDisconnectionCompleteCode = 0x05;

// Completions by Disconnection Complete reach this row.
const le::hci_cbk_row_t kDisconnectRows[] = {{le::kEvDisconnectionComplete, Recorder::row}};

void *owner(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Polls until pred holds (a joined thread may linger in /proc a moment).
bool eventually(const std::function<bool()> &pred) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Counts {
    size_t threads;
    size_t fds;
    bool operator==(const Counts &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Counts &c) {
    return os << "{threads " << c.threads << ", descriptors " << c.fds << "}";
}
Counts counts() { return {test_support::thread_count(), test_support::fd_count()}; }

class RealTimerSuite : public LeHostTest {
 protected:
    explicit RealTimerSuite(uint32_t scale = 5) {
        manual_timers_ = false;
        stack_timer_set_time_scale(scale);
    }
    ~RealTimerSuite() override { stack_timer_set_time_scale(1); }

    // The controller grants two credits with its answer to Read Local
    // Version Information.
    void grant_two_credits() {
        ctrl.on(kReadVersion).complete(kVersion, 2);
        send(kReadVersion);
        ASSERT_TRUE(Recorder::get().wait_completions(1));
    }

    void disconnect(uintptr_t who) {
        le::hci_cmd_send_func(owner(who), structure(kDisconnect),
                              word_ev(le::kOpDisconnect, uint8_t(kDisconnect.size()), le::kEvDisconnectionComplete));
    }

    // The Disconnect completions after the credit grant: {owner, key, status}.
    std::vector<std::tuple<uintptr_t, uint16_t, uint16_t>> disconnects() {
        std::vector<std::tuple<uintptr_t, uint16_t, uint16_t>> out;
        for (const Seen &s : Recorder::get().completions()) {
            if (s.opcode() == le::kOpDisconnect) out.emplace_back(reinterpret_cast<uintptr_t>(s.owner), s.low(), s.status());
        }
        return out;
    }

    size_t queued() {
        size_t n = 0;
        EXPECT_TRUE(on_stack([&] { n = list_count(&local()->commands); }));
        return n;
    }
};

// ---- which command a time-out or a second Command Status ends ----

// Two owners' Disconnects are outstanding together (the same opcode, the
// same completing event). The first is answered by Command Status 0 and
// waits for its event; what happens to the second must end the second: a
// time-out (258) or a second Command Status with a failing status (0x0C).
// The first completes later with its event, and nothing is freed twice.
struct SecondCase {
    const char *name;
    std::function<void(le_sim::ScriptedController &)> second;
    uint16_t second_key;
    uint16_t second_status;
};
const SecondCase kSecondCases[] = {
    {"silent: its own time-out ends it", [](le_sim::ScriptedController &c) { c.on(le::kOpDisconnect).silent(); },
     le::kKeyCommandError, le::kHciTimeout},
    {"a failing second status ends it",
     [](le_sim::ScriptedController &c) { c.on(le::kOpDisconnect).status(0x0C, 2); }, le::kKeyCommandError, 0x0C},
};

void PrintTo(const SecondCase &c, std::ostream *os) { *os << c.name; }

class SecondDisconnectTest : public RealTimerSuite, public ::testing::WithParamInterface<SecondCase> {};

TEST_P(SecondDisconnectTest, EndsTheSecondAndLeavesTheFirstToItsEvent) {
    const SecondCase &c = GetParam();
    le::hci_cbk_reg(kDisconnectRows, std::size(kDisconnectRows));
    grant_two_credits();
    ctrl.on(le::kOpDisconnect).status(0, 2).times(1);
    c.second(ctrl);
    disconnect(1);
    disconnect(2);
    ASSERT_TRUE(Recorder::get().wait_completions(2));
    settle();
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{kReadVersion, le::kOpDisconnect, le::kOpDisconnect}));
    ASSERT_EQ(disconnects().size(), 1u);
    EXPECT_EQ(disconnects()[0], std::make_tuple(uintptr_t(2), c.second_key, c.second_status));
    // The first still waits for its event (its timer runs the status period).
    ctrl.inject_event(kEvDisconnectionCompleteCode, kDisconnectionComplete);
    ASSERT_TRUE(Recorder::get().wait_completions(3));
    settle();
    ASSERT_EQ(disconnects().size(), 2u);
    EXPECT_EQ(disconnects()[1], std::make_tuple(uintptr_t(1), uint16_t(le::kEvDisconnectionComplete), uint16_t(0)));
    EXPECT_EQ(queued(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Second, SecondDisconnectTest, ::testing::ValuesIn(kSecondCases),
                         [](const ::testing::TestParamInfo<SecondCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// ---- the credit a time-out gives back ----

// The controller grants 0 credits with the answer to a second command while
// the first is lost. Its time-out leaves nothing outstanding at the
// controller, so nothing could ever grant credits again: the host may send
// one command.
TEST_F(RealTimerSuite, ZeroGrantAndALostAnswerDoNotStallTheQueue) {
    grant_two_credits();
    ctrl.on(kSetAdvParams).silent();
    ctrl.on(kSetScanParams).complete({0}, 0);
    ctrl.on(kSetRandomAddress).complete({0}, 1);
    send(kSetAdvParams, Bytes(15, 0));
    send(kSetScanParams, {0, 0x10, 0, 0x10, 0, 0, 0});
    ASSERT_TRUE(Recorder::get().wait_completions(3));  // the silent one's time-out is the third
    settle();
    send(kSetRandomAddress, {1, 2, 3, 4, 5, 0xC6});
    ASSERT_TRUE(Recorder::get().wait_completions(4));
    settle();
    EXPECT_EQ(ctrl.written_opcodes(),
              (std::vector<uint16_t>{kReadVersion, kSetAdvParams, kSetScanParams, kSetRandomAddress}));
    const auto done = Recorder::get().completions();
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[2].opcode(), kSetAdvParams);
    EXPECT_EQ(done[2].status(), le::kHciTimeout);
    EXPECT_EQ(done[3].opcode(), kSetRandomAddress);
    EXPECT_EQ(done[3].low(), le::kKeyCommandComplete);
}

// A command whose timer cannot be made still completes, and the time-out
// record meant for that timer is freed.
TEST_F(RealTimerSuite, ARefusedTimerFreesItsTimeOutRecord) {
    btos_set_free_hook_for_test([](const void *block) {
        if (block != nullptr && block == g_refused_data.load()) g_refused_data_freed = true;
    });
    ctrl.on(kSetAdvParams).complete({0});
    g_refuse_timers = true;
    send(kSetAdvParams, Bytes(15, 0));
    ASSERT_TRUE(Recorder::get().wait_completions(1));
    settle();
    g_refuse_timers = false;
    btos_set_free_hook_for_test(nullptr);
    EXPECT_NE(g_refused_data.load(), nullptr);
    EXPECT_TRUE(g_refused_data_freed.load());
    EXPECT_EQ(Recorder::get().completions()[0].low(), le::kKeyCommandComplete);
}

// ---- what expired timers leave behind ----

class ResourceTest : public RealTimerSuite {
 protected:
    ResourceTest() : RealTimerSuite(100) {}
    void SetUp() override {
        RealTimerSuite::SetUp();
        settle();
        before_ = counts();
    }
    // Back where the host stood before the step, and said so for the record.
    void expect_counts_unchanged(const char *what) {
        EXPECT_TRUE(eventually([&] { return counts() == before_; })) << what;
        std::cout << what << ": before " << before_ << ", after " << counts() << "\n";
        EXPECT_EQ(counts(), before_) << what;
    }
    Counts before_{};
};

constexpr int kExpiries = 50;

TEST_F(ResourceTest, FiftyCommandTimeOutsKeepThreadsAndDescriptors) {
    ctrl.on(kSetAdvParams).silent();
    for (int i = 0; i < kExpiries; ++i) send(kSetAdvParams, Bytes(15, 0));
    ASSERT_TRUE(Recorder::get().wait_completions(kExpiries));
    settle();
    for (const Seen &s : Recorder::get().completions()) EXPECT_EQ(s.status(), le::kHciTimeout);
    EXPECT_EQ(ctrl.written_count(), size_t(kExpiries));
    expect_counts_unchanged("50 command time-outs");
}

TEST_F(ResourceTest, FiftyLocalTimerExpiriesKeepThreadsAndDescriptors) {
    constexpr uint8_t kOrphanAclKind = 7;
    for (int i = 0; i < kExpiries; ++i) {
        const uint8_t slot = uint8_t(i % 4);
        ASSERT_TRUE(on_stack([&] { le::hci_local_start_timer(local(), "?ACLData", 1000, 0, kOrphanAclKind, slot); }));
        // The slot clears when its expiry has run.
        ASSERT_TRUE(eventually([&] {
            osal_timer_t *t = nullptr;
            on_stack([&] { t = local()->timers[slot]; });
            return t == nullptr;
        }));
    }
    expect_counts_unchanged("50 local-timer expiries");
}

// A controller that answers nothing: every command of the start ends by its
// own time-out, one after the other, and the start fails with the first
// required command's 258. Nothing of the 22 timers stays behind.
TEST_F(ResourceTest, StartUnderASilentControllerEndsEveryCommandByItsTimer) {
    const std::vector<uint16_t> order = {0x0C03, 0x1002, 0x1009, 0x1001, 0x1003, 0x1004, 0x2003, 0x0C01,
                                         0x0C63, 0x2001, 0x2002, 0x1005, 0x200F, 0x201C, 0x2018, 0x0C6D,
                                         0x202A, 0x2024, 0x203A, 0x203B, 0x204A, 0x2031};
    for (uint16_t op : order) ctrl.on(op).silent();
    static int start_owner;
    le::hci_controller_init(StartDone::done, &start_owner, 0);
    StartDone &d = StartDone::get();
    ASSERT_TRUE(d.wait(1));
    settle();
    EXPECT_EQ(d.status, le::kHciTimeout);
    EXPECT_EQ(d.opcode, le::kOpReset);
    EXPECT_EQ(ctrl.written_opcodes(), order);
    size_t timed_out = 0;
    for (const Seen &s : Recorder::get().with_low(le::kKeyCommandError)) timed_out += s.status() == le::kHciTimeout;
    EXPECT_EQ(timed_out, order.size());
    EXPECT_EQ(queued(), 0u);
    expect_counts_unchanged("start under a silent controller");
}

}  // namespace
}  // namespace le_test
