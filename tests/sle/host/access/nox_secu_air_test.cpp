// Encryption and controller data between two hosts, each in its own process
// on one simulated air: the initiator enables encryption through the access
// adapter, the other host answers the controller's request the way the
// security manager does, and both hear the encryption change.
#include <gtest/gtest.h>

#include "nox_driver_io.h"
#include "nox_host_process.h"

using namespace nox_test;

namespace {

const std::string kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kOtherKey = "000102030405060708090a0b0c0d0e0f";

class SecuAirTest : public AirTest {
 protected:
    void SetUp() override {
        start_hosts(2, NOX_SECU_DRIVER);
        if (HasFatalFailure()) return;
        // A initiates: its handle and B's handle of the one link.
        a_.send("connect 0 " + b_addr_);
        auto ca = a_.wait_line("CONN ");
        auto cb = b_.wait_line("CONN ");
        ASSERT_TRUE(ca && cb);
        ASSERT_EQ(field(*ca, 1), "0");
        ASSERT_EQ(field(*cb, 1), "0");
        a_handle_ = field(*ca, 3);
        b_handle_ = field(*cb, 3);
    }
    void answer(HostProcess &h, const std::string &how) {
        h.send("answer " + how);
        next(h, "ANSWER");
    }

    std::string a_handle_, b_handle_;
};

struct KeyCase {
    friend void PrintTo(const KeyCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    std::string answer;  // how B answers the request
    std::string status;  // of the encryption change on both hosts
    std::string on;
};

class EncryptAirTest : public SecuAirTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(EncryptAirTest, BothHostsHearTheOutcome) {
    const KeyCase &c = GetParam();
    answer(b_, c.answer);
    a_.send("encrypt " + a_handle_ + " " + kKey + " 010203");
    EXPECT_EQ(next(a_, "KEYZERO"), "KEYZERO 1");
    EXPECT_EQ(next(b_, "REQ "), "REQ " + b_handle_);
    if (c.answer.rfind("reply", 0) == 0) {
        EXPECT_EQ(next(b_, "KEYZERO"), "KEYZERO 1");
    }
    EXPECT_EQ(next(a_, "ENC "), "ENC " + a_handle_ + " " + c.status + " " + c.on);
    EXPECT_EQ(next(b_, "ENC "), "ENC " + b_handle_ + " " + c.status + " " + c.on);
}

INSTANTIATE_TEST_SUITE_P(Keys, EncryptAirTest,
                         ::testing::Values(KeyCase{"Match", "reply " + kKey + " 0102", "0", "1"},
                                           KeyCase{"Mismatch", "reply " + kOtherKey + " 0102", "61", "0"},
                                           // Same key, other selectors than the enable's bytes 18 and 19.
                                           KeyCase{"SelectorMismatch", "reply " + kKey + " 0103", "18", "0"},
                                           KeyCase{"Negative", "negative", "6", "0"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A refused enable encryption names the handle it was for (here one the
// controller does not know); the link's own request still goes through.
TEST_F(SecuAirTest, RefusedEnableEncryptionNamesItsHandle) {
    a_.send("encrypt 77 " + kKey + " 010203");
    EXPECT_EQ(next(a_, "ENC "), "ENC 77 2 0");
    answer(b_, "reply " + kKey + " 0102");
    a_.send("encrypt " + a_handle_ + " " + kKey + " 010203");
    EXPECT_EQ(next(b_, "REQ "), "REQ " + b_handle_);
    EXPECT_EQ(next(a_, "ENC "), "ENC " + a_handle_ + " 0 1");
}

// Only the initiator's end starts encryption: the announcer's 0x1C03 is
// refused in its Command Status.
TEST_F(SecuAirTest, TheAnnouncersEnableEncryptionIsRefused) {
    b_.send("encrypt " + b_handle_ + " " + kKey + " 010203");
    EXPECT_EQ(next(b_, "ENC "), "ENC " + b_handle_ + " 12 0");
    EXPECT_FALSE(a_.wait_line("REQ ", std::chrono::milliseconds(200)).has_value());
}

// A link ends with its host: a host that disables (controller reset) or
// whose process dies (socket closed) leaves its peer a disconnection.
TEST_F(SecuAirTest, LinksEndWithTheirHost) {
    a_.stop();  // disable: the reset
    auto reset = next(b_, "CONN ");
    EXPECT_EQ(field(reset, 1), "2");
    EXPECT_EQ(field(reset, 2), "19");
    c_.start(path(), NOX_SECU_DRIVER);
    ASSERT_FALSE(enable_host(c_).empty());
    c_.send("connect 0 " + b_addr_);
    EXPECT_EQ(field(next(c_, "CONN "), 1), "0");
    auto cb = next(b_, "CONN ");
    ASSERT_EQ(field(cb, 1), "0");
    signal(SIGPIPE, SIG_IGN);  // the fixture's quit finds C's pipe closed
    kill(c_.pid(), SIGKILL);   // the socket closes with the process
    auto gone = next(b_, "CONN ");
    EXPECT_EQ(field(gone, 1), "2");
    EXPECT_EQ(field(gone, 2), "19");  // the peer ended it
}

TEST_F(SecuAirTest, ControllerDataReachesThePeer) {
    a_.send("cdata " + a_handle_ + " 513 01020304050607");
    EXPECT_EQ(next(b_, "CDATA"), "CDATA " + b_handle_ + " 513 7 01020304050607");
    b_.send("cdata " + b_handle_ + " 2 aabbcc");
    EXPECT_EQ(next(a_, "CDATA"), "CDATA " + a_handle_ + " 2 3 aabbcc");
    // On the wire: the record head and payload, 12 bytes for 7.
    auto w = ctrl(0).wait_command(0x1812, kWait);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->params.size(), 12u);
}

// Connection data handed to the access adapter on one host reaches the
// receiver the other host registered through it.
TEST_F(SecuAirTest, DataThroughTheAccessAdapterReachesThePeersReceiver) {
    // Every byte differs from its neighbours: a fragment lost, repeated or
    // out of place changes the record.
    std::vector<uint8_t> bytes(600);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 256);
    const std::string big = nox_driver::hex(bytes.data(), bytes.size());
    a_.send("data " + a_handle_ + " 10 " + big);
    EXPECT_EQ(next(a_, "SENT"), "SENT 0");
    // The new link's capability signalling (channel 2) may come first.
    auto d = next(b_, "DATA");
    for (int i = 0; i < 8 && field(d, 3).rfind("0200", 0) == 0; ++i) d = next(b_, "DATA");
    EXPECT_EQ(field(d, 1), b_handle_);
    EXPECT_EQ(field(d, 3), big);
}

}  // namespace
