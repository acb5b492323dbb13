// Announce and seek through the service layer between two hosts, each the
// service-layer driver (driver/) in its own process on one simulated air.
#include <gtest/gtest.h>

#include "nox_host_process.h"

using namespace nox_test;

namespace {

class SrvAirTest : public AirTest {
 protected:
    // Both hosts ended through quit; a sanitizer report in either shows as
    // a failing exit.
    void expect_clean_exit() {
        for (HostProcess *h : {&a_, &b_}) {
            h->stop();
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0) << h->exit_status();
        }
    }
};

TEST_F(SrvAirTest, DriversComeUpWithTheirOwnAddressesAndGoDownCleanly) {
    start_hosts(2);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(a_addr_, b_addr_);
    for (HostProcess *h : {&a_, &b_}) {
        const std::string e = next(*h, "sle_enable_cb ");
        EXPECT_EQ(field(e, 1), "btsrv_task");
        EXPECT_EQ(field(e, 2), "0");
        h->send("table");
        EXPECT_EQ(next(*h, "TABLE "), "TABLE 0");
        h->send("nonsense");
        EXPECT_EQ(next(*h, "UNKNOWN "), "UNKNOWN nonsense");
    }
    // Off and on again, then quit.
    a_.send("disable");
    EXPECT_EQ(next(a_, "DISABLE "), "DISABLE 0");
    EXPECT_EQ(field(next(a_, "sle_disable_cb "), 1), "btsrv_task");
    EXPECT_EQ(enable_host(a_), a_addr_);
    expect_clean_exit();
}

}  // namespace
