// The full controller start against the simulated LE-only controller over a
// SOCK_SEQPACKET socket: the outcome, the facts the host recorded against the
// answers seen on the socket, and every command that ended with status 1
// against the controller's own mask and answers; then starts that meet the
// controller's faults. The controller counts the host's command credits: a
// command written beyond them fails the case.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <optional>

#include "hci/hci_conf.h"
#include "hci/hci_controller.h"
#include "le_seqpacket_transport.h"
#include "le_sim_ctrl_server.h"
#include "le_start_done.h"
#include "le_test_host.h"

namespace le_test {
namespace {

// The controller's answers as read from the socket, by opcode.
struct Answer {
    bool complete = false;
    uint8_t status = 0;
    Bytes values;  // return parameters after the status
};

std::map<uint16_t, Answer> answers(const std::vector<Bytes> &received) {
    std::map<uint16_t, Answer> out;
    for (const Bytes &p : received) {
        if (p.size() < 3 || p[0] != 0x04) continue;
        if (p[1] == 0x0E && p.size() >= 7) {  // 04 0E L credits opcode status values
            const auto op = uint16_t(p[4] | (p[5] << 8));
            out[op] = Answer{true, p[6], Bytes(p.begin() + 7, p.end())};
        } else if (p[1] == 0x0F && p.size() >= 7) {  // 04 0F L status credits opcode
            const auto op = uint16_t(p[5] | (p[6] << 8));
            out[op] = Answer{false, p[3], {}};
        }
    }
    return out;
}

// The host against a simulated controller with settings_.
class SimHost : public LeHostTest {
 protected:
    SimHost() { register_transport_ = false; }

    void SetUp() override {
        LeHostTest::SetUp();
        path_ = "/tmp/le_host_start_" + std::to_string(getpid()) + ".sock";
        server_ = std::make_unique<le::sim_ctrl::Server>(path_, settings_);
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(transport_.connect_to(path_));
        le::hci_tl_reg(transport_.tl_id(), transport_.ops());
        ASSERT_TRUE(Recorder::get().wait_low(le::kKeyLocalChanged));
        sim_ = server_->wait_controller(0, kWait);
        ASSERT_NE(sim_, nullptr);
    }
    void TearDown() override {
        le::g_config_hc2host_fc_enable = 0;
        le::hci_done();
        ASSERT_TRUE(scheduler_barrier());
        transport_.close_now();
        if (sim_ != nullptr) {
            for (uint16_t op : sim_->credit_violations())
                ADD_FAILURE() << "command 0x" << std::hex << op << " written beyond the host's credits";
        }
        server_->stop();
        LeHostTest::TearDown();
    }

    le::sim_ctrl::Settings settings_;
    le::sim_ctrl::Controller *sim_ = nullptr;
    std::string path_;
    std::unique_ptr<le::sim_ctrl::Server> server_;
    le_sim::SeqpacketTransport transport_{2};
};

class SimControllerStart : public SimHost, public ::testing::WithParamInterface<bool> {};

TEST_P(SimControllerStart, StartsWhereTheLastCommandsRule) {
    le::g_config_hc2host_fc_enable = GetParam() ? 1 : 0;
    le::hci_controller_init(StartDone::done, nullptr, 0);
    ASSERT_TRUE(StartDone::get().wait(1));
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(StartDone::get().status, 0) << "opcode 0x" << std::hex << StartDone::get().opcode;

    le::hci_local_t l{};
    ASSERT_TRUE(on_stack([&] { l = *local(); }));
    const auto seen = answers(transport_.received());

    // The recorded facts equal the answers on the socket.
    ASSERT_TRUE(seen.count(0x1009) && seen.at(0x1009).values.size() >= 6);
    EXPECT_TRUE(std::equal(l.bd_addr, l.bd_addr + 6, seen.at(0x1009).values.begin()));
    ASSERT_TRUE(seen.count(0x1001) && !seen.at(0x1001).values.empty());
    EXPECT_EQ(l.hci_version, seen.at(0x1001).values[0]);
    ASSERT_TRUE(seen.count(0x2002) && seen.at(0x2002).values.size() >= 3);
    const Bytes &lb = seen.at(0x2002).values;
    EXPECT_EQ(l.le_len, uint16_t(lb[0] | (lb[1] << 8)));
    EXPECT_EQ(l.credits_le, lb[2]);
    ASSERT_TRUE(seen.count(0x1002) && seen.at(0x1002).values.size() >= 64);
    const Bytes &mask = seen.at(0x1002).values;
    EXPECT_TRUE(std::equal(l.sup_cmds, l.sup_cmds + 64, mask.begin()));
    // The LE 5 reads: the controller's own answers.
    auto value = [&](uint16_t op, size_t at) -> int {
        if (!seen.count(op) || seen.at(op).status != 0 || seen.at(op).values.size() <= at) return -1;
        return seen.at(op).values[at];
    };
    EXPECT_EQ(value(0x202A, 0), l.resolving_size);
    EXPECT_EQ(value(0x203A, 0) | value(0x203A, 1) << 8, l.max_adv_data_len);
    EXPECT_EQ(value(0x203B, 0), l.adv_sets);
    EXPECT_EQ(value(0x204A, 0), l.periodic_list_size);
    EXPECT_EQ(l.resolving_size, settings_.resolving_list_size);
    EXPECT_EQ(l.adv_sets, settings_.adv_sets);
    EXPECT_EQ(l.periodic_list_size, settings_.periodic_list_size);
    for (uint16_t op : {0x0C63, 0x2024, 0x2031}) {
        ASSERT_TRUE(seen.count(op)) << std::hex << op;
        EXPECT_TRUE(seen.at(op).complete && seen.at(op).status == 0) << std::hex << op;
    }

    // Every command that ended with 1: unlisted, or refused on the socket.
    std::vector<uint16_t> ones_of;
    size_t ones = 0;
    for (const Seen &s : Recorder::get().with_low(le::kKeyCommandError)) {
        EXPECT_EQ(s.status(), 1) << std::hex << s.opcode();
        if (s.status() != 1) continue;
        ++ones;
        ones_of.push_back(s.opcode());
        const uint16_t bit = le::hci_support_bit(s.opcode());
        const bool listed = bit < 512 && ((mask[bit / 8] >> (bit % 8)) & 1u) != 0;
        const bool refused = seen.count(s.opcode()) != 0 && seen.at(s.opcode()).status == 0x01;
        EXPECT_TRUE(!listed || refused) << "0x" << std::hex << s.opcode();
        if (!listed) {
            for (const Bytes &w : transport_.written()) {
                EXPECT_FALSE(w.size() >= 3 && uint16_t(w[1] | (w[2] << 8)) == s.opcode())
                    << "an unlisted command went out: 0x" << std::hex << s.opcode();
            }
        }
    }
    // An LE-only controller leaves out the BR/EDR reads and Write LE Host
    // Support: a start that took only the last command's status would fail
    // here.
    std::vector<uint16_t> left_out = {0x1004, 0x1005, 0x0C6D};
    std::sort(ones_of.begin(), ones_of.end());
    std::sort(left_out.begin(), left_out.end());
    EXPECT_EQ(ones_of, left_out);
    EXPECT_EQ(ones, left_out.size());
}

INSTANTIATE_TEST_SUITE_P(FlowControl, SimControllerStart, ::testing::Bool(),
                         [](const auto &info) { return info.param ? std::string("on") : std::string("off"); });

// Starts that meet a fault of the controller.
template <uint16_t ZeroCredits, uint16_t DropAnswer, uint16_t HardwareError>
class FaultStart : public SimHost {
 protected:
    FaultStart() { settings_.faults = {ZeroCredits, DropAnswer, HardwareError, 0x01}; }

    void start() { le::hci_controller_init(StartDone::done, nullptr, 0); }
    // The commands the host wrote, by opcode, in order.
    std::vector<uint16_t> written_opcodes() const {
        std::vector<uint16_t> out;
        for (const Bytes &w : transport_.written())
            if (w.size() >= 3 && w[0] == 0x01) out.push_back(uint16_t(w[1] | (w[2] << 8)));
        return out;
    }
    // Until the host has handled the controller's answer to opcode (or event).
    void wait_handled(const std::function<bool(const std::vector<Bytes> &)> &seen) {
        for (int i = 0; i < 4000 && !seen(transport_.received()); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(seen(transport_.received()));
        ASSERT_TRUE(scheduler_barrier());
    }
    static uint16_t failure_of(uint16_t opcode) {
        for (const Seen &s : Recorder::get().with_low(le::kKeyCommandError))
            if (s.opcode() == opcode) return s.status();
        return 0;
    }
    le::hci_local_t snapshot() {
        le::hci_local_t l{};
        EXPECT_TRUE(on_stack([&] { l = *local(); }));
        return l;
    }
};

// A lost answer: the host ends the command by its time-out and goes on; the
// command after it is its recovery, within the credits.
using LostAnswerStart = FaultStart<0, le::kOpReadLocalVersion, 0>;
TEST_F(LostAnswerStart, EndsByTimeOutAndTheStartGoesOn) {
    start();
    ASSERT_TRUE(sim_->wait_command(le::kOpReadLocalVersion, kWait));
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(written_opcodes().back(), le::kOpReadLocalVersion) << "nothing goes while it waits";
    stack_timer_expire_all();
    ASSERT_TRUE(StartDone::get().wait(1));
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(StartDone::get().status, 0) << "not a command the start needs";
    EXPECT_EQ(failure_of(le::kOpReadLocalVersion), le::kHciTimeout);
    const le::hci_local_t l = snapshot();
    EXPECT_EQ(l.hci_version, 0);
    EXPECT_EQ(l.adv_sets, settings_.adv_sets) << "the commands after it were answered";
}

// An answer that grants no credit: nothing more goes until the controller
// gives credits back.
using ZeroGrantStart = FaultStart<le::kOpReadLocalSupportedFeatures, 0, 0>;
TEST_F(ZeroGrantStart, WaitsUntilCreditsComeBack) {
    start();
    wait_handled([](const std::vector<Bytes> &r) { return answers(r).count(le::kOpReadLocalSupportedFeatures) != 0; });
    EXPECT_EQ(answers(transport_.received()).at(le::kOpReadLocalSupportedFeatures).status, 0);
    EXPECT_EQ(written_opcodes().back(), le::kOpReadLocalSupportedFeatures);
    sim_->grant_credits(1);
    ASSERT_TRUE(StartDone::get().wait(1));
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(StartDone::get().status, 0);
    EXPECT_EQ(snapshot().adv_sets, settings_.adv_sets);
}

// A Hardware Error once the commands the start needs are past: the start
// is cut, and reports status 3; nothing is written to the failed controller
// after the command the host sent before it read the error.
using HardwareErrorStart = FaultStart<0, 0, le::kOpLeReadWhiteListSize>;
TEST_F(HardwareErrorStart, CutsTheStartWithStatus3) {
    start();
    ASSERT_TRUE(StartDone::get().wait(1));
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(StartDone::get().status, le::kHciHardwareError);
    const std::vector<uint16_t> w = written_opcodes();
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2], le::kOpLeReadWhiteListSize);
    EXPECT_EQ(failure_of(w.back()), le::kHciHardwareError) << "ended by the error, never answered";
    EXPECT_EQ(snapshot().adv_sets, 0) << "the rest of the queue never went";
}

}  // namespace
}  // namespace le_test
