// Pairing removal in one host against the simulated controller: one peer
// (connected, detached or unknown), every pairing, and every record marked
// unpaired; no removed record leaves its key in freed memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "sm/nox_sm_fixture.h"

using namespace nox_test;
using namespace nox_test::sm;

namespace {

class SmRemoveTest : public SmHostTest {};

struct RemoveCase {
    const char *name;
    bool recovered;  // the peer has a record
    bool connected;  // ... bound to a connected link (handle 0x0031)
    uint16_t handle;
    uint8_t status;
};

class SmRemoveOneTest : public SmRemoveTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(SmRemoveOneTest, EventOneTellsWhatWasRemoved) {
    const RemoveCase c = GetParam();
    start_sm();
    if (c.recovered) recover({key_for(addr_of(1))});
    recover({key_for(addr_of(2))});  // another peer, which stays
    if (c.connected) connect(addr_of(1), 0x0031, 0);
    const sle_addr_t peer = sle_addr(addr_of(1), 1);
    nox_sm_pairing_remove(&peer);
    ASSERT_TRUE(eventually([] { return SmEvents::get().statuses(1).size() == 1; }));
    const nox_sm_pair_status_t ev = SmEvents::get().statuses(1)[0];
    EXPECT_EQ(ev.conn_handle, c.handle);
    EXPECT_EQ(ev.peer.type, 1);  // the caller's address record, as given
    EXPECT_EQ(std::memcmp(ev.peer.addr, addr_of(1).data(), 6), 0);
    EXPECT_EQ(ev.status, c.status);
    EXPECT_EQ(record(addr_of(1)).status, 0xFF);
    EXPECT_EQ(record(addr_of(2)).status, NOX_SM_STATE_PAIRED);
    if (c.connected) {
        auto release = ctrl().wait_command(0x1403, kWait);
        ASSERT_TRUE(release.has_value());
        EXPECT_EQ(release->params[0], 0x31);
    } else {
        on_stack([] {});
        EXPECT_EQ(sent(0x1403), 0u);
    }
    EXPECT_EQ(SmEvents::get().all().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Peers, SmRemoveOneTest,
                         ::testing::Values(RemoveCase{"Connected", true, true, 0x0031, 0},
                                           RemoveCase{"Detached", true, false, 0xFFFF, 0},
                                           RemoveCase{"Unknown", false, false, 0x0000, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Remove-all disconnects every connected peer with a record and empties the
// store, raising no event; nothing freed on the way keeps a key.
TEST_F(SmRemoveTest, RemovalsLeaveNoKeyInFreedMemory) {
    start_sm();
    btos_set_free_hook_for_test(&FreeWatch::hook);
    recover({key_for(addr_of(1)), key_for(addr_of(2)), key_for(addr_of(3)), key_for(addr_of(4))});
    connect(addr_of(1), 0x0041, 0);
    connect(addr_of(3), 0x0043, 1);
    connect(addr_of(4), 0x0044, 0);
    const sle_addr_t one = sle_addr(addr_of(1));
    nox_sm_pairing_remove(&one);
    ASSERT_TRUE(eventually([] { return SmEvents::get().statuses(1).size() == 1; }));
    EXPECT_EQ(record_count(), 3u);
    ASSERT_TRUE(eventually([&] { return sent(0x1403) == 1; }));
    nox_sm_pairing_remove_all();
    on_stack([] {});
    EXPECT_EQ(record_count(), 0u);
    ASSERT_TRUE(eventually([&] { return sent(0x1403) == 3; }));
    std::vector<uint8_t> released;
    for (const auto &w : ctrl().written())
        if (w.valid && w.packet.indicator == 0xA1 && w.packet.code == 0x1403 && !w.packet.params.empty())
            released.push_back(w.packet.params[0]);
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<uint8_t>{0x41, 0x43, 0x44}));
    EXPECT_EQ(SmEvents::get().all().size(), 1u);  // remove-all raised none
    EXPECT_EQ(FreeWatch::hits.load(), 0);
    stop();
    EXPECT_EQ(FreeWatch::hits.load(), 0);
}

// Marking all unpaired keeps every record, its key and its binding.
TEST_F(SmRemoveTest, SetAllUnpairedKeepsRecordsKeysAndBindings) {
    start_sm();
    recover({key_for(addr_of(1)), key_for(addr_of(2))});
    nox_device_link_t *link = connect(addr_of(1), 0x0051, 0);
    on_stack([] { live(addr_of(1))->status = NOX_SM_STATE_ENCRYPTED; });
    nox_sm_set_all_unpaired();
    on_stack([] {});
    for (uint8_t n : {1, 2}) {
        const nox_secu_link_t r = record(addr_of(n));
        EXPECT_EQ(r.status, NOX_SM_STATE_IDLE) << int(n);
        EXPECT_EQ(std::memcmp(r.link_key, kKey.data(), 16), 0) << int(n);
    }
    EXPECT_EQ(record(addr_of(1)).device_link, link);
    EXPECT_TRUE(SmEvents::get().all().empty());
    EXPECT_EQ(sent(0x1403), 0u);
}

}  // namespace
