// The scripted LE controller on its own, driven through its transport
// operations as the host drives them: the command credits it counts, the
// faults it makes on demand and the receive block's hand-back at shutdown.
#include "le_scripted_ctrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "os/btos.h"

namespace le_sim {
namespace {

// What the double hands to the host, whole H4 packets.
std::mutex g_mu;
std::vector<Bytes> g_received;

uint32_t receive(uint32_t, ble_hci_rx_buf_t *buf) {
    std::lock_guard<std::mutex> l(g_mu);
    g_received.emplace_back(buf->data + buf->offset, buf->data + buf->length);
    bth_hci_free(buf);
    return 0;
}
hci_receive_block_t g_block{0, receive};

class ScriptedCredits : public ::testing::Test {
 protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_received.clear();
        }
        ASSERT_EQ(c_.ops()->startup(c_.tl_id(), &g_block, nullptr, nullptr), 0u);
    }
    // Writes a command as the host does and waits until its answers reached
    // the receiver.
    void send(uint16_t opcode, Bytes params = {}) {
        Bytes p{0x01, uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())};
        p.insert(p.end(), params.begin(), params.end());
        ASSERT_EQ(c_.ops()->send(c_.tl_id(), p.data(), uint32_t(p.size()), nullptr), 0u);
        ASSERT_TRUE(c_.wait_delivered());
    }
    static std::vector<Bytes> received() {
        std::lock_guard<std::mutex> l(g_mu);
        return g_received;
    }
    static std::vector<uint16_t> opcodes(const std::vector<Bytes> &packets) {
        std::vector<uint16_t> out;
        for (const Bytes &p : packets) out.push_back(uint16_t(p[1] | (p[2] << 8)));
        return out;
    }

    ScriptedController c_{7};
};

TEST_F(ScriptedCredits, ACommandBeyondTheLastGrantIsReported) {
    c_.on(0x1009).complete({0});
    c_.on(0x1001).hold().complete({0});
    send(0x1001);  // the power-on credit
    send(0x1009);  // 0x1001's answer is held: no credit
    EXPECT_EQ(opcodes(c_.credit_violations()), std::vector<uint16_t>{0x1009});
    c_.release();
    ASSERT_TRUE(c_.wait_delivered());
    send(0x1009);  // on 0x1001's answer
    send(0x1009);  // on the first 0x1009's
    EXPECT_EQ(c_.credit_violations().size(), 1u);
    EXPECT_TRUE(c_.unexpected().empty());
}

TEST_F(ScriptedCredits, ZeroCreditsHoldUntilCreditsComeBack) {
    c_.on(0x1009).complete({0}, 2);
    c_.zero_credits(0x1009);
    send(0x1009);
    EXPECT_EQ(received().back(), command_complete(0x1009, {0}, 0));
    send(0x1009);  // none left: reported, answered all the same with the rule's 2
    EXPECT_EQ(c_.credit_violations().size(), 1u);
    EXPECT_EQ(received().back(), command_complete(0x1009, {0}, 2)) << "once";
    c_.zero_credits(0x1009);
    send(0x1009);
    c_.grant_credits(2);
    ASSERT_TRUE(c_.wait_delivered());
    EXPECT_EQ(received().back(), event(0x0E, {2, 0, 0}));
    send(0x1009);
    send(0x1009);
    EXPECT_EQ(c_.credit_violations().size(), 1u);
}

TEST_F(ScriptedCredits, ALostAnswerLetsTheHostRecoverOnce) {
    c_.on(0x1009).complete({0}).le_event(0x0A, {1});
    c_.on(0x1001).hold().complete({0});
    c_.drop_answer(0x1009);
    send(0x1009);
    ASSERT_EQ(received().size(), 1u) << "only the sub-event";
    EXPECT_EQ(received()[0][1], 0x3E);
    send(0x1001);  // the host's recovery after 0x1009's time-out
    EXPECT_TRUE(c_.credit_violations().empty());
    send(0x1001);  // the first's answer is held: nothing left
    EXPECT_EQ(c_.credit_violations().size(), 1u);
    c_.release();
    ASSERT_TRUE(c_.wait_delivered());
}

TEST_F(ScriptedCredits, AfterAHardwareErrorOnlyResetIsAnswered) {
    c_.on(0x1009).complete({0});
    c_.on(0x0C03).complete({0});
    c_.hardware_error_after(0x1009, 0x42);
    send(0x1009);
    const auto r = received();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], event(0x10, {0x42}));
    send(0x1009);  // the controller has failed: not answered, not unexpected
    EXPECT_EQ(received().size(), 2u);
    send(0x0C03);
    EXPECT_EQ(received().back(), command_complete(0x0C03, {0}));
    send(0x1009);
    EXPECT_EQ(received().back(), command_complete(0x1009, {0}));
    EXPECT_TRUE(c_.unexpected().empty());
    EXPECT_TRUE(c_.credit_violations().empty());

    c_.vendor_event({0x07});
    ASSERT_TRUE(c_.wait_delivered());
    EXPECT_EQ(received().back(), event(0xFF, {0x07}));
}

// Shutdown takes the receive block back (the core frees it next): nothing
// reaches it afterwards, and what was queued meanwhile goes to the block the
// next startup hands over.
using ScriptedTransport = ScriptedCredits;
TEST_F(ScriptedTransport, AfterShutdownNothingReachesTheReceiveBlockUntilTheNextStartup) {
    c_.inject_event(0xFF, {0x01});
    ASSERT_TRUE(c_.wait_delivered());
    c_.ops()->shutdown(c_.tl_id());
    EXPECT_EQ(c_.shutdowns(), 1u);
    c_.inject_event(0xFF, {0x02});
    ASSERT_TRUE(c_.wait_delivered());
    EXPECT_EQ(received(), (std::vector<Bytes>{event(0xFF, {0x01})}));
    ASSERT_EQ(c_.ops()->startup(c_.tl_id(), &g_block, nullptr, nullptr), 0u);
    ASSERT_TRUE(c_.wait_delivered());
    EXPECT_EQ(received(), (std::vector<Bytes>{event(0xFF, {0x01}), event(0xFF, {0x02})}));
}

}  // namespace
}  // namespace le_sim
