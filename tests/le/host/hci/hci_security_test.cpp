// The local security settings and the key blocks of bonded peers.
#include "hci/hci_security.h"

#include <cstring>

#include "data/global_ram.h"
#include "hci/hci_local.h"
#include "hci/hci_remote.h"
#include "le_test_host.h"

namespace le_test {
namespace {

// Tests the local security settings and bonded peers' key blocks through the public calls of the
// HCI security layer. A test calls a setter or hands over heap data, waits on the scheduler
// barrier so that the posted work has run, then reads the result back. Peer records belong to the
// core, so they are inspected inside on_stack. The last test takes the core down first and makes
// the same kinds of calls without it.
bt_addr_t peer(uint8_t n) {
    bt_addr_t a{};
    // Peers differ in byte 0 alone, and the removal log masks that byte, so its a5:5a ending is
    // the same for every n.
    const uint8_t b[6] = {n, 0x22, 0x33, 0x44, 0xA5, 0x5A};
    std::memcpy(a.addr, b, 6);
    return a;
}

// A heap list of key records, as the configuration store hands it over.
list_t *key_list(std::initializer_list<std::pair<bt_addr_t, uint8_t>> items) {
    auto *list = static_cast<list_t *>(btos_new(sizeof(list_t)));
    *list = list_t{};
    for (const auto &[a, fill] : items) {
        auto *k = static_cast<hci_le_keys_t *>(list_node_new_func(sizeof(hci_le_keys_t)));
        k->peer = a;
        // One value fills the whole block, so checking any single byte tells which list entry it
        // came from.
        std::memset(&k->keys, fill, sizeof k->keys);
        // Appending keeps the caller's order, which the duplicate-address test relies on.
        list_add_tail(list, k);
    }
    return list;
}

class SecurityTest : public LeHostTest {};

TEST_F(SecurityTest, LocalIoIsSetAndReadBack) {
    EXPECT_EQ(le::hci_security_get_local_io(), 0);
    // Ending on 0 shows that a non-zero setting can also be taken back.
    for (uint8_t io : {3, 4, 0}) {
        le::hci_security_set_local_io(io);
        ASSERT_TRUE(scheduler_barrier());
        EXPECT_EQ(le::hci_security_get_local_io(), io);
    }
}

TEST_F(SecurityTest, BondableFollowsTheSetter) {
    EXPECT_EQ(le::hci_security_get_bondable(), 0);
    le::hci_security_set_bondable(1);
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(le::hci_security_get_bondable(), 1);
    // A soft reset keeps it.
    ASSERT_TRUE(on_stack([&] { le::hci_local_remove_one(local(), true); }));
    EXPECT_EQ(le::hci_security_get_bondable(), 1);
    le::hci_security_set_bondable(0);
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(le::hci_security_get_bondable(), 0);
}

class SecurityNoControllerTest : public LeHostTest {
 protected:
    // GoogleTest runs SetUp after the constructor and before the test body, so the flag has to be
    // cleared here.
    SecurityNoControllerTest() { register_transport_ = false; }
};

TEST_F(SecurityNoControllerTest, BondableReadsZeroWithoutAController) {
    le::hci_security_set_bondable(1);
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(le::hci_security_get_bondable(), 0);
}

// The second block for an address replaces the first; list and nodes are
// freed by the core (the leak checker of the asan build sees the rest).
TEST_F(SecurityTest, RecoveredKeysGoToTheirRecords) {
    // Three entries name two addresses, so two records result, and peer(1) ends with 0x33 instead
    // of 0x11.
    le::hci_security_le_keys_recover(key_list({{peer(1), 0x11}, {peer(2), 0x22}, {peer(1), 0x33}}));
    ASSERT_TRUE(scheduler_barrier());
    ASSERT_TRUE(on_stack([&] {
        EXPECT_EQ(list_count(&le::hci_context()->remotes), 2u);
        const bt_addr_t a1 = peer(1);
        le::hci_remote_t *r = le::hci_remote_find_by_addr(&a1);
        // A failed ASSERT returns from this lambda only, which is enough to protect the
        // dereferences below.
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->le_keys, nullptr);
        EXPECT_EQ(r->le_keys->ltk[0], 0x33);
        EXPECT_EQ(r->le_keys->root[15], 0x33);
        EXPECT_EQ(r->caps & le::kCapLe, le::kCapLe);
        // Bonded records survive a scan's collection.
        le::hci_remote_set_to_die(le::kCapLe);
        le::hci_remote_remove_unuse(nullptr);
        EXPECT_EQ(list_count(&le::hci_context()->remotes), 2u);
    }));
}

TEST_F(SecurityTest, RemovalForgetsTheKeysAndKeepsTheRecord) {
    le::hci_security_le_keys_recover(key_list({{peer(1), 0x11}, {peer(2), 0x22}}));
    ASSERT_TRUE(scheduler_barrier());
    std::string out = stdout_of([&] {
        // The address is allocated with btos_new because the call takes it over; a stack variable
        // would not do.
        auto *a = static_cast<bt_addr_t *>(btos_new(sizeof(bt_addr_t)));
        *a = peer(1);
        le::hci_security_le_keys_remove(a);
        // The barrier sits inside the capture so that the log line is printed before the capture
        // ends.
        ASSERT_TRUE(scheduler_barrier());
    });
    EXPECT_EQ(count_of(out, "[HCI][REMOVE_LINK_KEY] addr = **:**:**:**:a5:5a"), 1u) << out;
    EXPECT_EQ(count_of(out, "22:33"), 0u) << "only bytes 4 and 5 are printed";
    // An unknown address changes nothing.
    out = stdout_of([&] {
        auto *a = static_cast<bt_addr_t *>(btos_new(sizeof(bt_addr_t)));
        *a = peer(9);
        le::hci_security_le_keys_remove(a);
        ASSERT_TRUE(scheduler_barrier());
    });
    EXPECT_EQ(count_of(out, "REMOVE_LINK_KEY"), 0u);
    ASSERT_TRUE(on_stack([&] {
        const bt_addr_t a1 = peer(1), a2 = peer(2);
        le::hci_remote_t *r1 = le::hci_remote_find_by_addr(&a1);
        le::hci_remote_t *r2 = le::hci_remote_find_by_addr(&a2);
        ASSERT_NE(r1, nullptr);
        ASSERT_NE(r2, nullptr);
        // The record stays in the list, and only its key pointer becomes null.
        EXPECT_EQ(r1->le_keys, nullptr);
        EXPECT_NE(r2->le_keys, nullptr);
        EXPECT_EQ(list_count(&le::hci_context()->remotes), 2u);
    }));
}

// Handed over after the core is gone, everything is still freed.
TEST_F(SecurityTest, DataIsFreedWithoutAScheduler) {
    le::hci_done();
    ASSERT_TRUE(scheduler_barrier());
    le::hci_security_le_keys_recover(key_list({{peer(1), 0x11}}));
    auto *a = static_cast<bt_addr_t *>(btos_new(sizeof(bt_addr_t)));
    *a = peer(1);
    le::hci_security_le_keys_remove(a);
    le::hci_security_set_local_io(2);
    // The 2 just set is not stored once the core is down, so the getter gives 0.
    EXPECT_EQ(le::hci_security_get_local_io(), 0);
}

}  // namespace
}  // namespace le_test
