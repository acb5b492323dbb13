// The SSAP server between hosts, each in its own process on one simulated air
// (nox_ssap_driver): host A serves a tree handed to its stack, B sends
// requests through its cs layer as client tasks; A's answers are read from
// what A's host wrote to its controller, A's module-6 records from its lines.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nox_host_process.h"

using namespace nox_test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string &s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return b;
}

std::string hex(const Bytes &b) {
    std::string s;
    char buf[3];
    for (uint8_t v : b) {
        snprintf(buf, sizeof buf, "%02x", v);
        s += buf;
    }
    return s;
}

class SsapsAirTest : public AirTest {
 protected:
    // A's server: a large local MTU, the module-6 table and the tree, before
    // any peer connects.
    void serve(HostProcess &a) {
        a.send("mtu 1500");
        a.send("ssaps");
        a.send("servertree");
        const Bytes started = unhex(field(next(a, "SLOT 3 "), 2));
        ASSERT_EQ(started.size(), 22u);
        EXPECT_EQ(started[0], 16);  // start handle
        EXPECT_EQ(started[2], 21);  // end handle
        EXPECT_EQ(started[21], 5);  // properties
    }
    // Both ends read the other as a current peer (the company identifiers
    // are none of the old ones).
    void wait_current(HostProcess &h, const std::string &peer) {
        ASSERT_TRUE(eventually([&] {
            h.send("devtype " + peer);
            return std::stoul("0" + field(next(h, "DEVTYPE "), 1)) >= 4;
        }));
    }
    // Channel-10 payloads host i wrote on the handle, from the n-th on.
    std::vector<Bytes> sent(size_t host, unsigned handle, size_t from = 0) {
        std::vector<Bytes> out;
        for (const Bytes &r : ctrl(host).written_records(uint16_t(handle)))
            if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) out.emplace_back(r.begin() + 4, r.end());
        if (from > out.size()) from = out.size();
        return std::vector<Bytes>(out.begin() + long(from), out.end());
    }
    // Waits until host i has written n more channel-10 PDUs than before;
    // the new ones.
    std::vector<Bytes> wait_sent(size_t host, unsigned handle, size_t before, size_t n = 1) {
        std::vector<Bytes> got;
        EXPECT_TRUE(eventually([&] {
            got = sent(host, handle, before);
            return got.size() >= n;
        })) << "host "
            << host << " sent " << got.size() << " of " << n;
        return got;
    }
    // B sends the PDU through its cs layer (no transaction: until the
    // client's own handlers come, an answer completes no task); the answer
    // A wrote for it.
    Bytes ask(HostProcess &from, size_t to_host, unsigned to_handle, const std::string &pdu) {
        const size_t before = sent(to_host, to_handle).size();
        from.send("raw " + pdu);
        const auto got = wait_sent(to_host, to_handle, before);
        return got.empty() ? Bytes{} : got.front();
    }
    Bytes ask(const std::string &pdu) { return ask(b_, 0, ah_, pdu); }
    unsigned bh_ = 0, ah_ = 0;
};

TEST_F(SsapsAirTest, PeerReadsWritesAndIsUpdated) {
    start_hosts(2, NOX_SSAP_DRIVER);
    serve(a_);
    a_.send("counts");
    const std::string baseline = next(a_, "COUNTS ");
    std::tie(bh_, ah_) = connect(b_, a_, a_addr_);
    wait_current(a_, b_addr_);
    wait_current(b_, a_addr_);

    // Exchange: the local 1500 against B's 1500.
    EXPECT_EQ(hex(ask("0203dc050101")), "0303dc050101");
    const Bytes mtu = unhex(field(next(a_, "SLOT 8 "), 2));
    EXPECT_EQ(hex(mtu), "00000000" + hex({uint8_t(ah_), uint8_t(ah_ >> 8)}) + "0101dc0500000000");

    // Reads: by handle, by a 2-byte UUID, by a 16-byte UUID.
    EXPECT_EQ(hex(ask("0803110000")), "090368656c6c6f");
    const Bytes read = unhex(field(next(a_, "SLOT 6 "), 2));
    ASSERT_GE(read.size(), 59u);
    EXPECT_EQ(read[12], 16);  // service handle
    EXPECT_EQ(read[14], 2);   // service UUID length
    EXPECT_EQ(hex(Bytes(read.begin() + 29, read.begin() + 31)), "6018");
    EXPECT_EQ(hex(ask("0a000100ffff00012e")), "0b03110068656c6c6f");
    EXPECT_EQ(hex(ask("0a010100ffff00c0c1c2c3c4c5c6c7c8c9cacbcccdcecf")), "0b03150055");
    next(a_, "SLOT 6 ");
    next(a_, "SLOT 6 ");

    // Writes of P2: full and short forms; a command, answered by nothing.
    EXPECT_EQ(hex(ask("0d23120000ab")), "0e03120000ab");
    EXPECT_EQ(hex(ask("0d03120000ac")), "0e03");
    const size_t before_cmd = sent(0, ah_).size();
    b_.send("raw 0c03120000cd");
    EXPECT_EQ(unhex(field(next(a_, "SLOT 5 "), 2)).at(1), 0x0D);  // the write request's record
    EXPECT_EQ(unhex(field(next(a_, "SLOT 5 "), 2)).at(1), 0x0D);
    const Bytes cmd_rec = unhex(field(next(a_, "SLOT 5 "), 2));
    EXPECT_EQ(cmd_rec.at(1), 0x0C);
    EXPECT_EQ(cmd_rec.at(2), 0);  // stored
    EXPECT_EQ(hex(ask("0803120000")), "0903cd");
    next(a_, "SLOT 6 ");
    EXPECT_EQ(sent(0, ah_, before_cmd).size(), 1u);  // the read's answer only

    // P4 needs authentication until A's side of the link is marked so.
    EXPECT_EQ(hex(ask("0d0314000001")), "0e0b01140008");
    EXPECT_EQ(unhex(field(next(a_, "SLOT 5 "), 2)).at(2), 8);
    a_.send("secure " + b_addr_ + " 6");
    EXPECT_EQ(next(a_, "SECURED "), "SECURED 1");
    EXPECT_EQ(hex(ask("0d0314000001")), "0e03");
    EXPECT_EQ(unhex(field(next(a_, "SLOT 5 "), 2)).at(2), 0);

    // P3: held for the application, answered when it answers.
    size_t before = sent(0, ah_).size();
    b_.send("raw 0d0313000077");
    const Bytes held = unhex(field(next(a_, "SLOT 5 "), 2));
    EXPECT_EQ(held.at(56), 1);  // pending
    EXPECT_TRUE(sent(0, ah_, before).empty());
    a_.send("respond " + std::to_string(held.at(10) | held.at(11) << 8) + " 0 -");
    EXPECT_EQ(hex(wait_sent(0, ah_, before).front()), "0e03");
    before = sent(0, ah_).size();
    b_.send("raw 0803130000");
    const Bytes held_read = unhex(field(next(a_, "SLOT 6 "), 2));
    a_.send("respond " + std::to_string(held_read.at(10) | held_read.at(11) << 8) + " 0 99");
    EXPECT_EQ(hex(wait_sent(0, ah_, before).front()), "090399");

    // Updates by B's configuration of P2.
    EXPECT_EQ(hex(ask("0d0312000201"
                      "00")),
              "0e03");
    a_.send("update 18 " + b_addr_ + " 4242");
    EXPECT_EQ(field(next(b_, "RX 8 "), 2), "0f03120002004242");
    next(a_, "SLOT 7 ");
    EXPECT_EQ(hex(ask("0d031200020200")), "0e03");
    a_.send("update 18 " + b_addr_ + " 4343");
    EXPECT_EQ(field(next(b_, "RX 8 "), 2), "1003120002004343");
    next(a_, "SLOT 7 ");
    b_.send("raw 110301");
    EXPECT_EQ(unhex(field(next(a_, "SLOT 9 "), 2)),
              (Bytes{0, unhex(b_addr_)[0], unhex(b_addr_)[1], unhex(b_addr_)[2], unhex(b_addr_)[3], unhex(b_addr_)[4],
                     unhex(b_addr_)[5], 0x11, 0, 0x03, 0, 0, 0, 1, 0, 0x01}));
    EXPECT_EQ(hex(ask("0d031200020000")), "0e03");
    before = sent(0, ah_).size();
    a_.send("update 18 " + b_addr_ + " 4444");
    next(a_, "SLOT 7 ");
    // The full value at MTU 1500: 1494 bytes in a PDU of 1500.
    EXPECT_EQ(hex(ask("0d031200020100")), "0e03");
    a_.send("updatelen 18 " + b_addr_ + " 1500");
    EXPECT_EQ(field(next(b_, "RX 1500 "), 2), "0f031200d60500010203040506070809");
    const auto after = sent(0, ah_, before);
    ASSERT_EQ(after.size(), 2u);  // nothing for configuration 0, the write's answer, the notification
    EXPECT_EQ(after[0], (Bytes{0x0E, 0x03}));
    EXPECT_EQ(after[1].size(), 1500u);

    // Every service removed from an application thread of A while B reads.
    before = sent(0, ah_).size();
    for (unsigned i = 0; i < 20; ++i) b_.send("raw 0803110000");
    a_.send("deleteall");
    EXPECT_EQ(next(a_, "DELETED "), "DELETED 0");
    const auto reads = wait_sent(0, ah_, before, 20);
    for (const Bytes &r : reads) EXPECT_TRUE(hex(r) == "090368656c6c6f" || hex(r) == "090b0400") << hex(r);
    EXPECT_EQ(hex(ask("0803110000")), "090b0400");
    // The tree again, and B asks for notifications of P2.
    a_.send("servertree");
    next(a_, "SLOT 3 ");
    EXPECT_EQ(hex(ask("0d031200020100")), "0e03");

    // B goes: A's link with it, and nothing is sent for B any more.
    b_.send("disconnect " + a_addr_);
    next(a_, "CONN 2");
    a_.send("tl");
    EXPECT_EQ(next(a_, "TL "), "TL 0");
    a_.send("update 18 " + b_addr_ + " 01");
    next(a_, "LOG ssaps update item find tl by addr failed");
    EXPECT_TRUE(eventually([&] {
        a_.send("counts");
        return next(a_, "COUNTS ") == baseline;
    }));
    a_.stop();
    EXPECT_TRUE(WIFEXITED(a_.exit_status()) && WEXITSTATUS(a_.exit_status()) == 0) << a_.exit_status();
}

// A serves B and C on one item: B asked for notifications, C for
// indications.
TEST_F(SsapsAirTest, EachPeerGetsTheKindItAskedFor) {
    start_hosts(3, NOX_SSAP_DRIVER);
    serve(a_);
    const auto [b_h, a_b] = connect(b_, a_, a_addr_);
    const auto [c_h, a_c] = connect(c_, a_, a_addr_);
    (void)b_h;
    (void)c_h;
    EXPECT_EQ(hex(ask(b_, 0, a_b, "0d031200020100")), "0e03");
    EXPECT_EQ(hex(ask(c_, 0, a_c, "0d031200020200")), "0e03");

    a_.send("update 18 " + b_addr_ + " b1");
    EXPECT_EQ(field(next(b_, "RX 7 "), 2), "0f0312000100b1");
    a_.send("update 18 " + c_addr_ + " c1");
    EXPECT_EQ(field(next(c_, "RX 7 "), 2), "100312000100c1");
    c_.send("raw 110301");
    next(a_, "SLOT 9 ");
    // Every peer: the descriptor's own value, 2 since C wrote last.
    a_.send("update 18 000000000000 a1");
    EXPECT_EQ(field(next(b_, "RX 7 "), 2), "100312000100a1");
    EXPECT_EQ(field(next(c_, "RX 7 "), 2), "100312000100a1");
    // Nothing else reached either peer.
    size_t rx_b = 0, rx_c = 0;
    for (const auto &l : b_.lines()) rx_b += l.rfind("RX 7 ", 0) == 0;
    for (const auto &l : c_.lines()) rx_c += l.rfind("RX 7 ", 0) == 0;
    EXPECT_EQ(rx_b, 2u);
    EXPECT_EQ(rx_c, 2u);
}

}  // namespace
