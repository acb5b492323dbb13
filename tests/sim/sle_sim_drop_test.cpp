// Drop rules between two raw hosts on one air: which records a rule takes
// (pattern under its mask, on the first fragment, the rest of the record with
// it), how many, in which direction, removal while the hosts run, and the
// sender's completed-packets events for every fragment, dropped or not.
#include <gtest/gtest.h>

#include "sle_sim_air.h"
#include "sle_sim_controller.h"
#include "sle_sim_test_host.h"

namespace sle::sim {
namespace {

using test::RawHost;
using Bytes = std::vector<uint8_t>;
using Direction = DropRule::Direction;

constexpr Address kA{0x0A, 1, 2, 3, 4, 5};
constexpr Address kB{0x0B, 1, 2, 3, 4, 5};

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A frame {u16 channel; u16 length; payload} with its true length.
Bytes frame(uint16_t channel, const Bytes &payload) {
    return Bytes{uint8_t(channel), uint8_t(channel >> 8), uint8_t(payload.size()), uint8_t(payload.size() >> 8)} +
           payload;
}

class DropTest : public ::testing::Test {
 protected:
    void SetUp() override {
        Settings sa, sb;
        sa.address = kA;
        sb.address = kB;
        auto [ca, fa] = Controller::on_socketpair(sa, &air_);
        auto [cb, fb] = Controller::on_socketpair(sb, &air_);
        a_ = std::move(ca);
        b_ = std::move(cb);
        ha_ = std::make_unique<RawHost>(fa);
        hb_ = std::make_unique<RawHost>(fb);
        Bytes params(27, 0);
        std::copy(kB.begin(), kB.end(), params.begin() + 3);
        ASSERT_TRUE(ha_->send_command(NOX_OP_CREATE_CONNECTION, params));
        ASSERT_EQ(ha_->next(), command_status(NOX_OP_CREATE_CONNECTION, 1, 0));
        auto ea = ha_->next();
        auto eb = hb_->next();
        ASSERT_TRUE(ea && eb);
        ASSERT_EQ(ea->code, NOX_EVT_CONNECTION);
        ASSERT_EQ(eb->code, NOX_EVT_CONNECTION);
        ah_ = uint16_t(ea->params[1] | ea->params[2] << 8);
        bh_ = uint16_t(eb->params[1] | eb->params[2] << 8);
    }
    // A sends one fragment; every fragment earns A its completed-packets event.
    void send(uint8_t boundary, const Bytes &data) {
        ASSERT_TRUE(ha_->send_raw(encode(acb(ah_, boundary, data))));
        EXPECT_EQ(ha_->next(), event(NOX_EVT_COMPLETED_PACKETS, {uint8_t(ah_), uint8_t(ah_ >> 8), 1}));
    }
    void send(const Bytes &record) { send(0, record); }
    // The next fragment B receives: a dropped one never comes, so B's next
    // packet is the one after it.
    Bytes received() {
        auto p = hb_->next();
        EXPECT_TRUE(p && p->indicator == 0xA3 && p->handle() == bh_);
        return p ? p->params : Bytes();
    }

    Air air_;
    std::unique_ptr<Controller> a_, b_;
    std::unique_ptr<RawHost> ha_, hb_;
    uint16_t ah_ = 0, bh_ = 0;
};

// A channel and the first payload byte, the length open: the next n
// matching records go, others pass, and then the same records pass again.
TEST_F(DropTest, PatternUnderMaskDropsTheNextNMatchingRecords) {
    const uint64_t id = a_->add_drop_rule(DropRule::tm_frame(Direction::kFromHost, 2, {0x01}, 2));
    const Bytes request = frame(2, {0x01, 0x00, 0x04, 0x00, 0xA0, 0, 0, 0});
    const Bytes other_length = frame(2, {0x01, 0x07});
    const Bytes answer = frame(2, {0x02, 0x00, 0x04, 0x00, 0, 0, 0, 0});
    const Bytes other_channel = frame(3, {0x01});
    send(request);  // dropped
    send(answer);
    EXPECT_EQ(received(), answer);
    send(other_channel);
    EXPECT_EQ(received(), other_channel);
    send(other_length);             // dropped: the length is not looked at
    send(Bytes{0x02, 0x00, 0x08});  // shorter than the pattern: no match
    EXPECT_EQ(received(), (Bytes{0x02, 0x00, 0x08}));
    send(request);  // the rule is used up
    EXPECT_EQ(received(), request);
    EXPECT_EQ(a_->dropped_records(id), 2u);
    EXPECT_TRUE(a_->remove_drop_rule(id));
    EXPECT_FALSE(a_->remove_drop_rule(id));
}

// A rule without a count drops every match, on the receiving host's side
// here, until it is removed; a rule of the other direction does nothing to
// these records.
TEST_F(DropTest, EveryMatchGoesUntilTheRuleIsRemoved) {
    const uint64_t all = b_->add_drop_rule(DropRule::tm_frame(Direction::kToHost, 10, {0x09}));
    const uint64_t other_way = b_->add_drop_rule(DropRule::tm_frame(Direction::kFromHost, 10, {0x08}));
    const Bytes op9 = frame(10, {0x09, 0x00, 0x01});
    const Bytes op8 = frame(10, {0x08, 0x00});
    for (int i = 0; i < 3; ++i) send(op9);
    send(op8);
    EXPECT_EQ(received(), op8);
    EXPECT_EQ(b_->dropped_records(all), 3u);
    EXPECT_EQ(b_->dropped_records(other_way), 0u);
    EXPECT_TRUE(b_->remove_drop_rule(all));
    send(op9);
    EXPECT_EQ(received(), op9);

    // A mask that leaves a payload byte open.
    DropRule r;
    r.direction = Direction::kToHost;
    r.pattern = {0x0A, 0x00, 0x00, 0x00, 0x00, 0xF0};
    r.mask = {0xFF, 0xFF, 0x00, 0x00, 0x00, 0xF0};
    b_->add_drop_rule(r);
    send(frame(10, {0x55, 0xF3}));  // dropped: byte 4 is open, the high half of byte 5 matches
    send(frame(10, {0x55, 0xE3}));
    EXPECT_EQ(received(), frame(10, {0x55, 0xE3}));
}

// A record matched on its first fragment loses every fragment, and each still
// comes back to the sender as completed; the next record is whole again.
TEST_F(DropTest, AFragmentedRecordGoesWholeAndEveryFragmentIsCompleted) {
    a_->add_drop_rule(DropRule::tm_frame(Direction::kFromHost, 7, {}, 1));
    send(1, Bytes{0x07, 0x00, 0x30, 0x00, 1, 2});
    send(2, Bytes(20, 3));
    send(3, Bytes(26, 4));
    send(1, Bytes{0x07, 0x00, 0x03, 0x00});
    send(3, Bytes{5, 6, 7});
    EXPECT_EQ(received(), (Bytes{0x07, 0x00, 0x03, 0x00}));
    EXPECT_EQ(received(), (Bytes{5, 6, 7}));
    EXPECT_EQ(hb_->next(std::chrono::milliseconds(0)), std::nullopt);
}

}  // namespace
}  // namespace sle::sim
