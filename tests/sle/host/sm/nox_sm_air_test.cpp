// The security manager between two hosts, each in its own process with its
// own key store, on one simulated air: keys stored by the service layer come
// back as paired records after enable, a pairing start at the G node
// encrypts the link with them, and a peer is authenticated only once it has
// proved the key on this connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "nox_driver_io.h"
#include "nox_host_process.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kOtherKey = "000102030405060708090a0b0c0d0e0f";
const std::string kZeroKey = "00000000000000000000000000000000";
const sle::sim::Address kAddrA{0xA1, 0x0A, 0x5E, 0x1E, 0xA0, 0xC0};
const sle::sim::Address kAddrB{0xB2, 0x0B, 0x5E, 0x1E, 0xA0, 0xC0};
const std::string kA = "a10a5e1ea0c0";
const std::string kB = "b20b5e1ea0c0";

std::string line_or_empty(HostProcess &h, const std::string &prefix) {
    auto l = h.wait_line(prefix);
    EXPECT_TRUE(l.has_value()) << "no line " << prefix;
    return l ? *l : std::string();
}

class SmAirTest : public AirTest {
 protected:
    void SetUp() override {
        // Host i connects i-th: A first, B second; later processes are told
        // which address to take over (set_address).
        sim_.server().set_host_settings(0, with_address(kAddrA));
        sim_.server().set_host_settings(1, with_address(kAddrB));
        ASSERT_TRUE(sim_.start());
        char a[] = "/tmp/nox_sm_store_XXXXXX", b[] = "/tmp/nox_sm_store_XXXXXX", c[] = "/tmp/nox_sm_store_XXXXXX";
        ASSERT_NE(mkdtemp(a), nullptr);
        ASSERT_NE(mkdtemp(b), nullptr);
        ASSERT_NE(mkdtemp(c), nullptr);
        dirs_ = {a, b, c};
    }
    void TearDown() override {
        a_.stop();
        b_.stop();
        c_.stop();
        for (const auto &d : dirs_) std::filesystem::remove_all(d);
    }
    static sle::sim::Settings with_address(const sle::sim::Address &a) {
        sle::sim::Settings s;
        s.address = a;
        return s;
    }
    // Starts a host process on a store directory, stores the seeds there
    // ("TYPE ADDR KEY CRYPT KD IC") and enables it: the keys it recovered.
    unsigned up(HostProcess &h, const std::string &dir, const std::vector<std::string> &seeds) {
        EXPECT_TRUE(h.start(path(), NOX_SECU_DRIVER));
        h.send("store " + dir);
        EXPECT_EQ(line_or_empty(h, "STORE"), "STORE 0");
        for (const auto &s : seeds) {
            h.send("seed " + s);
            EXPECT_TRUE(h.wait_line("SEEDED").has_value());
        }
        h.send("smenable");
        const std::string keys = line_or_empty(h, "KEYS");
        const std::string en = line_or_empty(h, "ENABLED");
        EXPECT_EQ(field(en, 1), "0");
        return unsigned(std::atoi(field(keys, 1).c_str()));
    }
    // Both hosts with a key for each other.
    void matching_keys() {
        ASSERT_EQ(up(a_, dirs_[0], {"0 " + kB + " " + kKey + " 2 2 0"}), 1u);
        ASSERT_EQ(up(b_, dirs_[1], {"0 " + kA + " " + kKey + " 2 2 0"}), 1u);
    }
    // B connects to A: B is the G node. The handles of the link on A and B.
    std::pair<std::string, std::string> b_connects(HostProcess &b_host) { return connects(a_, b_host); }
    std::pair<std::string, std::string> connects(HostProcess &a_host, HostProcess &b_host) {
        b_host.send("connect 0 " + kA);
        const std::string cb = line_or_empty(b_host, "CONN ");
        const std::string ca = line_or_empty(a_host, "CONN ");
        EXPECT_EQ(field(cb, 1), "0");
        EXPECT_EQ(field(ca, 1), "0");
        return {field(ca, 3), field(cb, 3)};
    }
    std::string query(HostProcess &h, const std::string &handle) {
        h.send("query " + handle);
        return line_or_empty(h, "QUERY " + handle);
    }
    std::string record(HostProcess &h, const std::string &addr) {
        h.send("record " + addr);
        return line_or_empty(h, "RECORD " + addr);
    }
    static size_t count(const std::vector<uint16_t> &cmds, uint16_t op) {
        return size_t(std::count(cmds.begin(), cmds.end(), op));
    }
    // The encryption of the link run from B's pairing start, both ends
    // reporting status 0; the simulator encrypted with kKey.
    void encrypts(HostProcess &a_host, HostProcess &b_host, size_t ctrl_a, size_t ctrl_b, const std::string &ha,
                  const std::string &hb) {
        b_host.send("pair 0 " + kA);
        EXPECT_EQ(line_or_empty(b_host, "SMEV"), "SMEV 3 " + hb + " 0 " + kA + " 0");
        EXPECT_EQ(line_or_empty(a_host, "SMEV"), "SMEV 3 " + ha + " 0 " + kB + " 0");
        auto enable = ctrl(ctrl_b).wait_command(0x1C03, kWait);
        ASSERT_TRUE(enable.has_value());
        std::vector<uint8_t> want{uint8_t(std::stoi(hb)), 0};
        std::vector<uint8_t> key;
        ASSERT_TRUE(nox_driver::parse_hex(kKey, key));
        want.insert(want.end(), key.begin(), key.end());
        want.insert(want.end(), {1, 1, 0});
        EXPECT_EQ(enable->params, want);
        EXPECT_EQ(count(ctrl(ctrl_a).commands(), 0x1C05), 1u);
        EXPECT_EQ(count(ctrl(ctrl_a).commands(), 0x1812) + count(ctrl(ctrl_b).commands(), 0x1812), 0u);
        EXPECT_EQ(query(a_host, ha), "QUERY " + ha + " 1 1");
        EXPECT_EQ(query(b_host, hb), "QUERY " + hb + " 1 1");
        const auto la = ctrl(ctrl_a).link(uint16_t(std::stoi(ha)));
        const auto lb = ctrl(ctrl_b).link(uint16_t(std::stoi(hb)));
        ASSERT_TRUE(la && lb && la->encrypted_key && lb->encrypted_key);
        EXPECT_TRUE(std::equal(key.begin(), key.end(), la->encrypted_key->begin()));
        EXPECT_TRUE(std::equal(key.begin(), key.end(), lb->encrypted_key->begin()));
    }

    std::vector<std::string> dirs_;
};

TEST_F(SmAirTest, RecoveredKeysEncryptTheLinkAcrossRestarts) {
    matching_keys();
    EXPECT_EQ(record(a_, kB), "RECORD " + kB + " 5 0");
    EXPECT_EQ(record(b_, kA), "RECORD " + kA + " 5 0");
    auto [ha, hb] = b_connects(b_);
    // A key kept from before is no proof: not authenticated until encrypted.
    EXPECT_EQ(query(a_, ha), "QUERY " + ha + " 0 0");
    EXPECT_EQ(query(b_, hb), "QUERY " + hb + " 0 0");
    encrypts(a_, b_, 0, 1, ha, hb);

    // The T node's pairing start on the encrypted link changes nothing.
    a_.send("pair 0 " + kB);
    EXPECT_EQ(query(a_, ha), "QUERY " + ha + " 1 1");  // after the posted start
    EXPECT_EQ(count(ctrl(0).commands(), 0x1C03), 0u);
    const auto lines = a_.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("SMEV", 0) == 0; }),
              1);

    // Both go down and come back as new processes (C for A, D for B) on the
    // same stores and addresses.
    a_.stop();
    b_.stop();
    EXPECT_EQ(a_.exit_status(), 0);
    EXPECT_EQ(b_.exit_status(), 0);
    sim_.server().set_host_settings(2, with_address(kAddrA));
    sim_.server().set_host_settings(3, with_address(kAddrB));
    HostProcess d;
    ASSERT_EQ(up(c_, dirs_[0], {}), 1u);
    ASSERT_EQ(up(d, dirs_[1], {}), 1u);
    auto [ha2, hb2] = connects(c_, d);
    encrypts(c_, d, 2, 3, ha2, hb2);
    d.stop();
    EXPECT_EQ(d.exit_status(), 0);
}

TEST_F(SmAirTest, DifferentKeysFailAndDropTheLink) {
    ASSERT_EQ(up(a_, dirs_[0], {"0 " + kB + " " + kKey + " 2 2 0"}), 1u);
    ASSERT_EQ(up(b_, dirs_[1], {"0 " + kA + " " + kOtherKey + " 2 2 0"}), 1u);
    auto [ha, hb] = b_connects(b_);
    b_.send("pair 0 " + kA);
    EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 3 " + hb + " 0 " + kA + " 1");
    EXPECT_EQ(line_or_empty(a_, "SMEV"), "SMEV 3 " + ha + " 0 " + kB + " 1");
    EXPECT_EQ(field(line_or_empty(a_, "CONN "), 1), "2");
    EXPECT_EQ(field(line_or_empty(b_, "CONN "), 1), "2");
    EXPECT_EQ(record(a_, kB), "RECORD " + kB + " 5 0");
    EXPECT_EQ(record(b_, kA), "RECORD " + kA + " 5 0");
}

// C takes over B's address with an empty store and connects: it holds no
// key and never encrypts, so A does not count it as authenticated.
TEST_F(SmAirTest, AnImpostorWithThePeersAddressIsNotAuthenticated) {
    matching_keys();
    b_.stop();
    sim_.server().set_host_settings(2, with_address(kAddrB));
    ASSERT_EQ(up(c_, dirs_[2], {}), 0u);
    auto [ha, hc] = b_connects(c_);
    EXPECT_EQ(record(a_, kB), "RECORD " + kB + " 5 1");
    EXPECT_EQ(query(a_, ha), "QUERY " + ha + " 0 0");
}

// C takes over B's address while B's encrypted link to A is up and connects
// to A. A ends its connection with B on its own side (one address, one
// connection) and binds C to B's record as it stands after an end: paired,
// not encrypted. C is neither authenticated nor encrypted, and A refuses it
// the value that needs encryption, which B read a moment before.
TEST_F(SmAirTest, AnImpostorWhileThePeersEncryptedLinkIsUpGetsNothingOfIt) {
    matching_keys();
    a_.send("ssaps");
    a_.send("protectedtree");
    std::vector<uint8_t> started;
    ASSERT_TRUE(nox_driver::parse_hex(field(line_or_empty(a_, "SLOT 3 "), 2), started));
    ASSERT_EQ(started.size(), 22u);
    const std::string read = "0a000500" "0803" + nox_driver::hex(&started[2], 2) + "00";  // channel 10, 5 bytes
    auto [ha, hb] = b_connects(b_);
    encrypts(a_, b_, 0, 1, ha, hb);
    // The channel-10 payloads A wrote on a handle.
    auto answers = [&](const std::string &handle) {
        std::vector<std::string> out;
        for (const auto &r : ctrl(0).written_records(uint16_t(std::stoi(handle))))
            if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) out.push_back(nox_driver::hex(&r[4], r.size() - 4));
        return out;
    };
    b_.send("data " + hb + " 0 " + read);
    EXPECT_TRUE(eventually([&] { return !answers(ha).empty(); }));
    EXPECT_EQ(answers(ha), std::vector<std::string>{"09035ec0de"});

    sim_.server().set_host_settings(2, with_address(kAddrB));
    ASSERT_EQ(up(c_, dirs_[2], {}), 0u);
    c_.send("connect 0 " + kA);
    const std::string hc = field(line_or_empty(c_, "CONN "), 3);
    const std::string ca = line_or_empty(a_, "CONN 0 ");
    EXPECT_EQ(field(ca, 4), kB);
    const std::string hac = field(ca, 3);
    // Before C's connection, A's application heard its connection with B
    // end, ended by the host.
    const auto lines = a_.lines();
    const auto ended = std::find(lines.begin(), lines.end(), "CONN 2 22 " + ha + " " + kB);
    EXPECT_LT(ended, std::find(lines.begin(), lines.end(), ca));
    EXPECT_EQ(query(a_, hac), "QUERY " + hac + " 0 0");
    EXPECT_EQ(query(a_, ha), "QUERY " + ha + " 0 0");
    EXPECT_EQ(record(a_, kB), "RECORD " + kB + " 5 1");
    c_.send("data " + hc + " 0 " + read);
    EXPECT_TRUE(eventually([&] { return !answers(hac).empty(); }));
    EXPECT_EQ(answers(hac), std::vector<std::string>{"090b0a00"});  // encryption needed
}

TEST_F(SmAirTest, PairingStartWithoutRecordOrLinkReportsStatus8) {
    matching_keys();
    b_.send("pair 1 0102030405aa");
    EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 2 0 1 0102030405aa 8");
    b_.send("pair 0 " + kA);  // recovered, not connected
    EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 2 0 0 " + kA + " 8");
}

// B holds an all-zero key for A, which has none: A refuses the request, both
// report the failure, and A's record does not become paired by it, so the
// next attempt is refused again.
TEST_F(SmAirTest, AFailedEncryptionDoesNotPairTheRecord) {
    ASSERT_EQ(up(a_, dirs_[0], {}), 0u);
    ASSERT_EQ(up(b_, dirs_[1], {"0 " + kA + " " + kZeroKey + " 0 0 0"}), 1u);
    for (size_t round = 1; round <= 2; ++round) {
        auto [ha, hb] = b_connects(b_);
        b_.send("pair 0 " + kA);
        EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 3 " + hb + " 0 " + kA + " 1") << round;
        EXPECT_EQ(line_or_empty(a_, "SMEV"), "SMEV 3 " + ha + " 0 " + kB + " 1") << round;
        EXPECT_EQ(field(line_or_empty(a_, "CONN "), 1), "2");
        EXPECT_EQ(field(line_or_empty(b_, "CONN "), 1), "2");
        EXPECT_EQ(count(ctrl(0).commands(), 0x1C06), round);
        EXPECT_EQ(count(ctrl(0).commands(), 0x1C05), 0u);
        EXPECT_EQ(record(a_, kB), "RECORD " + kB + " 0 0") << round;
        EXPECT_EQ(record(b_, kA), "RECORD " + kA + " 5 0") << round;
    }
    auto enable = ctrl(1).wait_command(0x1C03, kWait);
    ASSERT_TRUE(enable.has_value());
    ASSERT_EQ(enable->params.size(), 21u);
    EXPECT_EQ(std::vector<uint8_t>(enable->params.begin() + 18, enable->params.end()),
              (std::vector<uint8_t>{0xFF, 0xFF, 0}));
}

// ---- pairing removal ----

const sle::sim::Address kAddrC{0xC3, 0x0C, 0x5E, 0x1E, 0xA0, 0xC0};
const std::string kC = "c30c5e1ea0c0";

class SmRemoveAirTest : public SmAirTest {
 protected:
    // B connects to the peer (A or C): the handles on the peer and on B.
    // Only connections are waited for: a host going down may or may not
    // report its links' end.
    std::pair<std::string, std::string> b_links(HostProcess &peer, const std::string &addr) {
        b_.send("connect 0 " + addr);
        const std::string cb = line_or_empty(b_, "CONN 0 ");
        const std::string cp = line_or_empty(peer, "CONN 0 ");
        EXPECT_EQ(field(cb, 4), addr);
        return {field(cp, 3), field(cb, 3)};
    }
    void link_down(HostProcess &h) { EXPECT_EQ(field(line_or_empty(h, "CONN "), 1), "2"); }
    std::string stored(HostProcess &h) {
        h.send("stored");
        return line_or_empty(h, "STORED");
    }
    // B's pairing start for a peer it holds no pairing with: the record is
    // bound and in state 0, so B begins a full pairing (its first PDU goes
    // out as controller data) and never asks its controller for encryption
    // with a key from before.
    void starts_unpaired(const std::string &addr, size_t encryptions_before) {
        EXPECT_EQ(record(b_, addr), "RECORD " + addr + " 0 1");
        const size_t pdus = count(ctrl(1).commands(), 0x1812);
        b_.send("pair 0 " + addr);
        EXPECT_TRUE(eventually([&] { return count(ctrl(1).commands(), 0x1812) > pdus; })) << addr;
        const std::string state = field(record(b_, addr), 2);
        EXPECT_TRUE(state != "5" && state != "6") << addr << " in state " << state;
        EXPECT_EQ(query(b_, "0"), "QUERY 0 0 0");  // a step behind whatever the start posted
        EXPECT_EQ(count(ctrl(1).commands(), 0x1C03), encryptions_before) << addr;
    }
    static bool has_line(HostProcess &h, const std::string &prefix) {
        const auto lines = h.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    }
};

// B removes A while their link is encrypted: the event names B's handle,
// the link goes down on both, and B's next pairing with A starts from
// nothing. (The stored keys are the key service's: tests/sle/service.)
TEST_F(SmRemoveAirTest, RemovingAConnectedPeerDropsTheLinkAndTheKey) {
    matching_keys();
    auto [ha, hb] = b_connects(b_);
    encrypts(a_, b_, 0, 1, ha, hb);
    b_.send("remove 0 " + kA);
    EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 1 " + hb + " 0 " + kA + " 0");
    link_down(a_);
    link_down(b_);
    EXPECT_EQ(record(b_, kA), "RECORD " + kA + " 255 0");
    EXPECT_EQ(record(a_, kB), "RECORD " + kB + " 5 0");
    b_connects(b_);
    starts_unpaired(kA, 1);
}

TEST_F(SmRemoveAirTest, RemovingADetachedOrAnUnknownPeer) {
    matching_keys();
    b_.send("remove 0 " + kA);
    EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 1 65535 0 " + kA + " 0");
    b_.send("remove 1 0102030405aa");
    EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 1 0 1 0102030405aa 1");
}

// B, paired with A and with C, removes all: both links go down with no
// event, the records go, and the next pairing with either starts from
// nothing. (That the stored keys go too, also across a restart, is the key
// service's: tests/sle/service.)
TEST_F(SmRemoveAirTest, RemoveAllEndsEveryPairing) {
    sim_.server().set_host_settings(2, with_address(kAddrC));
    ASSERT_EQ(up(a_, dirs_[0], {"0 " + kB + " " + kKey + " 2 2 0"}), 1u);
    ASSERT_EQ(up(b_, dirs_[1], {"0 " + kA + " " + kKey + " 2 2 0", "0 " + kC + " " + kKey + " 2 2 0"}), 2u);
    ASSERT_EQ(up(c_, dirs_[2], {"0 " + kB + " " + kKey + " 2 2 0"}), 1u);
    for (auto [peer, addr] : {std::pair{&a_, kA}, std::pair{&c_, kC}}) {
        auto [hp, hb] = b_links(*peer, addr);
        b_.send("pair 0 " + addr);
        EXPECT_EQ(line_or_empty(b_, "SMEV"), "SMEV 3 " + hb + " 0 " + addr + " 0");
        EXPECT_EQ(field(line_or_empty(*peer, "SMEV"), 5), "0");
    }
    ASSERT_EQ(count(ctrl(1).commands(), 0x1C03), 2u);

    b_.send("removeall");
    EXPECT_TRUE(b_.wait_line("REMOVEDALL").has_value());
    link_down(a_);
    link_down(c_);
    link_down(b_);
    link_down(b_);
    EXPECT_EQ(record(b_, kA), "RECORD " + kA + " 255 0");
    EXPECT_EQ(record(b_, kC), "RECORD " + kC + " 255 0");
    EXPECT_FALSE(has_line(b_, "SMEV 1"));
    b_links(a_, kA);
    b_links(c_, kC);
    starts_unpaired(kA, 2);
    starts_unpaired(kC, 2);
}

// After B marks every pairing unpaired, its next pairing start with A is a
// full pairing, though the key stays stored.
TEST_F(SmRemoveAirTest, SetAllUnpairedMakesTheNextPairingStartAFullOne) {
    matching_keys();
    b_connects(b_);
    b_.send("unpairall");
    EXPECT_TRUE(b_.wait_line("UNPAIRING").has_value());
    starts_unpaired(kA, 0);
    EXPECT_EQ(stored(b_), "STORED 1");
}

}  // namespace
