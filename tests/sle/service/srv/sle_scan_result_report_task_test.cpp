// The seek-result task, with one host in the process brought up through
// enable_sle: results reach slot 8 on that task with their fields, a full
// queue drops the newest result, and results nobody takes are freed (the
// asan build's leak check sees any that is not).
#include <semaphore>

#include "sle_service_fixture.h"

#include "os/btos.h"
#include "srv/sle_scan_result_report_task.h"

namespace sle_test {
namespace {

const sle_addr_t kAnnouncer{0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};

// Report i carries i in its first two data bytes.
std::vector<uint8_t> numbered(unsigned i) {
    std::vector<uint8_t> d = pattern(31, uint8_t(i));
    d[0] = uint8_t(i);
    d[1] = uint8_t(i >> 8);
    return d;
}
unsigned number_of(const SeekResult &r) { return r.data.size() < 2 ? ~0u : unsigned(r.data[0] | (r.data[1] << 8)); }

TEST_F(SleServiceTest, SeekResultsReachSlotEightOnTheirOwnTask) {
    expect_reports_reach_slot_eight_on("sle_seek_result");
}

TEST_F(SleServiceTest, FullQueueDropsTheNewestResult) {
    auto &app = AppRecorder::get();
    std::binary_semaphore gate{0};
    std::atomic<bool> first{true};
    app.inside_result = [&](const sle_seek_result_t *) {
        if (first.exchange(false)) gate.acquire();
    };
    start_sim();
    enable();
    start_seek();
    constexpr unsigned kReports = 600;
    constexpr unsigned kHeld = SLE_SCAN_MSG_QUEUE_DEPTH + 1;  // in the queue, and one in slot 8
    const char *kDropped = "sle srv adv_report_cbk result send bt_service failed, ret -1\r\n";
    for (unsigned i = 0; i < kReports; ++i) {
        ASSERT_TRUE(ctrl().inject_event(0x180B, report_event(1, 0, kAnnouncer, sle_addr_t{}, -50, numbered(i))));
    }
    // At most kHeld are held while slot 8 is blocked: the rest are dropped.
    ASSERT_TRUE(eventually([&] { return LogCapture::get().count(kDropped) >= kReports - kHeld; }));
    gate.release();
    ASSERT_TRUE(eventually([&] { return app.count('R') + LogCapture::get().count(kDropped) == kReports; }));
    ASSERT_TRUE(on_stack([] {}));
    const auto rs = app.seek_results();
    EXPECT_LE(rs.size(), kHeld);
    EXPECT_EQ(rs.size() + LogCapture::get().count(kDropped), kReports);
    for (size_t i = 1; i < rs.size(); ++i) {
        EXPECT_LT(number_of(rs[i - 1]), number_of(rs[i])) << "result " << i << " out of order";
    }
    for (const auto &r : rs) EXPECT_EQ(r.thread, "sle_seek_result");
    app.inside_result = nullptr;
}

TEST_F(SleServiceTest, ResultsWithoutSlotEightAreFreed) {
    sle_announce_seek_callbacks_t t = AppRecorder::table();
    t.seek_result_cb = nullptr;
    ASSERT_EQ(sle_announce_seek_register_callbacks(&t), 0u);
    start_sim();
    enable();
    start_seek();
    for (unsigned i = 0; i < 20; ++i) {
        ASSERT_TRUE(ctrl().inject_event(0x180B, report_event(1, 0, kAnnouncer, sle_addr_t{}, -50, numbered(i))));
    }
    // The stop's answer comes after the reports, so they are all queued
    // once slot 7 has run; a message of type 9 behind them reaches slot 9 on
    // the seek-result task once they are all handled.
    ASSERT_EQ(sle_stop_seek(), 0u);
    ASSERT_TRUE(AppRecorder::get().wait('7', 1));
    ASSERT_EQ(btsrv_send_sle_scan_result_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, 9, 0x42, 0, 0), 0u);
    ASSERT_TRUE(AppRecorder::get().wait('F', 1));
    EXPECT_EQ(AppRecorder::get().of('F')[0].thread, "sle_seek_result");
    EXPECT_TRUE(AppRecorder::get().seek_results().empty());
}

// A seek result pushed before any callback is set is dropped and freed.
TEST_F(SleServiceTest, ResultBeforeAnyCallbackIsFreed) {
    btsrv_sle_scan_result_report_task_init();
    btsrv_sle_scan_result_report_task_init();  // once per process
    auto *r = static_cast<sle_seek_result_t *>(bt_os_new(sizeof(sle_seek_result_t)));
    ASSERT_NE(r, nullptr);
    *r = sle_seek_result_t{};
    r->data_length = 8;
    r->data = static_cast<uint8_t *>(bt_os_new(8));
    ASSERT_EQ(btsrv_send_sle_scan_result_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, 8, reinterpret_cast<uintptr_t>(r), 0, 0),
              0u);
    EXPECT_TRUE(LogCapture::get().wait("sle scan result task body: cbk is null\n"));
    EXPECT_EQ(LogCapture::get().count("sle scan result report task init: task create success\n"), 1u);
    EXPECT_EQ(btsrv_send_sle_scan_result_msg(BTSRV_MSG_ID_MAX, 8, 0, 0, 0), BTSRV_MSG_NOT_REGISTERED);
    EXPECT_TRUE(LogCapture::get().wait("send sle scan result msg:msg id 23 not register\n"));
    // Enabling makes the module-11 handler the task's callback.
    start_sim();
    enable();
    start_seek();
    ASSERT_TRUE(ctrl().inject_event(0x180B, report_event(1, 0, kAnnouncer, sle_addr_t{}, -50, numbered(1))));
    ASSERT_TRUE(AppRecorder::get().wait('R', 1));
    EXPECT_EQ(LogCapture::get().count("sle scan result report task init: task create success\n"), 1u);
}

}  // namespace
}  // namespace sle_test
