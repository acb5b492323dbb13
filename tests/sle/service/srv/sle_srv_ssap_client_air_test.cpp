// The SSAP client service between host processes on one simulated air:
// both hosts run the service-layer driver. A is the server of the SSAP
// server service (trees S 16-20 and T 21-23, see driver/srv_driver_ssaps.cpp),
// B registers its printing table and client 1 and connects with
// sle_connect_remote_device; A's links take MTU 1500. Traffic starts once both links read device type
// 4 or more (both controllers report a company outside the known ones). B's
// stack timers run on the test time scale.
#include <gtest/gtest.h>

#include <algorithm>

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
        a_.send("csrvmtu 1500");
        ASSERT_EQ(next(a_, "CSRVMTU "), "CSRVMTU 0");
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
        (void)a;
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

    std::string conn_;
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
    EXPECT_EQ(b("cwreq 1 " + conn + " 20 0 01"), "CWREQ 0");
    const std::string refused = cb("write_cfm_cb");
    EXPECT_EQ(field(refused, 4), "0") << refused;
    EXPECT_EQ(b("cwcmd 1 " + conn + " 18 0 01"), "CWCMD 0");

    // Exchange: the MTU in force comes back.
    EXPECT_EQ(b("cxmtu 1 " + conn + " 512"), "CXMTU 0");
    const std::string x = cb("exchange_info_cb");
    EXPECT_EQ(field(x, 2), "512") << x;
    EXPECT_EQ(field(x, 3), "101") << x;
    EXPECT_EQ(field(x, 4), "0") << x;

    // An unregistered client id comes back as given.
    EXPECT_EQ(b("cread 200 " + conn + " 17 0"), "CREAD 0");
    EXPECT_EQ(cb("read_cfm_cb"), "200 " + conn + " 17 0 5 68656c6c6f 0");
    // Each error above was reported once.
    EXPECT_EQ(count("read_cfm_cb"), 5u);
    EXPECT_EQ(count("write_cfm_cb"), 2u);
}

// A discovery started from inside connect_state_changed_cb, before the
// device type is known, goes in the current form and finds S and T, on
// every reconnection.
TEST_F(SsapcAirTest, DiscoveryFromTheConnectionCallbackOnEachReconnection) {
    EXPECT_EQ(b("cauto 1"), "CAUTO 0");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto [bh, ah] = connect(b_, a_, kA);
        (void)ah;
        conn_ = std::to_string(bh);
        EXPECT_EQ(next(b_, "CAUTOFIND "), "CAUTOFIND " + conn_ + " 0");
        EXPECT_EQ(cb("find_structure_cb"), c1("16 20 005a 0"));
        EXPECT_EQ(field(cb("find_structure_cb"), 2), "21");
        EXPECT_EQ(cb("find_structure_cmp_cb"), c1("1 - 0"));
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

    // A held read and a write request behind it when A disconnects.
    EXPECT_EQ(b("cread 1 " + conn + " 19 0"), "CREAD 0");
    EXPECT_EQ(b("cwreq 1 " + conn + " 18 0 01"), "CWREQ 0");
    a_.send("disconnect " + kB);
    EXPECT_EQ(next(a_, "POSTED "), "POSTED 0");
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
    // CONN is the first line of connect_state_changed_cb.
    std::vector<std::string> order;
    for (const auto &l : b_.lines()) {
        for (const char *n : {"read_cfm_cb ", "write_cfm_cb ", "CONN "})
            if (l.rfind(n, 0) == 0) order.push_back(l.substr(0, l.find(' ')));
    }
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()),
              (std::vector<std::string>{"read_cfm_cb", "write_cfm_cb", "CONN"}));
    EXPECT_EQ(cb("read_cfm_cb"), c1("19 0 0 null 2"));
    EXPECT_EQ(cb("write_cfm_cb"), c1("18 0 0 null 2"));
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
