// The general-command modules against a scripted controller: general
// command records become controller commands, and the controller's answers
// and reports become nox_general_evt_t records raised as confirmation 42.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "os/btos.h"
#include "transport/nox_adapter.h"
#include "managers/nox_general.h"
#include "sched/fsm_internal.h"
#include "nox_test_host.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

class GeneralTest : public HostTest {
 protected:
    // Enabled; confirmation 42 reaches the recorder. Commands are counted
    // from the ones the enable left behind.
    void start(std::function<void(Controller &)> rules = {}) {
        HostTest::start(HostOptions().rules(rules));
        CfmRecorder::get().take<42>();
        base_ = enable_commands();
    }
    // Hands a general command to the stack as the service API does.
    void deliver(uint16_t module, uint16_t type, std::vector<uint8_t> payload, uint16_t stated_len) {
        auto *rec = static_cast<nox_general_cmd_t *>(btos_new(sizeof(nox_general_cmd_t) + payload.size()));
        ASSERT_NE(rec, nullptr);
        rec->module_id = module;
        rec->cmd_type = type;
        rec->length = stated_len;
        if (!payload.empty()) std::memcpy(rec->payload, payload.data(), payload.size());
        EXPECT_EQ(nox_general_command_deliver(rec), 0u);
    }
    void deliver(uint16_t module, uint16_t type, std::vector<uint8_t> payload = {}) {
        const uint16_t n = uint16_t(payload.size());
        deliver(module, type, std::move(payload), n);
    }
    // Commands written since start, and the records raised so far.
    std::vector<uint16_t> commands() {
        auto c = ctrl().commands();
        return {c.begin() + std::ptrdiff_t(base_), c.end()};
    }
    std::vector<std::vector<uint8_t>> records() {
        std::vector<std::vector<uint8_t>> out;
        for (const Cfm &c : CfmRecorder::get().of(42)) {
            EXPECT_EQ(c.param_len, c.params.size());
            out.push_back(c.params);
        }
        return out;
    }
    size_t base_ = 0;
};

std::vector<uint8_t> seq(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

std::vector<uint8_t> head(uint16_t module, uint16_t type, uint16_t len) {
    return {uint8_t(module), uint8_t(module >> 8), uint8_t(type), uint8_t(type >> 8), uint8_t(len), uint8_t(len >> 8)};
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The factory reset reaches the application as manager event 2.
TEST_F(GeneralTest, FactoryResetBecomesManagerEventTwo) {
    start();
    static std::mutex mu;
    static std::vector<uint8_t> seen;
    nox_manager_cbks_t t{nullptr, ManagerRecorder::on_cleanup,
                         [](void *evt) {
                             std::lock_guard<std::mutex> l(mu);
                             seen.assign(static_cast<uint8_t *>(evt), static_cast<uint8_t *>(evt) + 7);
                         },
                         nullptr};
    ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, &t, sizeof t), 0u);
    on_stack([] { nox_general_evt_reg_cbk_cfm(); });  // the stack manager's own handler again
    deliver(9, 3);
    auto cmd = ctrl().wait_command(0x0408, kWait);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(cmd->params.empty());
    ASSERT_TRUE(eventually([] {
        std::lock_guard<std::mutex> l(mu);
        return !seen.empty();
    }));
    EXPECT_EQ(seen, (std::vector<uint8_t>{9, 0, 7, 0, 7, 0, 0}));
}

// Each command: the opcode and exactly the parameters it takes, and the
// record its answer gives.
struct CommandCase {
    const char *name;
    uint16_t module, type;
    std::vector<uint8_t> payload;
    uint16_t opcode;
    std::vector<uint8_t> params;         // what goes out
    std::vector<uint8_t> return_values;  // the controller's answer after the status
    std::vector<uint8_t> record;         // what is raised
    friend void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }
};

const std::vector<uint8_t> kCaps = seq(21, 0x40);

class CommandTest : public GeneralTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, CommandGoesOutAndItsAnswerIsRaised) {
    const CommandCase &c = GetParam();
    start([&c](Controller &ctl) { ctl.on(c.opcode).reply_complete(c.return_values); });
    deliver(c.module, c.type, c.payload);
    auto cmd = ctrl().wait_command(c.opcode, kWait);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_EQ(cmd->params, c.params);
    ASSERT_TRUE(CfmRecorder::get().wait(42));
    EXPECT_EQ(records(), std::vector<std::vector<uint8_t>>{c.record});
}

INSTANTIATE_TEST_SUITE_P(
    Modules, CommandTest,
    ::testing::Values(
        CommandCase{"LocalCaps", 8, 0, {}, 0x040E, {}, kCaps, cat(cat(head(8, 4, 28), {0}), kCaps)},
        // The answer's return values: u16 handle, then the capabilities.
        CommandCase{"RemoteCaps",
                    8,
                    1,
                    {0x05, 0x00, 0xEE},
                    0x040F,
                    {0x05, 0x00},
                    cat({0x05, 0x00}, kCaps),
                    cat(cat(head(8, 5, 30), {0, 0x05, 0x00}), kCaps)},
        // 49 bytes out whatever the payload holds beyond them.
        CommandCase{"SetParams", 8, 2, seq(60, 1), 0x0410, seq(49, 1), {}, cat(head(8, 6, 7), {0})},
        CommandCase{
            "SetEnable", 8, 3, {0x05, 0x00, 0x01, 0x77}, 0x0411, {0x05, 0x00, 0x01}, {}, cat(head(8, 7, 7), {0})},
        CommandCase{"RfTxStart", 9, 0, seq(14, 1), 0x0482, seq(12, 1), {}, cat(head(9, 4, 7), {0})},
        CommandCase{"RfRxStart", 9, 1, seq(6, 1), 0x0481, seq(6, 1), {}, cat(head(9, 5, 7), {0})},
        // The end record carries the answer's first 7 parameter bytes.
        CommandCase{"RfEnd",
                    9,
                    2,
                    {},
                    0x0483,
                    {},
                    {0x34, 0x12, 0x00},
                    cat(head(9, 6, 7), {0x83, 0x04, 0x01, 0x00, 0x34, 0x12, 0x00})}),
    [](const auto &info) { return std::string(info.param.name); });

// A payload shorter than its command needs: nothing goes out.
struct ShortCase {
    uint16_t module, type, need;
    friend void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.module << "/" << c.type; }
};

class ShortPayloadTest : public GeneralTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortPayloadTest, IsRefused) {
    const ShortCase &c = GetParam();
    start();
    deliver(c.module, c.type, seq(size_t(c.need - 1), 1));
    ASSERT_TRUE(LogCapture::get().wait("payload too short"));
    // The record's stated length counts, not the bytes behind it.
    deliver(c.module, c.type, seq(c.need, 1), uint16_t(c.need - 1));
    ASSERT_TRUE(LogCapture::get().wait("payload too short", 2));
    // A reset after them is the first command out.
    deliver(9, 3);
    ASSERT_TRUE(ctrl().wait_command(0x0408, kWait).has_value());
    EXPECT_EQ(commands(), std::vector<uint16_t>{0x0408});
    EXPECT_TRUE(CfmRecorder::get().wait(42));
}

INSTANTIATE_TEST_SUITE_P(Commands, ShortPayloadTest,
                         ::testing::Values(ShortCase{8, 1, 2}, ShortCase{8, 2, 49}, ShortCase{8, 3, 3},
                                           ShortCase{9, 0, 12}, ShortCase{9, 1, 6}),
                         [](const auto &info) {
                             return "Module" + std::to_string(info.param.module) + "Type" +
                                    std::to_string(info.param.type);
                         });

TEST_F(GeneralTest, UnknownTypesAreOnlyLogged) {
    start();
    deliver(8, 4);
    deliver(9, 4);
    deliver(10, 0);
    EXPECT_TRUE(LogCapture::get().wait("[nox hadm cmd proc] type invalid. cmd/evt(4)"));
    EXPECT_TRUE(LogCapture::get().wait("[nox factory cmd proc] type invalid. cmd/evt(4)"));
    EXPECT_TRUE(LogCapture::get().wait("[nox glp cmd proc] type invalid. cmd/evt(0)"));
    EXPECT_TRUE(commands().empty());
}

TEST_F(GeneralTest, ReportsBecomeRecordsAndShortOnesAreDropped) {
    start();
    const std::vector<uint8_t> iq = seq(140, 2);
    ctrl().inject_iq_report(iq);
    ASSERT_TRUE(CfmRecorder::get().wait(42, 1));
    ctrl().inject_glp_report({0x02, 1, 2, 3, 4, 5, 6, 7});
    ASSERT_TRUE(CfmRecorder::get().wait(42, 2));
    // Too short for their records: dropped on receipt.
    ctrl().inject_iq_report(seq(134));
    ctrl().inject_glp_report({0x02, 1, 2, 3, 4, 5});
    EXPECT_TRUE(LogCapture::get().wait("recv event 0x004a too short"));
    EXPECT_TRUE(LogCapture::get().wait("recv event 0x004b too short"));
    ctrl().inject_glp_report({0x00, 9, 9, 9, 9, 9, 9});
    ASSERT_TRUE(CfmRecorder::get().wait(42, 3));
    const auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], cat(head(8, 8, 141), std::vector<uint8_t>(iq.begin(), iq.begin() + 135)));
    EXPECT_EQ(recs[1], cat(head(10, 0, 13), {0x02, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(recs[2][6], 0x00);
}

// A capability answer without all its values: a success is dropped, a
// failure still reaches the application with its status.
TEST_F(GeneralTest, ShortCapabilityAnswers) {
    start([](Controller &c) {
        c.on(0x040E).reply_complete(seq(20)).once();
        c.on(0x040F).reply_complete({}, 0x02).once();
    });
    deliver(8, 0);
    ASSERT_TRUE(LogCapture::get().wait("nox read local cs caps len error"));
    deliver(8, 1, {0x09, 0x00});
    ASSERT_TRUE(CfmRecorder::get().wait(42));
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0], cat(cat(head(8, 5, 30), {0x02}), std::vector<uint8_t>(23, 0)));
}

// A command the controller refuses (Command Status) or never answers raises
// the event its answer would have: the error's status, zero values, and for
// read remote capabilities the handle it asked about.
struct ErrorCase {
    const char *name;
    uint16_t module, type;
    std::vector<uint8_t> payload;
    uint16_t opcode;
    bool unanswered;              // else refused with status 0x0C
    std::vector<uint8_t> record;  // what is raised
    friend void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }
};

class CommandErrorTest : public GeneralTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CommandErrorTest, RaisesTheAnswersEventWithTheStatus) {
    const ErrorCase &c = GetParam();
    HostTest::start(HostOptions()
                        .rules([&c](Controller &ctl) {
                            if (c.unanswered) {
                                ctl.on(c.opcode).drop().once();
                            } else {
                                ctl.on(c.opcode).refuse_status(0x0C).once();
                            }
                        })
                        .time_scale(c.unanswered ? 20 : 1));
    CfmRecorder::get().take<42>();
    deliver(c.module, c.type, c.payload);
    ASSERT_TRUE(CfmRecorder::get().wait(42));
    EXPECT_EQ(records(), std::vector<std::vector<uint8_t>>{c.record});
    EXPECT_EQ(LogCapture::get().count("failed, status: 0x"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modules, CommandErrorTest,
    ::testing::Values(
        ErrorCase{"LocalCaps", 8, 0, {}, 0x040E, false, cat(cat(head(8, 4, 28), {0x0C}), std::vector<uint8_t>(21, 0))},
        ErrorCase{"RemoteCapsUnanswered",
                  8,
                  1,
                  {0x05, 0x00},
                  0x040F,
                  true,
                  cat(cat(head(8, 5, 30), {13, 0x05, 0x00}), std::vector<uint8_t>(21, 0))},
        ErrorCase{"SetParams", 8, 2, seq(49, 1), 0x0410, false, cat(head(8, 6, 7), {0x0C})},
        ErrorCase{"SetEnable", 8, 3, {0x05, 0x00, 0x01}, 0x0411, false, cat(head(8, 7, 7), {0x0C})},
        ErrorCase{"RfTxStart", 9, 0, seq(12, 1), 0x0482, false, cat(head(9, 4, 7), {0x0C})},
        ErrorCase{"RfRxStart", 9, 1, seq(6, 1), 0x0481, false, cat(head(9, 5, 7), {0x0C})},
        ErrorCase{"RfEndUnanswered", 9, 2, {}, 0x0483, true, cat(head(9, 6, 7), {0, 0, 0, 13, 0, 0, 0})},
        ErrorCase{"RfReset", 9, 3, {}, 0x0408, false, cat(head(9, 7, 7), {0x0C})}),
    [](const auto &info) { return std::string(info.param.name); });

// No stack to take a command: the deliver refuses it with 5 and frees it
// (LSan). Before the first init and after a disable the stack is not
// enabled; once the scheduler has ended, the post finds no one to take it.
TEST_F(GeneralTest, NoStackRefusesTheCommand) {
    auto reset = [] {
        auto *rec = static_cast<nox_general_cmd_t *>(btos_new(sizeof(nox_general_cmd_t)));
        rec->module_id = 9;
        rec->cmd_type = 3;
        rec->length = 0;
        return rec;
    };
    EXPECT_EQ(nox_general_command_deliver(reset()), 5u);
    start();
    stop();
    EXPECT_EQ(nox_general_command_deliver(reset()), 5u);
    EXPECT_EQ(LogCapture::get().count("[nox general cmd deliver] stack not enabled"), 2u);

    // Up again, then the scheduler ends (the end record) under the stack.
    HostTest::start(HostOptions().init_only());
    stop();
    fsm_event_func_external(nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(eventually([] { return !runtime::sched::is_running(); }));
    EXPECT_EQ(nox_general_command_deliver(reset()), 5u);
    EXPECT_EQ(LogCapture::get().count("[nox general cmd deliver] post failed"), 1u);
}

}  // namespace
