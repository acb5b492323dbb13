// The transmission service between hosts: each host is the service-layer
// driver (driver/) in its own process with a fixed address, its own store and
// the test time scale, on one simulated air. B connects to A; B records what
// arrives on the spare fixed channel 0x20.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/srv_driver_payload.h"
#include "nox_air_addresses.h"
#include "nox_host_process.h"

using namespace nox_test;
using namespace nox_test::air_addr;

namespace {

constexpr unsigned kScale = 10;
constexpr unsigned kTcid = 0x20;
constexpr unsigned kSsapTcid = 10;

class TmAirTest : public AirTest {
 protected:
    void TearDown() override {
        // A sanitizer report in a host makes its exit status non-zero.
        for (HostProcess *h : {&a_, &b_}) {
            h->stop();
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0) << h->exit_status();
        }
    }
    // A and B on the test time scale, A's transmission table registered
    // before its enable; B records channel 0x20 and connects to A.
    void up() {
        set_fixed_addresses(sim_.server(), 2);
        ASSERT_TRUE(sim_.start());
        for (HostProcess *h : {&a_, &b_}) {
            ASSERT_TRUE(h->start(path()));
            EXPECT_EQ(call(*h, "timescale " + std::to_string(kScale), "TIMESCALE"),
                      "TIMESCALE " + std::to_string(kScale));
        }
        EXPECT_EQ(call(a_, "tmreg", "TMREG"), "TMREG 0");
        ASSERT_EQ(enable_host(a_), kA);
        ASSERT_EQ(enable_host(b_), kB);
        EXPECT_EQ(call(b_, "rxreg " + std::to_string(kTcid), "RXREG"), "RXREG 0");
        connect_b();
    }
    void connect_b() {
        b_.send("connect 0 " + kA);
        EXPECT_EQ(next(b_, "POSTED "), "POSTED 0");
        const std::string f = next(b_, "CONN ");
        const std::string t = next(a_, "CONN ");
        ASSERT_EQ(field(f, 1), "0");
        ASSERT_EQ(field(t, 1), "0");
        hb_ = field(f, 3);
        ha_ = field(t, 3);
    }
    std::string call(HostProcess &h, const std::string &cmd, const std::string &answer) {
        h.send(cmd);
        return next(h, answer + " ");
    }
    // The RX line a frame of this payload gives on B.
    std::string rx_line(const std::vector<uint8_t> &payload) {
        char d[9];
        snprintf(d, sizeof d, "%08x", srv_driver::digest(payload.data(), payload.size()));
        return "RX schedule_loop " + hb_ + " " + std::to_string(kTcid) + " " + std::to_string(payload.size()) + " " + d;
    }
    static size_t lines_starting(HostProcess &h, const std::string &prefix) {
        size_t n = 0;
        for (const auto &l : h.lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::string> rx_lines() {
        std::vector<std::string> out;
        for (const auto &l : b_.lines()) {
            if (l.rfind("RX ", 0) == 0) out.push_back(l);
        }
        return out;
    }
    std::vector<std::vector<uint8_t>> records_a() { return ctrl(0).written_records(uint16_t(std::stoul(ha_))); }
    std::vector<std::vector<uint8_t>> records_b() { return ctrl(1).written_records(uint16_t(std::stoul(hb_))); }

    std::string ha_, hb_;
};

// Payloads of 0, 3, 1000 and 8188 bytes arrive once and whole, in order; A
// frees its record right after each call.
TEST_F(TmAirTest, PayloadsArriveWhole) {
    up();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::string> want;
    uint32_t seed = 7;
    for (unsigned n : {0u, 3u, 1000u, 8188u}) {
        EXPECT_EQ(call(a_,
                       "send " + ha_ + " " + std::to_string(kTcid) + " 2 13 " + std::to_string(n) + " 1 " +
                           std::to_string(seed),
                       "SEND"),
                  "SEND 0");
        want.push_back(rx_line(srv_driver::seeded_payload(n, seed)));
        ++seed;
    }
    for (const auto &w : want) EXPECT_EQ(next(b_, "RX "), w);
    // 3 bytes on channel 10: the frame head and the bytes on A's controller.
    EXPECT_EQ(call(a_, "send " + ha_ + " " + std::to_string(kSsapTcid) + " 2 13 3 1 99", "SEND"), "SEND 0");
    std::vector<uint8_t> frame = {0x0A, 0x00, 0x03, 0x00};
    const auto p = srv_driver::seeded_payload(3, 99);
    frame.insert(frame.end(), p.begin(), p.end());
    ASSERT_TRUE(eventually([&] {
        const auto r = records_a();
        return std::find(r.begin(), r.end(), frame) != r.end();
    }));
    EXPECT_EQ(rx_lines().size(), want.size());
}

// What each record gives, and what reaches B.
TEST_F(TmAirTest, RecordsAndTheirResults) {
    up();
    ASSERT_FALSE(HasFatalFailure());
    const std::string dest = ha_ + " " + std::to_string(kTcid);
    EXPECT_EQ(call(a_, "send " + dest + " 2 4 20 1 1", "SEND"), "SEND 0");
    EXPECT_EQ(next(b_, "RX "), rx_line(srv_driver::seeded_payload(20, 1)));
    EXPECT_EQ(call(a_, "send " + dest + " 2 9 20 1 2", "SEND"), "SEND 0");
    EXPECT_EQ(next(b_, "RX "), rx_line(srv_driver::seeded_payload(20, 2)));
    EXPECT_EQ(call(a_, "send " + dest + " 2 3 20 1 3", "SEND"), "SEND 5");
    EXPECT_EQ(call(a_, "send " + dest + " 3 13 20 1 4", "SEND"), "SEND 4");
    EXPECT_EQ(call(a_, "sendnull", "SENDNULL"), "SENDNULL 9");
    const std::string dyn = field(call(a_, "dyn " + ha_, "DYN"), 1);
    ASSERT_NE(dyn, "0");
    EXPECT_EQ(call(a_, "send " + ha_ + " " + dyn + " 2 13 20 1 5", "SEND"), "SEND 2");
    // After the disconnection the old conn_id is refused; the queued copy
    // went with the link (LSan in A).
    EXPECT_EQ(call(b_, "disconnect " + kA, "POSTED"), "POSTED 0");
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    EXPECT_TRUE(eventually([&] { return call(a_, "record " + ha_, "RECORD") == "RECORD 0"; }));
    EXPECT_EQ(call(a_, "send " + dest + " 2 13 20 1 6", "SEND"), "SEND 5");
    EXPECT_EQ(call(a_, "qos " + ha_, "QOS"), "QOS 0 0");
    EXPECT_EQ(rx_lines().size(), 2u);
}

// The capability request on channel 2 and B's answer; refusals send nothing.
// (The link's own capability exchange, mask 0xA0, runs beside it.)
TEST_F(TmAirTest, CapabilityRequest) {
    up();
    ASSERT_FALSE(HasFatalFailure());
    // A's requests for mask 0xFF: {02 00 08 00} {01 id 04 00 FF 00 00 00}.
    auto requests = [&] {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &r : records_a()) {
            if (r.size() == 12 &&
                std::vector<uint8_t>(r.begin(), r.begin() + 5) == std::vector<uint8_t>{0x02, 0x00, 0x08, 0x00, 0x01} &&
                std::vector<uint8_t>(r.begin() + 6, r.end()) ==
                    std::vector<uint8_t>{0x04, 0x00, 0xFF, 0x00, 0x00, 0x00}) {
                out.push_back(r);
            }
        }
        return out;
    };
    EXPECT_EQ(call(a_, "capreq 77 0xFF", "CAPREQ"), "CAPREQ " + std::to_string(0x8000600Au));
    EXPECT_EQ(call(a_, "capreq " + ha_ + " null", "CAPREQ"), "CAPREQ " + std::to_string(0x80006014u));
    EXPECT_EQ(call(a_, "capreq " + ha_ + " 0xFF", "CAPREQ"), "CAPREQ 0");
    ASSERT_TRUE(eventually([&] { return !requests().empty(); }));
    const uint8_t id = requests()[0][5];
    // B answers that identifier with mask 0xEA and length field 18.
    EXPECT_TRUE(eventually([&] {
        for (const auto &r : records_b()) {
            if (r.size() >= 12 && r[0] == 0x02 && r[1] == 0x00 && r[4] == 0x02 && r[5] == id && r[6] == 18 &&
                r[7] == 0 && r[8] == 0xEA) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(requests().size(), 1u);
}

// A's completed packets are held: priority-1 frames until A's record reads
// 2, having read 1 before; no idle call meanwhile. The release brings 0 and
// the idle call on the service task; B receives whole frames in order.
TEST_F(TmAirTest, BusyThenIdle) {
    up();
    ASSERT_FALSE(HasFatalFailure());
    // The link's own capability exchange is out (A's request and its answer
    // to B's), then a last frame before the hold and its idle report.
    ASSERT_TRUE(eventually([&] {
        size_t n = 0;
        for (const auto &r : records_a()) n += r.size() >= 4 && r[0] == 0x02 && r[1] == 0x00;
        return n >= 2;
    }));
    const size_t idle_seen = lines_starting(a_, "data_send_idle_cb ");
    EXPECT_EQ(call(a_, "send " + ha_ + " " + std::to_string(kTcid) + " 2 13 10 1 4444", "SEND"), "SEND 0");
    EXPECT_EQ(next(b_, "RX "), rx_line(srv_driver::seeded_payload(10, 4444)));
    ASSERT_TRUE(eventually([&] { return lines_starting(a_, "data_send_idle_cb ") > idle_seen; }));
    EXPECT_EQ(call(a_, "qos " + ha_, "QOS"), "QOS 1 0");
    const size_t idle_before = lines_starting(a_, "data_send_idle_cb ");
    const size_t rx_before = rx_lines().size();
    ctrl(0).hold_completed(true);
    const std::string fill = call(a_, "fill " + ha_ + " " + std::to_string(kTcid) + " 1000 400 1000", "FILL");
    const unsigned accepted = unsigned(std::stoul(field(fill, 1)));
    const std::string states = field(fill, 2);
    ASSERT_EQ(states.back(), '2') << fill;
    const size_t one = states.find('1');
    ASSERT_NE(one, std::string::npos) << fill;
    EXPECT_EQ(states.find_first_not_of('0'), one) << "busy before full: " << fill;
    // An idle report of the frame before the hold may still repeat while the
    // fill starts (the HCI layer may report idle more than once per
    // release); once the link reads full, none comes until the release.
    EXPECT_LE(lines_starting(a_, "data_send_idle_cb "), idle_before + 1);
    const size_t idle_full = lines_starting(a_, "data_send_idle_cb ");
    EXPECT_EQ(call(a_, "qos " + ha_, "QOS"), "QOS 1 2");
    EXPECT_EQ(lines_starting(a_, "data_send_idle_cb "), idle_full);
    ctrl(0).hold_completed(false);
    EXPECT_EQ(field(next(a_, "data_send_idle_cb "), 1), "btsrv_task");
    EXPECT_TRUE(eventually([&] { return call(a_, "qos " + ha_, "QOS") == "QOS 1 0"; }));
    // Every frame B got is one A sent, whole, in the order sent.
    std::vector<std::string> sent;
    for (unsigned i = 0; i < accepted; ++i) sent.push_back(rx_line(srv_driver::seeded_payload(1000, 1000 + i)));
    // A last frame after the release: once it is in, every earlier one is.
    EXPECT_EQ(call(a_, "send " + ha_ + " " + std::to_string(kTcid) + " 2 13 10 1 5555", "SEND"), "SEND 0");
    const std::string marker = rx_line(srv_driver::seeded_payload(10, 5555));
    ASSERT_TRUE(eventually([&] {
        const auto l = rx_lines();
        return !l.empty() && l.back() == marker;
    }));
    auto got = rx_lines();
    got.pop_back();
    got.erase(got.begin(), got.begin() + std::ptrdiff_t(rx_before));
    size_t j = 0;
    EXPECT_FALSE(got.empty());
    for (const auto &l : got) {
        while (j < sent.size() && sent[j] != l) ++j;
        ASSERT_LT(j, sent.size()) << "not sent, or out of order: " << l;
        ++j;
    }
    // Every idle call ran on the service task. (The data path raises idle
    // at each completed-packets event that frees all buffers, before it
    // sends what it still queues: more calls may follow the first.)
    EXPECT_EQ(lines_starting(a_, "data_send_idle_cb btsrv_task"), lines_starting(a_, "data_send_idle_cb "));
}

// Without an application table the idle reports are consumed without a call.
TEST_F(TmAirTest, IdleWithoutATable) {
    up();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return lines_starting(a_, "data_send_idle_cb ") >= 1; }));
    EXPECT_EQ(call(a_, "tmregnull", "TMREG"), "TMREG " + std::to_string(0x80006014u));
    const size_t before = lines_starting(a_, "data_send_idle_cb ");
    EXPECT_EQ(call(a_, "send " + ha_ + " " + std::to_string(kTcid) + " 2 13 100 3 1", "SEND"), "SEND 0,0,0");
    for (int i = 0; i < 3; ++i) next(b_, "RX ");
    EXPECT_EQ(call(a_, "qos " + ha_, "QOS"), "QOS 1 0");
    EXPECT_EQ(lines_starting(a_, "data_send_idle_cb "), before);
}

// Two senders on A while B connects and disconnects 20 times and A's
// completed packets are held now and then; a third thread registers the
// four tables again while idle reports and general answers arrive. Every
// send gives 0 or 5 (run under tsan and asan).
TEST_F(TmAirTest, SendersWhileTheLinkComesAndGoes) {
    up();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(call(a_, "sendstress " + ha_ + " " + std::to_string(kTcid), "SENDSTRESS"), "SENDSTRESS started");
    EXPECT_EQ(call(a_, "regloop", "REGLOOP"), "REGLOOP started");
    for (int i = 0; i < 20; ++i) {
        ctrl(0).hold_completed(i % 3 == 1);
        EXPECT_EQ(call(a_, "cslocal", "CSLOCAL"), "CSLOCAL 0");
        ctrl(0).inject_glp_report({0x00, 0x03, 0x00, 0xE8, 0x03, 0x00, 0x00});
        EXPECT_EQ(call(b_, "disconnect " + kA, "POSTED"), "POSTED 0");
        EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
        EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
        ctrl(0).hold_completed(false);
        ctrl(0).set_next_handle(uint16_t(std::stoul(ha_)));
        connect_b();
        ASSERT_FALSE(HasFatalFailure());
    }
    const std::string stop = call(a_, "sendstressstop", "SENDSTRESSSTOP");
    EXPECT_NE(field(stop, 1), "0") << stop;
    EXPECT_EQ(field(stop, 2), "0") << stop;
    const std::string regs = call(a_, "regloopstop", "REGLOOPSTOP");
    EXPECT_EQ(field(regs, 2), "0") << regs;
    EXPECT_GE(lines_starting(a_, "read_local_cs_caps_cb btsrv_task"), 1u);
}

}  // namespace
