// The SSAP client service between host processes on one simulated air:
// both hosts run the service-layer driver. A is the server of the SSAP
// server service (trees S 16-20 and T 21-23, see driver/srv_driver_ssaps.cpp),
// B registers its printing table and client 1 and connects with
// sle_connect_remote_device; A's links take MTU 1500. Traffic starts once both links read device type
// 4 or more (both controllers report a company outside the known ones). B's
// stack timers run on the test time scale. With three hosts, C serves the
// same trees and B is a client of both.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "nox_air_addresses.h"
#include "nox_host_process.h"

using namespace nox_test;
using namespace nox_test::air_addr;

namespace {

constexpr unsigned kScale = 10;

class SsapcAirTest : public AirTest {
 protected:
    void SetUp() override {
        set_fixed_addresses(sim_.server(), 3);
        start_hosts({NOX_HOST_DRIVER, NOX_HOST_DRIVER});
        ASSERT_FALSE(HasFatalFailure());
        b_.send("timescale " + std::to_string(kScale));
        ASSERT_EQ(next(b_, "TIMESCALE "), "TIMESCALE " + std::to_string(kScale));
        a_.send("ssapscb");
        ASSERT_EQ(next(a_, "SSAPSCB "), "SSAPSCB 0");
        a_.send("sreg 1234");
        ASSERT_EQ(next(a_, "SREG "), "SREG 0 1");
        a_.send("sinfo 1 1500 257");
        ASSERT_EQ(next(a_, "SINFO "), "SINFO 0");
        a_.send("strees 1");
        ASSERT_EQ(next(a_, "STREES "), "STREES 16 21 0 0");
        ASSERT_EQ(field(next(a_, "start_service_cb "), 3), "16");
        ASSERT_EQ(field(next(a_, "start_service_cb "), 3), "21");
        b_.send("ccb");
        ASSERT_EQ(next(b_, "CCB "), "CCB 0");
        b_.send("creg");
        ASSERT_EQ(next(b_, "CREG "), "CREG 0 1");
    }
    void TearDown() override {
        for (HostProcess *h : {&a_, &b_}) {
            h->stop();
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0) << h->exit_status();
        }
    }
    // B connects to A; waits for both device types. B's connection id.
    std::string join() {
        const auto [b, a] = connect(b_, a_, kA);
        a_conn_ = std::to_string(a);
        EXPECT_TRUE(eventually([&] { return devtype(b_, kA) >= 4 && devtype(a_, kB) >= 4; }));
        conn_ = std::to_string(b);
        return conn_;
    }
    unsigned devtype(HostProcess &h, const std::string &peer) {
        h.send("sdevtype " + peer);
        return unsigned(std::stoul("0" + field(next(h, "SDEVTYPE "), 1)));
    }
    // A command on B and its answer line.
    std::string b(const std::string &cmd) {
        b_.send(cmd);
        std::string name = cmd.substr(0, cmd.find(' '));
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        return next(b_, name + " ");
    }
    // The next callback line of B with that name, without the callback's
    // name and with the thread checked.
    std::string cb(const std::string &name) {
        const std::string l = next(b_, name + " ");
        if (l.empty()) return l;
        EXPECT_EQ(field(l, 1), "btsrv_task") << l;
        const size_t at = l.find(' ', name.size() + 1);
        return at == std::string::npos ? std::string() : l.substr(at + 1);
    }
    size_t count(const std::string &name) {
        size_t n = 0;
        for (const auto &l : b_.lines()) n += l.rfind(name + " ", 0) == 0;
        return n;
    }
    // c conn ... as B prints it for client 1.
    std::string c1(const std::string &rest) const { return "1 " + conn_ + " " + rest; }

    // A command on A and its answer line.
    std::string a(const std::string &cmd) {
        a_.send(cmd);
        std::string name = cmd.substr(0, cmd.find(' '));
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        return next(a_, name + " ");
    }
    // A's read_request_cb line of the next read of P3 (held for A's
    // application); other reads' lines are passed over.
    std::string held_p3() {
        std::string l = next(a_, "read_request_cb ");
        while (!l.empty() && field(l, 5) != "19") l = next(a_, "read_request_cb ");
        EXPECT_EQ(field(l, 5), "19") << "no held read of P3 at A";
        return l;
    }
    // A's application answers that held read on its connection a_side with
    // value (hex); B's read_cfm_cb.
    std::string answer_held(const std::string &held, const std::string &a_side, const std::string &value) {
        EXPECT_EQ(a("srsp 1 " + a_side + " " + field(held, 4) + " 0 " + value), "SRSP 0");
        return cb("read_cfm_cb");
    }
    // Channel-10 payloads B's host wrote on its link.
    std::vector<std::vector<uint8_t>> b_sent() {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &r : ctrl(1).written_records(uint16_t(std::stoul(conn_))))
            if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) out.emplace_back(r.begin() + 4, r.end());
        return out;
    }

    std::string conn_, a_conn_;
};

TEST_F(SsapcAirTest, DiscoveryReadsWritesAndExchange) {
    const std::string conn = join();
    const std::string t_uuid = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

    // Services, then T alone by its UUID.
    EXPECT_EQ(b("cfind 1 " + conn + " 1 0 0 -"), "CFIND 0");
    EXPECT_EQ(cb("find_structure_cb"), c1("16 20 005a 0"));
    EXPECT_EQ(cb("find_structure_cb"), c1("21 23 " + t_uuid + " 0"));
    EXPECT_EQ(cb("find_structure_cmp_cb"), c1("1 - 0"));
    EXPECT_EQ(b("cfind 1 " + conn + " 1 0 0 " + t_uuid), "CFIND 0");
    EXPECT_EQ(cb("find_structure_cb"), c1("21 23 " + t_uuid + " 0"));
    EXPECT_EQ(cb("find_structure_cmp_cb"), c1("1 " + t_uuid + " 0"));
    EXPECT_EQ(count("find_structure_cb"), 3u);

    // Properties of S with their operate indications; P2 has a CCC.
    EXPECT_EQ(b("cfind 1 " + conn + " 3 16 20 -"), "CFIND 0");
    EXPECT_EQ(cb("find_property_cb"), c1("17 1 0 - 0"));
    EXPECT_EQ(cb("find_property_cb"), c1("18 1f 1 02 0"));
    EXPECT_EQ(cb("find_property_cb"), c1("19 7 0 - 0"));
    EXPECT_EQ(cb("find_property_cb"), c1("20 4 0 - 0"));
    EXPECT_EQ(cb("find_structure_cmp_cb"), c1("3 - 0"));
    // Type 0 goes down as it is; the server refuses it with 2.
    EXPECT_EQ(b("cfind 1 " + conn + " 0 0 0 -"), "CFIND 0");
    EXPECT_EQ(cb("find_structure_cmp_cb"), c1("0 - 2"));

    // Reads: by handle, by UUID over everything, and of a property without
    // the read bit (an error, reported once).
    EXPECT_EQ(b("cread 1 " + conn + " 17 0"), "CREAD 0");
    EXPECT_EQ(cb("read_cfm_cb"), c1("17 0 5 68656c6c6f 0"));
    EXPECT_EQ(b("cruuid 1 " + conn + " 0 1 65535 2a00"), "CRUUID 0");
    EXPECT_EQ(cb("read_cfm_cb"), c1("17 0 5 68656c6c6f 0"));
    EXPECT_EQ(cb("read_cfm_cb"), c1("22 0 5 776f726c64 0"));
    EXPECT_EQ(cb("read_by_uuid_cmp_cb"), c1("002a 0 1 65535 0"));
    EXPECT_EQ(b("cread 1 " + conn + " 20 0"), "CREAD 0");
    EXPECT_EQ(cb("read_cfm_cb"), c1("20 0 0 null 6"));

    // Writes: a request with its response, a refused one, a command.
    EXPECT_EQ(b("cwreq 1 " + conn + " 18 0 616263"), "CWREQ 0");
    EXPECT_EQ(cb("write_cfm_cb"), c1("18 0 3 616263 0"));
    const std::string wr = next(a_, "write_request_cb ");
    EXPECT_EQ(field(wr, 5), "18") << wr;
    EXPECT_EQ(field(wr, 9), "616263") << wr;
    EXPECT_EQ(b("cwreq 1 " + conn + " 20 0 01"), "CWREQ 0");
    EXPECT_EQ(cb("write_cfm_cb"), c1("0 0 0 null 8"));
    EXPECT_EQ(b("cwcmd 1 " + conn + " 18 0 01"), "CWCMD 0");
    const std::string wc = next(a_, "write_request_cb ");
    EXPECT_EQ(field(wc, 7), "0") << "no response wanted: " << wc;

    // Exchange: the MTU in force comes back.
    EXPECT_EQ(b("cxmtu 1 " + conn + " 512"), "CXMTU 0");
    const std::string x = cb("exchange_info_cb");
    EXPECT_EQ(field(x, 2), "512") << x;
    EXPECT_EQ(field(x, 3), "101") << x;
    EXPECT_EQ(field(x, 4), "0") << x;
    EXPECT_EQ(field(next(a_, "mtu_changed_cb "), 4), "512");

    // Notifications and indications after B's CCC writes; the indication is
    // confirmed with 1 before B's application hears it.
    EXPECT_EQ(b("cwreq 1 " + conn + " 18 2 0100"), "CWREQ 0");
    cb("write_cfm_cb");
    EXPECT_EQ(a("snotify 1 " + a_conn_ + " 18 0 a1a2"), "SNOTIFY 0");
    EXPECT_EQ(cb("notification_cb"), "0 " + conn + " 18 0 2 a1a2 0");
    EXPECT_EQ(b("cwreq 1 " + conn + " 18 2 0200"), "CWREQ 0");
    cb("write_cfm_cb");
    EXPECT_EQ(a("snotify 1 " + a_conn_ + " 18 0 b1"), "SNOTIFY 0");
    EXPECT_EQ(cb("indication_cb"), "0 " + conn + " 18 0 1 b1 0");
    EXPECT_EQ(field(next(a_, "indicate_cfm_cb "), 4), "1");
    const auto out = b_sent();
    EXPECT_NE(std::find(out.begin(), out.end(), std::vector<uint8_t>{0x11, 0x03, 0x01}), out.end());
    // A held read of P3, answered by A's application: its value at B.
    EXPECT_EQ(b("cread 1 " + conn + " 19 0"), "CREAD 0");
    EXPECT_EQ(answer_held(held_p3(), a_conn_, "c1c2c3"), c1("19 0 3 c1c2c3 0"));


    // An unregistered client id comes back as given.
    EXPECT_EQ(b("cread 200 " + conn + " 17 0"), "CREAD 0");
    EXPECT_EQ(cb("read_cfm_cb"), "200 " + conn + " 17 0 5 68656c6c6f 0");
    // Each error above was reported once.
    EXPECT_EQ(count("read_cfm_cb"), 6u);
    EXPECT_EQ(count("write_cfm_cb"), 4u);
}

// A discovery started from inside connect_state_changed_cb, before the
// device type is known, goes in the current form and finds S and T, on
// every reconnection.
TEST_F(SsapcAirTest, DiscoveryFromTheConnectionCallbackOnEachReconnection) {
    EXPECT_EQ(b("cauto 1"), "CAUTO 0");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto [bh, ah] = connect(b_, a_, kA);
        conn_ = std::to_string(bh);
        EXPECT_EQ(next(b_, "CAUTOFIND "), "CAUTOFIND " + conn_ + " 0");
        EXPECT_EQ(cb("find_structure_cb"), c1("16 20 005a 0"));
        EXPECT_EQ(field(cb("find_structure_cb"), 2), "21");
        EXPECT_EQ(cb("find_structure_cmp_cb"), c1("1 - 0"));
        // A held read answered on each new connection.
        EXPECT_EQ(b("cread 1 " + conn_ + " 19 0"), "CREAD 0");
        EXPECT_EQ(answer_held(held_p3(), std::to_string(ah), "c1c2c3"), c1("19 0 3 c1c2c3 0"));
        b_.send("disconnect " + kA);
        EXPECT_EQ(next(b_, "POSTED "), "POSTED 0");
        EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
        EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    }
}

// Requests A's application never answers, and requests whose answers are
// lost, end with 238; a link loss ends the pending and the queued request
// with 2 before the application hears of the loss.
TEST_F(SsapcAirTest, TimeOutsAndLinkLoss) {
    const std::string conn = join();
    EXPECT_EQ(b("cread 1 " + conn + " 19 0"), "CREAD 0");
    EXPECT_EQ(cb("read_cfm_cb"), c1("19 0 0 null 238"));
    next(a_, "read_request_cb ");  // held and never answered
    // A keeps that access; the next read of P3 is held apart and answered.
    EXPECT_EQ(b("cread 1 " + conn + " 19 0"), "CREAD 0");
    EXPECT_EQ(answer_held(held_p3(), a_conn_, "c1c2c3"), c1("19 0 3 c1c2c3 0"));
    EXPECT_EQ(b("cwreq 1 " + conn + " 19 0 01"), "CWREQ 0");
    EXPECT_EQ(cb("write_cfm_cb"), c1("19 0 0 null 238"));

    using sle::sim::DropRule;
    for (const uint8_t op : {0x05, 0x0B, 0x03}) ctrl(0).add_drop_rule(DropRule::tm_frame(DropRule::Direction::kFromHost, 10, {op}));
    EXPECT_EQ(b("cfind 1 " + conn + " 1 0 0 -"), "CFIND 0");
    EXPECT_EQ(cb("find_structure_cmp_cb"), c1("1 - 238"));
    EXPECT_EQ(b("cruuid 1 " + conn + " 0 1 65535 2a00"), "CRUUID 0");
    EXPECT_EQ(cb("read_by_uuid_cmp_cb"), c1("002a 0 1 65535 238"));
    EXPECT_EQ(b("cxmtu 1 " + conn + " 512"), "CXMTU 0");
    EXPECT_EQ(field(cb("exchange_info_cb"), 4), "238");

    // A held read and a write request behind it when A disconnects: the
    // read has reached A's application, and B's scheduler has queued the
    // write (a request posted after the link is gone is dropped unreported).
    EXPECT_EQ(b("cread 1 " + conn + " 19 0"), "CREAD 0");
    EXPECT_EQ(field(next(a_, "read_request_cb "), 5), "19");
    EXPECT_EQ(b("cwreq 1 " + conn + " 18 0 01"), "CWREQ 0");
    devtype(b_, kA);  // runs on B's scheduler thread, behind the write
    a_.send("disconnect " + kB);
    EXPECT_EQ(next(a_, "POSTED "), "POSTED 0");
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
    // CONN is the first line of connect_state_changed_cb: the two requests
    // ended before it.
    const bool both = eventually([&] { return count("write_cfm_cb") >= 2 && count("read_cfm_cb") >= 3; });
    if (!both)
        for (const auto &l : b_.lines()) printf("B| %s\n", l.c_str());
    ASSERT_TRUE(both);
    std::vector<std::string> order;
    for (const auto &l : b_.lines()) {
        if (l.rfind("read_cfm_cb ", 0) == 0 || l.rfind("write_cfm_cb ", 0) == 0) {
            if (l.size() > 2 && l.compare(l.size() - 2, 2, " 2") == 0) order.push_back(l.substr(0, l.find(' ')));
        } else if (l.rfind("CONN 2 ", 0) == 0) {
            order.push_back("CONN");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"read_cfm_cb", "write_cfm_cb", "CONN"}));
    EXPECT_EQ(cb("read_cfm_cb"), c1("19 0 0 null 2"));
    EXPECT_EQ(cb("write_cfm_cb"), c1("18 0 0 null 2"));
}

// B's controller holds its completed packets: write commands fill the link
// until its QoS state reads full, then every request is refused at once;
// with waiting switched on a blocked write command goes after the release.
TEST_F(SsapcAirTest, FullLinkRefusesAndTheWriteCommandWaits) {
    const std::string conn = join();
    ctrl(1).hold_completed(true);
    const std::string fill = b("cwcmds " + conn + " 18 200 3000");
    EXPECT_EQ(field(fill, 2), "80006010") << fill;
    for (const std::string &cmd : {"cfind 1 " + conn + " 1 0 0 -", "cread 1 " + conn + " 17 0",
                                  "cruuid 1 " + conn + " 0 1 65535 2a00", "cwreq 1 " + conn + " 18 0 01",
                                  "cxmtu 1 " + conn + " 512"})
        EXPECT_EQ(field(b(cmd), 1), "80006010") << cmd;
    EXPECT_EQ(b("sbuff 10"), "SBUFF 0");
    EXPECT_EQ(b("swait 2000"), "SWAIT 0");
    b_.send("cwcmdbg " + conn + " 18 ab");
    ctrl(1).hold_completed(false);
    EXPECT_EQ(next(b_, "CWCMDBG "), "CWCMDBG 0");
}

// B disables and enables SLE and connects again: client 1 and its table
// still work.
TEST_F(SsapcAirTest, ClientAndTableSurviveDisableAndEnable) {
    join();
    EXPECT_EQ(b("disable"), "DISABLE 0");
    next(b_, "sle_disable_cb ");
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    ASSERT_EQ(enable_host(b_), kB);
    const std::string conn = join();
    EXPECT_EQ(b("cread 1 " + conn + " 17 0"), "CREAD 0");
    EXPECT_EQ(cb("read_cfm_cb"), c1("17 0 5 68656c6c6f 0"));
    EXPECT_EQ(b("creg"), "CREG 0 2");
}

}  // namespace

namespace {

// B is a client of A and of C, both serving S and T.
class SsapcThreeHostTest : public SsapcAirTest {
 protected:
    void SetUp() override {
        SsapcAirTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(c_.start(path()));
        ASSERT_EQ(enable_host(c_), kC);
        for (const char *cmd : {"ssapscb", "sreg 1234", "sinfo 1 1500 257", "strees 1"}) c_.send(cmd);
        ASSERT_EQ(next(c_, "STREES "), "STREES 16 21 0 0");
        ASSERT_EQ(field(next(c_, "start_service_cb "), 3), "16");
        ASSERT_EQ(field(next(c_, "start_service_cb "), 3), "21");
    }
    void TearDown() override {
        c_.stop();
        EXPECT_TRUE(WIFEXITED(c_.exit_status()) && WEXITSTATUS(c_.exit_status()) == 0) << c_.exit_status();
        SsapcAirTest::TearDown();
    }
};

TEST_F(SsapcThreeHostTest, EachServerItsOwnConnection) {
    const std::string to_a = join();
    const std::string a_side = a_conn_;
    const auto [bc, cb_] = connect(b_, c_, kC);
    const std::string to_c = std::to_string(bc), c_side = std::to_string(cb_);
    ASSERT_TRUE(eventually([&] { return devtype(b_, kC) >= 4 && devtype(c_, kB) >= 4; }));

    // A holds B's read of P3; B's read of C goes and comes back meanwhile,
    // then A's application answers.
    EXPECT_EQ(b("cread 1 " + to_a + " 19 0"), "CREAD 0");
    const std::string held = held_p3();
    EXPECT_EQ(b("cread 1 " + to_c + " 17 0"), "CREAD 0");
    EXPECT_EQ(cb("read_cfm_cb"), "1 " + to_c + " 17 0 5 68656c6c6f 0");
    EXPECT_EQ(answer_held(held, a_side, "c1c2c3"), "1 " + to_a + " 19 0 3 c1c2c3 0");

    for (const auto &[conn, host, side] :
         {std::make_tuple(to_a, &a_, a_side), std::make_tuple(to_c, &c_, c_side)}) {
        EXPECT_EQ(b("cwreq 1 " + conn + " 18 2 0100"), "CWREQ 0");
        cb("write_cfm_cb");
        host->send("snotify 1 " + side + " 18 0 " + (host == &a_ ? "aa" : "cc"));
        EXPECT_EQ(next(*host, "SNOTIFY "), "SNOTIFY 0");
        EXPECT_EQ(cb("notification_cb"), "0 " + conn + " 18 0 1 " + (host == &a_ ? "aa" : "cc") + " 0");
    }
}

}  // namespace
