// The scripted form: rules, injection, records and every fault it offers.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "sle_sim_controller.h"
#include "sle_sim_test_host.h"

namespace sle::sim {
namespace {

using test::kWait;
using test::RawHost;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Gives each case a controller joined to a raw host by a socket pair, with the controller's log
// lines collected for the case to read.
class Scripted : public ::testing::Test {
 protected:
    // 0x0C07 is the behavioural answer the cases ask for: 4 sets, byte 4 of its values.
    void SetUp() override {
        Settings s;
        s.announce_sets = 4;
        start(s);
    }
    // Replaces the current controller and host, so a case can call it again to run under other
    // settings than those of SetUp.
    void start(Settings s) {
        auto [c, fd] = Controller::on_socketpair(std::move(s));
        ctrl = std::move(c);
        host = std::make_unique<RawHost>(fd);
        // Lines come from the controller's reader while the test thread may be reading them, hence
        // the lock here and the copy made in logged().
        ctrl->set_log([this](const std::string &line) {
            std::lock_guard lock(log_mu);
            log_lines.push_back(line);
        });
    }
    std::vector<std::string> logged() {
        std::lock_guard lock(log_mu);
        return log_lines;
    }

    // The log outlives the controllers, whose readers log until they end.
    std::mutex log_mu;
    std::vector<std::string> log_lines;
    std::unique_ptr<Controller> ctrl;
    std::unique_ptr<RawHost> host;
};

// Shortens command_complete for the expected values below.
Packet cc(uint16_t op, uint8_t credits, uint8_t st, Bytes values = {}) {
    return command_complete(op, credits, st, values);
}

TEST_F(Scripted, RepliesReplaceTheBehaviourInTheGivenOrder) {
    ctrl->on(0x0402).reply_complete({251, 0, 8, 0, 0, 0});
    // One command yields three packets in the order they were chained. The raw bytes are a
    // well-formed event 0x0009 with parameters 1, 0, 1, so the host can read them with next() like
    // the others.
    ctrl->on(0x1401).reply_status().then_event(0x1401, Bytes(30, 0)).then_raw({0xA2, 0x09, 0x00, 0x03, 0x00, 1, 0, 1});
    ctrl->on(0x0C06).then_packet(acb(5, 0, {9}));

    EXPECT_EQ(host->ask(0x0402), cc(0x0402, 1, 0, {251, 0, 8, 0, 0, 0}));
    ASSERT_TRUE(host->send_command(0x1401, Bytes(27, 0)));
    EXPECT_EQ(host->next(), command_status(0x1401, 1, 0));
    EXPECT_EQ(host->next(), event(0x1401, Bytes(30, 0)));
    EXPECT_EQ(host->next(), event(0x0009, {1, 0, 1}));
    // A rule may answer with a packet that is not an event, here a data packet on handle 5.
    EXPECT_EQ(host->ask(0x0C06), acb(5, 0, {9}));

    // An answer built from the command: the handle comes back in the event.
    ctrl->on(0x1403).reply_status().then_build([](const Packet &cmd) {
        // The first two command parameters are the handle, low byte first. 34 02 is handle 0x0234,
        // and it moves to bytes 1 and 2 of the event, behind the status.
        return std::vector<Packet>{event(NOX_EVT_DISCONNECTION, {0, cmd.params.at(0), cmd.params.at(1), 0x13})};
    });
    ASSERT_TRUE(host->send_command(0x1403, {0x34, 0x02, 0x13}));
    EXPECT_EQ(host->next(), command_status(0x1403, 1, 0));
    EXPECT_EQ(host->next(), event(NOX_EVT_DISCONNECTION, {0, 0x34, 0x02, 0x13}));
}

// The full answer to 0x0402 has 10 parameter bytes: opcode 2, credits 1, status 1 and six values.
// short_by(5) keeps 02 04 01 00 FB, which still holds the first value, 251; short_by(9) keeps only
// the first opcode byte. The header length shrinks with them, so the host can still decode the
// packet.
TEST_F(Scripted, RefusalsCarryTheStatus) {
    struct Case {
        const char *name;
        std::function<void(RuleBuilder)> script;
        Packet expect;
    } cases[] = {
        {"Command Status", [](RuleBuilder r) { r.refuse_status(0x0C); }, command_status(0x0402, 1, 0x0C)},
        {"Command Complete", [](RuleBuilder r) { r.refuse_complete(0x0C); }, cc(0x0402, 1, 0x0C)},
        {"credits 0", [](RuleBuilder r) { r.credits(0); }, cc(0x0402, 0, 0, {251, 0, 8, 0, 0, 0})},
        {"short", [](RuleBuilder r) { r.short_by(5); }, cc(0x0402, 1, 0, {251})},
        {"shorter than the header", [](RuleBuilder r) { r.short_by(9); }, event(NOX_EVT_COMMAND_COMPLETE, {0x02})},
    };
    for (const auto &c : cases) {
        ctrl->clear_rules();
        c.script(ctrl->on(0x0402));
        EXPECT_EQ(host->ask(0x0402), c.expect) << c.name;
    }
}

TEST_F(Scripted, MalformedAnswersAreSentAsAsked) {
    // The behavioural answer to 0x0C07 is A2 02 00 05 00 07 0C 01 00 04.
    struct Case {
        Malformed how;
        Bytes raw;
    } cases[] = {
        {Malformed::kLengthTooLong, {0xA2, 0x02, 0x00, 0x06, 0x00, 0x07, 0x0C, 0x01, 0x00, 0x04}},
        {Malformed::kLengthTooShort, {0xA2, 0x02, 0x00, 0x04, 0x00, 0x07, 0x0C, 0x01, 0x00, 0x04}},
        {Malformed::kZeroLength, {0xA2, 0x02, 0x00, 0x00, 0x00}},
        {Malformed::kHeaderOnly, {0xA2, 0x02, 0x00}},
        {Malformed::kUnknownIndicator, {0x01, 0x02, 0x00, 0x05, 0x00, 0x07, 0x0C, 0x01, 0x00, 0x04}},
    };
    // Compared as raw bytes, because decode would refuse all of these but the zero-length one. The
    // true length is 5, so the first two cases claim 6 and 4 over unchanged parameters.
    for (const auto &c : cases) {
        ctrl->clear_rules();
        ctrl->on(0x0C07).malformed(c.how);
        ASSERT_TRUE(host->send_command(0x0C07));
        EXPECT_EQ(host->next_raw(), c.raw) << int(c.how);
    }
}

// The second rule is newer and answers twice; the third command falls through to the older rule,
// which has no count and would go on answering.
TEST_F(Scripted, NewestRuleWinsUntilItIsUsedUp) {
    ctrl->on(0x0406).reply_complete({1, 1, 1, 1, 1, 1});
    ctrl->on(0x0406).reply_complete({2, 2, 2, 2, 2, 2}).times(2);
    EXPECT_EQ(host->ask(0x0406), cc(0x0406, 1, 0, {2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(host->ask(0x0406), cc(0x0406, 1, 0, {2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(host->ask(0x0406), cc(0x0406, 1, 0, {1, 1, 1, 1, 1, 1}));
    ctrl->clear_rules();
    ctrl->on(0x0C07).refuse_complete(0x0C).once();
    // Byte 3 of a Command Complete is the status, after the two opcode bytes and the credits.
    EXPECT_EQ(host->ask(0x0C07).value().params.at(3), 0x0C);
    EXPECT_EQ(host->ask(0x0C07), cc(0x0C07, 1, 0, {4})) << "back to the behaviour";
}

// A command without an answer shows in what arrives next: the answers of one
// controller keep the order of the commands.
TEST_F(Scripted, DropLosesTheCommandSilentOnlyTheAnswer) {
    const Address old_address = ctrl->address();
    const Bytes moved{9, 8, 7, 6, 5, 4};

    // 0x0405 sets the address and 0x0406 reads it back, so the answer to the second shows whether
    // the first took effect.
    ctrl->on(0x0405).drop().once();
    ASSERT_TRUE(host->send_command(0x0405, moved));
    EXPECT_EQ(host->ask(0x0406), cc(0x0406, 1, 0, {old_address.begin(), old_address.end()})) << "dropped: no effect";

    ctrl->on(0x0405).silent().once();
    ASSERT_TRUE(host->send_command(0x0405, moved));
    EXPECT_EQ(host->ask(0x0406), cc(0x0406, 1, 0, moved)) << "silent: acted on, not answered";
    // The record holds the dropped command as well as the silent one.
    EXPECT_EQ(ctrl->commands(), (std::vector<uint16_t>{0x0405, 0x0406, 0x0405, 0x0406}));
}

TEST_F(Scripted, SilentControllerAnswersNothing) {
    ctrl->set_silent(true);
    ASSERT_TRUE(host->send_command(0x0402));
    ASSERT_TRUE(host->send_command(0x0406));
    // Both commands must have been taken in before silence ends; otherwise one could be handled
    // after set_silent(false) and be answered.
    ASSERT_TRUE(ctrl->wait_written(2, kWait));
    ctrl->set_silent(false);
    EXPECT_EQ(host->ask(0x0C07), cc(0x0C07, 1, 0, {4}));
    EXPECT_EQ(ctrl->sent().size(), 1u);
}

TEST_F(Scripted, StrictScriptingAnswersOnlyScriptedCommands) {
    Settings s;
    // With this off, a command that has no rule gets no answer at all, so the next packet the host
    // sees belongs to 0x0C07.
    s.answer_unscripted = false;
    start(s);
    ctrl->on(0x0C07).reply_complete({2});
    ASSERT_TRUE(host->send_command(0x0402));
    EXPECT_EQ(host->ask(0x0C07), cc(0x0C07, 1, 0, {2}));
}

TEST_F(Scripted, DelayedAnswerIsOvertakenByAnImmediateOne) {
    // The delay holds back this answer only. It has to be much longer than the exchange for 0x0C07
    // takes, or the order checked below would not be certain.
    ctrl->on(0x0C06).delay(2000ms);
    ASSERT_TRUE(host->send_command(0x0C06));
    EXPECT_EQ(host->ask(0x0C07), cc(0x0C07, 1, 0, {4}));
    EXPECT_EQ(host->next(), cc(0x0C06, 1, 0, {251, 0}));
}

TEST_F(Scripted, DroppedPacketsNeverReachTheHost) {
    // The count is spent on the answer to 0x0402; the one to 0x0C07 comes through.
    ctrl->drop_next_packets(1);
    ASSERT_TRUE(host->send_command(0x0402));
    EXPECT_EQ(host->ask(0x0C07), cc(0x0C07, 1, 0, {4}));
}

TEST_F(Scripted, InjectedPacketsArriveByteForByte) {
    ASSERT_TRUE(ctrl->inject_event(0xFCAA, {7}));
    ASSERT_TRUE(ctrl->inject_acb(0x0012, 3, {1, 2, 3}));
    ASSERT_TRUE(ctrl->inject_raw(Bytes{0xA2, 0x01, 0x00, 0x00, 0x00}));
    // Code words go out low byte first: 0xFCAA as AA FC, and handle 0x0012 with boundary 3 as
    // 0x3012, so 12 30.
    EXPECT_EQ(host->next_raw(), (Bytes{0xA2, 0xAA, 0xFC, 0x01, 0x00, 7}));
    EXPECT_EQ(host->next_raw(), (Bytes{0xA3, 0x12, 0x30, 0x03, 0x00, 1, 2, 3}));
    EXPECT_EQ(host->next_raw(), (Bytes{0xA2, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(ctrl->sent().size(), 3u);
    EXPECT_FALSE(ctrl->inject_event(0x0001, std::vector<uint8_t>(kMaxParams + 1))) << "does not fit a packet";
}

TEST_F(Scripted, MalformedPacketsFromTheHostAreLoggedAndIgnored) {
    const std::vector<std::pair<const char *, Bytes>> bad = {
        {"header cut", {0xA1, 0x02}},
        {"length says more", {0xA1, 0x02, 0x04, 0x09, 0x00}},
        {"length says less", {0xA1, 0x06, 0x04, 0x00, 0x00, 1, 2}},
        {"unknown indicator", {0x01, 0x03, 0x0C, 0x00, 0x00}},
        {"oversized", Bytes(kMaxPacket + 1, 0xA1)},
        {"empty", {}},
    };
    for (const auto &[name, raw] : bad) ASSERT_TRUE(host->send_raw(raw)) << name;
    // This packet and the next decode without error, so they are recorded as valid and do not add
    // to malformed_count().
    ASSERT_TRUE(host->send_raw(encode(event(0x0002, {1}))));  // well formed, but not the host's to send
    ASSERT_TRUE(host->send_raw(encode(Packet{SLE_PKT_ICB, 1, {1}})));
    // Packets are handled in order, so this answer also means that everything sent before it has
    // been recorded.
    EXPECT_EQ(host->ask(0x0C07), cc(0x0C07, 1, 0, {4})) << "still answering";

    auto w = ctrl->written();
    // The three extra entries are the event, the ICB packet and the 0x0C07 command.
    ASSERT_EQ(w.size(), bad.size() + 3);
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_FALSE(w[i].valid) << bad[i].first;
        EXPECT_EQ(w[i].raw, bad[i].second) << bad[i].first;
    }
    EXPECT_EQ(ctrl->malformed_count(), bad.size());
    EXPECT_EQ(ctrl->commands(), std::vector<uint16_t>{0x0C07});
    auto lines = logged();
    size_t dropped = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("malformed packet from host") != std::string::npos;
    });
    EXPECT_EQ(dropped, bad.size());
    EXPECT_EQ(ctrl->sent().size(), 1u) << "no answer to anything malformed";
}

// The rule and the command record belong to the controller and outlive a connection. The link is
// connection state, and a new bind clears it.
TEST_F(Scripted, RebindingKeepsRulesAndRecordAndStartsFromPowerOn) {
    ctrl->on(0x0406).reply_complete({6, 6, 6, 6, 6, 6});
    Link l;
    l.handle = 4;
    ctrl->add_link(l);
    ASSERT_TRUE(host->ask(0x0406));

    ctrl->unbind();
    EXPECT_FALSE(host->next_raw()) << "the host sees the hang-up";
    EXPECT_TRUE(ctrl->wait_unbound(kWait));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    // The controller gets one end of the new pair and the second raw host drives the other.
    ASSERT_TRUE(ctrl->bind(fds[0]));
    int spare[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, spare), 0);
    close(spare[1]);
    EXPECT_FALSE(ctrl->bind(spare[0])) << "one host at a time";
    RawHost again(fds[1]);
    EXPECT_EQ(again.ask(0x0406), cc(0x0406, 1, 0, {6, 6, 6, 6, 6, 6}));
    EXPECT_FALSE(ctrl->link(4));
    // One entry from each of the two connections.
    EXPECT_EQ(ctrl->commands(), (std::vector<uint16_t>{0x0406, 0x0406}));
}

TEST_F(Scripted, HostHangUpUnbinds) {
    host->close_now();
    // The controller learns of the hang-up on its own time, so the injection is tried only once it
    // is unbound.
    EXPECT_TRUE(ctrl->wait_unbound(kWait));
    EXPECT_FALSE(ctrl->inject_event(0x0009, {1, 0, 1}));
}

}  // namespace
}  // namespace sle::sim
