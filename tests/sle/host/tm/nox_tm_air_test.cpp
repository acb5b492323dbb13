// Transmission-manager frames between hosts, each in its own process on one
// simulated air (nox_tm_driver): logical links that come and go with the
// connections, frames sent from application threads and handed to the
// handler of their channel, malformed frames, the busy and idle reports,
// controller data, and the manager's stop and start.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "nox_host_process.h"

using namespace nox_test;

namespace {

constexpr const char *kSpare = "7";  // a spare fixed channel for the recorder

uint32_t fnv(const std::vector<uint8_t> &v) {
    uint32_t h = 2166136261u;
    for (uint8_t b : v) h = (h ^ b) * 16777619u;
    return h;
}

std::string frame_line(unsigned handle, unsigned tcid, size_t len, uint8_t seed) {
    char buf[96];
    snprintf(buf, sizeof buf, "FRAME 7 %u %u %zu %08x", handle, tcid, len, fnv(pattern(len, seed)));
    return buf;
}

std::string hex4(unsigned v) {
    char buf[8];
    snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

class TmAirTest : public AirTest {
 protected:
    void SetUp() override { start_hosts(hosts_, NOX_TM_DRIVER); }

    void fixed(HostProcess &h) {
        h.send(std::string("fixed ") + kSpare);
        next(h, "FIXED");
    }
    std::string send(HostProcess &h, unsigned handle, unsigned tcid, size_t len, uint8_t seed, int offset = -1) {
        std::string c = "send " + std::to_string(handle) + " " + std::to_string(tcid) + " " + std::to_string(len) +
                        " " + std::to_string(seed);
        if (offset >= 0) c += " " + std::to_string(offset);
        h.send(c);
        return next(h, "SENT");
    }
    // The index of the first line starting with prefix, or -1.
    static long index_of(HostProcess &h, const std::string &prefix) {
        const auto lines = h.lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return long(i);
        return -1;
    }
    static size_t count_of(HostProcess &h, const std::string &prefix) {
        size_t n = 0;
        for (const auto &l : h.lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // The host ends cleanly: in the sanitizer builds a race, a leak or a bad
    // access makes its exit status non-zero.
    static void expect_clean_exit(HostProcess &h) {
        h.stop();
        EXPECT_TRUE(WIFEXITED(h.exit_status()) && WEXITSTATUS(h.exit_status()) == 0) << h.exit_status();
    }

    size_t hosts_ = 2;
};

// The core path: links on both sides, frames of every size class from an
// application thread of A to B's recorder, the wire form, the reassembly
// limit, and sends after the link is gone.
TEST_F(TmAirTest, FramesTravelWholeOverTheLinkAndStopWithIt) {
    fixed(b_);
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    // Each host's logical link is there before the connection is reported.
    const long a_link = index_of(a_, "LOG [NOX TM][LCID init] LCID = " + hex4(ah));
    const long b_link = index_of(b_, "LOG [NOX TM][LCID init] LCID = " + hex4(bh));
    ASSERT_GE(a_link, 0);
    ASSERT_GE(b_link, 0);
    EXPECT_LT(a_link, index_of(a_, "CONN 0"));
    EXPECT_LT(b_link, index_of(b_, "CONN 0"));

    const size_t sizes[] = {0, 3, 247, 600, 8188};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        EXPECT_EQ(send(a_, ah, 7, sizes[i], uint8_t(i)), "SENT 0");
        EXPECT_EQ(next(b_, "FRAME "), frame_line(bh, 7, sizes[i], uint8_t(i))) << sizes[i];
    }
    // The wire form: TCID, length, payload.
    EXPECT_EQ(send(a_, ah, 10, 3, 9), "SENT 0");
    ASSERT_TRUE(eventually([&] {
        const auto recs = ctrl(0).written_records(uint16_t(ah));
        return !recs.empty() && recs.back().size() == 7;
    }));
    std::vector<uint8_t> want{0x0A, 0x00, 0x03, 0x00};
    for (uint8_t b : pattern(3, 9)) want.push_back(b);
    EXPECT_EQ(ctrl(0).written_records(uint16_t(ah)).back(), want);

    // Past B's reassembly limit: sent, never delivered; the next one is whole.
    EXPECT_EQ(send(a_, ah, 7, 8189, 1), "SENT 0");
    EXPECT_EQ(send(a_, ah, 7, 5, 2), "SENT 0");
    EXPECT_EQ(next(b_, "FRAME "), frame_line(bh, 7, 5, 2));

    a_.send("disconnect " + b_addr_);
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
    EXPECT_TRUE(a_.wait_line("LOG [NOX TM][LCID done] LCID = " + hex4(ah)).has_value());
    EXPECT_TRUE(b_.wait_line("LOG [NOX TM][LCID done] LCID = " + hex4(bh)).has_value());
    const size_t written = ctrl(0).written_records(uint16_t(ah)).size();
    EXPECT_EQ(send(a_, ah, 7, 3, 1), "SENT 5");
    EXPECT_EQ(send(a_, ah, 10, 3, 1), "SENT 5");
    a_.send("check");  // a step on A's scheduler: anything posted has gone out
    next(a_, "CHECK");
    EXPECT_EQ(ctrl(0).written_records(uint16_t(ah)).size(), written);
}

class TmThreeHostTest : public TmAirTest {
 protected:
    void SetUp() override {
        hosts_ = 3;
        TmAirTest::SetUp();
    }
};

TEST_F(TmThreeHostTest, AFrameReachesOnlyItsLinksPeer) {
    fixed(b_);
    fixed(c_);
    const auto [bh, ah_b] = connect(b_, a_, a_addr_);
    const auto [ch, ah_c] = connect(c_, a_, a_addr_);
    ASSERT_NE(ah_b, ah_c);
    EXPECT_TRUE(a_.wait_line("LOG [NOX TM][LCID init] LCID = " + hex4(ah_b)).has_value());
    EXPECT_TRUE(a_.wait_line("LOG [NOX TM][LCID init] LCID = " + hex4(ah_c)).has_value());
    EXPECT_EQ(send(a_, ah_c, 7, 20, 3), "SENT 0");
    EXPECT_EQ(next(c_, "FRAME "), frame_line(ch, 7, 20, 3));
    EXPECT_EQ(send(a_, ah_b, 7, 21, 4), "SENT 0");
    EXPECT_EQ(next(b_, "FRAME "), frame_line(bh, 7, 21, 4));
    EXPECT_EQ(count_of(b_, "FRAME "), 1u) << "C's frame reached B";
    EXPECT_EQ(count_of(c_, "FRAME "), 1u);
}

struct Malformed {
    friend void PrintTo(const Malformed &m, std::ostream *os) { *os << m.name; }
    const char *name;
    std::vector<uint8_t> frame;
    std::string log;
};

class TmMalformedTest : public TmAirTest, public ::testing::WithParamInterface<Malformed> {};

// B gets a malformed frame, logs it, hands nothing up, and takes the next
// valid frame as usual.
TEST_P(TmMalformedTest, IsLoggedAndDropped) {
    const Malformed &m = GetParam();
    fixed(b_);
    b_.send("dyn 0 9");  // a ready channel without a receive handler
    EXPECT_EQ(next(b_, "DYN "), "DYN 768");
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    (void)ah;
    ASSERT_TRUE(ctrl(1).inject_record(uint16_t(bh), m.frame));
    EXPECT_TRUE(b_.wait_line("LOG " + m.log).has_value());
    std::vector<uint8_t> good{0x07, 0x00, 0x02, 0x00, 0x11, 0x22};
    ASSERT_TRUE(ctrl(1).inject_record(uint16_t(bh), good));
    char want[64];
    snprintf(want, sizeof want, "FRAME 7 %u 7 2 %08x", bh, fnv({0x11, 0x22}));
    EXPECT_EQ(next(b_, "FRAME "), want);
    EXPECT_EQ(count_of(b_, "FRAME "), 1u);
}

std::vector<uint8_t> frame_of(uint16_t tcid, uint16_t len, size_t payload) {
    std::vector<uint8_t> f{uint8_t(tcid), uint8_t(tcid >> 8), uint8_t(len), uint8_t(len >> 8)};
    f.resize(4 + payload, 0x5A);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TmMalformedTest,
    ::testing::Values(
        Malformed{"LengthTooLong", frame_of(7, 10, 9),
                  "[NOX TM][data recv] Data receive failed. Wrong length, expect len: 14, actual len: 13."},
        Malformed{"LengthTooShort", frame_of(7, 1, 2),
                  "[NOX TM][data recv] Data receive failed. Wrong length, expect len: 5, actual len: 6."},
        Malformed{"ShorterThanAHeader",
                  {0x07, 0x00, 0x00},
                  "[NOX TM][data recv] Data receive failed. Wrong length, expect len: 4, actual len: 3."},
        Malformed{"FixedWithoutHandler", frame_of(5, 1, 1),
                  "[NOX TM][data recv] Data receive failed. Callback function is NULL."},
        Malformed{"DynamicWithoutHandler", frame_of(0x0300, 1, 1),
                  "[NOX TM][data recv] Data receive failed. Callback function is NULL."},
        Malformed{"NoSuchChannel", frame_of(0x0305, 1, 1),
                  "[NOX TM][data recv] Data receive failed. Invalid TCID: 0x0305."}),
    [](const auto &info) { return std::string(info.param.name); });

// A's transmit queue fills while the simulator holds its completions: the
// reports climb to full, repeat for each dropped frame, and fall back once
// the buffers return, ending with idle.
TEST_F(TmAirTest, BusyAndIdleReachModuleEleven) {
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    (void)bh;
    ctrl(0).hold_completed(true);
    a_.send("fill " + std::to_string(ah) + " 7");
    const std::string h = std::to_string(ah);
    EXPECT_EQ(next(a_, "BUSY "), "BUSY " + h + " 1");
    EXPECT_EQ(next(a_, "BUSY "), "BUSY " + h + " 2");
    next(a_, "FILLED");
    a_.send("check");
    next(a_, "CHECK");
    // Every frame after the first full report was dropped, each with a report.
    EXPECT_EQ(next(a_, "BUSY "), "BUSY " + h + " 2");
    ctrl(0).hold_completed(false);
    std::string l;
    do {
        l = next(a_, "BUSY ");
    } while (l == "BUSY " + h + " 2");
    EXPECT_EQ(l, "BUSY " + h + " 1");
    EXPECT_EQ(next(a_, "BUSY "), "BUSY " + h + " 0");
    // The capability exchange of the new link may have reported idle before.
    const long busy0 = index_of(a_, "BUSY " + h + " 0");
    EXPECT_TRUE(eventually([&] {
        const auto lines = a_.lines();
        for (size_t i = size_t(busy0) + 1; i < lines.size(); ++i)
            if (lines[i].rfind("IDLE", 0) == 0) return true;
        return false;
    }));
}

// Controller data through the transmission manager: out as 0x1812, in to the
// security manager's receiver on the peer, and the three forms of the send
// confirmation.
TEST_F(TmAirTest, ControllerDataAndItsConfirmations) {
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    a_.send("cdata " + std::to_string(ah) + " 513 01020304050607");
    EXPECT_EQ(next(a_, "CSENT"), "CSENT 0");
    auto cmd = ctrl(0).wait_command(0x1812, kWait);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->params.size(), 12u);
    EXPECT_EQ(next(b_, "SMDATA"), "SMDATA " + std::to_string(bh) + " 513 7 01020304050607");
    EXPECT_TRUE(
        a_.wait_line("LOG nox send controller data cfm, co_handle: " + hex4(ah) + ", data_index: 0x0000.").has_value());

    ctrl(0).on(0x1812).refuse_complete(0x0C).once();
    a_.send("cdata " + std::to_string(ah) + " 513 01");
    EXPECT_TRUE(a_.wait_line("LOG nox send controller data cfm error, result: 12").has_value());
    ctrl(0).on(0x1812).reply_complete({}).once();
    a_.send("cdata " + std::to_string(ah) + " 513 01");
    EXPECT_TRUE(a_.wait_line("LOG nox send controller data cfm error, return param is NULL").has_value());
}

// A dynamic channel bound to the link goes with it, its queued frames with
// it, and its number is handed out again.
TEST_F(TmAirTest, BoundChannelGoesWithItsLink) {
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    (void)bh;
    a_.send("dyn 0 0");
    EXPECT_EQ(next(a_, "DYN "), "DYN 768");
    a_.send("bind 768 " + std::to_string(ah));
    EXPECT_EQ(next(a_, "BOUND"), "BOUND 1 1");
    EXPECT_EQ(send(a_, ah, 768, 10, 1), "SENT 2");
    EXPECT_EQ(send(a_, ah, 768, 10, 2), "SENT 2");
    a_.send("disconnect " + b_addr_);
    EXPECT_TRUE(a_.wait_line("LOG [NOX TM][TCID done] local TCID = 0x0300").has_value());
    EXPECT_TRUE(a_.wait_line("LOG [NOX TM][LCID done] LCID = " + hex4(ah)).has_value());
    a_.send("dyn 0 0");
    EXPECT_EQ(next(a_, "DYN "), "DYN 768");
    expect_clean_exit(a_);  // the queued frames were freed with their channel
}

// A disable with a live link, a bound and an unbound channel while B streams
// frames to A: the manager stops (every record freed: LSan in the sanitizer
// builds judges A's exit), and A comes up and connects again.
TEST_F(TmAirTest, DisableWhileFramesArriveLeavesNothingAndStartsAgain) {
    fixed(a_);
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    (void)bh;
    a_.send("dyn 0 0");
    EXPECT_EQ(next(a_, "DYN "), "DYN 768");
    a_.send("dyn 2 0");
    EXPECT_EQ(next(a_, "DYN "), "DYN 256");
    a_.send("bind 768 " + std::to_string(ah));
    EXPECT_EQ(next(a_, "BOUND"), "BOUND 1 1");
    EXPECT_EQ(send(a_, ah, 768, 10, 1), "SENT 2");
    EXPECT_EQ(send(a_, ah, 256, 10, 1), "SENT 2");
    b_.send(std::string("stream 1 ") + kSpare);
    ASSERT_TRUE(eventually([&] {
        a_.send("check");
        const std::string c = next(a_, "CHECK");
        return field(c, 1) != "0";
    }));
    a_.send("disable");
    EXPECT_TRUE(a_.wait_line("LOG [NOX TM][TM done] transmission management module done").has_value());
    next(a_, "DISABLED");
    b_.send("stopstream");
    next(b_, "STREAM");
    a_.send("enable");
    EXPECT_EQ(field(next(a_, "ENABLED"), 1), "0");
    fixed(a_);
    // A's reset ended the link on the air: B heard it.
    EXPECT_EQ(field(next(b_, "CONN "), 1), "2");
    const auto [bh2, ah2] = connect(b_, a_, a_addr_);
    (void)bh2;
    EXPECT_EQ(send(b_, bh2, 7, 30, 5), "SENT 0");
    EXPECT_EQ(next(a_, "FRAME "), frame_line(ah2, 7, 30, 5));
    a_.send("check");
    EXPECT_EQ(field(next(a_, "CHECK"), 2), "0");
    expect_clean_exit(a_);
}

// A logical link for the handle exists before the connection: its
// activation fails, the link is released and B hears state 2 once.
TEST_F(TmAirTest, ActivationRefusedForAHandleThatHasALink) {
    ctrl(1).set_next_handle(0x42);
    b_.send("mklink 66");
    EXPECT_EQ(next(b_, "MKLINK"), "MKLINK 0");
    b_.send("connect 0 " + a_addr_);
    EXPECT_TRUE(b_.wait_line("LOG [NOX TM][LCID init] LCID has been inited").has_value());
    const std::string c = next(b_, "CONN ");
    EXPECT_EQ(field(c, 1), "2");
    EXPECT_EQ(field(c, 3), "66");
    // A's end goes too; B says nothing more about it.
    EXPECT_EQ(field(next(a_, "CONN "), 1), "0");
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    b_.send("check");
    next(b_, "CHECK");
    EXPECT_EQ(count_of(b_, "CONN "), 1u);
}

// Two application threads of A send numbered frames while B connects and
// disconnects: every send returns 0 or 5 and B sees each thread's frames
// uncorrupted, once and in order. A log hook that sends does not deadlock.
TEST_F(TmAirTest, ApplicationThreadsSendWhileLinksComeAndGo) {
    fixed(b_);
    a_.send(std::string("stream 1 ") + kSpare);
    a_.send(std::string("stream 2 ") + kSpare);
    for (int i = 0; i < 20; ++i) {
        connect(b_, a_, a_addr_);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        b_.send("disconnect " + a_addr_);
        EXPECT_EQ(field(next(b_, "CONN "), 1), "2") << i;
        EXPECT_EQ(field(next(a_, "CONN "), 1), "2") << i;
    }
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    (void)bh;
    a_.send("stopstream");
    for (int i = 0; i < 2; ++i) {
        const std::string s = next(a_, "STREAM ");
        EXPECT_EQ(field(s, 4), "0") << s;  // no result but 0 and 5
    }
    b_.send("check");
    const std::string c = next(b_, "CHECK");
    EXPECT_NE(field(c, 1), "0");
    EXPECT_EQ(field(c, 2), "0") << c;

    // The streams may have filled A's queue (full drops new frames): wait
    // until it has drained.
    EXPECT_TRUE(eventually([&] {
        std::string last = "BUSY " + std::to_string(ah) + " 0";
        for (const auto &l : a_.lines())
            if (l.rfind("BUSY " + std::to_string(ah) + " ", 0) == 0) last = l;
        return last == "BUSY " + std::to_string(ah) + " 0";
    }));
    // The hook sends on the next log line: a send to a channel nobody has.
    a_.send("hooksend " + std::to_string(ah) + " " + kSpare);
    next(a_, "HOOKARMED");
    EXPECT_EQ(send(a_, ah, 0x0305, 3, 1), "SENT 5");
    EXPECT_EQ(next(a_, "HOOKSENT"), "HOOKSENT 0");
    EXPECT_EQ(field(next(b_, "FRAME "), 4), "3");
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

}  // namespace

// ---- capability signalling on channel 2 ----

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string &s) {
    Bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// The channel-2 records a host wrote on its handle.
std::vector<Bytes> signals(sle::sim::Controller &c, unsigned handle) {
    std::vector<Bytes> v;
    for (const Bytes &r : c.written_records(uint16_t(handle)))
        if (r.size() >= 4 && r[0] == 0x02 && r[1] == 0x00) v.push_back(r);
    return v;
}

class TmSignalAirTest : public TmAirTest {
 protected:
    void SetUp() override {
        TmAirTest::SetUp();
        for (size_t i = 0; i < 2; ++i) ctrl(i).update_settings([](sle::sim::Settings &s) { s.company_id = 108; });
    }
    // {version, type, status} of the host's device link, read on its scheduler.
    std::string devlink(HostProcess &h, unsigned handle) {
        h.send("devlink " + std::to_string(handle));
        const std::string l = next(h, "DEVLINK ");
        return l.substr(8);
    }
    bool settled(HostProcess &h, unsigned handle) {
        return eventually([&] {
            const std::string d = devlink(h, handle);
            return field(d, 0) == "0101" && std::stoul(field(d, 1)) >= 4 && field(d, 2) == "0";
        });
    }
};

// Both sides ask at activation, every request is answered with its
// identifier, and the exchange settles with the peer's version stored.
TEST_F(TmSignalAirTest, NewLinksExchangeCapabilitiesBothWaysAndSettle) {
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    const Bytes first{0x02, 0x00, 0x08, 0x00, 0x01, 0x00, 0x04, 0x00, 0xA0, 0x00, 0x00, 0x00};
    ASSERT_TRUE(eventually([&] { return !signals(ctrl(0), ah).empty() && !signals(ctrl(1), bh).empty(); }));
    EXPECT_EQ(ctrl(0).written_records(uint16_t(ah)).front(), first);
    EXPECT_EQ(ctrl(1).written_records(uint16_t(bh)).front(), first);
    EXPECT_TRUE(settled(a_, ah));
    EXPECT_TRUE(settled(b_, bh));
    // Channel 2 goes quiet.
    size_t a_n = 0, b_n = 0;
    ASSERT_TRUE(eventually([&] {
        a_n = signals(ctrl(0), ah).size();
        b_n = signals(ctrl(1), bh).size();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return signals(ctrl(0), ah).size() == a_n && signals(ctrl(1), bh).size() == b_n;
    }));
    // Every request one side sent is answered by the other with its identifier.
    const struct {
        sle::sim::Controller &asker;
        unsigned ask_handle;
        sle::sim::Controller &answerer;
        unsigned answer_handle;
    } sides[] = {{ctrl(0), ah, ctrl(1), bh}, {ctrl(1), bh, ctrl(0), ah}};
    for (const auto &s : sides) {
        const auto answers = signals(s.answerer, s.answer_handle);
        for (const Bytes &r : signals(s.asker, s.ask_handle)) {
            if (r[4] != 0x01) continue;
            const Bytes want{0x02, 0x00, 0x0C, 0x00, 0x02, r[5], 0x08, 0x00,
                             0xA0, 0x00, 0x00, 0x00, 0xA0, 0x02, 0x01, 0x01};
            EXPECT_NE(std::find(answers.begin(), answers.end(), want), answers.end()) << unsigned(r[5]);
        }
    }

    // B asks for everything, then for a bit above the first mask byte.
    const Bytes a_public = from_hex(a_addr_);
    ASSERT_EQ(a_public.size(), 6u);
    const struct {
        const char *mask;
        Bytes tail;  // the answer from its mask on
    } asks[] = {
        {"ff",
         {0xEA, 0x00, 0x00, 0x00, 0x00, 0x00, a_public[0], a_public[1], a_public[2], a_public[3], a_public[4],
          a_public[5], 0xA0, 0x02, 0xA0, 0x02, 0x01, 0x01}},
        {"100", {0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &q : asks) {
        const size_t before = signals(ctrl(0), ah).size();
        b_.send("capreq " + std::to_string(bh) + " " + q.mask);
        next(b_, "CAPREQ");
        ASSERT_TRUE(eventually([&] { return signals(ctrl(0), ah).size() > before; })) << q.mask;
        const Bytes got = signals(ctrl(0), ah)[before];
        ASSERT_GE(got.size(), 8u);
        EXPECT_EQ(got[4], 0x02);
        EXPECT_EQ(got[6] | (got[7] << 8), int(q.tail.size())) << q.mask;
        EXPECT_EQ(Bytes(got.begin() + 8, got.end()), q.tail) << q.mask;
    }
    EXPECT_TRUE(settled(b_, bh));
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// A's first request is lost on the air: B's request finds A still waiting,
// so A answers it, warns and asks again, and the exchange settles.
TEST_F(TmSignalAirTest, ALostRequestIsAskedAgainWhenThePeerAsks) {
    using sle::sim::DropRule;
    const uint64_t rule = ctrl(0).add_drop_rule(DropRule::tm_frame(DropRule::Direction::kFromHost, 2, {0x01}, 1));
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    EXPECT_TRUE(a_.wait_line("LOG [nox_tm_signal_capability_ind] remote device loss rsp for capability req, retry on "
                             "lcid:[" +
                             std::to_string(ah) + "].")
                    .has_value());
    EXPECT_TRUE(settled(a_, ah));
    EXPECT_TRUE(settled(b_, bh));
    EXPECT_EQ(ctrl(0).dropped_records(rule), 1u);
    // A's records: the lost request, the answer to B's first request, and a
    // request again.
    const auto a_sent = signals(ctrl(0), ah);
    const auto b_sent = signals(ctrl(1), bh);
    ASSERT_GE(a_sent.size(), 3u);
    ASSERT_FALSE(b_sent.empty());
    EXPECT_EQ(a_sent[0][4], 0x01);
    const Bytes answer{0x02, 0x00, 0x0C, 0x00, 0x02, b_sent[0][5], 0x08, 0x00,
                       0xA0, 0x00, 0x00, 0x00, 0xA0, 0x02,         0x01, 0x01};
    const auto at = std::find(a_sent.begin(), a_sent.end(), answer);
    ASSERT_NE(at, a_sent.end());
    EXPECT_NE(std::find_if(at + 1, a_sent.end(), [](const Bytes &r) { return r[4] == 0x01; }), a_sent.end());
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// Nothing from A reaches B on channel 2; an old-form answer (MTU only, no
// version) comes to B instead: B stops waiting, keeps the unknown version,
// and its link becomes type 3 for good.
TEST_F(TmSignalAirTest, AnAnswerWithoutAVersionMakesTheLinkTypeThree) {
    using sle::sim::DropRule;
    const uint64_t rule = ctrl(0).add_drop_rule(DropRule::tm_frame(DropRule::Direction::kFromHost, 2, {}));
    const auto [bh, ah] = connect(b_, a_, a_addr_);
    (void)ah;
    ASSERT_TRUE(eventually([&] { return !signals(ctrl(1), bh).empty(); }));
    EXPECT_EQ(field(devlink(b_, bh), 2), "1");
    ASSERT_TRUE(ctrl(1).inject_record(
        uint16_t(bh), Bytes{0x02, 0x00, 0x0A, 0x00, 0x02, 0x00, 0x06, 0x00, 0x20, 0x00, 0x00, 0x00, 0xA0, 0x02}));
    EXPECT_TRUE(eventually([&] { return devlink(b_, bh) == "ffff 3 0"; })) << devlink(b_, bh);
    // Type 3 is final: a request asking for the version does not change it.
    ASSERT_TRUE(ctrl(1).inject_record(uint16_t(bh),
                                      Bytes{0x02, 0x00, 0x08, 0x00, 0x01, 0x05, 0x04, 0x00, 0xA0, 0x00, 0x00, 0x00}));
    ASSERT_TRUE(eventually([&] {
        const auto s = signals(ctrl(1), bh);
        return std::any_of(s.begin(), s.end(), [](const Bytes &r) { return r[4] == 0x02 && r[5] == 0x05; });
    }));
    EXPECT_EQ(devlink(b_, bh), "ffff 3 0");
    EXPECT_GE(ctrl(0).dropped_records(rule), 1u);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}
