// Links between hosts: each host in its own process on one simulated air.
// Connect by address, roles and caller tags, disconnect from either side,
// refused and failed connects, parameter updates and the peer's request.
#include <gtest/gtest.h>

#include "nox_host_process.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

class LinkTest : public AirTest {
 protected:
    void SetUp() override { start_hosts(2); }
    Controller &ctrl_b() { return ctrl(1); }
    // The next connection-state line of a host: {version, index, state, status, handle, type, addr}.
    std::vector<std::string> conn(HostProcess &h) {
        auto l = h.wait_line("CONN ");
        EXPECT_TRUE(l.has_value()) << "no connection state";
        std::vector<std::string> f(7);  // empty fields when nothing came: the checks fail, not crash
        if (l)
            for (size_t i = 1; i <= 7; ++i) f[i - 1] = field(*l, i);
        return f;
    }
    std::string links(HostProcess &h) {
        h.send("links");
        auto l = h.wait_line("LINKS");
        return l ? *l : std::string();
    }
    void connect_b_to_a(unsigned version = 16, unsigned index = 0) {
        b_.send("connect 0 " + a_addr_ + " " + std::to_string(version) + " " + std::to_string(index));
    }
};

TEST_F(LinkTest, ConnectAndDisconnectFromEitherSide) {
    connect_b_to_a();
    auto b = conn(b_);
    auto a = conn(a_);
    ASSERT_EQ(b.size(), 7u);
    ASSERT_EQ(a.size(), 7u);
    // B started it: its tag comes back; A's event completed no command of A.
    EXPECT_EQ((std::vector<std::string>{b[0], b[1], b[2], b[3], b[6]}),
              (std::vector<std::string>{"16", "0", "0", "0", a_addr_}));
    EXPECT_EQ((std::vector<std::string>{a[0], a[1], a[2], a[3], a[6]}),
              (std::vector<std::string>{"0", "0", "0", "0", b_addr_}));
    EXPECT_EQ(links(b_), "LINKS 1 " + b[4] + ":0:0:" + a_addr_);
    EXPECT_EQ(links(a_), "LINKS 1 " + a[4] + ":1:0:" + b_addr_);
    // Both read the peer's version.
    EXPECT_TRUE(a_.wait_line("VERSION " + a[4]).has_value());
    EXPECT_TRUE(b_.wait_line("VERSION " + b[4]).has_value());

    a_.send("disconnect " + b_addr_);
    a = conn(a_);
    b = conn(b_);
    EXPECT_EQ((std::vector<std::string>{a[2], a[3], a[6]}), (std::vector<std::string>{"2", "22", b_addr_}));
    EXPECT_EQ((std::vector<std::string>{b[2], b[3], b[6]}), (std::vector<std::string>{"2", "19", a_addr_}));
    EXPECT_EQ(links(a_), "LINKS 0");
    EXPECT_EQ(links(b_), "LINKS 0");

    connect_b_to_a(3, 7);
    b = conn(b_);
    a = conn(a_);
    EXPECT_EQ((std::vector<std::string>{b[0], b[1], b[2]}), (std::vector<std::string>{"3", "7", "0"}));
    EXPECT_EQ(a[2], "0");
    b_.send("disconnect " + a_addr_);
    b = conn(b_);
    a = conn(a_);
    EXPECT_EQ((std::vector<std::string>{b[2], b[3]}), (std::vector<std::string>{"2", "22"}));
    EXPECT_EQ((std::vector<std::string>{a[2], a[3]}), (std::vector<std::string>{"2", "19"}));
    EXPECT_EQ(links(a_), "LINKS 0");
    EXPECT_EQ(links(b_), "LINKS 0");
}

// A connect that the controller refuses, and one whose connection event
// fails, both end the attempt: the next connect goes out and succeeds.
TEST_F(LinkTest, RefusedAndFailedConnectsLeaveTheHostAbleToConnect) {
    ctrl_b().on(0x1401).refuse_status(0x0C).once();
    connect_b_to_a();
    auto b = conn(b_);
    // State 2 with the controller's status.
    EXPECT_EQ((std::vector<std::string>{b[0], b[1], b[2], b[3], b[4], b[6]}),
              (std::vector<std::string>{"16", "0", "2", "12", "65535", a_addr_}));
    EXPECT_EQ(links(b_), "LINKS 0");

    sle::sim::Link failed;
    std::array<uint8_t, 6> a_bytes{};
    for (size_t i = 0; i < 6; ++i) a_bytes[i] = uint8_t(std::stoi(a_addr_.substr(2 * i, 2), nullptr, 16));
    failed.peer = a_bytes;
    ctrl_b().on(0x1401).reply_status().then_packet(sle::sim::connection_event(0x3E, failed)).once();
    connect_b_to_a(5, 1);
    b = conn(b_);
    EXPECT_EQ((std::vector<std::string>{b[0], b[1], b[2], b[3], b[4]}),
              (std::vector<std::string>{"5", "1", "2", "0", "65535"}));
    EXPECT_EQ(links(b_), "LINKS 0");

    connect_b_to_a();
    b = conn(b_);
    auto a = conn(a_);
    EXPECT_EQ(b[2], "0");
    EXPECT_EQ(a[2], "0");
}

TEST_F(LinkTest, ParameterUpdateAndPeerRequestReachBothSides) {
    connect_b_to_a();
    auto b = conn(b_);
    auto a = conn(a_);
    ASSERT_EQ(b[2], "0");
    // B, the initiator, updates: both sides hear event 3.
    b_.send("update " + a_addr_ + " 6 6 0 500 16 3");
    auto ub = b_.wait_line("UPDATED");
    auto ua = a_.wait_line("UPDATED");
    ASSERT_TRUE(ub && ua);
    EXPECT_EQ(*ub, "UPDATED 16 3 0 " + b[4] + " 6 0 500");
    EXPECT_EQ(*ua, "UPDATED 0 0 0 " + a[4] + " 6 0 500");
    // A, the announcer, asks: B hears the request (event 2), answers it, and
    // the new parameters reach both.
    a_.send("update " + b_addr_ + " 12 12 2 600");
    auto req = b_.wait_line("UPDREQ");
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(*req, "UPDREQ " + b[4] + " 12 12 2 600");
    ub = b_.wait_line("UPDATED");
    ua = a_.wait_line("UPDATED");
    ASSERT_TRUE(ub && ua);
    EXPECT_EQ(*ub, "UPDATED 0 0 0 " + b[4] + " 12 2 600");
    EXPECT_EQ(*ua, "UPDATED 0 0 0 " + a[4] + " 12 2 600");
    const auto cmds = ctrl_b().commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), 0x1808), cmds.end());
}

// Link requests between hosts: each host reads the RSSI its own controller
// measures of the link, and low latency reaches the application, refused
// or not.
TEST_F(LinkTest, RssiAndLowLatencyOnTheAir) {
    ctrl(0).update_settings([](sle::sim::Settings &s) { s.rssi = -55; });
    ctrl_b().update_settings([](sle::sim::Settings &s) { s.rssi = -70; });
    connect_b_to_a();
    auto b = conn(b_);
    auto a = conn(a_);
    ASSERT_EQ(b[2], "0");
    ASSERT_EQ(a[2], "0");
    b_.send("rssi " + b[4]);
    auto r = b_.wait_line("RSSI");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "RSSI " + b[4] + " 0 -70");
    a_.send("rssi " + a[4]);
    r = a_.wait_line("RSSI");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "RSSI " + a[4] + " 0 -55");

    b_.send("lowlat " + a_addr_ + " 1");
    r = b_.wait_line("LOWLAT");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "LOWLAT 1 0 0 0 0 " + a_addr_);
    ctrl_b().on(0x18FF).refuse_status(0x0C).once();
    b_.send("lowlat " + a_addr_ + " 1");
    r = b_.wait_line("LOWLAT");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "LOWLAT 1 12 0 0 0 " + a_addr_);
}

}  // namespace
