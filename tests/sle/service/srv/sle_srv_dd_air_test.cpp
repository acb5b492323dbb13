// Announce and seek through the service layer between two hosts, each the
// service-layer driver (driver/) in its own process on one simulated air:
// A announces, B seeks. What each host's controller receives, what reaches
// the application's table on which thread, the life of an announce, steps
// the controller refuses, disable while announcing and seeking, and the
// application's thread racing the stack's.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "nox_host_process.h"

using namespace nox_test;

namespace {

using sle::sim::Controller;

constexpr uint16_t kSetParams = 0x0C02, kSetData = 0x0C03, kSetRsp = 0x0C04, kEnableAdv = 0x0C05,
                   kRemoveAdv = 0x0C08, kReset = 0x0408, kSeekParams = 0x1001, kSeekEnable = 0x1002;
const std::string kWrongState = std::to_string(0x8000600Au);
const std::string kInvalid = std::to_string(0x80006003u);

std::string hexs(const std::vector<uint8_t> &v) {
    if (v.empty()) return "-";
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s;
}

struct Announce {
    unsigned id = 1;
    unsigned mode = 0;
    unsigned role = 0;
    int tx = 127;
    std::string own = "-";  // own address, "-" all zero (the local address)
    std::vector<uint8_t> data;
    std::vector<uint8_t> rsp;
};

Announce ann(std::vector<uint8_t> data, unsigned id = 1, unsigned mode = 0, std::vector<uint8_t> rsp = {},
             unsigned role = 0, std::string own = "-") {
    Announce a;
    a.id = id;
    a.mode = mode;
    a.role = role;
    a.own = std::move(own);
    a.data = std::move(data);
    a.rsp = std::move(rsp);
    return a;
}

// One seek_result_cb line.
struct Result {
    std::string thread;
    unsigned event_type = 0;
    std::string addr;  // type:address
    unsigned rssi = 0;
    unsigned status = 0;
    unsigned length = 0;
    std::string data;
};

Result parse_result(const std::string &l) {
    Result r;
    r.thread = field(l, 1);
    r.event_type = unsigned(std::stoul("0" + field(l, 2)));
    r.addr = field(l, 3) + ":" + field(l, 4);
    r.rssi = unsigned(std::stoul("0" + field(l, 7)));
    r.status = unsigned(std::stoul("0" + field(l, 8)));
    r.length = unsigned(std::stoul("0" + field(l, 9)));
    r.data = field(l, 10);
    return r;
}

// The opcodes among ops, in the order the host wrote them.
std::vector<uint16_t> only(const std::vector<uint16_t> &written, std::initializer_list<uint16_t> ops) {
    std::vector<uint16_t> out;
    for (uint16_t c : written)
        if (std::find(ops.begin(), ops.end(), c) != ops.end()) out.push_back(c);
    return out;
}

size_t count_of(const Controller &c, uint16_t opcode) {
    const auto cmds = c.commands();
    return size_t(std::count(cmds.begin(), cmds.end(), opcode));
}

std::vector<std::vector<uint8_t>> params_of(const Controller &c, uint16_t opcode) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &w : c.written())
        if (w.valid && w.packet.indicator == 0xA1 && w.packet.code == opcode) out.push_back(w.packet.params);
    return out;
}

class SrvAirTest : public AirTest {
 protected:
    void SetUp() override { start_hosts(2); }

    // Sends cmd and returns the result word of its reply line.
    std::string call(HostProcess &h, const std::string &cmd, const std::string &reply) {
        h.send(cmd);
        return field(next(h, reply + " "), 1);
    }
    void set(const Announce &a) {
        const std::string id = std::to_string(a.id);
        EXPECT_EQ(call(a_, "annparam " + id + " " + std::to_string(a.mode) + " " + std::to_string(a.role) + " 0x100 " +
                              std::to_string(a.tx) + " 0 " + a.own,
                       "ANNPARAM"),
                  "0");
        EXPECT_EQ(call(a_, "anndata " + id + " " + hexs(a.data) + " " + hexs(a.rsp), "ANNDATA"), "0");
    }
    // The next line of a slot of h, without its name.
    std::string slot(HostProcess &h, const std::string &name) {
        const std::string l = next(h, name + " ");
        return l.empty() ? l : l.substr(name.size() + 1);
    }
    // A sets and starts the announce; slot 2 reports it on the service task.
    void start(const Announce &a) {
        set(a);
        const std::string id = std::to_string(a.id);
        EXPECT_EQ(call(a_, "annstart " + id, "ANNSTART"), "0");
        EXPECT_EQ(slot(a_, "announce_enable_cb"), "btsrv_task " + id + " 0");
    }
    void stop_and_remove(unsigned id) {
        const std::string s = std::to_string(id);
        EXPECT_EQ(call(a_, "annstop " + s, "ANNSTOP"), "0");
        EXPECT_EQ(slot(a_, "announce_disable_cb"), "btsrv_task " + s + " 0");
        EXPECT_EQ(call(a_, "annremove " + s, "ANNREMOVE"), "0");
        EXPECT_EQ(slot(a_, "announce_remove_cb"), "btsrv_task " + s + " 0");
    }
    // B seeks (type 0 passive, 1 active) and slot 6 reports it.
    void seek(unsigned type = 0) {
        EXPECT_EQ(call(b_, "seekparam 1 " + std::to_string(type) + " 0x60 0x60 0", "SEEKPARAM"), "0");
        EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), "0");
        EXPECT_EQ(slot(b_, "seek_enable_cb"), "btsrv_task 0");
    }
    void stop_seek() {
        EXPECT_EQ(call(b_, "seekstop", "SEEKSTOP"), "0");
        EXPECT_EQ(slot(b_, "seek_disable_cb"), "btsrv_task 0");
    }
    Result result() { return parse_result(next(b_, "seek_result_cb ")); }
    std::string a_at() { return "0:" + a_addr_; }
    uint8_t b_rssi() { return uint8_t(ctrl(1).settings().rssi); }
    // A line of h with that prefix came (all lines so far).
    bool saw(HostProcess &h, const std::string &prefix) {
        for (const auto &l : h.lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Every line of h so far counts as seen.
    void drain(HostProcess &h) {
        while (h.wait_line("", std::chrono::milliseconds(0))) {
        }
    }
    void expect_clean_exit() {
        for (HostProcess *h : {&a_, &b_}) {
            h->stop();
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0) << h->exit_status();
        }
    }
};

TEST_F(SrvAirTest, DriversComeUpWithTheirOwnAddressesAndGoDownCleanly) {
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(a_addr_, b_addr_);
    for (HostProcess *h : {&a_, &b_}) {
        EXPECT_EQ(slot(*h, "sle_enable_cb"), "btsrv_task 0");
        EXPECT_EQ(call(*h, "table", "TABLE"), "0");
        h->send("nonsense");
        EXPECT_EQ(next(*h, "UNKNOWN "), "UNKNOWN nonsense");
    }
    // Off and on again, then quit.
    EXPECT_EQ(call(a_, "disable", "DISABLE"), "0");
    EXPECT_EQ(slot(a_, "sle_disable_cb"), "btsrv_task 0");
    EXPECT_EQ(enable_host(a_), a_addr_);
    expect_clean_exit();
}

TEST_F(SrvAirTest, SeekerHearsTheAnnounceOnItsSeekResultTask) {
    ASSERT_FALSE(HasFatalFailure());
    const auto data = pattern(31, 3);
    start(ann(data));
    EXPECT_EQ(only(ctrl(0).commands(), {kSetParams, kSetData, kSetRsp, kEnableAdv}),
              (std::vector<uint16_t>{kSetParams, kSetData, kEnableAdv}));
    EXPECT_EQ(params_of(ctrl(0), kEnableAdv), (std::vector<std::vector<uint8_t>>{{1, 1, 0, 0, 0}}));

    seek();
    // One PHY entry: own type, policy, PHY mask 1, then its type 0, 0x60, 0x60.
    EXPECT_EQ(params_of(ctrl(1), kSeekParams), (std::vector<std::vector<uint8_t>>{{0, 0, 1, 0, 0x60, 0, 0x60, 0}}));
    EXPECT_EQ(params_of(ctrl(1), kSeekEnable), (std::vector<std::vector<uint8_t>>{{1, 0}}));
    EXPECT_EQ(only(ctrl(1).commands(), {kSeekParams, kSeekEnable}),
              (std::vector<uint16_t>{kSeekParams, kSeekEnable}));
    const Result r = result();
    EXPECT_EQ(r.thread, "sle_seek_result");
    EXPECT_EQ(r.event_type & 1u, 1u);
    EXPECT_EQ(r.addr, a_at());
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.length, 31u);
    EXPECT_EQ(r.data, hexs(data));
    EXPECT_EQ(r.rssi, b_rssi());
    stop_seek();
    stop_and_remove(1);
    expect_clean_exit();
}

// What A sets, and what B's slot 8 shows.
struct Variant {
    const char *name;
    std::vector<Announce> sets;
    unsigned seek_type;
    std::vector<uint16_t> a_steps;  // A's set and enable commands for the first set (empty: not checked)
    // What B's results show, as "bit0 bit3 addr status data"; in order when ordered.
    std::function<std::vector<std::string>(const std::string &a_at)> expect;
    bool ordered;
};

std::string key(const Result &r) {
    return std::to_string(r.event_type & 1u) + " " + std::to_string((r.event_type >> 3) & 1u) + " " + r.addr + " " +
           std::to_string(r.status) + " " + r.data;
}

TEST_F(SrvAirTest, WhatTheAnnounceCarriesIsWhatTheSeekerHears) {
    ASSERT_FALSE(HasFatalFailure());
    const auto d20 = pattern(20, 9), d31 = pattern(31, 1), d300 = pattern(300, 5), d7 = pattern(7, 2);
    const std::vector<uint8_t> first(d300.begin(), d300.begin() + 255), rest(d300.begin() + 255, d300.end());
    const std::vector<Variant> variants = {
        {"mode 3 with seek-response data, active seek",
         {ann(d31, 1, 3, d20)},
         1,
         {kSetParams, kSetData, kSetRsp, kEnableAdv},
         [&](const std::string &a) {
             return std::vector<std::string>{"1 0 " + a + " 0 " + hexs(d31), "1 1 " + a + " 0 " + hexs(d20)};
         },
         false},
        {"role 2", {ann(d31, 1, 0, {}, 2)}, 0, {kSetParams, kSetData, kEnableAdv},
         [&](const std::string &a) { return std::vector<std::string>{"0 0 " + a + " 0 " + hexs(d31)}; }, false},
        {"own address given", {ann(d31, 1, 0, {}, 0, "112233445566")}, 0, {kSetParams, kSetData, kEnableAdv},
         [&](const std::string &) { return std::vector<std::string>{"1 0 0:112233445566 0 " + hexs(d31)}; }, false},
        {"no announce data", {ann({})}, 0, {kSetParams, kEnableAdv},
         [&](const std::string &a) { return std::vector<std::string>{"1 0 " + a + " 0 null"}; }, false},
        {"mode 3 without seek-response data", {ann(d31, 1, 3)}, 0, {kSetParams, kSetData, kEnableAdv},
         [&](const std::string &a) { return std::vector<std::string>{"1 0 " + a + " 0 " + hexs(d31)}; }, false},
        {"300 bytes", {ann(d300)}, 0, {kSetParams, kSetData, kSetData, kEnableAdv},
         [&](const std::string &a) {
             return std::vector<std::string>{"1 0 " + a + " 1 " + hexs(first), "1 0 " + a + " 0 " + hexs(rest)};
         },
         true},
        {"ids 1 and 2", {ann(d31, 1), ann(d7, 2)}, 0, {},
         [&](const std::string &a) {
             return std::vector<std::string>{"1 0 " + a + " 0 " + hexs(d31), "1 0 " + a + " 0 " + hexs(d7)};
         },
         false},
        // Every id is its announce handle, up to the last.
        {"ids 5 and 16", {ann(d31, 5), ann(d7, 16)}, 0, {},
         [&](const std::string &a) {
             return std::vector<std::string>{"1 0 " + a + " 0 " + hexs(d31), "1 0 " + a + " 0 " + hexs(d7)};
         },
         false},
    };
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        ctrl(0).clear_record();
        for (const Announce &a : v.sets) start(a);
        if (!v.a_steps.empty()) {
            EXPECT_EQ(only(ctrl(0).commands(), {kSetParams, kSetData, kSetRsp, kEnableAdv}), v.a_steps);
        }
        seek(v.seek_type);
        std::vector<std::string> got, want = v.expect(a_at());
        for (size_t i = 0; i < want.size(); ++i) {
            const Result r = result();
            EXPECT_EQ(r.thread, "sle_seek_result");
            EXPECT_EQ(r.length, r.data == "null" ? 0u : r.data.size() / 2);
            got.push_back(key(r));
        }
        if (!v.ordered) {
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(got, want);
        stop_seek();
        for (const Announce &a : v.sets) stop_and_remove(a.id);
    }
    expect_clean_exit();
}

TEST_F(SrvAirTest, LifeOfAnAnnounce) {
    ASSERT_FALSE(HasFatalFailure());
    const auto data = pattern(31, 4);
    set(ann(data));
    // The parameters' answer held back, so the start is caught starting.
    ctrl(0).on(kSetParams).delay(std::chrono::milliseconds(1500)).once();
    EXPECT_EQ(call(a_, "annstart 1", "ANNSTART"), "0");
    EXPECT_EQ(call(a_, "annstart 1", "ANNSTART"), kWrongState) << "start while starting";
    EXPECT_EQ(call(a_, "annstop 1", "ANNSTOP"), kWrongState) << "stop while starting";
    EXPECT_EQ(slot(a_, "announce_enable_cb"), "btsrv_task 1 0");

    // Removing a running announce is refused, and it keeps running.
    EXPECT_EQ(call(a_, "annremove 1", "ANNREMOVE"), kWrongState);
    seek();
    EXPECT_EQ(result().data, hexs(data));
    stop_seek();
    EXPECT_FALSE(saw(a_, "announce_remove_cb"));
    EXPECT_EQ(count_of(ctrl(0), kRemoveAdv), 0u);

    EXPECT_EQ(call(a_, "annstop 1", "ANNSTOP"), "0");
    EXPECT_EQ(slot(a_, "announce_disable_cb"), "btsrv_task 1 0");
    EXPECT_EQ(call(a_, "annstop 1", "ANNSTOP"), kWrongState) << "stop while idle";
    EXPECT_EQ(call(a_, "annstart 1", "ANNSTART"), "0") << "start again";
    EXPECT_EQ(slot(a_, "announce_enable_cb"), "btsrv_task 1 0");
    EXPECT_EQ(call(a_, "annstop 1", "ANNSTOP"), "0");
    EXPECT_EQ(slot(a_, "announce_disable_cb"), "btsrv_task 1 0");
    EXPECT_EQ(call(a_, "annremove 1", "ANNREMOVE"), "0");
    EXPECT_EQ(slot(a_, "announce_remove_cb"), "btsrv_task 1 0");
    EXPECT_EQ(call(a_, "annstart 1", "ANNSTART"), kInvalid) << "start after removal";

    // Without announce data the stack keeps the start's request as its
    // pending one: a later start of the id must not lose it (the asan
    // build's leak check in A's process).
    start(ann({}, 2));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(a_, "annstop 2", "ANNSTOP"), "0");
        EXPECT_EQ(slot(a_, "announce_disable_cb"), "btsrv_task 2 0");
        EXPECT_EQ(call(a_, "annstart 2", "ANNSTART"), "0");
        EXPECT_EQ(slot(a_, "announce_enable_cb"), "btsrv_task 2 0");
    }
    expect_clean_exit();
}

TEST_F(SrvAirTest, ConnectingEndsTheAnnounceAndItCanStartAgain) {
    ASSERT_FALSE(HasFatalFailure());
    start(ann(pattern(31, 6)));
    b_.send("connect 0 " + a_addr_);
    EXPECT_EQ(field(next(b_, "CONN "), 2), "0");
    EXPECT_EQ(slot(a_, "announce_terminal_cb"), "btsrv_task 1");
    EXPECT_EQ(call(a_, "annstart 1", "ANNSTART"), "0");
    EXPECT_EQ(slot(a_, "announce_enable_cb"), "btsrv_task 1 0");
    expect_clean_exit();
}

// A step the controller refuses once ends the start, and the application
// hears of it; the next start without the rule works.
struct Refusal {
    const char *name;
    uint16_t opcode;
    Announce announce;
    bool announced_before;  // started and stopped with other data first
};

TEST_F(SrvAirTest, RefusedAnnounceStepsEndTheStartWithTheirStatus) {
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<Refusal> rows = {
        {"parameters, new id", kSetParams, ann(pattern(31, 1), 1), false},
        {"announce data, new id, mode 0", kSetData, ann(pattern(31, 2), 2), false},
        {"seek-response data, mode 3", kSetRsp, ann(pattern(31, 3), 3, 3, pattern(9, 3)),
         false},
        {"announce data, id announced before", kSetData, ann(pattern(31, 4), 1), true},
    };
    seek();
    uint8_t seed = 100;
    // A starts the row's announce with fresh data; B, seeking, hears that
    // data next; A stops it.
    auto announced_and_stopped = [&](const Announce &row) {
        Announce a = row;
        a.data = pattern(31, seed++);
        start(a);
        EXPECT_EQ(result().data, hexs(a.data));
        const std::string id = std::to_string(a.id);
        EXPECT_EQ(call(a_, "annstop " + id, "ANNSTOP"), "0");
        EXPECT_EQ(slot(a_, "announce_disable_cb"), "btsrv_task " + id + " 0");
    };
    for (const Refusal &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = std::to_string(row.announce.id);
        if (row.announced_before) announced_and_stopped(row.announce);
        ctrl(0).clear_record();
        ctrl(0).on(row.opcode).refuse_complete(0x12).once();
        set(row.announce);
        EXPECT_EQ(call(a_, "annstart " + id, "ANNSTART"), "0");
        EXPECT_EQ(slot(a_, "announce_enable_cb"), "btsrv_task " + id + " 18");
        EXPECT_EQ(count_of(ctrl(0), kEnableAdv), 0u);
        // Started again without the rule: enabled, and B's next result is
        // the new data (B heard nothing of the refused start).
        announced_and_stopped(row.announce);
    }
    stop_seek();
    expect_clean_exit();
}

TEST_F(SrvAirTest, RefusedSeekStepsReachTheSeekSlots) {
    ASSERT_FALSE(HasFatalFailure());
    const auto data = pattern(31, 8);
    start(ann(data));
    EXPECT_EQ(call(b_, "seekparam 1 0 0x60 0x60 0", "SEEKPARAM"), "0");

    // Parameters refused: no enable goes out, slot 6 has the refusal.
    ctrl(1).clear_record();
    ctrl(1).on(kSeekParams).refuse_complete(0x12).once();
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), "0");
    EXPECT_EQ(slot(b_, "seek_enable_cb"), "btsrv_task 18");
    // The next start goes through and hears A.
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), "0");
    EXPECT_EQ(slot(b_, "seek_enable_cb"), "btsrv_task 0");
    EXPECT_EQ(only(ctrl(1).commands(), {kSeekParams, kSeekEnable}),
              (std::vector<uint16_t>{kSeekParams, kSeekParams, kSeekEnable}));
    EXPECT_EQ(result().data, hexs(data));
    stop_seek();

    // The enable refused: the stack reports it as a disable result.
    ctrl(1).on(kSeekEnable).refuse_complete(0x0C).once();
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), "0");
    EXPECT_EQ(slot(b_, "seek_disable_cb"), "btsrv_task 12");
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), "0");
    EXPECT_EQ(slot(b_, "seek_enable_cb"), "btsrv_task 0");
    EXPECT_EQ(result().data, hexs(data));
    stop_seek();
    expect_clean_exit();
}

TEST_F(SrvAirTest, SeekCallsOutOfOrder) {
    ASSERT_FALSE(HasFatalFailure());
    b_.send("logwatch please start first");
    next(b_, "WATCHING");
    b_.send("logwatch stop device seek failed");
    next(b_, "WATCHING");
    EXPECT_EQ(call(b_, "seekstop", "SEEKSTOP"), kWrongState);
    EXPECT_EQ(next(b_, "LOGLINE "), "LOGLINE device is not scaning, please start first.");
    EXPECT_EQ(next(b_, "LOGLINE "), "LOGLINE uapi sle stop device seek failed ret: 0x8000600a");

    // Once seeking, a start is refused.
    seek();
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), kWrongState);
    stop_seek();

    // A second start before the first is enabled: its parameters reach the
    // stack while the enable's answer is awaited, and the stack drops them.
    // The enable's answer is then heard once, as the enable it is, and the
    // layer knows the seek runs: a further start is refused.
    b_.send("logwatch request dropped");
    next(b_, "WATCHING");
    ctrl(1).clear_record();
    ctrl(1).on(kSeekEnable).silent().once();  // answered below
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), "0");
    EXPECT_TRUE(ctrl(1).wait_command(kSeekEnable, kWait).has_value());
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), "0");
    EXPECT_EQ(next(b_, "LOGLINE "), "LOGLINE nox dd mgr set scan seek_req_state = 0xd busy, request dropped");
    ASSERT_TRUE(ctrl(1).inject(sle::sim::command_complete(kSeekEnable, 1, 0)));
    EXPECT_EQ(slot(b_, "seek_enable_cb"), "btsrv_task 0");
    EXPECT_EQ(call(b_, "seekstart", "SEEKSTART"), kWrongState);
    EXPECT_EQ(only(ctrl(1).commands(), {kSeekParams, kSeekEnable}),
              (std::vector<uint16_t>{kSeekParams, kSeekEnable}));
    stop_seek();
    // The stop's slot 7 was the only one; slot 6 came once.
    size_t enables = 0, disables = 0;
    for (const auto &l : b_.lines()) {
        enables += l.rfind("seek_enable_cb ", 0) == 0;
        disables += l.rfind("seek_disable_cb ", 0) == 0;
    }
    EXPECT_EQ(enables, 2u);   // the plain seek above and this one
    EXPECT_EQ(disables, 2u);  // the two stops
    expect_clean_exit();
}

TEST_F(SrvAirTest, DisableWhileAnnouncingAndSeekingLeavesNothingBehind) {
    ASSERT_FALSE(HasFatalFailure());
    start(ann(pattern(31, 1), 1));
    start(ann(pattern(31, 2), 2));
    set(ann(pattern(31, 3), 3));
    ctrl(0).on(kSetData).delay(std::chrono::milliseconds(1000)).once();
    a_.send("logwatch cannot find discovery info");
    next(a_, "WATCHING");
    ctrl(0).clear_record();
    EXPECT_EQ(call(a_, "annstart 3", "ANNSTART"), "0");
    EXPECT_TRUE(ctrl(0).wait_command(kSetData, kWait).has_value());
    EXPECT_EQ(call(a_, "disable", "DISABLE"), "0");
    EXPECT_EQ(slot(a_, "sle_disable_cb"), "btsrv_task 0");

    const auto cmds = ctrl(0).commands();
    const auto reset = std::find(cmds.begin(), cmds.end(), kReset);
    ASSERT_NE(reset, cmds.end());
    std::vector<std::vector<uint8_t>> disables;
    for (const auto &p : params_of(ctrl(0), kEnableAdv))
        if (!p.empty() && p[0] == 0) disables.push_back(p);
    std::sort(disables.begin(), disables.end());
    EXPECT_EQ(disables, (std::vector<std::vector<uint8_t>>{{0, 1, 0, 0, 0}, {0, 2, 0, 0, 0}}));
    EXPECT_EQ(std::count(cmds.begin(), reset, kEnableAdv), 2);

    // B hears none of A's sets.
    seek();
    // A comes back with no entry: id 1 must be set again.
    EXPECT_EQ(enable_host(a_), a_addr_);
    EXPECT_EQ(call(a_, "annstart 1", "ANNSTART"), kInvalid);
    const auto fresh = pattern(31, 77);
    start(ann(fresh, 1));
    EXPECT_EQ(result().data, hexs(fresh)) << "B heard A's earlier sets";
    // Nothing reached the table after the disable; the late events (id 3's
    // data, the disables of 1 and 2) found no entry and were only logged.
    for (const auto &l : a_.lines()) {
        for (const char *s : {"announce_enable_cb btsrv_task 3", "announce_disable_cb", "announce_terminal_cb",
                              "announce_remove_cb"}) {
            EXPECT_NE(l.rfind(s, 0), 0u) << l;
        }
    }
    EXPECT_TRUE(saw(a_, "LOGLINE cannot find discovery info, handle: 0x03."));

    // B's disable while seeking, with the seek disable refused: slot 7 has
    // the refusal, and the cleanup still lets the next enable seek.
    ctrl(1).clear_record();
    ctrl(1).on(kSeekEnable).refuse_complete(0x0C).once();
    EXPECT_EQ(call(b_, "disable", "DISABLE"), "0");
    EXPECT_EQ(slot(b_, "seek_disable_cb"), "btsrv_task 12");
    EXPECT_EQ(slot(b_, "sle_disable_cb"), "btsrv_task 0");
    {
        const auto b_cmds = ctrl(1).commands();
        const auto b_reset = std::find(b_cmds.begin(), b_cmds.end(), kReset);
        EXPECT_NE(std::find(b_cmds.begin(), b_reset, kSeekEnable), b_reset);
        EXPECT_EQ(params_of(ctrl(1), kSeekEnable).front(), (std::vector<uint8_t>{0, 0}));
    }
    EXPECT_EQ(enable_host(b_), b_addr_);
    seek();
    EXPECT_EQ(result().data, hexs(fresh));
    stop_seek();
    expect_clean_exit();
}

// The application's thread sets, starts, stops and removes while B connects
// and disconnects and seeks: no sanitizer report in either host.
TEST_F(SrvAirTest, ApplicationThreadRacesTheStack) {
    ASSERT_FALSE(HasFatalFailure());
    a_.send("churn 40");
    for (int i = 0; i < 20; ++i) {
        b_.send("seekparam 1 0 0x60 0x60 0");
        b_.send("seekstart");
        b_.send("connect 0 " + a_addr_);
        const std::string c = next(b_, "CONN ");
        if (field(c, 1) == "0" && field(c, 2) == "0") {
            b_.send("disconnect " + a_addr_);
            next(b_, "CONN ");
        }
        b_.send("seekstop");
    }
    EXPECT_EQ(next(a_, "CHURN "), "CHURN 40");
    EXPECT_EQ(call(a_, "disable", "DISABLE"), "0");
    EXPECT_EQ(slot(a_, "sle_disable_cb"), "btsrv_task 0");
    drain(a_);  // the churn's callbacks all came before slot 1
    EXPECT_EQ(enable_host(a_), a_addr_);
    start(ann(pattern(31, 1), 1));
    expect_clean_exit();
}

}  // namespace
