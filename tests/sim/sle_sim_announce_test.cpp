// Announce reports on the air between two raw hosts: what a seeker hears,
// per set, passive and active, and that a disabled set is heard no more.
#include <gtest/gtest.h>

#include <unistd.h>

#include "sle_sim_server.h"
#include "sle_sim_test_host.h"

namespace sle::sim {
namespace {

using test::kWait;
using test::RawHost;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The 49 bytes are 1+1+1+3+3+1+1+1+6+6+25. The controller takes the mode from byte 1, the role
// from byte 2 (0 here, so the set is connectable), the address type from byte 10 and the address
// from byte 12.
Bytes set_params(uint8_t handle, uint8_t mode, const Address &own) {
    Params p;
    p.u8(handle).u8(mode).u8(0).u24(0x20).u24(0x40).u8(7).u8(0).u8(0).bytes(own).zeros(6).zeros(25);
    return p.done();
}

// Operation 1 opens a fragmented transfer, 0 continues it, 2 ends it and 3 carries the whole data
// at once. The length field is one byte, so a fragment holds at most 255 bytes.
Bytes data_cmd(uint8_t handle, uint8_t op, const Bytes &frag) {
    Params p;
    p.u8(handle).u8(op).u8(uint8_t(frag.size())).bytes(frag);
    return p.done();
}

// Values step by 3 modulo 256 and repeat only after 256 bytes, so a lost or misplaced piece shows
// up when the data is compared.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 3);
    return v;
}

struct Report {
    uint8_t event_type, data_status, addr_type;
    Address addr;
    Bytes data;
};

class SimAnnounce : public ::testing::Test {
 protected:
    void SetUp() override {
        server_ = std::make_unique<Server>("/tmp/sle_sim_announce_" + std::to_string(getpid()) + ".sock");
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(a_.connect_to(server_->path()));
        ASSERT_TRUE(b_.connect_to(server_->path()));
        ca_ = server_->wait_controller(0, kWait);
        ASSERT_NE(ca_, nullptr);
    }
    // Sends a command and expects its Command Complete with status 0.
    void ok(RawHost &h, uint16_t op, Bytes params = {}) {
        auto p = h.ask(op, std::move(params));
        ASSERT_TRUE(p);
        ASSERT_EQ(p->code, NOX_EVT_COMMAND_COMPLETE);
        ASSERT_GE(p->params.size(), 4u);
        ASSERT_EQ(p->params[3], 0) << std::hex << op;
    }
    // The parameters come first because they create the set; data for an unknown handle is
    // refused. Enabling comes last, so a listening seeker gets one report with everything in
    // place.
    void announce(uint8_t handle, uint8_t mode, const Bytes &data, const Bytes &rsp) {
        ok(a_, 0x0C02, set_params(handle, mode, ca_->address()));
        ok(a_, 0x0C03, data_cmd(handle, 3, data));
        if (!rsp.empty()) ok(a_, 0x0C04, data_cmd(handle, 3, rsp));
        ok(a_, 0x0C05, {1, handle, 0, 0, 0});
    }
    // One PHY entry makes 3 + 5 = 8 bytes, with its seek type at byte 3. The parameters must
    // precede the enable, as they are refused while a seek runs.
    void seek(uint8_t type) {
        ok(b_, 0x1001, {0, 0, 1, type, 0x48, 0, 0x30, 0});
        ok(b_, 0x1002, {1, 0});
    }
    // The reports B receives until none comes for a while.
    std::vector<Report> reports(size_t at_least) {
        std::vector<Report> out;
        while (true) {
            // The long wait applies until at_least reports are in; the further 300 ms lets surplus
            // reports turn up, so the callers' exact counts also catch duplicates.
            auto p = b_.next(out.size() >= at_least ? 300ms : kWait);
            if (!p) return out;
            if (p->code != NOX_EVT_ADV_REPORT) continue;
            Report r{};
            r.event_type = p->params[0] & 0x1F;
            r.data_status = uint8_t(p->params[0] >> 5);
            r.addr_type = p->params[1];
            std::copy_n(p->params.begin() + 2, 6, r.addr.begin());
            // The fixed part is 1+1+6+1+6+6+1+1 = 23 bytes, its last byte being the data length.
            EXPECT_EQ(size_t(p->params[22]) + 23, p->params.size());
            r.data.assign(p->params.begin() + 23, p->params.end());
            out.push_back(r);
        }
    }
    // Declared before the hosts, so it is destroyed after them.
    std::unique_ptr<Server> server_;
    RawHost a_, b_;
    Controller *ca_ = nullptr;
};

TEST_F(SimAnnounce, PassiveSeekHearsEachEnabledSetOnce) {
    const Bytes d1 = pattern(20, 1), d2 = pattern(30, 2);
    announce(1, 0, d1, {});
    announce(2, 2, d2, pattern(5, 9));
    seek(0);
    auto got = reports(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, d1);
    EXPECT_EQ(got[1].data, d2);
    for (const auto &r : got) {
        EXPECT_EQ(r.addr, ca_->address());
        EXPECT_EQ(r.data_status, 0);
    }
    EXPECT_EQ(got[0].event_type, 0x01);
    EXPECT_EQ(got[1].event_type, 0x03);
}

TEST_F(SimAnnounce, ActiveSeekAlsoHearsSeekResponsesAndLongDataIsChained) {
    seek(1);
    const Bytes data = pattern(300, 4), rsp = pattern(12, 7);
    ok(a_, 0x0C02, set_params(3, 2, ca_->address()));
    // The command fragments are 251 + 49 bytes, but reports are cut at 255, so B gets 255 + 45
    // bytes with data status 1, then 0.
    ok(a_, 0x0C03, data_cmd(3, 1, Bytes(data.begin(), data.begin() + 251)));
    ok(a_, 0x0C03, data_cmd(3, 2, Bytes(data.begin() + 251, data.end())));
    ok(a_, 0x0C04, data_cmd(3, 3, rsp));
    ok(a_, 0x0C05, {1, 3, 0, 0, 0});  // heard from here on
    auto got = reports(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data_status, 1);
    EXPECT_EQ(got[1].data_status, 0);
    Bytes joined = got[0].data;
    joined.insert(joined.end(), got[1].data.begin(), got[1].data.end());
    EXPECT_EQ(joined, data);
    EXPECT_EQ(got[2].event_type, 0x03 | 0x08);
    EXPECT_EQ(got[2].data, rsp);
}

TEST_F(SimAnnounce, DisabledSetsAndStoppedSeeksHearNothing) {
    announce(1, 0, pattern(8, 1), {});
    announce(2, 0, pattern(8, 2), {});
    ok(a_, 0x0C05, {0, 1, 0, 0, 0});
    seek(0);
    auto got = reports(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, pattern(8, 2));
    ok(b_, 0x1002, {0, 0});
    // Set 1 is enabled again after B stopped seeking, so its new version must not reach B.
    ok(a_, 0x0C05, {1, 1, 0, 0, 0});
    EXPECT_TRUE(reports(0).empty());
}

}  // namespace
}  // namespace sle::sim
