// SSAP between two hosts, each in its own process on one simulated air
// (nox_ssap_driver): the transport link of each connection, client tasks one
// at a time across the air, the dispatch's answers and drops, a notification,
// tasks ended by a disconnection, and an application thread that waits for
// room to send.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "nox_ssap_air.h"

using namespace nox_test;

namespace {

class SsapAirTest : public SsapAirFixture {
 protected:
    void SetUp() override { start_hosts(2, NOX_SSAP_DRIVER); }

    std::string tl(HostProcess &h) {
        h.send("tl");
        return next(h, "TL ");
    }
    static long index_of(HostProcess &h, const std::string &line) {
        const auto lines = h.lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return long(i);
        return -1;
    }
};

// Each connection gets its SSAP link on both hosts, and loses it with the
// connection; two reads queued on B go one at a time, each refused by A's
// server with the error response "not supported" (a control code it does
// not take), which completes B's task.
TEST_F(SsapAirTest, LinksAndTasksAcrossTheAir) {
    const auto [bh, ah] = connect();
    EXPECT_EQ(tl(a_), "TL 1 1 2 10 251 " + std::to_string(ah));
    EXPECT_EQ(tl(b_), "TL 1 1 2 10 251 " + std::to_string(bh));

    const Bytes read{0x08, 0x01, 0x10, 0x00, 0x00};
    b_.send("task 1 0801100000");
    b_.send("task 2 0801100000");
    EXPECT_EQ(next(b_, "DONE "), "DONE 1 2");
    EXPECT_EQ(next(b_, "DONE "), "DONE 2 2");
    EXPECT_LT(index_of(b_, "DONE 1 2"), index_of(b_, "STARTED 2")) << "the second left before the first ended";
    EXPECT_EQ(ssap_pdus(ctrl(1), bh), (std::vector<Bytes>{read, read}));
    EXPECT_EQ(ssap_pdus(ctrl(0), ah), (std::vector<Bytes>(2, Bytes{0x01, 0x00, 0x08, 0x00, 0x00, 0x02})));

    b_.send("disconnect " + a_addr_);
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    EXPECT_EQ(tl(a_), "TL 0");
    EXPECT_EQ(tl(b_), "TL 0");
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// A answers a request it does not serve, only logs a response it has no
// handler for, takes 1500 bytes and drops 1501.
TEST_F(SsapAirTest, DispatchAnswersDropsAndLimits) {
    const auto [bh, ah] = connect();
    (void)bh;
    b_.send("raw 1300");
    ASSERT_TRUE(eventually([&] { return ssap_pdus(ctrl(0), ah).size() == 1; }));
    EXPECT_EQ(ssap_pdus(ctrl(0), ah)[0], (Bytes{0x01, 0x00, 0x13, 0x00, 0x00, 0x02}));
    b_.send("raw 1500");
    EXPECT_TRUE(a_.wait_line("LOG op[0x15] can not support").has_value());
    b_.send("rawlen 12 1500");  // a write command to no item: dropped unanswered
    EXPECT_EQ(next(a_, "RX "), "RX 1500 0c333333333333333333333333333333");
    b_.send("rawlen 12 1501");
    const std::string drop = next(a_, "LOG ssap recv data buf len error buf_len:0x");
    EXPECT_NE(drop.find("data_size:0x5dd."), std::string::npos) << drop;
    b_.send("raw 1300");
    ASSERT_TRUE(eventually([&] { return ssap_pdus(ctrl(0), ah).size() == 2; }));
    EXPECT_EQ(ssap_pdus(ctrl(0), ah).size(), 2u) << "nothing else went out";
    expect_clean_exit(a_);
}

// A registers a tree on its scheduler thread and notifies B of the item's
// value.
TEST_F(SsapAirTest, NotificationReachesThePeer) {
    connect();
    a_.send("tree 0102");
    const std::string t = next(a_, "TREE ");
    const unsigned handle = unsigned(std::stoul(field(t, 1)));
    ASSERT_NE(handle, 0u);
    a_.send("notify A1B2C3");
    char want[64];
    snprintf(want, sizeof want, "RX 9 0f03%02x%02x0300a1b2c3", handle & 0xFF, handle >> 8);
    EXPECT_EQ(next(b_, "RX "), want);
}

// A never answers B's first task; A disconnects: both tasks end with the
// reason, and the second never started.
TEST_F(SsapAirTest, DisconnectionEndsQueuedTasks) {
    connect();
    b_.send("task 1 1503");
    b_.send("task 2 0803100000");
    next(b_, "QUEUED 2");
    EXPECT_TRUE(a_.wait_line("LOG op[0x15] can not support").has_value());
    a_.send("disconnect " + b_addr_);
    EXPECT_EQ(next(b_, "DONE "), "DONE 1 2");
    EXPECT_EQ(next(b_, "DONE "), "DONE 2 2");
    EXPECT_EQ(index_of(b_, "STARTED 2"), -1);
    expect_clean_exit(b_);
}

// A's completions are held while one application thread of A fills the link
// until it is busy; another waits for room and is woken when they come.
TEST_F(SsapAirTest, WaiterWakesWhenCompletionsReturn) {
    const auto [bh, ah] = connect();
    (void)bh;
    a_.send("maxbuf 10");
    a_.send("waitfor 2000");
    ctrl(0).hold_completed(true);
    a_.send("fill " + std::to_string(ah));
    const std::string f = next(a_, "FILLED ");
    ASSERT_LT(std::stoul(field(f, 1)), 500u) << "never busy";
    a_.send("wait " + std::to_string(ah));
    next(a_, "WAITING");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto &l : a_.lines()) ASSERT_NE(l.rfind("WAITED", 0), 0u) << "did not wait: " << l;
    ctrl(0).hold_completed(false);
    const std::string w = next(a_, "WAITED ");
    EXPECT_EQ(field(w, 1), "0");
    EXPECT_LT(std::stoul(field(w, 2)), 1900u);
    expect_clean_exit(a_);
}

// A disable while an application thread waits: the wait ends by its own time
// and the host comes down whole.
TEST_F(SsapAirTest, DisableWhileAThreadWaits) {
    const auto [bh, ah] = connect();
    (void)bh;
    a_.send("maxbuf 10");
    a_.send("waitfor 3000");
    ctrl(0).hold_completed(true);
    a_.send("fill " + std::to_string(ah));
    next(a_, "FILLED ");
    a_.send("wait " + std::to_string(ah));
    next(a_, "WAITING");
    a_.send("disable");
    next(a_, "DISABLED");
    const std::string w = next(a_, "WAITED ");
    EXPECT_LT(std::stoul(field(w, 2)), 3000u + 2000u);
    ctrl(0).hold_completed(false);
    expect_clean_exit(a_);
}

}  // namespace
