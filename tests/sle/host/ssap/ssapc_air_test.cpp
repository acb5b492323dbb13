// The SSAP client between hosts on the simulated air (nox_ssap_driver): B
// discovers A's services and properties through the client entry points and
// its module-7 table, in the current form and, with a peer of device type 3,
// in the old form; B's reads, reads by UUID, writes and write commands
// against A's server, one at a time, and A's updates; B as the client of
// two servers at once.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "nox_ssap_air.h"

using namespace nox_test;

namespace {

uint16_t u16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

const std::string kCustom = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

class SsapcAirTest : public SsapAirFixture {
 protected:
    // A and B, whose controllers report the company identifier.
    void start_pair(uint16_t company_id) {
        start_hosts(2, NOX_SSAP_DRIVER);
        for (size_t i = 0; i < 2; ++i)
            ctrl(i).update_settings([company_id](sle::sim::Settings &s) { s.company_id = company_id; });
    }
    // A serves the discovery database (four services), B is the client.
    void start(uint16_t company_id) {
        start_pair(company_id);
        a_.send("disctrees");
        for (int i = 0; i < 4; ++i) next(a_, "STREE ");
        b_.send("ssapc");
        EXPECT_EQ(next(b_, "RC "), "RC 0");
    }
    // A runs the SSAP server over its tree (handles 16 to 21; local MTU mtu
    // when not 0), B the client.
    void serve(uint16_t company_id = 0, unsigned mtu = 0) {
        start_pair(company_id);
        if (mtu != 0) a_.send("mtu " + std::to_string(mtu));
        a_.send("ssaps");
        a_.send("servertree");
        next(a_, "SLOT 3 ");
        b_.send("ssapc");
        EXPECT_EQ(next(b_, "RC "), "RC 0");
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
    Bytes discover(const std::string &args) { return discover(a_addr_, args); }
    Bytes discover(const std::string &peer, const std::string &args) {
        const size_t before = slot(2).size();
        b_.send("disc " + peer + " " + args);
        EXPECT_EQ(next(b_, "RC "), "RC 0");
        EXPECT_TRUE(eventually([&] { return slot(2).size() > before; }));
        const auto done = slot(2);
        return done.empty() ? Bytes{} : done.back();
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
// both sides; a read, a read by UUID, a write request and a read issued
// together go one at a time and complete in order, with their values.
TEST_F(SsapcAirTest, ExchangeAndTransactionsOneAtATime) {
    serve(0, 512);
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
    b_.send("creaduuid " + a_addr_ + " 012e");
    b_.send("cwrite " + a_addr_ + " 18 ab");
    b_.send("cread " + a_addr_ + " 17");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(next(b_, "RC "), "RC 0");
    ASSERT_TRUE(eventually([&] { return slot(4).size() == 2u; }));
    std::vector<unsigned> order;
    for (const std::string &l : b_.lines())
        if (l.rfind("SLOTC 4 ", 0) == 0 || l.rfind("SLOTC 5 ", 0) == 0 || l.rfind("SLOTC 6 ", 0) == 0)
            order.push_back(unsigned(l[6] - '0'));
    EXPECT_EQ(order, (std::vector<unsigned>{4, 5, 6, 4}));
    for (const Bytes &r : slot(4)) EXPECT_EQ(r[59], 0);
    ASSERT_EQ(slot(5).size(), 1u);
    EXPECT_EQ(slot(5)[0][30], 0);
    ASSERT_EQ(slot(6).size(), 1u);
    EXPECT_EQ(slot(6)[0][59], 0);
    const auto values = slot(3);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(Bytes(values[0].begin() + 15, values[0].end()), unhex("68656c6c6f"));
    EXPECT_EQ(values[0][0], 0x42) << "the read's client id";
    EXPECT_EQ(values[1][7], 11) << "the read by UUID's entry";
    EXPECT_EQ(u16(values[1], 10), 17);
    EXPECT_EQ(Bytes(values[1].begin() + 15, values[1].end()), unhex("68656c6c6f"));
    EXPECT_EQ(values[2][7], 14) << "the write response";
    EXPECT_EQ(Bytes(values[2].begin() + 15, values[2].end()), unhex("120000ab"));
    EXPECT_FALSE(next(a_, "SLOT 5 ").empty()) << "A stored the write";
    // B's requests left in turn: read, read by UUID, write, read.
    const auto sent = ssap_pdus(ctrl(1), bh);
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent[1][0], 0x08);
    EXPECT_EQ(sent[2][0], 0x0A);
    EXPECT_EQ(sent[3][0], 0x0D);
    EXPECT_EQ(sent[4][0], 0x08);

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

// The client's requests against A's server, one case after another on one
// link: what completes in which slot, the values B's slot 3 receives, and
// exactly what A wrote for the case. A's application plays its part where a
// case needs it (a held read, an update).
TEST_F(SsapcAirTest, RequestsValuesAndWhatTheServerSent) {
    serve();
    // Two more properties of one UUID, 0x2E05, at handles 23 and 24.
    a_.send("stree 1870 2e05 2e05");
    EXPECT_EQ(next(a_, "STREE "), "STREE 22 24");
    const auto [bh, ah] = connect();
    (void)bh;
    ASSERT_TRUE(eventually([&] { return devtype(b_, a_addr_) >= 4 && devtype(a_, b_addr_) >= 4; }));

    struct Value {
        uint8_t client;
        uint8_t opcode;
        uint16_t handle;
        std::string body;
    };
    struct Case {
        const char *name;
        std::vector<std::string> b;         // B's commands; "@" stands for A's address
        std::function<void()> application;  // A's application, after B's commands
        int done;                           // the completion slot, or -1
        std::vector<Value> values;          // B's slot 3, in order
        std::vector<std::string> a_sent;    // A's PDUs, in order
    };
    const Case cases[] = {
        {"read by UUID over two items",
         {"creaduuid @ 052e"},
         nullptr,
         5,
         {{0x42, 11, 23, "6869"}, {0x42, 11, 24, "6869"}},
         {"0b07170002806869180002806869"}},
        {"a write command lands unanswered; a read finds its value",
         {"cwritecmd @ 18 cd", "cread @ 18"},
         [&] {
             const Bytes rec = unhex(field(next(a_, "SLOT 5 "), 2));
             ASSERT_GT(rec.size(), 59u);
             EXPECT_EQ(rec[1], 0x0C) << "the write command's record";
             EXPECT_EQ(rec[2], 0) << "stored";
             EXPECT_EQ(rec.back(), 0xCD);
         },
         4,
         {{0, 12, 18, ""}, {0x42, 9, 18, "cd"}},
         {"0903cd"}},
        {"a read held for A's application",
         {"cread @ 19"},
         [&] {
             Bytes held;  // the read's record (the earlier reads' come first)
             for (int i = 0; i < 4 && (held.size() < 59 || held[56] != 1); ++i)
                 held = unhex(field(next(a_, "SLOT 6 "), 2));
             ASSERT_GE(held.size(), 59u);
             EXPECT_EQ(held[56], 1) << "pending";
             EXPECT_EQ(slot(4).size(), 1u) << "B's read completed before A answered";
             a_.send("respond " + std::to_string(held[10] | held[11] << 8) + " 0 99");
         },
         4,
         {{0x42, 9, 19, "99"}},
         {"090399"}},
        {"a notification after B's configuration 01 00",
         {"cwrite @ 18 0100 2"},
         [&] {
             ASSERT_TRUE(eventually([&] { return !slot(6).empty(); }));
             a_.send("update 18 " + b_addr_ + " 5a5b");
         },
         6,
         {{0x42, 14, 18, "1200020100"}, {0, 15, 0, "120002005a5b"}},
         {"0e031200020100", "0f03120002005a5b"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t values_before = slot(3).size();
        const size_t done_before = c.done < 0 ? 0 : slot(unsigned(c.done)).size();
        const size_t sent_before = ssap_pdus(ctrl(0), ah).size();
        for (std::string cmd : c.b) {
            cmd.replace(cmd.find('@'), 1, a_addr_);
            b_.send(cmd);
            EXPECT_EQ(next(b_, "RC "), "RC 0") << cmd;
        }
        if (c.application) c.application();
        ASSERT_TRUE(eventually([&] {
            return slot(3).size() >= values_before + c.values.size() &&
                   (c.done < 0 || slot(unsigned(c.done)).size() > done_before) &&
                   ssap_pdus(ctrl(0), ah).size() >= sent_before + c.a_sent.size();
        }));
        if (c.done >= 0) {
            const auto done = slot(unsigned(c.done));
            ASSERT_EQ(done.size(), done_before + 1);
            EXPECT_EQ(done.back().back(), 0) << "status";
        }
        const auto values = slot(3);
        ASSERT_EQ(values.size(), values_before + c.values.size());
        for (size_t i = 0; i < c.values.size(); ++i) {
            SCOPED_TRACE(i);
            const Bytes &v = values[values_before + i];
            ASSERT_GE(v.size(), 15u);
            EXPECT_EQ(v[0], c.values[i].client) << "client id";
            EXPECT_EQ(v[7], c.values[i].opcode);
            EXPECT_EQ(u16(v, 10), c.values[i].handle);
            EXPECT_EQ(u16(v, 13), v.size() - 15) << "length";
            EXPECT_EQ(Bytes(v.begin() + 15, v.end()), unhex(c.values[i].body));
        }
        const auto sent = ssap_pdus(ctrl(0), ah);
        std::vector<Bytes> want;
        for (const std::string &h : c.a_sent) want.push_back(unhex(h));
        EXPECT_EQ(std::vector<Bytes>(sent.begin() + long(sent_before), sent.end()), want);
    }
    // The read by UUID's completion carries its request.
    const auto by_uuid = slot(5);
    ASSERT_EQ(by_uuid.size(), 1u);
    ASSERT_EQ(by_uuid[0].size(), 31u);
    EXPECT_EQ(by_uuid[0][0], 0x42);
    EXPECT_EQ(by_uuid[0][8], 2) << "UUID length";
    EXPECT_EQ(u16(by_uuid[0], 23), 0x2E05);
    EXPECT_EQ(u16(by_uuid[0], 26), 1);
    EXPECT_EQ(u16(by_uuid[0], 28), 0xFFFF);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// A peer of device type 3 (company identifier 9, no capability exchange):
// A answers every write request in the full form, also one that asks for
// the short form; that answer reaches B with no task waiting (client id 255).
TEST_F(SsapcAirTest, OldFormPeerGetsFullWriteResponses) {
    using sle::sim::DropRule;
    serve(9);
    for (size_t i = 0; i < 2; ++i) ctrl(i).add_drop_rule(DropRule::tm_frame(DropRule::Direction::kFromHost, 2, {}));
    const auto [bh, ah] = connect();
    (void)bh;
    ASSERT_TRUE(eventually([&] { return devtype(b_, a_addr_) == 3 && devtype(a_, b_addr_) == 3; }));

    b_.send("cwrite " + a_addr_ + " 18 ab");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    ASSERT_TRUE(eventually([&] { return slot(6).size() == 1; }));
    EXPECT_EQ(slot(6)[0][59], 0);
    b_.send("raw 0d03120000ac");
    ASSERT_TRUE(eventually([&] { return slot(3).size() == 2; }));
    const auto values = slot(3);
    EXPECT_EQ(values[0][0], 0x42);
    EXPECT_EQ(values[1][0], 0xFF) << "no task waited for it";
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(values[i][7], 14);
        EXPECT_EQ(u16(values[i], 10), 18) << "the handle of the full form";
    }
    EXPECT_EQ(Bytes(values[0].begin() + 15, values[0].end()), unhex("120000ab"));
    EXPECT_EQ(Bytes(values[1].begin() + 15, values[1].end()), unhex("120000ac"));
    EXPECT_EQ(ssap_pdus(ctrl(0), ah), (std::vector<Bytes>{unhex("0e03120000ab"), unhex("0e03120000ac")}));
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// B is a client of A and of C. A holds B's read for its application while
// B discovers C's 40 services: the request to C leaves with A's answer
// outstanding, and C's answer, fitted to the default MTU 251, carries 35
// services; asking again from the last handle + 1 gives the other 5. Then A
// answers and B's read completes.
TEST_F(SsapcAirTest, ClientOfTwoServers) {
    start_hosts(3, NOX_SSAP_DRIVER);
    a_.send("ssaps");
    a_.send("servertree");
    next(a_, "SLOT 3 ");
    for (unsigned i = 0; i < 40; ++i) {
        char cmd[32];
        snprintf(cmd, sizeof cmd, "stree %04x", 0x1000 + i);
        c_.send(cmd);
        next(c_, "STREE ");
    }
    b_.send("ssapc");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    const auto [ba, ab] = connect(b_, a_, a_addr_);
    const auto [bc, cb] = connect(b_, c_, c_addr_);
    (void)ab;
    ASSERT_TRUE(eventually([&] { return devtype(b_, a_addr_) >= 4 && devtype(b_, c_addr_) >= 4; }));

    b_.send("cread " + a_addr_ + " 19");
    EXPECT_EQ(next(b_, "RC "), "RC 0");
    const Bytes held = unhex(field(next(a_, "SLOT 6 "), 2));
    ASSERT_GE(held.size(), 59u);
    ASSERT_EQ(held[56], 1) << "pending";

    const Bytes first = discover(c_addr_, "1 0 0");
    ASSERT_EQ(first.size(), 30u);
    EXPECT_EQ(u16(first, 2), bc);
    EXPECT_EQ(first[29], 0);
    auto services = slot(0);
    ASSERT_EQ(services.size(), 35u);
    for (size_t i = 0; i < services.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u16(services[i], 1), bc);
        EXPECT_EQ(u16(services[i], 3), 16 + i);
        EXPECT_EQ(u16(services[i], 24), 0x1000 + i);
    }
    const auto c_sent = ssap_pdus(ctrl(2), cb);
    ASSERT_EQ(c_sent.size(), 1u);
    EXPECT_EQ(c_sent[0].size(), 247u);
    EXPECT_TRUE(slot(4).empty()) << "A has not answered the read yet";

    EXPECT_EQ(discover(c_addr_, "1 " + std::to_string(16 + 35) + " 0")[29], 0);
    services = slot(0);
    ASSERT_EQ(services.size(), 40u);
    EXPECT_EQ(u16(services[35], 3), 16 + 35);
    EXPECT_EQ(u16(services[39], 3), 16 + 39);
    EXPECT_EQ(u16(services[39], 24), 0x1000 + 39);

    a_.send("respond " + std::to_string(held[10] | held[11] << 8) + " 0 77");
    ASSERT_TRUE(eventually([&] { return slot(4).size() == 1; }));
    EXPECT_EQ(slot(4)[0][59], 0);
    const auto values = slot(3);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(Bytes(values[0].begin() + 15, values[0].end()), unhex("77"));
    // B's requests: one read to A, two discoveries to C.
    EXPECT_EQ(ssap_pdus(ctrl(1), ba), (std::vector<Bytes>{unhex("0803130000")}));
    EXPECT_EQ(ssap_pdus(ctrl(1), bc).size(), 2u);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
    expect_clean_exit(c_);
}

}  // namespace
