// The connection service between hosts: each host is the service-layer
// driver (driver/) in its own process with a fixed address, its own store and
// the test time scale, on one simulated air. B connects to A, so A is the T
// node. Each host registers a printing table as app id 0 before enable_sle.
// The pairing tests (CmPairAirTest) give each host a store directory that
// outlives its process, so that a host can restart on its bonds.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "nox_air_addresses.h"
#include "nox_driver_io.h"
#include "nox_host_process.h"
#include "nox_protocol.h"
#include "nox_sm_run.h"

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
    // The record goes once the tables have heard it; then both calls find none.
    EXPECT_TRUE(eventually([&] { return call(b_, "record " + hb, "RECORD") == "RECORD 0"; }));
    EXPECT_EQ(call(b_, "disconnect " + kA, "POSTED"), "POSTED " + std::to_string(0x8000600Au));
    EXPECT_EQ(call(b_, "rssi " + hb, "RSSI"), "RSSI 8000600a");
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
    // The record goes once the tables have heard it.
    EXPECT_TRUE(eventually([&] { return call(b_, "pairstate 0 " + kA, "PAIRSTATE") == "PAIRSTATE 0 0"; }));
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

// ---- Pairing and keys --------------------------------------------------

using sle::sim::Air;
using Bytes = std::vector<uint8_t>;

const std::string kKey1 = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kKey2 = "000102030405060708090a0b0c0d0e0f";

// The auth_complete_cb line's fields: 3 conn_id, 4 type:addr, 5 status,
// then key crypt key_deriv integr_chk bond (or "null").
class CmPairAirTest : public CmAirTest {
 protected:
    void SetUp() override {
        set_fixed_addresses(sim_.server(), 3);
        ASSERT_TRUE(sim_.start());
        for (auto *d : {&dir_a_, &dir_b_, &dir_c_}) {
            char t[] = "/tmp/sle_pair_store_XXXXXX";
            ASSERT_NE(mkdtemp(t), nullptr);
            *d = t;
        }
    }
    void TearDown() override {
        CmAirTest::TearDown();
        for (HostProcess *h : {&d_, &e_}) {
            h->stop();
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0) << h->exit_status();
        }
        for (auto *d : {&dir_a_, &dir_b_, &dir_c_}) std::filesystem::remove_all(*d);
    }
    // A host on its store directory, on the test time scale, enabled with
    // the address addr.
    void host_up(HostProcess &h, const std::string &dir, const std::string &addr) {
        ASSERT_TRUE(h.start(path()));
        h.send("timescale " + std::to_string(kScale));
        ASSERT_EQ(next(h, "TIMESCALE "), "TIMESCALE " + std::to_string(kScale));
        EXPECT_EQ(call(h, "store " + dir, "STORE"), "STORE 0");
        ASSERT_EQ(enable_host(h), addr);
    }
    // h announces under its public address (controller c): a T node pairs
    // through the own address of its last announce request.
    void announce(HostProcess &h, size_t c) {
        const size_t before = count(ctrl(c), NOX_OP_SET_ADV_ENABLE);
        EXPECT_EQ(call(h, "pubannounce", "PUBANNOUNCE"), "PUBANNOUNCE 0");
        EXPECT_TRUE(eventually([&] { return count(ctrl(c), NOX_OP_SET_ADV_ENABLE) > before; }));
    }
    // A (controller ca) announces and B connects to it: {B's handle, A's handle}.
    std::pair<std::string, std::string> join_a(HostProcess &b, HostProcess &a, size_t ca) {
        announce(a, ca);
        return join(b, a, kA);
    }
    // A and B up; A announces and B connects to it: {B's handle, A's handle}.
    std::pair<std::string, std::string> link_up() {
        host_up(a_, dir_a_, kA);
        host_up(b_, dir_b_, kB);
        return join_a(b_, a_, 0);
    }
    Air &air() { return sim_.server().air(); }
    static size_t count_ops(const std::vector<Air::DataRecord> &log, uint16_t op) {
        return size_t(std::count_if(log.begin(), log.end(), [op](const Air::DataRecord &r) { return r.opcode == op; }));
    }
    // The log from first on is a complete method-1 exchange that B started.
    void expect_run(const std::vector<Air::DataRecord> &log, size_t first) {
        ASSERT_EQ(log.size(), first + std::size(kRunOps));
        for (size_t i = 0; i < std::size(kRunOps); ++i) {
            EXPECT_EQ(log[first + i].opcode, kRunOps[i]) << i;
            EXPECT_EQ(log[first + i].length, kRunLens[i]) << i;
            EXPECT_EQ(log[first + i].from, kRunFrom[i] == 'A' ? kAddrA : kAddrB) << i;
        }
    }
    // The key both ends of the link were encrypted with, as hex; "none" when
    // they differ or one is not encrypted.
    std::string encrypted_with(size_t ca, size_t cb, const std::string &ha, const std::string &hb) {
        const auto la = ctrl(ca).link(uint16_t(std::stoi(ha)));
        const auto lb = ctrl(cb).link(uint16_t(std::stoi(hb)));
        if (!la || !lb || !la->encrypted_key || !lb->encrypted_key || *la->encrypted_key != *lb->encrypted_key) {
            return "none";
        }
        return nox_driver::hex(la->encrypted_key->data(), 16);
    }
    // After a pairing of a and b that completed: both auth lines name the
    // host's own conn_id and the peer, with the same key and values; both
    // hear pair_complete_cb 0; the pair state is 3; lists and stores hold
    // the peer. The key and values ("key crypt key_deriv integr_chk").
    std::string expect_paired(HostProcess &a, HostProcess &b, const std::string &ha, const std::string &hb) {
        const std::string auth_a = next(a, "auth_complete_cb "), auth_b = next(b, "auth_complete_cb ");
        EXPECT_EQ(auth_a.substr(0, auth_a.find(" 0 ", 30) + 3),
                  "auth_complete_cb btsrv_task 0 " + ha + " 0:" + kB + " 0 ");
        EXPECT_EQ(auth_b.substr(0, auth_b.find(" 0 ", 30) + 3),
                  "auth_complete_cb btsrv_task 0 " + hb + " 0:" + kA + " 0 ");
        const std::string values = auth_a.substr(auth_a.find(" 0 ", 30) + 3);
        EXPECT_EQ(values, auth_b.substr(auth_b.find(" 0 ", 30) + 3));
        EXPECT_EQ(next(a, "pair_complete_cb "), "pair_complete_cb btsrv_task 0 " + ha + " 0:" + kB + " 0");
        EXPECT_EQ(next(b, "pair_complete_cb "), "pair_complete_cb btsrv_task 0 " + hb + " 0:" + kA + " 0");
        const std::string key = field(values, 0);
        EXPECT_EQ(key.size(), 32u);
        const std::string stored_values = values.substr(0, values.rfind(' '));  // without the bond byte
        for (auto [h, peer] : {std::pair{&a, kB}, std::pair{&b, kA}}) {
            EXPECT_EQ(call(*h, "getpair 0 " + peer, "GETPAIR"), "GETPAIR 0 3");
            EXPECT_EQ(call(*h, "pairednum", "PAIREDNUM"), "PAIREDNUM 0 1");
            EXPECT_EQ(call(*h, "paired 4", "PAIRED"), "PAIRED 0 1 0:" + peer);
            EXPECT_EQ(call(*h, "bonded", "BONDED"), "BONDED 0 1 0:" + peer);
            EXPECT_EQ(call(*h, "keyof " + peer, "KEYOF"), "KEYOF " + peer + " " + stored_values);
        }
        return values;
    }
    // Both hosts disable, quit with status 0 and come back as new processes
    // (d for A, e for B) on the same stores and addresses.
    void restart_both() {
        for (HostProcess *h : {&a_, &b_}) {
            EXPECT_EQ(call(*h, "disable", "DISABLE"), "DISABLE 0");
            next(*h, "sle_disable_cb ");
            h->stop();
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0);
        }
        air().clear_controller_data_log();
        sim_.server().set_host_settings(next_host_, settings(kAddrA));
        sim_.server().set_host_settings(next_host_ + 1, settings(kAddrB));
        host_up(d_, dir_a_, kA);
        host_up(e_, dir_b_, kB);
        next_host_ += 2;
    }

    HostProcess d_, e_;
    std::string dir_a_, dir_b_, dir_c_;
    size_t next_host_ = 2;  // the simulator's index of the next host process
};

// B pairs with A: the pair state is 2 at once, the full exchange runs, both
// tables hear the same key, the link is encrypted with it, the state is 3,
// and the lists and stores hold the peer. Pairing again on the encrypted
// link sends nothing and leaves it paired. After both restart, the bond is
// listed before any connection, and B's pairing only encrypts, with the
// stored key.
TEST_F(CmPairAirTest, BPairsAndTheBondOutlivesARestart) {
    const auto [hb, ha] = link_up();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(call(b_, "getpair 0 " + kA, "GETPAIR"), "GETPAIR 0 1");
    EXPECT_EQ(call(b_, "pair 0 " + kA, "PAIR"), "PAIR 0");
    EXPECT_EQ(call(b_, "getpair 0 " + kA, "GETPAIR"), "GETPAIR 0 2");
    const std::string values = expect_paired(a_, b_, ha, hb);
    expect_run(air().controller_data_log(), 0);
    const std::string key = field(values, 0);
    EXPECT_EQ(encrypted_with(0, 1, ha, hb), key);
    EXPECT_EQ(count(ctrl(1), 0x1C03), 1u);

    // Again on the encrypted link: nothing on the air, no new encryption,
    // and the link stays paired.
    EXPECT_EQ(call(b_, "pair 0 " + kA, "PAIR"), "PAIR 0");
    EXPECT_EQ(call(b_, "getpair 0 " + kA, "GETPAIR"), "GETPAIR 0 3");
    EXPECT_EQ(call(b_, "query " + hb, "QUERY"), "QUERY " + hb + " 1 1");  // after the start has run
    EXPECT_EQ(air().controller_data_log().size(), std::size(kRunOps));
    EXPECT_EQ(count(ctrl(1), 0x1C03), 1u);
    EXPECT_EQ(call(b_, "pairednum", "PAIREDNUM"), "PAIREDNUM 0 1");

    restart_both();
    for (auto [h, peer] : {std::pair{&d_, kB}, std::pair{&e_, kA}}) {
        EXPECT_EQ(call(*h, "bonded", "BONDED"), "BONDED 0 1 0:" + peer);
        EXPECT_EQ(call(*h, "pairednum", "PAIREDNUM"), "PAIREDNUM 0 0");
    }
    const auto [hb2, ha2] = join_a(e_, d_, 2);
    EXPECT_EQ(call(e_, "getpair 0 " + kA, "GETPAIR"), "GETPAIR 0 1");
    EXPECT_EQ(call(d_, "getpair 0 " + kB, "GETPAIR"), "GETPAIR 0 1");
    // The recovered records are paired, but a key from an earlier connection
    // proves nothing before this one is encrypted.
    EXPECT_EQ(call(d_, "secu " + kB, "SECU"), "SECU " + kB + " 5 1");
    EXPECT_EQ(call(d_, "query " + ha2, "QUERY"), "QUERY " + ha2 + " 0 0");
    EXPECT_EQ(call(e_, "query " + hb2, "QUERY"), "QUERY " + hb2 + " 0 0");
    EXPECT_EQ(call(e_, "pair 0 " + kA, "PAIR"), "PAIR 0");
    EXPECT_EQ(next(d_, "pair_complete_cb "), "pair_complete_cb btsrv_task 0 " + ha2 + " 0:" + kB + " 0");
    EXPECT_EQ(next(e_, "pair_complete_cb "), "pair_complete_cb btsrv_task 0 " + hb2 + " 0:" + kA + " 0");
    EXPECT_EQ(call(e_, "getpair 0 " + kA, "GETPAIR"), "GETPAIR 0 3");
    EXPECT_EQ(call(e_, "query " + hb2, "QUERY"), "QUERY " + hb2 + " 1 1");
    EXPECT_EQ(count(ctrl(3), 0x1C03), 1u);
    EXPECT_TRUE(air().controller_data_log().empty());
    EXPECT_EQ(encrypted_with(2, 3, ha2, hb2), key);
    for (HostProcess *h : {&d_, &e_}) {
        const auto lines = h->lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) { return l.rfind("auth_complete_cb ", 0) == 0; }),
                  0);
    }
}

// A starts the pairing: its pairing-start request goes first, then the same
// exchange and outcome.
TEST_F(CmPairAirTest, APairsAndThePairingRunsTheSame) {
    const auto [hb, ha] = link_up();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(call(a_, "pair 0 " + kB, "PAIR"), "PAIR 0");
    EXPECT_EQ(call(a_, "getpair 0 " + kB, "GETPAIR"), "GETPAIR 0 2");
    expect_paired(a_, b_, ha, hb);
    const auto log = air().controller_data_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].opcode, 0x0133);
    EXPECT_EQ(log[0].from, kAddrA);
    expect_run(log, 1);
}

// Keys handed over with sle_set_smp_keys after enable, each host the
// other's: the same key encrypts the link and nothing is stored; different
// keys fail the encryption on both and the link ends unpaired.
TEST_F(CmPairAirTest, KeysHandedOverEncryptOnlyWhenTheyMatch) {
    struct Row {
        const char *key_a, *key_b;
        bool match;
    };
    for (const Row &row : {Row{kKey1.c_str(), kKey1.c_str(), true}, Row{kKey1.c_str(), kKey2.c_str(), false}}) {
        SCOPED_TRACE(row.match ? "matching" : "different");
        if (row.match) {
            host_up(a_, dir_a_, kA);
            host_up(b_, dir_b_, kB);
        } else {
            restart_both();
        }
        HostProcess &a = row.match ? a_ : d_;
        HostProcess &b = row.match ? b_ : e_;
        const size_t ca = row.match ? 0 : 2, cb = ca + 1;
        EXPECT_EQ(call(a, "smpkeys 0 " + kB + " " + row.key_a + " 020200 0", "SMPKEYS"), "SMPKEYS 0");
        EXPECT_EQ(call(b, "smpkeys 0 " + kA + " " + row.key_b + " 020200 0", "SMPKEYS"), "SMPKEYS 0");
        const auto [hb, ha] = join_a(b, a, ca);
        EXPECT_EQ(call(b, "pair 0 " + kA, "PAIR"), "PAIR 0");
        const std::string status = row.match ? "0" : "8000600f";
        EXPECT_EQ(next(a, "pair_complete_cb "), "pair_complete_cb btsrv_task 0 " + ha + " 0:" + kB + " " + status);
        EXPECT_EQ(next(b, "pair_complete_cb "), "pair_complete_cb btsrv_task 0 " + hb + " 0:" + kA + " " + status);
        EXPECT_TRUE(air().controller_data_log().empty());
        for (HostProcess *h : {&a, &b}) EXPECT_EQ(call(*h, "keys", "KEYS"), "KEYS 0");
        if (row.match) {
            EXPECT_EQ(encrypted_with(ca, cb, ha, hb), kKey1);
            EXPECT_EQ(call(b, "getpair 0 " + kA, "GETPAIR"), "GETPAIR 0 3");
        } else {
            for (auto [h, own, peer] : {std::tuple{&a, ha, kB}, std::tuple{&b, hb, kA}}) {
                const std::string l = next(*h, "connect_state_changed_cb ");  // the connection's
                const std::string down = next(*h, "connect_state_changed_cb ");
                EXPECT_EQ(field(l, 5), "1");
                EXPECT_EQ(down.substr(0, down.rfind(' ')),
                          "connect_state_changed_cb btsrv_task 0 " + own + " 0:" + peer + " 2 1");
            }
        }
    }
}

// One relayed PDU changed; the completed pairing above is the control. A
// changed G check value: both fail with no info and no key is stored. A
// changed T check value: A reported success (its key was saved) before B
// refused it; the failure that follows takes the key out of A's store, and
// it stays out after A restarts.
TEST_F(CmPairAirTest, TamperedCheckValues) {
    struct Row {
        const char *name;
        Air::Tamper rule;
        bool a_heard_success;
    };
    const Row rows[] = {
        {"GCheckValue", flip(kAddrB, 0x0141, 5 + 8, 4), false},
        {"TCheckValue", flip(kAddrA, 0x0142, 5 + 1, 2), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const bool first = &row == &rows[0];
        if (!first) restart_both();
        HostProcess &a = first ? a_ : d_;
        HostProcess &b = first ? b_ : e_;
        if (first) {
            host_up(a_, dir_a_, kA);
            host_up(b_, dir_b_, kB);
        }
        air().tamper(row.rule);
        const auto [hb, ha] = join_a(b, a, first ? 0 : 2);
        EXPECT_EQ(call(b, "pair 0 " + kA, "PAIR"), "PAIR 0");
        const std::string fail_a = "auth_complete_cb btsrv_task 0 " + ha + " 0:" + kB + " 8000600c null";
        const std::string fail_b = "auth_complete_cb btsrv_task 0 " + hb + " 0:" + kA + " 8000600c null";
        if (row.a_heard_success) {
            EXPECT_EQ(field(next(a, "auth_complete_cb "), 5), "0");
        }
        EXPECT_EQ(next(a, "auth_complete_cb "), fail_a);
        EXPECT_EQ(next(b, "auth_complete_cb "), fail_b);
        EXPECT_EQ(call(a, "keyof " + kB, "KEYOF"), "KEYOF " + kB + " none");
        EXPECT_EQ(call(b, "keyof " + kA, "KEYOF"), "KEYOF " + kA + " none");
        // The link timer ends the link on both.
        EXPECT_EQ(field(next(a, "CONN 2"), 1), "2");
        EXPECT_EQ(field(next(b, "CONN 2"), 1), "2");
        for (HostProcess *h : {&a, &b}) {
            const auto lines = h->lines();
            size_t auth = 0;
            for (const auto &l : lines) auth += l.rfind("auth_complete_cb ", 0) == 0;
            EXPECT_EQ(auth, h == &a && row.a_heard_success ? 2u : 1u);
        }
    }
    // A comes back on its store: no key for B.
    EXPECT_EQ(call(d_, "disable", "DISABLE"), "DISABLE 0");
    next(d_, "sle_disable_cb ");
    EXPECT_EQ(enable_host(d_), kA);
    EXPECT_EQ(call(d_, "keys", "KEYS"), "KEYS 0");
    EXPECT_EQ(call(d_, "bonded", "BONDED"), "BONDED 0 0");
}

// B removes its pairing with A while paired and connected: B's slot 8 hears
// {A, 0}, B's key for A goes (A keeps its own), both links end with B's
// slot 0 reporting pair state 1, and B's next pairing runs the full
// exchange and stores the new key on both. An unknown address reaches slot
// 8 with 0.
TEST_F(CmPairAirTest, RemovingAPairing) {
    const auto [hb, ha] = link_up();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(call(b_, "pair 0 " + kA, "PAIR"), "PAIR 0");
    const std::string key = field(expect_paired(a_, b_, ha, hb), 0);
    EXPECT_EQ(call(b_, "unpair 0 " + kA, "UNPAIR"), "UNPAIR 0");
    EXPECT_EQ(next(b_, "pair_remove_cb "), "pair_remove_cb btsrv_task 0 0:" + kA + " 0");
    EXPECT_EQ(call(b_, "keyof " + kA, "KEYOF"), "KEYOF " + kA + " none");
    EXPECT_EQ(field(call(a_, "keyof " + kB, "KEYOF"), 2), key);
    EXPECT_EQ(call(b_, "secu " + kA, "SECU"), "SECU " + kA + " none");
    const std::string down = next(b_, "connect_state_changed_cb btsrv_task 0 " + hb + " 0:" + kA + " 2 ");
    EXPECT_EQ(field(down, 6), "1");
    EXPECT_EQ(field(next(a_, "CONN 2"), 1), "2");
    EXPECT_EQ(field(next(b_, "CONN 2"), 1), "2");
    EXPECT_EQ(call(a_, "secu " + kB, "SECU"), "SECU " + kB + " 5 0");  // A, still paired, unbound

    air().clear_controller_data_log();
    const auto [hb2, ha2] = join_a(b_, a_, 0);
    EXPECT_EQ(call(b_, "pair 0 " + kA, "PAIR"), "PAIR 0");
    const std::string fresh = field(expect_paired(a_, b_, ha2, hb2), 0);
    EXPECT_NE(fresh, key);
    expect_run(air().controller_data_log(), 0);

    EXPECT_EQ(call(b_, "unpair 1 0102030405aa", "UNPAIR"), "UNPAIR 0");
    EXPECT_EQ(next(b_, "pair_remove_cb "), "pair_remove_cb btsrv_task 0 1:0102030405aa 0");
}

// B, paired with A and with C, removes all: 0, both links end, slot 8 is not
// called, and no SLE key is stored when the call returns. After a disable
// and enable in the same process nothing is bonded, and pairing with A runs
// the full exchange.
TEST_F(CmPairAirTest, RemoveAllEndsEveryBond) {
    host_up(a_, dir_a_, kA);
    host_up(b_, dir_b_, kB);
    host_up(c_, dir_c_, kC);
    ASSERT_FALSE(HasFatalFailure());
    for (auto [peer, addr, c] : {std::tuple{&a_, kA, size_t(0)}, std::tuple{&c_, kC, size_t(2)}}) {
        announce(*peer, c);
        join(b_, *peer, addr);
        EXPECT_EQ(call(b_, "pair 0 " + addr, "PAIR"), "PAIR 0");
        EXPECT_EQ(field(next(b_, "pair_complete_cb "), 5), "0");
        EXPECT_EQ(field(next(*peer, "pair_complete_cb "), 5), "0");
    }
    EXPECT_EQ(call(b_, "keys", "KEYS"), "KEYS 2");
    EXPECT_EQ(call(b_, "pairednum", "PAIREDNUM"), "PAIREDNUM 0 2");
    EXPECT_EQ(call(b_, "unpairall", "UNPAIRALL"), "UNPAIRALL 0");
    EXPECT_EQ(call(b_, "keys", "KEYS"), "KEYS 0");
    for (HostProcess *h : {&a_, &c_}) EXPECT_EQ(field(next(*h, "CONN 2"), 1), "2");
    EXPECT_EQ(field(next(b_, "CONN 2"), 1), "2");
    EXPECT_EQ(field(next(b_, "CONN 2"), 1), "2");
    const auto lines = b_.lines();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string &l) { return l.rfind("pair_remove_cb ", 0) == 0; }));

    EXPECT_EQ(call(b_, "disable", "DISABLE"), "DISABLE 0");
    next(b_, "sle_disable_cb ");
    EXPECT_EQ(enable_host(b_), kB);
    EXPECT_EQ(call(b_, "bonded", "BONDED"), "BONDED 0 0");
    air().clear_controller_data_log();
    const auto [hb, ha] = join_a(b_, a_, 0);
    EXPECT_EQ(call(b_, "pair 0 " + kA, "PAIR"), "PAIR 0");
    EXPECT_EQ(field(next(b_, "pair_complete_cb "), 5), "0");
    EXPECT_EQ(field(next(a_, "pair_complete_cb "), 5), "0");
    expect_run(air().controller_data_log(), 0);
    (void)hb;
    (void)ha;
}

// Application threads of A read pair states and lists and start pairings
// while B connects, pairs, removes the pairing and so disconnects (or the
// link timer does, when the pairings clash), 20 times; every call gives one
// of its results (run under tsan and asan).
TEST_F(CmPairAirTest, ApplicationThreadsWhilePairingsComeAndGo) {
    host_up(a_, dir_a_, kA);
    host_up(b_, dir_b_, kB);
    ASSERT_FALSE(HasFatalFailure());
    announce(a_, 0);
    EXPECT_EQ(call(a_, "pairstress 0 " + kB, "PAIRSTRESS"), "PAIRSTRESS started");
    for (int i = 0; i < 20; ++i) {
        join(b_, a_, kA);
        EXPECT_EQ(call(b_, "pair 0 " + kA, "PAIR"), "PAIR 0");
        // A's own pairing starts may spoil B's pairing (the link timer then
        // ends it): the outcome is not waited for beyond a while, and the
        // removal ends the pairing either way.
        b_.wait_line("auth_complete_cb ", std::chrono::seconds(5));
        EXPECT_EQ(call(b_, "unpair 0 " + kA, "UNPAIR"), "UNPAIR 0");
        next(b_, "pair_remove_cb ");
        ASSERT_EQ(field(next(b_, "CONN 2"), 1), "2") << i;
        ASSERT_EQ(field(next(a_, "CONN 2"), 1), "2") << i;
    }
    const std::string s = call(a_, "stressstop", "STRESSSTOP");
    EXPECT_NE(field(s, 1), "0");
    EXPECT_EQ(field(s, 2), "0") << s;
}

}  // namespace
