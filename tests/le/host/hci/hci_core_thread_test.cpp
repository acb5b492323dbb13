// Application threads post commands while the controller injects events:
// every command completes once, and each thread's commands complete in the
// order it posted them; readers on other threads while the controller
// record goes and comes. Built for the thread sanitizer too.
#include "hci/hci_core.h"
#include "hci/hci_security.h"

#include <atomic>
#include <map>

#include "le_test_host.h"

namespace le_test {
namespace {

constexpr int kThreads = 3;
constexpr int kPerThread = 200;
constexpr uint16_t kOpcodes[kThreads] = {0x2006, 0x200B, 0x2005};
constexpr size_t kSizes[kThreads] = {16, 8, 6};

// The owner pointer carries the thread and its sequence number.
void *owner_of(int thread, int seq) { return reinterpret_cast<void *>(uintptr_t((thread + 1) << 16 | seq)); }

void count_report(uint32_t, void *, void *data, uint32_t) { btos_free(data); }
const le::hci_cbk_row_t kReportRow[] = {{le::kKeyAdvertisingReport, count_report}};

TEST_F(LeHostTest, ThreadsPostingWhileEventsArriveCompleteEachCommandOnceInOrder) {
    for (int t = 0; t < kThreads; ++t) ctrl.on(kOpcodes[t]).complete({0}, 2);
    std::atomic<bool> posting{true};
    // A layer registering and unregistering its report table meanwhile.
    std::thread layer([&] {
        while (posting.load()) {
            le::hci_cbk_reg(kReportRow, 1);
            le::hci_cbk_un_reg(kReportRow);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread events([&] {
        int n = 0;
        while (posting.load()) {
            ctrl.inject_le(0x02, {1, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0xC0});
            ctrl.inject_event(0xFF, {0x01, 0xC7});
            if (++n % 16 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> apps;
    for (int t = 0; t < kThreads; ++t) {
        apps.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                le::hci_cmd_send_func(owner_of(t, i), structure(Bytes(kSizes[t], uint8_t(i))),
                                      word(kOpcodes[t], uint8_t(kSizes[t])));
            }
        });
    }
    for (auto &a : apps) a.join();
    ASSERT_TRUE(Recorder::get().wait_completions(kThreads * kPerThread, 60s));
    posting.store(false);
    events.join();
    layer.join();
    settle();
    std::map<int, int> next;
    size_t total = 0;
    for (const Seen &s : Recorder::get().completions()) {
        ++total;
        EXPECT_EQ(s.low(), le::kKeyCommandComplete);
        const auto o = reinterpret_cast<uintptr_t>(s.owner);
        const int thread = int(o >> 16) - 1;
        const int seq = int(o & 0xFFFF);
        ASSERT_TRUE(thread >= 0 && thread < kThreads);
        EXPECT_EQ(s.opcode(), kOpcodes[thread]);
        EXPECT_EQ(seq, next[thread]) << "thread " << thread;
        next[thread] = seq + 1;
    }
    EXPECT_EQ(total, size_t(kThreads * kPerThread));
    EXPECT_EQ(ctrl.written_count(), size_t(kThreads * kPerThread));
}

// A thread reading the controller record while the transport goes and
// comes again 300 times: the readers never touch a freed record (the
// address and thread sanitizers watch), and each read gives the record as
// it stood or nothing.
TEST_F(LeHostTest, ReadersOnOtherThreadsNeverTouchAFreedControllerRecord) {
    ASSERT_TRUE(on_stack([&] { local()->hci_version = 9; }));
    std::atomic<bool> cycling{true};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (cycling.load()) {
            if (le::hci_local_info_t *info = le::hci_info_read_local(0)) {
                if (info->hci_version != 0 && info->hci_version != 9) ++wrong;
                btos_free(info);
            }
            if (le::hci_security_get_bondable() > 1) ++wrong;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Reads keep pace with the cycles, so they overlap them.
        while (reads.load() < i / 10) std::this_thread::yield();
        le::hci_tl_un_reg(ctrl.tl_id());
        le::hci_tl_reg(ctrl.tl_id(), ctrl.ops());
        if (i % 10 == 0) le::hci_security_set_bondable(uint8_t(i % 20 == 0));
    }
    ASSERT_TRUE(scheduler_barrier());
    cycling.store(false);
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// Application threads post and read while the core is torn down, and
// received packets keep arriving: every post lands on the live instance
// or goes to its fallback, and no reader touches what the tear-down frees
// (the address and thread sanitizers watch).
TEST_F(LeHostTest, PostsAndReadsWhileTheCoreIsTornDown) {
    ctrl.on(0x1001).complete({0, 9, 0, 0, 9, 0x5F, 0, 0, 0});
    std::atomic<bool> running{true};
    std::atomic<int> posts{0};
    std::atomic<int> reads{0};
    // Posts only, never waiting for the scheduler, but at most kLead rounds
    // ahead of the reader: each read waits for everything posted before it,
    // so an unpaced poster on a loaded machine queues faster than the
    // scheduler drains, every read waits longer than the one before and the
    // tear-down is never reached.
    constexpr int kLead = 32;
    std::thread poster([&] {
        const Bytes vendor = le_sim::event(0xFF, {0x01, 0xC7});
        while (running.load()) {
            if (posts.load() > reads.load() + kLead) {
                std::this_thread::yield();
                continue;
            }
            le::hci_security_set_bondable(1);
            le::hci_cmd_send_func(nullptr, nullptr, word(0x1001));
            // A received vendor event, through the receive entry itself: the
            // tear-down shuts the double down and frees the receive block, so
            // after it only this path still reaches the entry.
            auto *buf = static_cast<ble_hci_rx_buf_t *>(
                bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + vendor.size())));
            buf->length = uint16_t(vendor.size());
            buf->offset = 0;
            std::memcpy(buf->data, vendor.data(), vendor.size());
            le::hci_tl_recv_data_buff(ctrl.tl_id(), buf);
            ++posts;
        }
    });
    std::thread reader([&] {
        while (running.load()) {
            if (le::hci_local_info_t *info = le::hci_info_read_local(0)) btos_free(info);
            (void)le::hci_security_get_bondable();
            (void)le::hci_security_get_local_io();
            ++reads;
        }
    });
    while (posts.load() < 20 || reads.load() < 20) std::this_thread::yield();
    le::hci_done();
    ASSERT_TRUE(scheduler_barrier());
    const int posts_at_done = posts.load();
    const int reads_at_done = reads.load();
    while (posts.load() < posts_at_done + 20 || reads.load() < reads_at_done + 20) std::this_thread::yield();
    running.store(false);
    poster.join();
    reader.join();
    EXPECT_EQ(le::hci_fsminst, nullptr);
    EXPECT_EQ(le::hci_info_read_local(0), nullptr);
    EXPECT_EQ(ctrl.shutdowns(), 1u);
}

}  // namespace
}  // namespace le_test
