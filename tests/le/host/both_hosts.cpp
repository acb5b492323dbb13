// Both hosts in one process image: the SLE host enables against its
// simulator while the LE host completes a Reset with the scripted
// controller, on the one scheduler thread; each receive entry sees only its
// own controller's packets.
#include <sys/prctl.h>

#include "le_test_host.h"
#include "nox_test_host.h"

namespace {

std::string thread_name() {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

class BothHostsTest : public nox_test::HostTest {
 protected:
    le_sim::ScriptedController le_ctrl{7};
};

TEST_F(BothHostsTest, SleEnablesWhileLeCompletesAReset) {
    init_schedule();
    le::hcih_init();
    le::hci_cbk_reg(le_test::kRecorderRows, std::size(le_test::kRecorderRows));
    le::hci_tl_reg(le_ctrl.tl_id(), le_ctrl.ops());
    ASSERT_TRUE(le_test::Recorder::get().wait_low(le::kKeyLocalChanged));
    le_ctrl.on(le::kOpReset).hold().complete({0});
    le_test::send(le::kOpReset);
    ASSERT_TRUE(le_ctrl.wait_written(1));

    // The SLE host comes up while the LE Reset is outstanding.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        le_ctrl.release();
    });
    start();
    release.join();
    ASSERT_TRUE(le_test::Recorder::get().wait_completions(1));
    EXPECT_EQ(nox_test::ManagerRecorder::get().enables(), (std::vector<uint8_t>{0}));

    // Only the LE controller's answer reached the LE tables; the LE
    // controller saw only the Reset.
    const auto done = le_test::Recorder::get().completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].key, (uint32_t(le::kOpReset) << 16) | le::kKeyCommandComplete);
    EXPECT_EQ(le_ctrl.written_opcodes(), (std::vector<uint16_t>{le::kOpReset}));
    EXPECT_TRUE(le_ctrl.unexpected().empty());
    EXPECT_GT(ctrl().commands().size(), 0u);

    // One scheduler thread runs both.
    std::string le_thread, sle_thread;
    le_test::on_stack([&] { le_thread = thread_name(); });
    nox_test::on_stack([&] { sle_thread = thread_name(); });
    EXPECT_EQ(le_thread, "schedule_loop");
    EXPECT_EQ(le_thread, sle_thread);
}

}  // namespace
