// The unchanged program on a host without the controller drivers: protocols
// 22 and 23 are not registered, so neither channel opens. Driven through the
// console queue by ostrel, in a temporary directory of its own and a private
// IPC namespace (the CTest command runs under unshare).
#include <gtest/gtest.h>

#include <memory>

#include "at_process.h"

namespace {

using at_test::Program;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

class RfToolHostTest : public ::testing::Test {
 protected:
    void SetUp() override {
        work_ = std::make_unique<at_test::WorkDir>("rf_tool_test");
        dir_ = work_->path();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        console_.reset();
        tool_.reset();
        work_.reset();
    }

    std::unique_ptr<at_test::WorkDir> work_;
    std::string dir_;
    std::unique_ptr<Program> tool_;
    std::unique_ptr<Program> console_;
};

TEST_F(RfToolHostTest, RunsWithoutDriversAndEndsOnQuit) {
    tool_ = std::make_unique<Program>(std::vector<std::string>{RF_TEST_TOOL_PATH}, dir_ + "/tool.out", false);
    ASSERT_TRUE(tool_->wait_output("sle_chan_init\n")) << tool_->output();
    console_ = std::make_unique<Program>(std::vector<std::string>{AT_OSTREL_PATH}, dir_ + "/ostrel.out", true);
    ASSERT_TRUE(console_->wait_output("server started")) << console_->output();
    console_->write("bpcmd^dev_enable\n");
    ASSERT_TRUE(tool_->wait_output("ERROR: [sle_chan_send] chan not init: 1\n")) << tool_->output();
    console_->write("Quit\n");
    EXPECT_EQ(console_->wait_exit(), std::optional<int>(0)) << console_->output();
    EXPECT_EQ(tool_->wait_exit(), std::optional<int>(0)) << tool_->output();

    const std::string out = tool_->output();
    EXPECT_EQ(out.rfind("main start.\nERROR: create socket error\nsle_chan_init\n", 0), 0u) << out;
    EXPECT_NE(out.find("client Quit!\nmain end.\n"), std::string::npos) << out;
    // A channel that never opened is reported once by its thread, which then
    // ends instead of retrying for ever.
    EXPECT_EQ(count_of(out, "sle_hci_recv_data_task failed:0xffffffff\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "ble_hci_recv_data_task failed:0xffffffff\n"), 1u) << out;
}

}  // namespace
