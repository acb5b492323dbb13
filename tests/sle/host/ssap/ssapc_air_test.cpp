// SSAP discovery between two hosts on the simulated air (nox_ssap_driver):
// B discovers A's services and properties through the client entry points
// and its module-7 table, in the current form and, with a peer of device
// type 3, in the old form.
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "nox_host_process.h"

using namespace nox_test;

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> ssap_pdus(sle::sim::Controller &c, unsigned handle) {
    std::vector<Bytes> v;
    for (const Bytes &r : c.written_records(uint16_t(handle)))
        if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) v.emplace_back(r.begin() + 4, r.end());
    return v;
}

Bytes unhex(const std::string &s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

uint16_t u16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

const std::string kCustom = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

class SsapcAirTest : public AirTest {
 protected:
    void start(uint16_t company_id) {
        start_hosts(2, NOX_SSAP_DRIVER);
        for (size_t i = 0; i < 2; ++i)
            ctrl(i).update_settings([company_id](sle::sim::Settings &s) { s.company_id = company_id; });
        a_.send("disctrees");
        for (int i = 0; i < 4; ++i) next(a_, "STREE ");
        b_.send("ssapc");
        EXPECT_EQ(next(b_, "RC "), "RC 0");
    }
    std::string next(HostProcess &h, const std::string &prefix) {
        auto l = h.wait_line(prefix);
        EXPECT_TRUE(l.has_value()) << "no line " << prefix;
        return l ? *l : std::string();
    }
    // B connects to A: {B's handle, A's handle}.
    std::pair<unsigned, unsigned> connect() {
        b_.send("connect 0 " + a_addr_);
        const std::string b = next(b_, "CONN ");
        const std::string a = next(a_, "CONN ");
        return {unsigned(std::stoul("0" + field(b, 3))), unsigned(std::stoul("0" + field(a, 3)))};
    }
    unsigned devtype(HostProcess &h, const std::string &peer) {
        h.send("cdevtype " + peer);
        return unsigned(std::stoul(field(next(h, "CDEVTYPE "), 1)));
    }
    // Every module-7 record of the slot that B has reported so far.
    std::vector<Bytes> slot(unsigned n) {
        std::vector<Bytes> out;
        const std::string prefix = "SLOTC " + std::to_string(n) + " ";
        for (const std::string &l : b_.lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(unhex(l.substr(prefix.size())));
        return out;
    }
    // Runs one discovery on B and waits for its completion: its record.
    Bytes discover(const std::string &args) {
        const size_t before = slot(2).size();
        b_.send("disc " + a_addr_ + " " + args);
        EXPECT_EQ(next(b_, "RC "), "RC 0");
        EXPECT_TRUE(eventually([&] { return slot(2).size() > before; }));
        const auto done = slot(2);
        return done.empty() ? Bytes{} : done.back();
    }
    static void expect_clean_exit(HostProcess &h) {
        h.stop();
        EXPECT_TRUE(WIFEXITED(h.exit_status()) && WEXITSTATUS(h.exit_status()) == 0) << h.exit_status();
    }
};

// Four services (three standard, one custom), found with their handles,
// group ends and UUIDs, by UUID, and the properties of one service.
TEST_F(SsapcAirTest, DiscoveryInTheCurrentForm) {
    start(0);
    const auto [bh, ah] = connect();
    ASSERT_TRUE(eventually([&] { return devtype(b_, a_addr_) >= 4 && devtype(a_, b_addr_) >= 4; }));

    const Bytes done = discover("1 0 0");
    ASSERT_EQ(done.size(), 30u);
    EXPECT_EQ(done[0], 0x42);
    EXPECT_EQ(done[1], 4) << "opcode";
    EXPECT_EQ(u16(done, 2), bh);
    EXPECT_EQ(done[29], 0) << "status";
    const auto services = slot(0);
    ASSERT_EQ(services.size(), 4u);
    const uint16_t ranges[4][2] = {{16, 18}, {19, 20}, {21, 22}, {23, 24}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u16(services[i], 1), bh);
        EXPECT_EQ(u16(services[i], 3), ranges[i][0]);
        EXPECT_EQ(u16(services[i], 5), ranges[i][1]);
        EXPECT_EQ(services[i][7], 2) << "type indication";
    }
    EXPECT_EQ(services[0][9], 2);
    EXPECT_EQ(u16(services[0], 24), 0x1801);
    EXPECT_EQ(services[3][9], 16);
    EXPECT_EQ(Bytes(services[3].begin() + 10, services[3].end()), unhex(kCustom));
    // B asked for both kinds; A answered in groups.
    const auto b_sent = ssap_pdus(ctrl(1), bh);
    ASSERT_FALSE(b_sent.empty());
    EXPECT_EQ(b_sent[0], (Bytes{0x04, 0x11, 0x01, 0x00, 0xFF, 0xFF}));
    const auto a_sent = ssap_pdus(ctrl(0), ah);
    ASSERT_FALSE(a_sent.empty());
    EXPECT_EQ(Bytes(a_sent[0].begin(), a_sent[0].begin() + 3), (Bytes{0x05, 0x0B, 0x03}));

    // By the custom UUID: one service, opcode 6.
    const Bytes by_uuid = discover("1 0 0 " + kCustom);
    EXPECT_EQ(by_uuid[1], 6);
    EXPECT_EQ(by_uuid[29], 0);
    ASSERT_EQ(slot(0).size(), 5u);
    EXPECT_EQ(u16(slot(0)[4], 3), 23);

    // The properties of the first service, with their CCC descriptors.
    const Bytes props_done = discover("3 16 18");
    EXPECT_EQ(props_done[29], 0);
    const auto props = slot(1);
    ASSERT_EQ(props.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u16(props[i], 3), 17 + i);
        EXPECT_EQ(props[i][5], 0x1B) << "operate indication";
        EXPECT_EQ(props[i][26], 1) << "descriptor count";
        EXPECT_EQ(props[i][27], 2) << "a CCC";
    }
    EXPECT_EQ(u16(props[1], 24), 0x2A02);

    // Nothing in range: the peer's error response ends the discovery with 11.
    EXPECT_EQ(discover("1 100 200")[29], 11);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// Company identifier 9 and no capability exchange: both links are of device
// type 3, B asks without the mode bits and A answers in the old form.
TEST_F(SsapcAirTest, DiscoveryInTheOldForm) {
    using sle::sim::DropRule;
    start(9);
    for (size_t i = 0; i < 2; ++i) ctrl(i).add_drop_rule(DropRule::tm_frame(DropRule::Direction::kFromHost, 2, {}));
    const auto [bh, ah] = connect();
    ASSERT_TRUE(eventually([&] { return devtype(b_, a_addr_) == 3 && devtype(a_, b_addr_) == 3; }));

    EXPECT_EQ(discover("1 0 0")[29], 0);
    EXPECT_EQ(slot(0).size(), 4u);
    // By a 2-byte UUID: 5-byte entries; B reports the UUID it asked for.
    EXPECT_EQ(discover("1 0 0 0218")[29], 0);
    const auto services = slot(0);
    ASSERT_EQ(services.size(), 5u);
    EXPECT_EQ(u16(services[4], 3), 19);
    EXPECT_EQ(u16(services[4], 24), 0x1802);
    const auto b_sent = ssap_pdus(ctrl(1), bh);
    ASSERT_EQ(b_sent.size(), 2u);
    EXPECT_EQ(b_sent[0], (Bytes{0x04, 0x01, 0x01, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(b_sent[1], (Bytes{0x06, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x18}));
    const auto a_sent = ssap_pdus(ctrl(0), ah);
    ASSERT_EQ(a_sent.size(), 2u);
    EXPECT_EQ(a_sent[1], (Bytes{0x07, 0x03, 0x13, 0x00, 0x14, 0x00, 0x02}));
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// A's answers to reads are lost: B's read ends with 0xEE after the
// transaction time (scaled for that one timer), and the write queued behind
// it goes out only then; with the answers still lost, a disconnection ends
// two queued reads with the reason.
TEST_F(SsapcAirTest, ReadTimesOutAndDisconnectionEndsQueuedReads) {
    using sle::sim::DropRule;
    start(0);
    const auto [bh, ah] = connect();
    (void)ah;
    ASSERT_TRUE(eventually([&] { return devtype(b_, a_addr_) >= 4; }));
    // The read's answer, whether a value or a refusal.
    for (const Bytes &p : {Bytes{0x09}, Bytes{0x01, 0x00, 0x08}})
        ctrl(0).add_drop_rule(DropRule::tm_frame(DropRule::Direction::kFromHost, 10, p));

    b_.send("timescale 100");
    b_.send("cread " + a_addr_ + " 17");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    b_.send("cwrite " + a_addr_ + " 17 01");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    devtype(b_, a_addr_);  // both requests have reached B's stack
    b_.send("timescale 1");
    ASSERT_TRUE(eventually([&] { return !slot(6).empty(); }));
    ASSERT_EQ(slot(4).size(), 1u);
    EXPECT_EQ(slot(4)[0][59], 0xEE);
    EXPECT_NE(slot(6)[0][59], 0xEE);
    const auto sent = ssap_pdus(ctrl(1), bh);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0x08, 0x03, 0x11, 0x00, 0x00}));
    EXPECT_EQ(sent[1], (Bytes{0x0D, 0x23, 0x11, 0x00, 0x00, 0x01}));
    const auto lines = b_.lines();
    long read_done = -1, write_done = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (read_done < 0 && lines[i].rfind("SLOTC 4 ", 0) == 0) read_done = long(i);
        if (write_done < 0 && lines[i].rfind("SLOTC 6 ", 0) == 0) write_done = long(i);
    }
    EXPECT_LT(read_done, write_done) << "the write waited for the read";

    b_.send("cread " + a_addr_ + " 16");
    b_.send("cread " + a_addr_ + " 18");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    devtype(b_, a_addr_);
    b_.send("disconnect " + a_addr_);
    ASSERT_TRUE(eventually([&] { return slot(4).size() == 3u; }));
    EXPECT_EQ(slot(4)[1][59], 2);
    EXPECT_EQ(slot(4)[2][59], 2);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// Against the SSAP server of A (local MTU 512): the exchange settles 512 on
// both sides; a read, a write request and a read issued together go one at
// a time and complete in order, with their values.
TEST_F(SsapcAirTest, ExchangeAndTransactionsOneAtATime) {
    start_hosts(2, NOX_SSAP_DRIVER);
    a_.send("mtu 512");
    a_.send("ssaps");
    a_.send("servertree");
    next(a_, "SLOT 3 ");
    b_.send("ssapc");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    const auto [bh, ah] = connect();
    (void)ah;
    ASSERT_TRUE(eventually([&] { return devtype(b_, a_addr_) >= 4 && devtype(a_, b_addr_) >= 4; }));

    b_.send("cmtu " + a_addr_ + " 512");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    ASSERT_TRUE(eventually([&] { return !slot(7).empty(); }));
    const Bytes x = slot(7)[0];
    ASSERT_EQ(x.size(), 13u);
    EXPECT_EQ(u16(x, 8), 512);
    EXPECT_EQ(x[12], 0);
    const Bytes changed = unhex(field(next(a_, "SLOT 8 "), 2));
    ASSERT_EQ(changed.size(), 14u);
    EXPECT_EQ(u16(changed, 8), 512);

    b_.send("cread " + a_addr_ + " 17");
    b_.send("cwrite " + a_addr_ + " 18 ab");
    b_.send("cread " + a_addr_ + " 17");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(b_, "RC "), "RC 0");
    ASSERT_TRUE(eventually([&] { return slot(4).size() == 2u; }));
    std::vector<unsigned> order;
    for (const std::string &l : b_.lines())
        if (l.rfind("SLOTC 4 ", 0) == 0 || l.rfind("SLOTC 6 ", 0) == 0) order.push_back(unsigned(l[6] - '0'));
    EXPECT_EQ(order, (std::vector<unsigned>{4, 6, 4}));
    for (const Bytes &r : slot(4)) EXPECT_EQ(r[59], 0);
    ASSERT_EQ(slot(6).size(), 1u);
    EXPECT_EQ(slot(6)[0][59], 0);
    const auto values = slot(3);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(Bytes(values[0].begin() + 15, values[0].end()), unhex("68656c6c6f"));
    EXPECT_EQ(values[0][0], 0x42) << "the read's client id";
    EXPECT_EQ(values[1][7], 14) << "the write response";
    EXPECT_EQ(Bytes(values[1].begin() + 15, values[1].end()), unhex("120000ab"));
    EXPECT_FALSE(next(a_, "SLOT 5 ").empty()) << "A stored the write";
    // B's requests left in turn: read, write, read.
    const auto sent = ssap_pdus(ctrl(1), bh);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[1][0], 0x08);
    EXPECT_EQ(sent[2][0], 0x0D);
    EXPECT_EQ(sent[3][0], 0x08);

    // P2's configuration 02 00 from B: A's update comes as an indication,
    // which B confirms with its byte; A's slot 9 gets it.
    b_.send("cwrite " + a_addr_ + " 18 0200 2");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    ASSERT_TRUE(eventually([&] { return slot(6).size() == 2u; }));
    a_.send("update 18 " + b_addr_ + " 5a5b");
    ASSERT_TRUE(eventually([&] {
        for (const Bytes &v : slot(3))
            if (v[7] == 16) return true;
        return false;
    }));
    Bytes ind;
    for (const Bytes &v : slot(3))
        if (v[7] == 16) ind = v;
    EXPECT_EQ(Bytes(ind.begin() + 15, ind.end()), unhex("120002005a5b"));
    b_.send("cack " + a_addr_ + " 1");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    const Bytes cfm = unhex(field(next(a_, "SLOT 9 "), 2));
    ASSERT_FALSE(cfm.empty());
    EXPECT_EQ(cfm.back(), 1);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

}  // namespace
