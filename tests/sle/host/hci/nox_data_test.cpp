// Connection data between three host processes on the simulated air: A is
// connected to B and to C; records of random size and priority go both ways
// on both links and arrive whole and in order per link and priority.
#include <gtest/gtest.h>

#include "nox_host_process.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

constexpr unsigned kRecords = 1000;

// Every handle's fragments must run 0 | 1 2* 3: a record never starts while
// another of the same link is half sent.
void expect_no_interleaving(Controller &c, const char *who) {
    std::map<uint16_t, uint8_t> last;  // last flag per handle
    size_t fragments = 0;
    for (const auto &w : c.written()) {
        if (!w.valid || w.packet.indicator != 0xA3) continue;
        ++fragments;
        const uint16_t h = w.packet.handle();
        const uint8_t f = w.packet.boundary();
        const uint8_t prev = last.count(h) ? last[h] : 0;
        const bool inside = prev == 1 || prev == 2;
        const bool ok = inside ? (f == 2 || f == 3) : (f == 0 || f == 1);
        ASSERT_TRUE(ok) << who << ": handle " << h << " flag " << int(f) << " after " << int(prev);
        last[h] = f;
    }
    EXPECT_GT(fragments, size_t(kRecords)) << who;
}

class DataTest : public AirTest {};

TEST_F(DataTest, RecordsArriveWholeAndInOrderBothWaysOnTwoLinks) {
    start_hosts(3);
    ASSERT_FALSE(HasFatalFailure());
    std::map<HostProcess *, std::string> addr{{&a_, a_addr_}, {&b_, b_addr_}, {&c_, c_addr_}};
    HostProcess &a = a_, &b = b_, &c = c_;
    // B and C connect to A; A learns each link's handle from its peer's address.
    std::map<std::string, std::string> a_handle;  // peer address -> A's handle
    std::string b_handle, c_handle;
    for (HostProcess *h : {&b, &c}) {
        h->send("connect 0 " + addr[&a] + " 1 0");
        auto mine = h->wait_line("CONN ");
        auto theirs = a.wait_line("CONN ");
        ASSERT_TRUE(mine && theirs);
        ASSERT_EQ(field(*mine, 3), "0");
        ASSERT_EQ(field(*theirs, 3), "0");
        (h == &b ? b_handle : c_handle) = field(*mine, 5);
        a_handle[field(*theirs, 7)] = field(*theirs, 5);
    }
    const std::string ab = a_handle[addr[&b]], ac = a_handle[addr[&c]];
    ASSERT_FALSE(ab.empty());
    ASSERT_FALSE(ac.empty());
    const std::string n = std::to_string(kRecords);
    // Four streams, each with its own seed.
    b.send("expect " + b_handle + " " + n + " 1");
    a.send("expect " + ab + " " + n + " 2");
    c.send("expect " + c_handle + " " + n + " 3");
    a.send("expect " + ac + " " + n + " 4");
    // No record may arrive before its receiver knows what to expect.
    for (HostProcess *h : {&a, &a, &b, &c}) ASSERT_TRUE(h->wait_line("EXPECTING").has_value());
    // All four streams at once, as fast as the senders are admitted: the air
    // hands a fragment to the peer before its buffer comes back, so a sender
    // never runs ahead of a receiver that is slow to read. B starts busy.
    auto arrived = [&](HostProcess &h, const std::string &handle) {
        std::string last;
        eventually(
            [&] {
                h.send("stats " + handle);
                auto l = h.wait_line("STATS " + handle + " ");
                last = l ? *l : "";
                return field(last, 2) == n || (!field(last, 3).empty() && field(last, 3) != "0");
            },
            std::chrono::minutes(5));
        return last;
    };
    b.send("stall 2000");
    a.send("send " + ab + " 0 " + n + " 1");
    b.send("send " + b_handle + " 0 " + n + " 2");
    a.send("send " + ac + " 0 " + n + " 3");
    c.send("send " + c_handle + " 0 " + n + " 4");
    const auto long_wait = std::chrono::minutes(5);
    for (HostProcess *h : {&a, &a, &b, &c}) ASSERT_TRUE(h->wait_line("SENT", long_wait).has_value());
    EXPECT_EQ(arrived(b, b_handle), "STATS " + b_handle + " " + n + " 0");
    EXPECT_EQ(arrived(a, ab), "STATS " + ab + " " + n + " 0");
    EXPECT_EQ(arrived(c, c_handle), "STATS " + c_handle + " " + n + " 0");
    EXPECT_EQ(arrived(a, ac), "STATS " + ac + " " + n + " 0");
    expect_no_interleaving(ctrl(0), "A");
    expect_no_interleaving(ctrl(1), "B");
    expect_no_interleaving(ctrl(2), "C");
}

// The peer's TM asks for the link's capabilities on channel 2 as the link
// comes up, and may ask again at any time: its frames reach the driver, which
// takes data straight from the HCI layer, beside the stream. A request asked
// after both sides expect their streams, ahead of A's stream on the same link,
// must be told apart from the stream's records and leave every count whole.
TEST_F(DataTest, TheHostsOwnChannelTwoFramesAreNoStreamRecords) {
    start_hosts(2);
    ASSERT_FALSE(HasFatalFailure());
    HostProcess &a = a_, &b = b_;
    b.send("connect 0 " + a_addr_ + " 1 0");
    auto mine = b.wait_line("CONN ");
    auto theirs = a.wait_line("CONN ");
    ASSERT_TRUE(mine && theirs);
    ASSERT_EQ(field(*mine, 3), "0");
    ASSERT_EQ(field(*theirs, 3), "0");
    const std::string bh = field(*mine, 5), ah = field(*theirs, 5);
    constexpr unsigned kFew = 60;
    const std::string n = std::to_string(kFew);
    b.send("expect " + bh + " " + n + " 11");
    a.send("expect " + ah + " " + n + " 12");
    for (HostProcess *h : {&a, &b}) ASSERT_TRUE(h->wait_line("EXPECTING").has_value());
    a.send("capreq " + ah + " ea");
    ASSERT_TRUE(a.wait_line("CAPREQ").has_value());
    a.send("send " + ah + " 0 " + n + " 11");
    b.send("send " + bh + " 0 " + n + " 12");
    for (HostProcess *h : {&a, &b}) ASSERT_TRUE(h->wait_line("SENT", std::chrono::minutes(2)).has_value());
    for (auto [h, handle] : {std::pair<HostProcess *, std::string>{&b, bh}, {&a, ah}}) {
        std::string last;
        eventually(
            [&] {
                h->send("stats " + handle);
                auto l = h->wait_line("STATS " + handle + " ");
                last = l ? *l : "";
                return field(last, 2) == n || (!field(last, 3).empty() && field(last, 3) != "0");
            },
            std::chrono::minutes(2));
        EXPECT_EQ(last, "STATS " + handle + " " + n + " 0");
    }
    // B hears A's request of the link's start and the one asked now; A hears
    // B's first one. None of them counts as a record.
    for (int i = 0; i < 2; ++i) {
        auto f = b.wait_line("OWNFRAME ");
        ASSERT_TRUE(f.has_value()) << i;
        EXPECT_EQ(field(*f, 1), bh);
        EXPECT_EQ(field(*f, 2), "2");
    }
    auto f = a.wait_line("OWNFRAME ");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(field(*f, 2), "2");
}

}  // namespace
