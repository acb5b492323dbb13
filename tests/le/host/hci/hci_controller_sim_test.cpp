// The full controller start against the simulated LE-only controller over a
// SOCK_SEQPACKET socket: the outcome, the facts the host recorded against the
// answers seen on the socket, and every command that ended with status 1
// against the controller's own mask and answers.
#include <unistd.h>

#include <map>
#include <optional>

#include "hci/hci_conf.h"
#include "hci/hci_controller.h"
#include "le_seqpacket_transport.h"
#include "le_sim_ctrl_server.h"
#include "le_test_host.h"

namespace le_test {
namespace {

struct Done {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    uint16_t status = 0xFFFF;
    uint16_t opcode = 0;
    static Done &get() {
        static auto *d = new Done;
        return *d;
    }
    static void done(void *, void *, void *record, uint32_t length) {
        Done &d = get();
        std::lock_guard<std::mutex> l(d.mu);
        ++d.calls;
        if (record != nullptr && length >= sizeof(le::hci_command_error_t)) {
            d.status = static_cast<le::hci_command_error_t *>(record)->status;
            d.opcode = static_cast<le::hci_command_error_t *>(record)->opcode;
        }
        d.cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWait, [&] { return calls > 0; });
    }
};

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

class SimControllerStart : public LeHostTest, public ::testing::WithParamInterface<bool> {
 protected:
    SimControllerStart() { register_transport_ = false; }

    void SetUp() override {
        LeHostTest::SetUp();
        path_ = "/tmp/le_host_start_" + std::to_string(getpid()) + ".sock";
        server_ = std::make_unique<le::sim_ctrl::Server>(path_);
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(transport_.connect_to(path_));
        le::hci_tl_reg(transport_.tl_id(), transport_.ops());
        ASSERT_TRUE(Recorder::get().wait_low(le::kKeyLocalChanged));
    }
    void TearDown() override {
        le::g_config_hc2host_fc_enable = 0;
        le::hci_done();
        ASSERT_TRUE(scheduler_barrier());
        transport_.close_now();
        server_->stop();
        LeHostTest::TearDown();
    }

    std::string path_;
    std::unique_ptr<le::sim_ctrl::Server> server_;
    le_sim::SeqpacketTransport transport_{2};
};

TEST_P(SimControllerStart, StartsWhereTheLastCommandsRule) {
    le::g_config_hc2host_fc_enable = GetParam() ? 1 : 0;
    le::hci_controller_init(Done::done, nullptr, 0);
    ASSERT_TRUE(Done::get().wait());
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(Done::get().status, 0) << "opcode 0x" << std::hex << Done::get().opcode;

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

    // Every command that ended with 1: unlisted, or refused on the socket.
    size_t ones = 0;
    for (const Seen &s : Recorder::get().with_low(le::kKeyCommandError)) {
        EXPECT_EQ(s.status(), 1) << std::hex << s.opcode();
        if (s.status() != 1) continue;
        ++ones;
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
    // An LE-only controller refuses some of the queue: a start that took only
    // the last command's status would fail here.
    EXPECT_GT(ones, 0u);
}

INSTANTIATE_TEST_SUITE_P(FlowControl, SimControllerStart, ::testing::Bool(),
                         [](const auto &info) { return info.param ? std::string("on") : std::string("off"); });

}  // namespace
}  // namespace le_test
