// Announce and seek between two hosts, each in its own process, on one
// simulated air: B hears each of A's announce sets with A's address and the
// set's own data, connects to A from a report, and A's set ends with the
// announce-terminated event.
#include <gtest/gtest.h>

#include <set>

#include "nox_driver_io.h"
#include "nox_host_process.h"

using namespace nox_test;

namespace {

std::string hexs(const std::vector<uint8_t> &v) { return nox_driver::hex(v.data(), v.size()); }

class DdAirTest : public AirTest {
 protected:
    // Both hosts enabled, with the discovery tables registered.
    void SetUp() override {
        start_hosts(2);
        if (HasFatalFailure()) return;
        for (HostProcess *h : {&a_, &b_}) {
            h->send("dd");
            EXPECT_EQ(h->wait_line("POSTED"), "POSTED 0");
        }
    }
    void expect(HostProcess &h, const std::string &line) {
        auto l = h.wait_line(line);
        ASSERT_TRUE(l.has_value()) << "no \"" << line << "\"";
    }
    // Announce set handle with data, enabled, on host A.
    void announce(uint8_t handle, const std::vector<uint8_t> &data) {
        const std::string h = std::to_string(handle);
        a_.send("announce " + h + " 0 " + hexs(data));
        expect(a_, "ADV 0 " + h + " 0");
        expect(a_, "ADV 1 " + h + " 0");
        a_.send("adv " + h + " 1");
        expect(a_, "ADV 3 " + h + " 0");
    }
};

TEST_F(DdAirTest, SeekerHearsEachSetAndConnectsFromAReport) {
    const std::vector<uint8_t> d1 = pattern(31, 1), d2 = pattern(200, 2);
    announce(1, d1);
    announce(2, d2);

    b_.send("seek 0");
    expect(b_, "SEEK 8 0");
    expect(b_, "SEEK 9 0");
    std::set<std::string> heard;
    for (int i = 0; i < 2; ++i) {
        auto l = b_.wait_line("REPORT ");
        ASSERT_TRUE(l.has_value()) << "report " << i;
        EXPECT_EQ(field(*l, 1), "0");      // address type
        EXPECT_EQ(field(*l, 2), a_addr_);  // A's address
        EXPECT_EQ(field(*l, 4), "0");      // complete data
        heard.insert(field(*l, 5));
    }
    EXPECT_EQ(heard, (std::set<std::string>{hexs(d1), hexs(d2)}));

    // Connect to the address of a report: A's announcing ends with event 7.
    b_.send("connect 0 " + a_addr_ + " 16 0");
    auto conn = b_.wait_line("CONN ");
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(field(*conn, 3), "0");  // connected
    auto term = a_.wait_line("ADV 7 ");
    ASSERT_TRUE(term.has_value());
    EXPECT_TRUE(field(*term, 2) == "1" || field(*term, 2) == "2") << *term;
    EXPECT_EQ(field(*term, 3), "0");

    // A stopped seek hears nothing more, even of a set enabled again.
    b_.send("seekstop");
    expect(b_, "SEEK 10 0");
    // The seek is off at B's controller (so nothing it hears reaches B's
    // host, however slow): the last seek enable B's host wrote turns it off.
    std::optional<sle::sim::Packet> last_enable;
    for (const auto &w : ctrl(1).written())
        if (w.valid && w.packet.indicator == 0xA1 && w.packet.code == 0x1002) last_enable = w.packet;
    ASSERT_TRUE(last_enable.has_value());
    ASSERT_FALSE(last_enable->params.empty());
    EXPECT_EQ(last_enable->params[0], 0);
    a_.send("adv " + field(*term, 2) + " 1");
    expect(a_, "ADV 3 " + field(*term, 2) + " 0");
    a_.send("announce 3 0 " + hexs(pattern(4, 3)));
    expect(a_, "ADV 1 3 0");
    a_.send("adv 3 1");
    expect(a_, "ADV 3 3 0");
    EXPECT_FALSE(b_.wait_line("REPORT ", std::chrono::milliseconds(500)).has_value());
}

}  // namespace
