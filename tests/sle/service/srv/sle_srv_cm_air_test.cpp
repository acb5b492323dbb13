// The connection service between hosts: each host is the service-layer
// driver (driver/) in its own process with a fixed address, its own store and
// the test time scale, on one simulated air. B connects to A, so A is the T
// node. Each host registers a printing table as app id 0 before enable_sle.
#include <gtest/gtest.h>

#include <algorithm>

#include "nox_air_addresses.h"
#include "nox_host_process.h"
#include "nox_protocol.h"

using namespace nox_test;
using namespace nox_test::air_addr;

namespace {

constexpr unsigned kScale = 10;

class CmAirTest : public AirTest {
 protected:
    void TearDown() override {
        // A sanitizer report in a host makes its exit status non-zero.
        for (HostProcess *h : {&a_, &b_, &c_}) {
            h->stop();
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0) << h->exit_status();
        }
    }
    // n hosts (A, B, C) with fixed addresses, each on the test time scale and
    // enabled.
    void up(size_t n) {
        set_fixed_addresses(sim_.server(), 3);
        ASSERT_TRUE(sim_.start());
        HostProcess *hosts[] = {&a_, &b_, &c_};
        const std::string *addrs[] = {&kA, &kB, &kC};
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(hosts[i]->start(path())) << i;
            hosts[i]->send("timescale " + std::to_string(kScale));
            ASSERT_EQ(next(*hosts[i], "TIMESCALE "), "TIMESCALE " + std::to_string(kScale));
            ASSERT_EQ(enable_host(*hosts[i]), *addrs[i]) << i;
        }
    }
    // from connects to the host at to_addr with the given type: the handles
    // on from and to, after both printed slot 0.
    std::pair<std::string, std::string> join(HostProcess &from, HostProcess &to, const std::string &to_addr,
                                             unsigned type = 0) {
        from.send("connect " + std::to_string(type) + " " + to_addr);
        EXPECT_EQ(next(from, "POSTED "), "POSTED 0");
        const std::string f = next(from, "CONN ");
        const std::string t = next(to, "CONN ");
        EXPECT_EQ(field(f, 1), "0");
        EXPECT_EQ(field(t, 1), "0");
        return {field(f, 3), field(t, 3)};
    }
    std::string call(HostProcess &h, const std::string &cmd, const std::string &answer) {
        h.send(cmd);
        return next(h, answer + " ");
    }
    // The lines h printed that are exactly text (a line end's \r dropped).
    static size_t whole_lines(HostProcess &h, const std::string &text) {
        size_t n = 0;
        for (std::string l : h.lines()) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            n += l == text;
        }
        return n;
    }
    static std::string hex2(unsigned v) {
        char b[8];
        snprintf(b, sizeof b, "%02x", v);
        return b;
    }
    static std::vector<uint8_t> le16(unsigned v) { return {uint8_t(v), uint8_t(v >> 8)}; }
    sle::sim::Controller &ctrl_b() { return ctrl(1); }
    size_t count(sle::sim::Controller &c, uint16_t op) {
        const auto v = c.commands();
        return size_t(std::count(v.begin(), v.end(), op));
    }
    std::vector<uint8_t> last_params(sle::sim::Controller &c, uint16_t op) {
        std::vector<uint8_t> p;
        for (const auto &w : c.written()) {
            if (w.valid && w.packet.code == op) p = w.packet.params;
        }
        return p;
    }
};

// Connect, a second connect, parameter updates asked by either side, and the
// disconnection, with what each host's table hears.
TEST_F(CmAirTest, ConnectUpdateAndDisconnect) {
    up(2);
    ASSERT_FALSE(HasFatalFailure());
    const auto [hb, ha] = join(b_, a_, kA);
    const unsigned hbn = unsigned(std::stoul(hb)), han = unsigned(std::stoul(ha));
    EXPECT_EQ(next(a_, "connect_state_changed_cb "), "connect_state_changed_cb btsrv_task 0 " + ha + " 0:" + kB + " 1 1 0");
    EXPECT_EQ(next(b_, "connect_state_changed_cb "), "connect_state_changed_cb btsrv_task 0 " + hb + " 0:" + kA + " 1 1 0");
    EXPECT_EQ(whole_lines(a_, "[Connected]"), 1u);
    EXPECT_EQ(whole_lines(a_, "addr:b2:**:**:**:a0:c0, handle:" + hex2(han)), 1u);
    EXPECT_EQ(whole_lines(b_, "[Connected]"), 1u);
    EXPECT_EQ(whole_lines(b_, "addr:a1:**:**:**:a0:c0, handle:" + hex2(hbn)), 1u);
    // Connected already: 0, and no second create connection.
    EXPECT_EQ(call(b_, "connect 0 " + kA, "POSTED"), "POSTED 0");
    EXPECT_EQ(call(b_, "record " + hb, "RECORD"), "RECORD 1 " + hb + " 0:" + kA + " 1 1 0");
    EXPECT_EQ(count(ctrl_b(), NOX_OP_CREATE_CONNECTION), 1u);

    // B asks: the command carries B's handle and the request's values.
    EXPECT_EQ(call(b_, "update " + hb + " 32 48 2 500", "UPDATE"), "UPDATE 0");
    ASSERT_TRUE(ctrl_b().wait_command(NOX_OP_CONNECTION_UPDATE, kWait));
    std::vector<uint8_t> want = le16(hbn);
    for (auto part : {le16(32), le16(48), std::vector<uint8_t>{0x7D, 0x7D, 0x00}, le16(2), le16(500),
                      std::vector<uint8_t>{0x04, 0x01}}) {
        want.insert(want.end(), part.begin(), part.end());
    }
    EXPECT_EQ(last_params(ctrl_b(), NOX_OP_CONNECTION_UPDATE), want);
    for (auto [h, own] : {std::pair{&a_, ha}, std::pair{&b_, hb}}) {
        const std::string l = next(*h, "connect_param_update_cb ");
        EXPECT_EQ(field(l, 1), "btsrv_task");
        EXPECT_EQ(field(l, 3), own);
        EXPECT_EQ(field(l, 4), "0");
        const unsigned interval = unsigned(std::stoul("0" + field(l, 5)));
        EXPECT_TRUE(interval >= 32 && interval <= 48) << l;
        EXPECT_EQ(field(l, 6), "2");
        EXPECT_EQ(field(l, 7), "500");
    }
    // A asks: B's slot 1 hears the request, then both hear the update.
    EXPECT_EQ(call(a_, "update " + ha + " 40 40 0 400", "UPDATE"), "UPDATE 0");
    EXPECT_EQ(next(b_, "connect_param_update_req_cb "),
              "connect_param_update_req_cb btsrv_task 0 " + hb + " 0 40 40 0 400");
    EXPECT_EQ(field(next(a_, "connect_param_update_cb "), 5), "40");
    EXPECT_EQ(field(next(b_, "connect_param_update_cb "), 5), "40");

    // B disconnects.
    EXPECT_EQ(call(b_, "disconnect " + kA, "POSTED"), "POSTED 0");
    ASSERT_TRUE(ctrl_b().wait_command(NOX_OP_DISCONNECT, kWait));
    for (auto [h, own, peer] : {std::tuple{&a_, ha, kB}, std::tuple{&b_, hb, kA}}) {
        const std::string l = next(*h, "connect_state_changed_cb ");
        EXPECT_EQ(l.substr(0, l.rfind(' ')), "connect_state_changed_cb btsrv_task 0 " + own + " 0:" + peer + " 2 1");
        EXPECT_EQ(field(next(*h, "CONN "), 2), field(l, 7)) << "the disconnection's status";
        EXPECT_EQ(whole_lines(*h, "[Disconnected]"), 1u);
    }
    EXPECT_EQ(call(b_, "disconnect " + kA, "POSTED"), "POSTED " + std::to_string(0x8000600Au));
    EXPECT_EQ(call(b_, "rssi " + hb, "RSSI"), "RSSI 8000600a");
    EXPECT_EQ(call(b_, "record " + hb, "RECORD"), "RECORD 0");
}

// A peer connected under address type 1 still hears its parameter updates
// (the core reports the update with type 0).
TEST_F(CmAirTest, UpdateReachesAPeerOfAddressTypeOne) {
    up(2);
    ASSERT_FALSE(HasFatalFailure());
    const auto [hb, ha] = join(b_, a_, kA, 1);
    EXPECT_EQ(field(next(b_, "connect_state_changed_cb "), 4), "1:" + kA);
    EXPECT_EQ(call(b_, "update " + hb + " 32 32 0 300", "UPDATE"), "UPDATE 0");
    const std::string l = next(b_, "connect_param_update_cb ");
    EXPECT_EQ(field(l, 3), hb);
    EXPECT_EQ(field(l, 7), "300");
    EXPECT_EQ(call(b_, "sdisconnect 1 " + kA, "SDISCONNECT"), "SDISCONNECT 0");
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
}

// Tables on A: app id 0 and multi ids 1 and 2 (2 without slot 0) hear each
// event in registration order; app id 0 registered again keeps its place;
// ids are not handed out twice across a disable; the tables survive it.
TEST_F(CmAirTest, TablesAndIds) {
    up(2);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(call(a_, "cmmulti 1", "CMMULTI"), "CMMULTI 0 1");
    EXPECT_EQ(call(a_, "cmmulti 2 noconn", "CMMULTI"), "CMMULTI 0 2");
    const auto [hb, ha] = join(b_, a_, kA);
    EXPECT_EQ(field(next(a_, "connect_state_changed_cb "), 2), "0");
    EXPECT_EQ(field(next(a_, "connect_state_changed_cb "), 2), "1");
    EXPECT_EQ(call(a_, "rssi " + ha, "RSSI"), "RSSI 0");
    for (const char *tag : {"0", "1", "2"}) EXPECT_EQ(field(next(a_, "read_rssi_cb "), 2), tag);
    EXPECT_EQ(call(a_, "cmreg 3", "CMREG"), "CMREG 0");
    EXPECT_EQ(call(a_, "rssi " + ha, "RSSI"), "RSSI 0");
    for (const char *tag : {"3", "1", "2"}) EXPECT_EQ(field(next(a_, "read_rssi_cb "), 2), tag);

    // Off and on with both multi tables live: the list is emptied, the next
    // id is 3, and the tables hear the next connection.
    EXPECT_EQ(call(a_, "disable", "DISABLE"), "DISABLE 0");
    next(a_, "sle_disable_cb ");
    EXPECT_EQ(call(a_, "record " + ha, "RECORD"), "RECORD 0");
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
    EXPECT_EQ(enable_host(a_), kA);
    EXPECT_EQ(call(a_, "cmmulti 1", "CMMULTI"), "CMMULTI 0 3");
    EXPECT_EQ(call(a_, "cmunreg 7", "CMUNREG"), "CMUNREG 80006003");
    EXPECT_EQ(call(a_, "cmmultinull", "CMMULTI"), "CMMULTI 80006008 -");
    const auto [hb2, ha2] = join(b_, a_, kA);
    (void)hb2;
    std::vector<std::string> tags;
    while (tags.size() < 3) {
        const std::string l = next(a_, "connect_state_changed_cb ");
        if (l.empty()) break;
        if (field(l, 3) == ha2 && field(l, 5) == "1") tags.push_back(field(l, 2));
    }
    EXPECT_EQ(tags, (std::vector<std::string>{"3", "1", "1"})) << "app id 0, then ids 1 and 3 (id 2 has no slot 0)";
    for (const char *id : {"1", "2", "3"}) EXPECT_EQ(call(a_, std::string("cmunreg ") + id, "CMUNREG"), "CMUNREG 0");
    EXPECT_EQ(call(a_, "disable", "DISABLE"), "DISABLE 0");
    next(a_, "sle_disable_cb ");
    EXPECT_EQ(enable_host(a_), kA);
    EXPECT_EQ(call(a_, "cmmulti 1", "CMMULTI"), "CMMULTI 0 1");
}

// The defaults reach B's next create connection where the core places them.
TEST_F(CmAirTest, DefaultsReachTheNextConnect) {
    up(2);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(call(b_, "defaults 0 2 3 100 200 300 400 500", "DEFAULTS"), "DEFAULTS 0");
    join(b_, a_, kA);
    const std::vector<uint8_t> p = last_params(ctrl_b(), NOX_OP_CREATE_CONNECTION);
    ASSERT_GE(p.size(), 23u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[9], 3);
    EXPECT_EQ(p[10], 2);
    const std::vector<uint8_t> u16s(p.begin() + 11, p.begin() + 19);
    EXPECT_EQ(u16s, (std::vector<uint8_t>{100, 0, 200, 0, 0x2C, 1, 0x90, 1}));
    EXPECT_EQ(p[21], 0xF4);
    EXPECT_EQ(p[22], 1);
}

// Calls on B's link: the command on B's controller, and the slot that hears
// the answer.
TEST_F(CmAirTest, LinkCommands) {
    up(2);
    ASSERT_FALSE(HasFatalFailure());
    const auto [hb, ha] = join(b_, a_, kA);
    (void)ha;
    const unsigned h = unsigned(std::stoul(hb));
    struct Row {
        std::string cmd, answer;
        uint16_t op;
        std::vector<uint8_t> params;
        std::string slot;  // "" none
        std::string slot_line;
    };
    const int rssi = sle::sim::Settings{}.rssi;
    const std::vector<Row> rows = {
        {"rssi " + hb, "RSSI", NOX_OP_READ_REMOTE_RSSI, le16(h), "read_rssi_cb ",
         "read_rssi_cb btsrv_task 0 " + hb + " " + std::to_string(rssi) + " 0"},
        {"phy " + hb + " 0102030405060708", "PHY", NOX_OP_SET_PHY, {uint8_t(h), uint8_t(h >> 8), 1, 2, 3, 4, 5, 6, 7, 8},
         "set_phy_cb ", "set_phy_cb btsrv_task 0 " + hb + " 0 0102030405060708"},
        {"mcs " + hb + " 5", "MCS", NOX_OP_SET_MCS, {uint8_t(h), uint8_t(h >> 8), 5}, "", ""},
        {"datalen " + hb + " 200", "DATALEN", NOX_OP_SET_DATA_LEN, {uint8_t(h), uint8_t(h >> 8), 200, 0}, "", ""},
        {"acb " + hb + " 300 4", "ACB", NOX_OP_SET_ACB_EVT_PARAM, {uint8_t(h), uint8_t(h >> 8), 0x2C, 1, 4}, "", ""},
    };
    for (const Row &r : rows) {
        const size_t before = count(ctrl_b(), r.op);
        EXPECT_EQ(call(b_, r.cmd, r.answer), r.answer + " 0");
        ASSERT_TRUE(eventually([&] { return count(ctrl_b(), r.op) == before + 1; })) << r.cmd;
        EXPECT_EQ(last_params(ctrl_b(), r.op), r.params) << r.cmd;
        if (!r.slot.empty()) {
            EXPECT_EQ(next(b_, r.slot), r.slot_line);
        }
    }
    // Refusals and failure statuses come back as the layer's codes.
    ctrl_b().on(NOX_OP_READ_REMOTE_RSSI).refuse_complete(0x02);
    EXPECT_EQ(call(b_, "rssi " + hb, "RSSI"), "RSSI 0");
    EXPECT_EQ(field(next(b_, "read_rssi_cb "), 5), "80006004");
    ctrl_b().on(NOX_OP_SET_PHY).reply_status(0).then_event(
        NOX_EVT_SET_PHY, {1, uint8_t(h), uint8_t(h >> 8), 1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(call(b_, "phy " + hb + " 0102030405060708", "PHY"), "PHY 0");
    EXPECT_EQ(field(next(b_, "set_phy_cb "), 4), "8000600c");
    EXPECT_EQ(call(b_, "maxpwr 1 2", "MAXPWR"), "MAXPWR 80006006");
    // Let the ACB answer's line reach the log before the host quits.
    EXPECT_EQ(call(b_, "record " + hb, "RECORD").substr(0, 8), "RECORD 1");
}

// B's controller refuses create connection once: slot 0 reports state 2 with
// the reason, no record remains, and the next connect works.
TEST_F(CmAirTest, RefusedConnect) {
    up(2);
    ASSERT_FALSE(HasFatalFailure());
    ctrl_b().on(NOX_OP_CREATE_CONNECTION).once().refuse_status(0x0C);
    EXPECT_EQ(call(b_, "connect 0 " + kA, "POSTED"), "POSTED 0");
    const std::string l = next(b_, "connect_state_changed_cb ");
    EXPECT_EQ(field(l, 4), "0:" + kA);
    EXPECT_EQ(field(l, 5), "2");
    EXPECT_EQ(field(l, 7), "12");
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
    EXPECT_EQ(call(b_, "pairstate 0 " + kA, "PAIRSTATE"), "PAIRSTATE 0 0");
    join(b_, a_, kA);
}

// Disconnect all on A, linked to B and C, ends both links; with no link it
// returns 0 and sends nothing.
TEST_F(CmAirTest, DisconnectAll) {
    up(3);
    ASSERT_FALSE(HasFatalFailure());
    join(b_, a_, kA);
    join(c_, a_, kA);
    EXPECT_EQ(call(a_, "disconnectall", "DISCONNECTALL"), "DISCONNECTALL 0");
    for (HostProcess *h : {&b_, &c_}) EXPECT_EQ(field(next(*h, "CONN "), 1), "2");
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    const size_t before = count(ctrl(0), NOX_OP_DISCONNECT);
    EXPECT_EQ(before, 2u);
    EXPECT_EQ(call(a_, "disconnectall", "DISCONNECTALL"), "DISCONNECTALL 0");
    EXPECT_EQ(call(a_, "record 0", "RECORD"), "RECORD 0");
    EXPECT_EQ(count(ctrl(0), NOX_OP_DISCONNECT), before);
}

// Application threads on A look records up, send requests and register
// tables while B connects and disconnects 20 times (C stays linked); every
// call gives one of its results (run under tsan and asan).
TEST_F(CmAirTest, ApplicationThreadsWhileLinksComeAndGo) {
    up(3);
    ASSERT_FALSE(HasFatalFailure());
    join(c_, a_, kA);
    EXPECT_EQ(call(a_, "stress " + kC, "STRESS"), "STRESS started");
    for (int i = 0; i < 20; ++i) {
        join(b_, a_, kA);
        EXPECT_EQ(call(b_, "disconnect " + kA, "POSTED"), "POSTED 0");
        ASSERT_EQ(field(next(b_, "CONN "), 1), "2") << i;
        ASSERT_EQ(field(next(a_, "CONN "), 1), "2") << i;
    }
    const std::string s = call(a_, "stressstop", "STRESSSTOP");
    EXPECT_NE(field(s, 1), "0");
    EXPECT_EQ(field(s, 2), "0") << s;
}

}  // namespace
