// Device manager stores and the access adapter's command-result reading:
// plain data, no controller.
#include <gtest/gtest.h>

#include "access/nox_aa.h"
#include "managers/nox_dm.h"
#include "nox_test_host.h"

using namespace nox_test;

namespace {

// Builds a link whose address differs from its siblings only in the last byte. The handle has to
// be written afterwards because a fresh link carries 0xFFFF. A failed add comes back as null, so
// callers assert on it before touching the link.
nox_device_link_t *add_link(uint8_t last, uint16_t handle) {
    const uint8_t addr[6] = {1, 2, 3, 4, 5, last};
    nox_device_link_t *l = nox_device_link_add(addr);
    if (l != nullptr) l->conn_handle = handle;
    return l;
}

// Links live in a list that outlasts a single test, so it is emptied after each one; otherwise the
// exact counts below would depend on what ran before.
class DeviceLinkTest : public ::testing::Test {
 protected:
    void TearDown() override { nox_dm_cleanup(); }
};

TEST_F(DeviceLinkTest, NewLinkStartsUnconnectedWithUnknownVersions) {
    const uint8_t addr[6] = {9, 8, 7, 6, 5, 4};
    nox_device_link_t *l = nox_device_link_add(addr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->conn_handle, 0xFFFF);
    EXPECT_EQ(l->tm_version, 0xFFFF);
    EXPECT_EQ(l->exchange_version, 0xFFFF);
    EXPECT_EQ(l->company_id, 9);
    EXPECT_EQ(nox_device_link_get_by_rmt_addr(addr), l);
    EXPECT_EQ(nox_device_link_get_count(), 1u);
}

// get_before is what the getter answers ahead of any set call, while stored_after is read straight
// from the link's field. The two differ when the getter works out an answer without storing it.
struct TypeCase {
    uint16_t company;
    std::vector<std::pair<uint8_t, uint16_t>> steps;  // (hint, tm version before the call)
    uint8_t get_before;
    uint8_t stored_after;
};

TEST_F(DeviceLinkTest, DeviceTypeFollowsCompanyAndTransmissionVersion) {
    // Company 9 shows the difference: the getter says 3 while the field stays 0, the first set
    // stores 3, and a later hint 2 cannot turn it into 4. For 108 the hint 2 alone gives 4; for
    // 124 the hint is 1, but a version other than 0xFFFF gives 4 as well.
    const TypeCase cases[] = {
        {9, {}, 3, 0},                          // not stored until set
        {9, {{1, 0xFFFF}, {2, 0xFFFF}}, 3, 3},  // 3 is final
        {108, {{2, 0xFFFF}}, 3, 4},             // hint 2
        {124, {{1, 0x0100}}, 3, 4},             // version stored
        {0x0002, {}, 5, 5},                     // unknown company: stored by get
        {0x0002, {{1, 0xFFFF}}, 5, 5},
    };
    uint16_t handle = 1;
    for (const auto &c : cases) {
        nox_device_link_t *l = add_link(uint8_t(handle), handle);
        ASSERT_NE(l, nullptr);
        l->company_id = c.company;
        EXPECT_EQ(nox_device_link_get_dev_type(handle), c.get_before) << "company " << c.company;
        for (const auto &[hint, version] : c.steps) {
            l->tm_version = version;
            nox_device_link_set_dev_type(handle, hint);
        }
        EXPECT_EQ(l->dev_type, c.stored_after) << "company " << c.company;
        ++handle;
    }
    // The loop handed out handles 1 to 6, so no link has this one, and the getter answers 0 for
    // it.
    EXPECT_EQ(nox_device_link_get_dev_type(0x0ABC), 0);
}

// Two links may share the same address bytes: adding the second neither fails nor returns the
// first. A lookup by address then yields the one added earlier, even though the types differ.
TEST_F(DeviceLinkTest, LookupsByAddressIgnoreTheType) {
    nox_device_link_t *a = add_link(7, 1);
    nox_device_link_t *b = add_link(7, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    nox_device_link_t *c = add_link(8, 3);
    ASSERT_NE(c, nullptr);
    b->peer_addr.type = 1;
    EXPECT_EQ(nox_device_link_get_by_rmt_addr(b->peer_addr.addr), a);
    EXPECT_EQ(nox_device_link_get_by_rmt_addr(c->peer_addr.addr), c) << "the whole address is compared";
    // Shares its last byte with a and b and differs in the fifth, so comparing only the end of the
    // address would wrongly match.
    const uint8_t unknown[6] = {1, 2, 3, 4, 6, 7};
    EXPECT_EQ(nox_device_link_get_by_rmt_addr(unknown), nullptr);
    EXPECT_EQ(nox_device_link_get_by_handle(2), b);
    EXPECT_EQ(nox_device_link_get_by_handle(3), c);
    // The low byte equals b's handle 2; only a comparison of all 16 bits rejects it.
    EXPECT_EQ(nox_device_link_get_by_handle(0x0302), nullptr);
    b->status = NOX_LINK_CONNECTING;
    EXPECT_EQ(nox_device_link_get_by_status(NOX_LINK_CONNECTING), b);
    // Request states are bits: 0x0006 set, then 0x0002 cleared, leaves 0x0004. A handle without a
    // link reads as 0.
    nox_device_link_req_set_status(2, 0x0006);
    nox_device_link_req_status_reset(2, 0x0002);
    EXPECT_EQ(nox_device_link_req_status_get(2), 0x0004);
    EXPECT_EQ(nox_device_link_req_status_get(9), 0);
    // Taking a link out needs both calls in this order, and a must not be used afterwards. b and c
    // remain.
    nox_device_link_remove(a);
    nox_device_link_free(a);
    EXPECT_EQ(nox_device_link_get_count(), 2u);
}

class SecuStoreTest : public ::testing::Test {
 protected:
    void SetUp() override { nox_dm_secu_mgt_init(); }
    // Records point at device links, so they go first, while their store still exists; the store
    // follows and the links come last.
    void TearDown() override {
        nox_dm_secu_link_remove_all();
        nox_dm_secu_mgt_done();
        nox_dm_cleanup();
    }
    // The node comes from the list's allocator because the store takes it over and disposes of it.
    // Zeroing makes the record unpaired (status 0), and a null link makes it detached.
    nox_secu_link_t *record(uint8_t last, nox_device_link_t *link) {
        auto *r = static_cast<nox_secu_link_t *>(_list_node_new(sizeof(nox_secu_link_t)));
        memset(r, 0, sizeof *r);
        r->peer_addr.addr[5] = last;
        r->device_link = link;
        return r;
    }
};

// The store drops something once it holds 15 records. With all of them attached there is nothing
// it may drop, so it grows to 16; with record 4 detached, that one leaves as the new one enters
// and the count stays 15.
TEST_F(SecuStoreTest, FullStoreDropsTheOldestDetachedRecordOnly) {
    nox_device_link_t *link = add_link(0, 1);
    // (attached records, detached position or -1) -> count after one more add
    struct Case {
        int detached_at;
        uint32_t expect;
    };
    for (const Case c : {Case{-1, 16}, Case{4, 15}}) {
        nox_dm_secu_link_remove_all();
        for (int i = 0; i < 15; ++i) nox_dm_secu_link_add_tail(record(uint8_t(i), i == c.detached_at ? nullptr : link));
        ASSERT_EQ(nox_dm_secu_link_count(), 15u);
        nox_dm_secu_link_add_tail(record(99, nullptr));
        EXPECT_EQ(nox_dm_secu_link_count(), c.expect);
        const uint8_t gone[6] = {0, 0, 0, 0, 0, uint8_t(c.detached_at)};
        // In the all-attached case the position is -1, which would turn into address byte 255, so
        // there is nothing to look up.
        if (c.detached_at >= 0) {
            EXPECT_EQ(nox_dm_secu_link_find_by_rmt_addr(gone), nullptr);
        }
        const uint8_t added[6] = {0, 0, 0, 0, 0, 99};
        EXPECT_NE(nox_dm_secu_link_find_by_rmt_addr(added), nullptr);
    }
}

// Which record a full store drops: the oldest detached one that holds no
// bond; a bonded one (state 5, or 6 as recovery may leave it) only when every
// detached record is bonded; an attached one never. One letter per record,
// oldest first: b bonded, e state 6, u unpaired, p mid-pairing (2), A
// attached and unpaired.
TEST_F(SecuStoreTest, FullStoreDropsUnbondedDetachedRecordsBeforeBonds) {
    nox_device_link_t *link = add_link(0, 1);
    struct Case {
        const char *records;
        int gone;
    };
    // In the first row the unpaired record 4 goes although bonds 0 to 3 are older. In the second
    // even the newest record goes, since mid-pairing is not a bond. In the last row the only
    // detached record is in state 6, so it goes despite its bond.
    const Case cases[] = {
        {"bbbbubbbbbbbbbb", 4}, {"ebbbbbbbbbbbbbp", 14}, {"bbbbbbbbbbbbbbb", 0},
        {"Abbbbbbbbbbbbbb", 1}, {"AAuAAAAAAAAAAAb", 2},  {"AAAAAAAAAAAAAAe", 14},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.records);
        nox_dm_secu_link_remove_all();
        for (int i = 0; i < 15; ++i) {
            const char k = c.records[i];
            nox_secu_link_t *r = record(uint8_t(i), k == 'A' ? link : nullptr);
            // 'u' and 'A' both end up with status 0; only the link tells them apart.
            r->status = k == 'b' ? NOX_SM_STATE_PAIRED : k == 'e' ? NOX_SM_STATE_ENCRYPTED : k == 'p' ? 2 : 0;
            nox_dm_secu_link_add_tail(r);
        }
        nox_dm_secu_link_add_tail(record(99, nullptr));
        EXPECT_EQ(nox_dm_secu_link_count(), 15u);
        for (int i = 0; i < 15; ++i) {
            const uint8_t a[6] = {0, 0, 0, 0, 0, uint8_t(i)};
            // Checks every position, so exactly one record may be missing. The added one has
            // address byte 99 and cannot be mistaken for any of them.
            EXPECT_EQ(nox_dm_secu_link_find_by_rmt_addr(a) == nullptr, i == c.gone) << "record " << i;
        }
    }
}

TEST_F(SecuStoreTest, LookupsAndUnpairing) {
    nox_device_link_t *link = add_link(0, 0x21);
    nox_secu_link_t *a = record(1, nullptr);
    nox_secu_link_t *b = record(2, link);
    a->status = 5;
    b->status = 6;
    nox_dm_secu_link_add_tail(a);
    nox_dm_secu_link_add_tail(b);
    // The test gives 0x21 only to the link, so the record is found through the link it is bound
    // to.
    EXPECT_EQ(nox_dm_secu_link_find_by_handle(0x21), b);
    EXPECT_EQ(nox_dm_secu_link_find_by_rmt_addr(b->peer_addr.addr), b);
    const uint8_t unknown[6] = {0, 0, 0, 0, 1, 2};
    EXPECT_EQ(nox_dm_secu_link_find_by_rmt_addr(unknown), nullptr);
    EXPECT_EQ(nox_dm_secu_link_find_by_device_link(link), b);
    // a was added first and sits ahead of b; the refresh makes it the newest, which matters
    // because a full store drops the oldest candidates first.
    nox_dm_secu_callback_link_move_tail(link, a);
    EXPECT_EQ(nox_secu_mgt->last, static_cast<void *>(a));
    nox_dm_secu_link_set_all_unpaired();
    EXPECT_EQ(a->status, 0);
    EXPECT_EQ(b->status, 0);
}

// A peer connecting again without a record of its own gets one, bound to
// its link, as the security manager's link init makes it.
TEST_F(SecuStoreTest, RefreshOfAPeerWithoutRecordStartsOne) {
    nox_device_link_t *link = add_link(7, 0x22);
    ASSERT_NE(link, nullptr);
    link->role = 1;
    nox_dm_secu_link_add_tail(record(1, nullptr));
    // The probe only carries the address to search for. It lives on the stack, so the store must
    // create a record of its own instead of linking this one in: teardown disposes of whatever the
    // store holds.
    nox_secu_link_t probe{};
    probe.peer_addr = link->peer_addr;
    nox_dm_secu_callback_link_move_tail(link, &probe);
    ASSERT_EQ(nox_dm_secu_link_count(), 2u);
    nox_secu_link_t *r = nox_dm_secu_link_find_by_device_link(link);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(nox_secu_mgt->last, static_cast<void *>(r));
    EXPECT_EQ(nox_dm_secu_link_find_by_handle(0x22), r);
    EXPECT_EQ(nox_dm_secu_link_find_by_rmt_addr(link->peer_addr.addr), r);
    // The probe's wait is 0, so this value was set while the new record was made, not copied from
    // the probe.
    EXPECT_EQ(r->wait, 1);
}

TEST(TransStoreTest, StoreExistsOnlyBetweenInitAndDone) {
    // Without a store the getter answers 0 instead of failing; after init each kind of id starts
    // from its own base value.
    EXPECT_EQ(nox_dm_trans_get_unicast_tcid_local_last(), 0);
    nox_dm_trans_mgt_init();
    EXPECT_EQ(nox_dm_trans_get_unicast_tcid_local_last(), 0x0300);
    EXPECT_EQ(nox_dm_trans_get_multicast_tcid_local_last(), 0x0200);
    EXPECT_EQ(nox_dm_trans_get_broadcast_tcid_local_last(), 0x0100);
    auto *lcid = static_cast<nox_tm_lcid_t *>(_list_node_new(sizeof(nox_tm_lcid_t)));
    lcid->lcid = 5;
    nox_dm_trans_add_lcid_tail_node(lcid);
    EXPECT_EQ(nox_dm_trans_find_lcid_node_by_lcid(5), lcid);
    // Removing the head hands the node back to the caller, who then has to free it.
    EXPECT_EQ(nox_dm_trans_remove_lcid_head_node(), lcid);
    list_node_free(lcid);
    nox_dm_trans_mgt_done();
    EXPECT_EQ(nox_dm_trans_find_lcid_node_by_lcid(5), nullptr);
}

struct ResultCase {
    uint32_t status;
    std::vector<uint8_t> params;
    uint8_t result;
    int rv_offset;  // -1: out pointer left alone
};

TEST(AccessAdapterTest, CommandResultReadsStatusThenReturnValues) {
    // A nonzero status wins: row one returns 13 although its result byte is 0. Otherwise the
    // result is byte 3, after 0x02 0x04 (0x0402, low byte first) and one more byte. Return values
    // start at offset 4 and are handed out only when the result is 0 and bytes follow it.
    const ResultCase cases[] = {
        {13, {0x02, 0x04, 1, 0, 9}, 13, -1},
        {0, {}, 0, -1},
        {0, {0x02, 0x04, 1, 0x0C}, 0x0C, -1},
        {0, {0x02, 0x04, 1, 0x00, 0xAA, 0xBB}, 0, 4},
    };
    for (const auto &c : cases) {
        nox_aa_cfm_t cfm{0x0402, c.status, 0, uint32_t(c.params.size()), c.params.empty() ? nullptr : c.params.data()};
        // Pointing at a local variable, not null, shows whether the call left the pointer alone or
        // overwrote it with null.
        const uint8_t sentinel = 0;
        const uint8_t *rv = &sentinel;
        EXPECT_EQ(nox_aa_get_cmd_result(&cfm, &rv), c.result);
        if (c.rv_offset < 0) {
            EXPECT_EQ(rv, &sentinel);
        } else {
            EXPECT_EQ(rv, c.params.data() + c.rv_offset);
        }
    }
}

// The two callbacks add 1 and 100, so the sum tells which of them ran.
int g_called;
void count_cfm(const nox_aa_cfm_t *) { ++g_called; }
void other_cfm(const nox_aa_cfm_t *) { g_called += 100; }

TEST(AccessAdapterTest, ConfirmationTableHasFortyFourTypes) {
    LogCapture::get().install();
    // Valid types are 0 to 43, so 44 is the first one refused. The logs print types in hex: 44
    // appears as 2c, and 36 as 24.
    nox_aa_reg_cfm_cbk(44, count_cfm);
    EXPECT_TRUE(LogCapture::get().wait("nox aa reg cfm cbk cbk_cfm_type:2c is invalid"));
    EXPECT_EQ(nox_aa_get_cfm_cbk(44), nullptr);
    nox_aa_cfm_t cfm{};
    // Type 36 is within range but has no callback; the call logs that and returns.
    nox_aa_get_cfm_cbk_proc(36, &cfm);
    EXPECT_TRUE(LogCapture::get().wait("nox aa get cfm cbk type:24, cfm_cbk null"));
    nox_aa_reg_cfm_cbk(10, count_cfm);
    // A second registration replaces the first. If both ran the sum would be 101, and if the first
    // had stayed it would be 1.
    nox_aa_reg_cfm_cbk(10, other_cfm);
    nox_aa_get_cfm_cbk_proc(10, &cfm);
    EXPECT_EQ(g_called, 100);
}

}  // namespace
