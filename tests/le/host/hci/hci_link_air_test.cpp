// LE hosts in processes of their own (le_host_driver) on one simulated LE
// controller server in the test process: connection, remote features,
// fragmented data both ways with and without controller-to-host flow
// control, idle release, a cancelled attempt, a peer that hangs up, and a
// raw peer that sends what the host must drop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "le_host_process.h"
#include "le_sim_ctrl_peer.h"
#include "le_sim_ctrl_server.h"

namespace le_test {
namespace {

using le::sim_ctrl::Controller;
using le::sim_ctrl::LeRawPeer;
using Bytes = std::vector<uint8_t>;
// Hosts start at real time: a loaded machine must not run into the 2 s
// command time-out. Tests that wait for a long stack timer speed the timers
// up after the start, no more than they need: at 10 the 5 s idle time is
// 500 ms and a command still has 200 ms.
constexpr unsigned kFastTimeScale = 10;

class LeAirTest : public ::testing::Test {
 protected:
    void SetUp() override {
        path_ = "/tmp/le_air_" + std::to_string(getpid()) + ".sock";
        le::sim_ctrl::Settings a;
        a.le_features = a_features_;  // A's own setting, as B must read it
        a.le_states = a_states_;
        server_ = std::make_unique<le::sim_ctrl::Server>(path_);
        server_->set_host_settings(0, a);
        ASSERT_TRUE(server_->start());
    }
    void TearDown() override {
        a_.stop();
        b_.stop();
        server_->stop();
    }

    // Both hosts up (A first: controller 0), with flow control when asked.
    void start_both(bool fc = false) {
        for (LeHostProcess *h : {&a_, &b_}) {
            ASSERT_TRUE(h->start(path_));
            if (fc) h->send("fc on");
            h->send("start");
            const auto l = h->wait_line("STARTED");
            ASSERT_TRUE(l.has_value());
            ASSERT_EQ(field(*l, 1), "0") << *l;
            (h == &a_ ? a_addr_ : b_addr_) = field(*l, 2);
        }
        ca_ = server_->wait_controller(0, std::chrono::seconds(10));
        cb_ = server_->wait_controller(1, std::chrono::seconds(10));
        ASSERT_TRUE(ca_ && cb_);
    }
    // Stack timers started from now on run kFastTimeScale times faster.
    void fast_timers(LeHostProcess &h) { h.send("timescale " + std::to_string(kFastTimeScale)); }
    // The next LINK line of h with the event: its words.
    std::vector<std::string> link_event(LeHostProcess &h, unsigned event) {
        for (;;) {
            const auto l = h.wait_line("LINK ");
            if (!l) return {};
            if (field(*l, 1) != std::to_string(event)) continue;
            std::vector<std::string> w;
            for (size_t i = 0; !field(*l, i).empty(); ++i) w.push_back(field(*l, i));
            return w;
        }
    }
    // A advertises, B references it: both handles.
    void connect() {
        // A advertises from its own address (the static random one).
        a_.send("adv on");
        const auto adv = a_.wait_line("ADV ");
        ASSERT_TRUE(adv.has_value());
        a_air_ = field(*adv, 2);
        b_.send("ref " + a_air_ + " " + field(*adv, 1));
        auto rb = b_.wait_line("REF ");
        ASSERT_TRUE(rb && field(*rb, 2) == "1");
        const auto b3 = link_event(b_, 3);
        const auto a3 = link_event(a_, 3);
        ASSERT_EQ(b3.size(), 6u);
        ASSERT_EQ(a3.size(), 6u);
        EXPECT_EQ(b3[4], "3") << "B made it";
        EXPECT_EQ(a3[4], "8") << "A's was made by the peer";
        EXPECT_EQ(b3[5], a_air_);
        EXPECT_EQ(a3[5], b_addr_);
        hb_ = b3[2];
        ha_ = a3[2];
    }
    // Frames of every size of the table both ways at once; every stream
    // arrives whole, in order; every asked release report comes once.
    void exchange() {
        struct Row {
            unsigned count, size, cls, report;
        };
        const Row rows[] = {{20, 1, 0, 1}, {10, 27, 1, 0}, {10, 250, 0, 0}, {10, 251, 1, 1},
                            {10, 252, 0, 0}, {8, 600, 1, 0},  {6, 1000, 0, 1}, {4, 4096, 1, 0}};
        unsigned reports = 0;
        unsigned seed = 1;
        for (const Row &r : rows) {
            const std::string spec = " 4 " + std::to_string(r.count) + " " + std::to_string(r.size) + " ";
            a_.send("expect " + ha_ + spec + std::to_string(seed + 100));
            b_.send("expect " + hb_ + spec + std::to_string(seed));
            ASSERT_TRUE(a_.wait_line("EXPECTING"));
            ASSERT_TRUE(b_.wait_line("EXPECTING"));
            a_.send("send " + ha_ + spec + std::to_string(seed) + " " + std::to_string(r.cls) + " " +
                    std::to_string(r.report));
            b_.send("send " + hb_ + spec + std::to_string(seed + 100) + " " + std::to_string(r.cls) + " " +
                    std::to_string(r.report));
            reports += r.report * r.count;
            ++seed;
        }
        for (size_t i = 0; i < std::size(rows); ++i) {
            for (LeHostProcess *h : {&a_, &b_}) {
                const auto d = h->wait_line("DONE");
                ASSERT_TRUE(d.has_value());
                EXPECT_EQ(field(*d, 4), "0") << *d;
            }
        }
        for (LeHostProcess *h : {&a_, &b_}) {
            for (unsigned i = 0; i < reports; ++i) ASSERT_TRUE(h->wait_line("RELEASED")) << i;
            EXPECT_FALSE(h->wait_line("RELEASED", std::chrono::milliseconds(100))) << "each report once";
            EXPECT_FALSE(h->wait_line("FRAMEERR", std::chrono::milliseconds(1)));
        }
        // What the controllers read: fragments within the LE buffers, each
        // frame starting with boundary 0 then continuing with 1; nothing
        // beyond the buffers.
        for (Controller *c : {ca_, cb_}) {
            std::map<uint16_t, bool> started;  // per handle
            size_t fragments = 0;
            for (const auto &p : c->acl_from_host()) {
                EXPECT_LE(p.length, 251);
                EXPECT_TRUE(p.boundary == 0 || (p.boundary == 1 && started[p.handle])) << int(p.boundary);
                started[p.handle] = true;
                ++fragments;
            }
            EXPECT_GT(fragments, 78u);
            EXPECT_EQ(c->acl_overflows(), 0u);
        }
        // Both pools are back at the controller's count.
        for (LeHostProcess *h : {&a_, &b_}) {
            for (int i = 0; i < 100; ++i) {
                h->send("stats");
                const auto s = h->wait_line("STATS");
                ASSERT_TRUE(s.has_value());
                if (field(*s, 3) == field(*s, 4)) break;
                ASSERT_LT(i, 99) << *s;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    std::string path_, a_addr_, b_addr_, ha_, hb_;
    std::string a_air_;  // the address A advertises from
    std::array<uint8_t, 8> a_features_{0x21, 0x01, 0, 0, 0, 0, 0, 0x40};
    std::array<uint8_t, 8> a_states_ = le::sim_ctrl::Settings{}.le_states;
    std::unique_ptr<le::sim_ctrl::Server> server_;
    Controller *ca_ = nullptr, *cb_ = nullptr;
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

TEST_F(LeAirTest, HostsConnectReadFeaturesAndExchangeFramesBothWays) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_NE(ha_, hb_);
    b_.send("feat " + hb_);
    const auto f = b_.wait_line("FEAT");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(*f, "FEAT " + hb_ + " 0 2101000000000040");
    ASSERT_NO_FATAL_FAILURE(exchange());
}

TEST_F(LeAirTest, FlowControlKeepsEachHostWithinItsBuffers) {
    ASSERT_NO_FATAL_FAILURE(start_both(true));
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(exchange());
    for (Controller *c : {ca_, cb_}) {
        EXPECT_LE(c->max_to_host(), 8u);
        EXPECT_GT(c->max_to_host(), 0u);
        EXPECT_EQ(c->host_report_excess(), 0u);
        EXPECT_FALSE(c->host_reports().empty());
    }
}

TEST_F(LeAirTest, AReleasedLinkEndsAfterTheIdleTime) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    ASSERT_NO_FATAL_FAILURE(connect());
    for (LeHostProcess *h : {&a_, &b_}) fast_timers(*h);
    // A's release of the link B made sends nothing.
    a_.send("ref " + b_addr_ + " 0");
    ASSERT_TRUE(a_.wait_line("REF"));
    a_.send("unref " + b_addr_);
    a_.send("links");
    ASSERT_TRUE(a_.wait_line("LINKS 1"));
    b_.send("unref " + a_air_);
    const auto b1 = link_event(b_, 1);
    const auto a1 = link_event(a_, 1);
    ASSERT_EQ(b1.size(), 6u);
    ASSERT_EQ(a1.size(), 6u);
    EXPECT_EQ(b1[3], std::to_string(0x16));
    EXPECT_EQ(a1[3], std::to_string(0x13));
    size_t a_disconnects = 0, b_disconnects = 0;
    for (uint16_t op : ca_->commands()) a_disconnects += op == 0x0406;
    for (uint16_t op : cb_->commands()) b_disconnects += op == 0x0406;
    EXPECT_EQ(a_disconnects, 0u);
    EXPECT_EQ(b_disconnects, 1u);
}

TEST_F(LeAirTest, AnAttemptToNobodyIsCancelled) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    b_.send("ref 665544332211 0");
    ASSERT_TRUE(b_.wait_line("REF"));
    ASSERT_TRUE(cb_->wait_command(0x200D, std::chrono::seconds(10)));
    b_.send("unref 665544332211");
    const auto b1 = link_event(b_, 1);
    ASSERT_EQ(b1.size(), 6u);
    EXPECT_EQ(b1[3], "2") << "removed with the controller's LE Connection Complete 0x02";
    EXPECT_TRUE(cb_->wait_command(0x200E, std::chrono::seconds(1)));
}

TEST_F(LeAirTest, APeerThatHangsUpEndsTheLinkAndItsData) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    ASSERT_NO_FATAL_FAILURE(connect());
    cb_->hold_output(true);  // B reads nothing: A's data stays queued
    a_.send("send " + ha_ + " 4 30 600 7 0 1");
    ASSERT_TRUE(a_.wait_line("SENT"));
    kill(b_.pid(), SIGKILL);
    const auto a1 = link_event(a_, 1);
    ASSERT_EQ(a1.size(), 6u);
    EXPECT_EQ(a1[3], "8");
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(a_.wait_line("RELEASED")) << i;
    a_.send("stats");
    const auto s = a_.wait_line("STATS");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(field(*s, 3), field(*s, 4)) << "its credits returned: " << *s;
}

// A raw peer connects to host A and sends what the host must drop; the next
// good frame arrives.
TEST_F(LeAirTest, BadFramesFromARawPeerAreDropped) {
    ASSERT_TRUE(a_.start(path_));
    a_.send("start");
    const auto st = a_.wait_line("STARTED");
    ASSERT_TRUE(st && field(*st, 1) == "0");
    a_addr_ = field(*st, 2);
    LeRawPeer raw;
    ASSERT_TRUE(raw.connect_to(path_));
    ASSERT_TRUE(raw.start());
    a_.send("adv on");
    const auto adv = a_.wait_line("ADV ");
    ASSERT_TRUE(adv.has_value());
    const std::string shown = field(*adv, 2);
    le::sim_ctrl::Address addr{};
    for (size_t i = 0; i < 6; ++i) addr[i] = uint8_t(std::stoul(shown.substr(2 * i, 2), nullptr, 16));
    Bytes cc = {0x30, 0x00, 0x30, 0x00, 0x00, uint8_t(std::stoul(field(*adv, 1)))};
    cc.insert(cc.end(), addr.begin(), addr.end());
    cc.insert(cc.end(), {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x0A, 0x00, 0x0A, 0x00});
    auto ans = raw.command(0x200D, cc);
    ASSERT_TRUE(ans && ans->status == 0);
    auto ev = raw.wait_le(0x01);
    ASSERT_TRUE(ev && ev->size() >= 3 && (*ev)[0] == 0);
    const uint16_t h = uint16_t((*ev)[1] | ((*ev)[2] << 8));
    const auto a3 = link_event(a_, 3);
    ASSERT_EQ(a3.size(), 6u);
    a_.send("expect " + a3[2] + " 4 1 5 9");
    ASSERT_TRUE(a_.wait_line("EXPECTING"));
    ASSERT_TRUE(raw.send_acl(h, 1, {5, 0, 4, 0, 9}));                 // a continuation first
    ASSERT_TRUE(raw.send_acl(h, 0, {9, 0, 4, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));  // length disagrees
    ASSERT_TRUE(raw.send_acl(h, 0, {1, 0, 0x40, 0, 9}));              // CID 0x40
    ASSERT_TRUE(raw.send_acl(h, 0, {3, 0, 4, 0, 9}));                 // too long in fragments
    ASSERT_TRUE(raw.send_acl(h, 1, {1, 2, 3}));
    // The good frame: stream 9, frame 0, 5 bytes.
    Bytes good = {5, 0, 4, 0};
    {
        // The driver's generator, as the stream defines it.
        uint64_t s = (uint64_t(9) * 1000003u + 0) * 0x9E3779B97F4A7C15ull + 1;
        good.push_back(9);
        for (int i = 1; i < 5; ++i) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            good.push_back(uint8_t(s >> 29));
        }
    }
    ASSERT_TRUE(raw.send_acl(h, 0, good));
    const auto d = a_.wait_line("DONE");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(field(*d, 3), "1");
    EXPECT_EQ(field(*d, 4), "0");
    EXPECT_FALSE(a_.wait_line("FRAMEERR", std::chrono::milliseconds(100)));
}


// ---- addresses and privacy ----

using le::sim_ctrl::Address;
using Irk = std::array<uint8_t, 16>;

Address address_of(const std::string &hex12) {
    Address a{};
    for (size_t i = 0; i < 6; ++i) a[i] = uint8_t(std::stoul(hex12.substr(2 * i, 2), nullptr, 16));
    return a;
}
Irk irk_of(const std::string &hex32) {
    Irk k{};
    for (size_t i = 0; i < 16; ++i) k[i] = uint8_t(std::stoul(hex32.substr(2 * i, 2), nullptr, 16));
    return k;
}

// A with LL Privacy among its features.
class LePrivacyAirTest : public LeAirTest {
 protected:
    LePrivacyAirTest() { a_features_[0] |= 0x40; }
    std::string irk(LeHostProcess &h) {
        h.send("irk");
        const auto l = h.wait_line("IRK ");
        return l ? field(*l, 1) : std::string();
    }
};

// Each controller holds the static address its host made from its BD_ADDR;
// a raw peer scanning sees A's advertising from it.
TEST_F(LePrivacyAirTest, HostsAdvertiseFromTheirStaticAddress) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    for (auto [c, bd] : {std::pair{ca_, a_addr_}, std::pair{cb_, b_addr_}}) {
        auto want = address_of(bd);
        want[5] |= 0xC0;
        EXPECT_EQ(c->random_address(), want);
    }
    LeRawPeer raw;
    ASSERT_TRUE(raw.connect_to(path_));
    ASSERT_TRUE(raw.start());
    ASSERT_TRUE(raw.command(0x200B, {0x00, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(raw.command(0x200C, {0x01, 0x00}));
    a_.send("adv on");
    const auto adv = a_.wait_line("ADV ");
    ASSERT_TRUE(adv && field(*adv, 1) == "1") << (adv ? *adv : "");
    const auto rep = raw.wait_le(0x02);  // {n, event type, address type, address, ...}
    ASSERT_TRUE(rep && rep->size() >= 9);
    EXPECT_EQ((*rep)[2], 1) << "random address type";
    const Address shown = *ca_->random_address();
    EXPECT_TRUE(std::equal(shown.begin(), shown.end(), rep->begin() + 3));
}

// Host-based privacy: A advertises from resolvable addresses of its IRK,
// renewed on the (scaled) timer; the simulator's own ah resolves them.
TEST_F(LePrivacyAirTest, HostBasedPrivacyShowsResolvableAddressesOfTheDeviceIrk) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    const Irk irk_a = irk_of(irk(a_));
    // Qualification-test mode renews every second (100 ms scaled); a renewal
    // while advertising is refused by the controller.
    fast_timers(a_);
    a_.send("set pts 1");
    a_.send("set slave_privacy 1");
    a_.send("adv on");
    const auto first = a_.wait_line("ADV ");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(field(*first, 1), "1");
    const Address rpa1 = address_of(field(*first, 2));
    EXPECT_EQ(rpa1[5] >> 6, 1);
    EXPECT_TRUE(le::sim_ctrl::resolves(irk_a, rpa1));
    // What goes on the air is a resolvable address of A's IRK (on a loaded
    // machine the 100 ms renewal may already have replaced rpa1 by then).
    auto on_air = [&] {
        const auto air = ca_->last_air_address();
        return air && air->first == 1 && le::sim_ctrl::resolves(irk_a, air->second);
    };
    for (int i = 0; i < 200 && !on_air(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(on_air());
    // The renewal ("RADDRC"): advertising stopped first.
    a_.send("adv off");
    const Address seen = ca_->random_address().value_or(rpa1);
    Address rpa2 = seen;
    for (int i = 0; i < 400 && rpa2 == seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (auto r = ca_->random_address()) rpa2 = *r;
    }
    EXPECT_NE(rpa2, seen);
    EXPECT_TRUE(le::sim_ctrl::resolves(irk_a, rpa2));
}

// Controller-based privacy: B lists A (with A's IRK and its own) after
// reading A's features; A then advertises from an RPA, B initiates towards
// A's identity from an RPA its controller makes, and each host finds the
// other's one record.
TEST_F(LePrivacyAirTest, ControllerBasedPrivacyConnectsThroughResolvedAddresses) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string a_id = a_air_;  // A's static identity
    const std::string irk_a = irk(a_), irk_b = irk(b_);
    ASSERT_EQ(irk_a.size(), 32u);
    b_.send("keys " + a_id + " 1 " + irk_a);
    a_.send("keys " + b_addr_ + " 0 " + irk_b);
    ASSERT_TRUE(b_.wait_line("KEYS"));
    ASSERT_TRUE(a_.wait_line("KEYS"));
    b_.send("feat " + hb_);
    ASSERT_TRUE(b_.wait_line("FEAT"));
    const size_t before = cb_->commands().size();
    b_.send("rl add " + a_id + " 1 " + irk_a + " " + irk_b);
    ASSERT_TRUE(cb_->wait_command(0x204E, std::chrono::seconds(10)));
    for (int i = 0; i < 200 && !cb_->resolution_enabled(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto cmds = cb_->commands();
    EXPECT_EQ(std::vector<uint16_t>(cmds.begin() + long(before), cmds.end()),
              (std::vector<uint16_t>{0x202D, 0x2027, 0x204E, 0x202D}));
    const auto rl = cb_->resolving_list();
    ASSERT_EQ(rl.size(), 1u);
    EXPECT_EQ(rl[0].identity, address_of(a_id));
    EXPECT_EQ(rl[0].type, 1);
    EXPECT_EQ(rl[0].privacy_mode, 1);
    EXPECT_EQ(rl[0].peer_irk, irk_of(irk_a));
    EXPECT_TRUE(cb_->resolution_enabled());
    // Apart, then A advertises privately and B references A's identity.
    b_.send("kill " + a_id);
    ASSERT_EQ(link_event(b_, 1).size(), 6u);
    ASSERT_EQ(link_event(a_, 1).size(), 6u);
    a_.send("set slave_privacy 1");
    b_.send("set master_privacy 1");
    a_.send("adv on");
    const auto adv = a_.wait_line("ADV ");
    ASSERT_TRUE(adv.has_value());
    const Address a_rpa = address_of(field(*adv, 2));
    EXPECT_EQ(a_rpa[5] >> 6, 1);
    b_.send("ref " + a_id + " 1");
    const auto b3 = link_event(b_, 3);
    const auto a3 = link_event(a_, 3);
    ASSERT_EQ(b3.size(), 6u);
    ASSERT_EQ(a3.size(), 6u);
    EXPECT_EQ(b3[5], a_id) << "B's link is to A's record, by its identity";
    EXPECT_EQ(a3[5], b_addr_) << "A found B's record through B's resolvable address";
    const auto b_air = cb_->last_air_address();
    ASSERT_TRUE(b_air.has_value());
    EXPECT_EQ(b_air->first, 1);
    EXPECT_EQ(b_air->second[5] >> 6, 1);
    EXPECT_TRUE(le::sim_ctrl::resolves(irk_of(irk_b), b_air->second)) << "made by B's controller with B's IRK";
    const auto la = server_->air().links(*ca_);
    ASSERT_EQ(la.size(), 1u);
    EXPECT_EQ(la[0].peer, b_air->second) << "A's controller saw B's resolvable address";
}

// The accept list: the simulator's list follows the host copy through adds,
// removes, an eviction and a clear; an add while A scans with a filter that
// reads the list is refused, and A's copy does not list it.
TEST_F(LePrivacyAirTest, AcceptListFollowsTheHostCopy) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    auto peer = [](int n) { return "0" + std::to_string(n) + "22334455c6"; };
    auto sim_list = [&] {
        std::string s;
        for (const auto &[t, a] : ca_->accept_list()) {
            char buf[24];
            std::snprintf(buf, sizeof buf, " %02x%02x%02x%02x%02x%02x:%u", a[0], a[1], a[2], a[3], a[4], a[5],
                          unsigned(t));
            s += buf;
        }
        return s;
    };
    auto host_list = [&] {
        a_.send("wl list");
        const auto l = a_.wait_line("WL ");
        return l ? *l : std::string();
    };
    for (int n = 1; n <= 9; ++n) a_.send("wl add " + peer(n) + " " + std::to_string(n % 2));  // 9 > 8: one evicted
    a_.send("wl remove " + peer(4) + " 0");
    std::string host = host_list();
    for (int i = 0; i < 100 && ("WL 7" + sim_list()) != host; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        host = host_list();
    }
    EXPECT_EQ("WL 7" + sim_list(), host);
    a_.send("wl clear");
    for (int i = 0; i < 100 && !ca_->accept_list().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ca_->accept_list().empty());
    EXPECT_EQ(host_list(), "WL 0");
    // Scanning with filter policy 1 (raw commands through the driver).
    a_.send("hci 200B 0000100010000001");  // the host's structure has a gap after the type
    a_.send("hci 200C 0100");
    a_.send("wl add " + peer(7) + " 0");
    for (int i = 0; i < 100 && host_list() != "WL 0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(host_list(), "WL 0") << "the refused add is not listed";
    EXPECT_TRUE(ca_->accept_list().empty());
}

// ---- the arbiter between two hosts ----

// The advertising data A sets: flags and a name.
const std::string kAdvData = "0a020106060974776f6c65" + std::string(2 * 21, '0');  // {len 10; 31 bytes}

// A advertises through its arbiter: the address and type it shows.
std::pair<std::string, std::string> advertise_a(LeHostProcess &a) {
    a.send("cmd 2008 " + kAdvData);
    a.send("adv 1 0 0 0 0");
    a.send("own");
    const auto adv = a.wait_line("OWN ");
    if (!adv) return {};
    return {field(*adv, 2), field(*adv, 1)};
}

size_t count_commands(Controller *c, uint16_t opcode) {
    size_t n = 0;
    for (uint16_t op : c->commands()) n += op == opcode;
    return n;
}

// Whether h prints a REPORT line of an advertisement (kind 3) from addr
// within its next 400 REPORT lines.
bool hears_advertising(LeHostProcess &h, const std::string &addr) {
    for (int i = 0; i < 400; ++i) {
        const auto r = h.wait_line("REPORT ", std::chrono::seconds(10));
        if (!r) return false;
        if (field(*r, 3) == addr && field(*r, 1) == "3") return true;
    }
    return false;
}

TEST_F(LeAirTest, AScannerReportsTheAdvertiserAndConnectsToIt) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    const auto [a_air, a_type] = advertise_a(a_);
    ASSERT_FALSE(a_air.empty());
    b_.send("scan 1 1 0 0");
    // A's advertisement with its data, and its scan response.
    bool data_seen = false, response_seen = false;
    for (int i = 0; i < 200 && !(data_seen && response_seen); ++i) {
        const auto r = b_.wait_line("REPORT ", std::chrono::seconds(10));
        ASSERT_TRUE(r.has_value());
        if (field(*r, 3) != a_air) continue;
        if (field(*r, 1) == "3" && field(*r, 5).rfind("020106060974776f6c65", 0) == 0) data_seen = true;
        if (field(*r, 1) == "4") response_seen = true;
    }
    EXPECT_TRUE(data_seen);
    EXPECT_TRUE(response_seen);
    // B connects: scanning stops first, then LE Create Connection.
    b_.send("connect " + a_air + " " + a_type);
    ASSERT_TRUE(b_.wait_line("CONNECT " + a_air + " 1"));
    const auto b3 = link_event(b_, 3);
    const auto a3 = link_event(a_, 3);
    ASSERT_EQ(b3.size(), 6u);
    ASSERT_EQ(a3.size(), 6u);
    EXPECT_EQ(b3[4], "3") << "B is central";
    EXPECT_EQ(a3[4], "8") << "A is peripheral";
    const std::vector<uint16_t> bc = cb_->commands();
    const auto create = std::find(bc.begin(), bc.end(), 0x200D);
    ASSERT_NE(create, bc.end());
    EXPECT_EQ(std::count(bc.begin(), create, 0x200C), 2) << "scan enable, then its disable before connecting";
    // The default LE states lack bit 38: A cannot advertise beside its
    // link as peripheral and says so; B scans again (bit 25).
    EXPECT_TRUE(a_.wait_line("ARB 2 1", std::chrono::seconds(10)));
    for (int i = 0; i < 200 && count_commands(cb_, 0x200C) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_commands(cb_, 0x200C), 3u) << "B scans again";
    // B disconnects: both links go, A advertises again and B hears it.
    b_.send("disconnect " + b3[2] + " 19");
    ASSERT_EQ(link_event(b_, 1).size(), 6u);
    ASSERT_EQ(link_event(a_, 1).size(), 6u);
    ASSERT_TRUE(a_.wait_line("ARB 0 1", std::chrono::seconds(10)));
    EXPECT_TRUE(hears_advertising(b_, a_air));
    for (Controller *c : {ca_, cb_}) {
        EXPECT_EQ(c->malformed_count(), 0u);
        EXPECT_EQ(c->state_refusals(), 0u);
    }
}

// With bit 38 (ADV_IND beside a link as peripheral) in A's LE states, A
// advertises again once B's connection is up, and B, scanning beside its
// link as central (bit 25), hears it.
class LeAirAdvertisingBesideALinkTest : public LeAirTest {
 protected:
    void SetUp() override {
        a_states_[38 / 8] |= uint8_t(1u << (38 % 8));
        LeAirTest::SetUp();
    }
};

TEST_F(LeAirAdvertisingBesideALinkTest, TheAdvertiserAdvertisesAgainAfterTheConnection) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    const auto [a_air, a_type] = advertise_a(a_);
    ASSERT_FALSE(a_air.empty());
    ASSERT_TRUE(a_.wait_line("ARB 1 1", std::chrono::seconds(10)));
    b_.send("connect " + a_air + " " + a_type);
    ASSERT_TRUE(b_.wait_line("CONNECT " + a_air + " 1"));
    ASSERT_EQ(link_event(b_, 3).size(), 6u);
    ASSERT_EQ(link_event(a_, 3).size(), 6u);
    EXPECT_TRUE(a_.wait_line("ARB 1 1", std::chrono::seconds(10))) << "A advertises beside its link";
    b_.send("scan 1 1 0 0");
    EXPECT_TRUE(hears_advertising(b_, a_air));
    EXPECT_FALSE(a_.wait_line("ARB 2 1", std::chrono::milliseconds(1)));
    EXPECT_EQ(count_commands(ca_, 0x200A), 2u);
    for (Controller *c : {ca_, cb_}) {
        EXPECT_EQ(c->malformed_count(), 0u);
        EXPECT_EQ(c->state_refusals(), 0u);
    }
}

// New scan parameters while scanning: disable, parameters, enable.
TEST_F(LeAirTest, NewScanParametersWhileScanning) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    b_.send("scan 1 1 0 0");
    for (int i = 0; i < 200 && count_commands(cb_, 0x200C) < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b_.send("scan 1 0 0 0");
    for (int i = 0; i < 200 && count_commands(cb_, 0x200C) < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<uint16_t> tail;
    for (uint16_t op : cb_->commands())
        if (op == 0x200B || op == 0x200C) tail.push_back(op);
    EXPECT_EQ(tail, (std::vector<uint16_t>{0x200B, 0x200C, 0x200C, 0x200B, 0x200C}));
    EXPECT_EQ(cb_->state_refusals(), 0u);
}

// A advertises ADV_DIRECT_IND at B while B scans: B connects by itself, and
// with no reference taken ends the link after the idle time.
TEST_F(LeAirTest, DirectedAdvertisingMakesTheScannerConnect) {
    ASSERT_NO_FATAL_FAILURE(start_both());
    b_.send("own");
    const auto b_own = b_.wait_line("OWN ");
    ASSERT_TRUE(b_own.has_value());
    a_.send("own");
    const auto a_own = a_.wait_line("OWN ");
    ASSERT_TRUE(a_own.has_value());
    b_.send("scan 1 1 0 0");
    // {u16 min, u16 max, type 1, own type, peer type, peer, channels 7, filter 0, gap}
    char head[32];
    // B scans from its public address (own address type 0 as configured).
    std::snprintf(head, sizeof head, "2000200001%02x00", unsigned(std::stoul(field(*a_own, 1))));
    a_.send("advrecord " + std::string(head) + field(*b_own, 2) + "070000 1");
    const auto b2 = link_event(b_, 2);
    const auto a2 = link_event(a_, 2);
    ASSERT_EQ(b2.size(), 6u);
    ASSERT_EQ(a2.size(), 6u);
    EXPECT_EQ(b2[5], field(*a_own, 2));
    const auto b1 = link_event(b_, 1);
    ASSERT_EQ(b1.size(), 6u);
    EXPECT_EQ(b1[3], std::to_string(0x16)) << "B ended its unreferenced link";
    EXPECT_EQ(count_commands(cb_, 0x0406), 1u);
}

}  // namespace
}  // namespace le_test
