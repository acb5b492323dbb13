// GAP against the simulated LE controller: in process over a SOCK_SEQPACKET
// socket (the start, a vendor command the controller does not know, an LE
// read, stop and start again), and two hosts in processes of their own
// (le_host_driver) starting through GAP on one simulator.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "gap_test_host.h"
#include "le_host_process.h"
#include "le_seqpacket_transport.h"
#include "le_sim_ctrl_server.h"

namespace le_test {
namespace {

// The controller's Command Complete return parameters on the socket.
Bytes answer_of(const std::vector<Bytes> &received, uint16_t opcode) {
    Bytes out;
    for (const Bytes &p : received) {  // 04 0E L credits opcode params
        if (p.size() >= 6 && p[0] == 0x04 && p[1] == 0x0E && uint16_t(p[4] | (p[5] << 8)) == opcode)
            out.assign(p.begin() + 6, p.end());
    }
    return out;
}

class GapSimTest : public GapTest {
 protected:
    void SetUp() override {
        GapTest::SetUp();
        path_ = "/tmp/le_gap_sim_" + std::to_string(getpid()) + ".sock";
        server_ = std::make_unique<le::sim_ctrl::Server>(path_, le::sim_ctrl::Settings{});
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(transport_.connect_to(path_));
        up();
    }
    void TearDown() override {
        le::bt_done();
        transport_.close_now();
        server_->stop();
        GapTest::TearDown();
    }

    uint16_t start() {
        const uint16_t reg = le::gap_register_transport_layer(transport_.tl_id(), transport_.ops(), nullptr);
        return reg != 0 ? reg : le::gap_reset_hardware();
    }

    std::string path_;
    std::unique_ptr<le::sim_ctrl::Server> server_;
    le_sim::SeqpacketTransport transport_{2};
};

TEST_F(GapSimTest, StartsAndRunsCommandsThroughGap) {
    ASSERT_EQ(start(), 0);
    le::hci_local_t l{};
    ASSERT_TRUE(on_stack([&] { l = *le::hci_local_find_by_id(0); }));
    EXPECT_EQ(gap_addr(), Bytes(l.public_addr.addr, l.public_addr.addr + 6));
    const Bytes bd = answer_of(transport_.received(), 0x1009);
    ASSERT_EQ(bd.size(), 7u);
    EXPECT_EQ(Bytes(l.bd_addr, l.bd_addr + 6), Bytes(bd.begin() + 1, bd.end()));

    // The simulator answers vendor opcodes it does not know with Command Status 0x01.
    uint8_t buf[32] = {};
    EXPECT_EQ(le::gap_vendor_command(0x0D, 0xFC32, nullptr, 0, buf, sizeof buf), 1);

    uint8_t states[9] = {};
    EXPECT_EQ(le::gap_execute_command(le::kOpLeReadSupportedStates, nullptr, 0, states, sizeof states), 0);
    EXPECT_EQ(Bytes(states, states + 9), answer_of(transport_.received(), le::kOpLeReadSupportedStates));

    // Stop and start again.
    EXPECT_EQ(le::gap_unregister_transport_layer(transport_.tl_id()), 0);
    uint16_t s = 0;
    gap_addr(&s);
    EXPECT_EQ(s, le::kGapNotUp);
    EXPECT_EQ(start(), 0);
    EXPECT_EQ(gap_addr(), Bytes(l.public_addr.addr, l.public_addr.addr + 6));
}

// The host frees its receive block after the transport's shutdown: the
// transport's reader must deliver nothing to it from then on. A packet that
// arrives after the shutdown waits in the socket for the next start-up's
// block.
TEST(SeqpacketTransportShutdown, NothingReachesTheReceiveBlockAfterTheShutdown) {
    const std::string path = "/tmp/le_gap_tl_" + std::to_string(getpid()) + ".sock";
    le::sim_ctrl::Server server(path, le::sim_ctrl::Settings{});
    ASSERT_TRUE(server.start());
    le_sim::SeqpacketTransport transport{3};
    ASSERT_TRUE(transport.connect_to(path));
    static std::atomic<unsigned> counts[2];
    hci_receive_block_t blocks[2] = {{0,
                                      [](uint32_t, ble_hci_rx_buf_t *b) -> uint32_t {
                                          bth_hci_free(b);
                                          ++counts[0];
                                          return 0;
                                      }},
                                     {0, [](uint32_t, ble_hci_rx_buf_t *b) -> uint32_t {
                                          bth_hci_free(b);
                                          ++counts[1];
                                          return 0;
                                      }}};
    const hci_tl_ops_t *ops = transport.ops();
    uint8_t reset[] = {0x01, 0x03, 0x0C, 0x00};
    auto wait_total = [&](unsigned n) {
        for (int i = 0; i < 500 && counts[0] + counts[1] < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return counts[0] + counts[1] == n;
    };
    ASSERT_EQ(ops->startup(transport.tl_id(), &blocks[0], nullptr, nullptr), 0u);
    ASSERT_EQ(ops->send(transport.tl_id(), reset, sizeof reset, nullptr), 0u);
    ASSERT_TRUE(wait_total(1));
    ops->shutdown(transport.tl_id());
    ASSERT_EQ(ops->send(transport.tl_id(), reset, sizeof reset, nullptr), 0u);
    ASSERT_EQ(ops->startup(transport.tl_id(), &blocks[1], nullptr, nullptr), 0u);
    ASSERT_TRUE(wait_total(2));
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u) << "the answer after the shutdown reached the old block";
    transport.close_now();
    server.stop();
}

TEST(GapHostProcesses, TwoHostsStartThroughGapWithTheirOwnAddresses) {
    const std::string path = "/tmp/le_gap_air_" + std::to_string(getpid()) + ".sock";
    le::sim_ctrl::Server server(path);
    ASSERT_TRUE(server.start());
    LeHostProcess a, b;
    std::string lines[2];
    LeHostProcess *hosts[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(hosts[i]->start(path));
        hosts[i]->send("gapstart");
        const auto l = hosts[i]->wait_line("GAPSTARTED");
        ASSERT_TRUE(l.has_value());
        lines[i] = *l;
    }
    for (const std::string &l : lines) {
        EXPECT_EQ(field(l, 1), "0") << l;
        EXPECT_EQ(field(l, 2), "0") << l;
        EXPECT_EQ(field(l, 3).size(), 12u) << l;
    }
    EXPECT_NE(field(lines[0], 3), field(lines[1], 3));
    // A command and a vendor command through the driver.
    a.send("exec 1009 -");
    const auto exec = a.wait_line("EXEC");
    ASSERT_TRUE(exec.has_value());
    EXPECT_EQ(field(*exec, 1), "0") << *exec;
    EXPECT_EQ(field(*exec, 2), "00" + field(lines[0], 3)) << *exec;
    a.send("vendor d fc32 0102");
    const auto vendor = a.wait_line("VENDOR");
    ASSERT_TRUE(vendor.has_value());
    EXPECT_EQ(field(*vendor, 1), "1") << *vendor;
    for (LeHostProcess *h : hosts) {
        h->stop();
        EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0);
    }
    server.stop();
}

// The whole road through the GAP entry points between two host processes:
// A advertises, B connects, both hear indication 90, B disconnects (after
// the idle time) or kills the link. A link that ends leaves A advertising
// (the arbiter keeps what GAP asked for); a connect to A while it does not
// advertise ends with the create-connection time-out, and B connects later.
TEST(GapHostProcesses, ConnectDisconnectAndKillThroughGap) {
    const std::string path = "/tmp/le_gap_link_" + std::to_string(getpid()) + ".sock";
    le::sim_ctrl::Server server(path);
    ASSERT_TRUE(server.start());
    LeHostProcess a, b;
    for (LeHostProcess *h : {&a, &b}) {
        ASSERT_TRUE(h->start(path));
        h->send("timescale 50");
        h->send("gapstart");
        const auto l = h->wait_line("GAPSTARTED");
        ASSERT_TRUE(l.has_value());
        ASSERT_EQ(field(*l, 2), "0") << *l;
    }
    // The connected line of one side: its handle.
    auto ind90 = [](LeHostProcess &h, const char *connected) -> std::string {
        for (;;) {
            const auto l = h.wait_line("IND90 ");
            if (!l) return "";
            if (field(*l, 3) == connected) return field(*l, 2);
        }
    };
    // A's advertising through GAP; the Read BD_ADDR after it returns once
    // the controller has taken the change (one command at a time).
    auto advertise = [&](const char *params) {
        a.send(std::string("gapadv ") + params);
        EXPECT_TRUE(a.wait_line("GAPADV 0"));
        a.send("exec 1009 -");
        EXPECT_TRUE(a.wait_line("EXEC 0"));
    };
    a.send("own");
    const auto own = a.wait_line("OWN ");
    ASSERT_TRUE(own.has_value());
    const std::string to_a = "gapconnect " + field(*own, 2) + " " + field(*own, 1);
    auto connect = [&](std::string *a_handle) -> std::string {
        b.send(to_a);
        const auto c = b.wait_line("CONNECTED ");
        if (!c || field(*c, 1) != "0") {
            ADD_FAILURE() << "connect: " << c.value_or("no answer");
            return "";
        }
        EXPECT_EQ(ind90(b, "1"), field(*c, 2));
        *a_handle = ind90(a, "1");
        EXPECT_FALSE(a_handle->empty());
        return field(*c, 2);
    };
    advertise("0 2 0 0");
    std::string ha;
    const std::string hb = connect(&ha);
    ASSERT_FALSE(hb.empty());
    for (LeHostProcess *h : {&a, &b}) {
        h->send("gaplinks");
        const auto l = h->wait_line("GAPLINKS ");
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(field(*l, 1), "1") << *l;
        const std::string item = field(*l, 2);
        EXPECT_EQ(item.substr(item.rfind(':')), ":0") << "not encrypted: " << *l;
        EXPECT_EQ(item.substr(13, item.rfind(':') - 13), h == &a ? ha : hb) << *l;
    }
    // Disconnect: after the (scaled) idle time both sides hear it.
    b.send("gapdisc " + hb);
    EXPECT_EQ(ind90(b, "0"), hb);
    EXPECT_EQ(ind90(a, "0"), ha);
    // A advertises again without being asked: a second connect, then a kill.
    const std::string hb2 = connect(&ha);
    ASSERT_FALSE(hb2.empty()) << "A does not advertise after the link ended";
    b.send("gapkill " + hb2);
    EXPECT_EQ(ind90(b, "0"), hb2);
    EXPECT_EQ(ind90(a, "0"), ha);
    // A stops advertising: B's attempt ends with the time-out (10 s, scaled)
    // and is cancelled; the cancelled link was GAP's no more, so its end is
    // reported without a peer.
    advertise("0 0 0 0");
    b.send(to_a);
    const auto refused = b.wait_line("CONNECTED ");
    ASSERT_TRUE(refused.has_value()) << "the attempt was not timed out";
    EXPECT_EQ(*refused, "CONNECTED 258 ffff");
    EXPECT_TRUE(b.wait_line("IND90 000000000000 ffff 0 2 1"));
    // Advertising again: B connects.
    advertise("0 2 0 0");
    const std::string hb3 = connect(&ha);
    ASSERT_FALSE(hb3.empty());
    b.send("gapkill " + hb3);
    EXPECT_EQ(ind90(b, "0"), hb3);
    EXPECT_EQ(ind90(a, "0"), ha);
    b.send("gaplinks");
    const auto l = b.wait_line("GAPLINKS ");
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(field(*l, 1), "0") << *l;
    for (LeHostProcess *h : {&a, &b}) {
        h->stop();
        EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0);
    }
    server.stop();
}

}  // namespace
}  // namespace le_test
