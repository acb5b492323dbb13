// LE hosts in processes of their own (le_host_driver) on one simulated LE
// controller server in the test process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "le_host_process.h"
#include "le_sim_ctrl_server.h"

namespace le_test {
namespace {

class LeAirTest : public ::testing::Test {
 protected:
    void SetUp() override {
        path_ = "/tmp/le_air_" + std::to_string(getpid()) + ".sock";
        server_ = std::make_unique<le::sim_ctrl::Server>(path_);
        ASSERT_TRUE(server_->start());
    }
    void TearDown() override {
        a_.stop();
        b_.stop();
        server_->stop();
    }

    std::string path_;
    std::unique_ptr<le::sim_ctrl::Server> server_;
    LeHostProcess a_, b_;
};

// Each host starts its own controller: status 0 and the controller's own
// address; quit ends the driver cleanly.
TEST_F(LeAirTest, TwoHostsStartTheirOwnControllers) {
    const std::string a = a_.start_host(path_);
    const std::string b = b_.start_host(path_);
    ASSERT_EQ(field(a, 1), "0") << a;
    ASSERT_EQ(field(b, 1), "0") << b;
    EXPECT_EQ(field(a, 2).size(), 12u);
    EXPECT_NE(field(a, 2), field(b, 2));
    for (LeHostProcess *h : {&a_, &b_}) {
        h->stop();
        EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0);
    }
}

}  // namespace
}  // namespace le_test
