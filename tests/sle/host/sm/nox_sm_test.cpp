// The security manager's records, parameters, queries, pairing start and key
// recovery in one host against the scripted controller, and the wipes of
// every key it frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <semaphore>
#include <thread>

#include "os/btos.h"
#include "sm/nox_sm.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "sm/nox_sm_fixture.h"

using namespace nox_test;
using namespace nox_test::sm;
using sle::sim::Controller;

namespace {

class SmTest : public SmHostTest {
 protected:
    void start_sm(std::function<void(Controller &)> rules = {}) { SmHostTest::start_sm(1, std::move(rules)); }
    std::vector<Addr> order() {
        std::vector<Addr> out;
        on_stack([&] {
            for (void *n = nox_secu_mgt->first; n != nullptr; n = list_next(n)) {
                Addr a;
                std::memcpy(a.data(), static_cast<nox_secu_link_t *>(n)->peer_addr.addr, 6);
                out.push_back(a);
            }
        });
        return out;
    }
};

// ---- key recovery ----

TEST_F(SmTest, RecoveredKeysBecomePairedRecords) {
    start_sm();
    recover({key_for(addr_of(1), 2, 3, 1), key_for(addr_of(2), 1, 1, 0)});
    const nox_secu_link_t a = record(addr_of(1)), b = record(addr_of(2));
    EXPECT_EQ(a.status, 5);
    EXPECT_EQ(a.device_link, nullptr);
    EXPECT_EQ(a.wait, 0);
    EXPECT_EQ(std::vector<uint8_t>(a.algo, a.algo + 3), (std::vector<uint8_t>{2, 2, 3}));
    EXPECT_EQ(a.integr_chk, 1);
    EXPECT_EQ(std::memcmp(a.link_key, kKey.data(), 16), 0);
    EXPECT_EQ(b.status, 5);
    EXPECT_EQ(std::vector<uint8_t>(b.algo, b.algo + 3), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(LogCapture::get().count("[NOX SM] start recovery keys, key_num: 0x2"), 1u);
    EXPECT_EQ(LogCapture::get().count("recovery key, idx: 1, addr: 02:**:**:**:55:66."), 1u);
    // Nothing reaches the module-5 table, slot 4 included.
    EXPECT_TRUE(SmEvents::get().all().empty());
}

TEST_F(SmTest, RecoveryOverwritesAnExistingRecordAndKeepsItsBinding) {
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0007, 1);
    ASSERT_EQ(record(addr_of(1)).status, 0);
    recover({key_for(addr_of(1), 2, 2, 0)});
    const nox_secu_link_t r = record(addr_of(1));
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.device_link, link);
    EXPECT_EQ(r.wait, 1);
    EXPECT_EQ(r.algo[0], 2);
    EXPECT_EQ(std::memcmp(r.link_key, kKey.data(), 16), 0);
    EXPECT_EQ(record_count(), 1u);
}

// Recovery onto a bound record in any state: the key and its selectors
// replace the record's, the state becomes 5, binding and wait stay.
TEST_F(SmTest, RecoveryOntoARecordInAnyStateMakesItPaired) {
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0007, 0);
    for (uint8_t status : {1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE(int(status));
        on_stack([&] {
            nox_secu_link_t *r = live(addr_of(1));
            r->status = status;
            r->wait = 7;
            std::memset(r->link_key, 0xEE, sizeof r->link_key);
            std::memset(r->algo, 4, sizeof r->algo);
        });
        recover({key_for(addr_of(1), 2, 3, 1)});
        const nox_secu_link_t r = record(addr_of(1));
        EXPECT_EQ(r.status, NOX_SM_STATE_PAIRED);
        EXPECT_EQ(r.device_link, link);
        EXPECT_EQ(r.wait, 7);
        EXPECT_EQ(std::memcmp(r.link_key, kKey.data(), 16), 0);
        EXPECT_EQ(std::vector<uint8_t>(r.algo, r.algo + 4), (std::vector<uint8_t>{2, 2, 3, 4}));
        EXPECT_EQ(r.integr_chk, 1);
    }
    EXPECT_EQ(record_count(), 1u);
}

// Fifteen passing peers connect and leave: the bonded peer's record outlives
// them (the oldest passer-by goes instead), and its next connection
// encrypts with the stored key.
TEST_F(SmTest, PassingPeersNeverPushABondOut) {
    start_sm();
    recover({key_for(addr_of(1), 1, 1, 0)});
    for (uint8_t i = 2; i <= 16; ++i) {
        nox_device_link_t *l = connect(addr_of(i), uint16_t(0x0030 + i), 1);
        on_stack([&] {
            nox_sm_link_release(l);
            nox_device_link_remove(l);
            nox_device_link_free(l);
        });
    }
    EXPECT_EQ(record_count(), 15u);
    EXPECT_EQ(record(addr_of(1)).status, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(record(addr_of(2)).status, 0xFF);
    connect(addr_of(1), 0x0021, 0);
    const sle_addr_t a = sle_addr(addr_of(1));
    nox_sm_pairing_start(&a);
    const auto enable = ctrl().wait_command(0x1C03, kWait);
    ASSERT_TRUE(enable.has_value());
    ASSERT_GE(enable->params.size(), 18u);
    EXPECT_TRUE(std::equal(kKey.begin(), kKey.end(), enable->params.begin() + 2));
}

TEST_F(SmTest, RecoveryOfNoKeysOnlyLogsTheStart) {
    start_sm();
    recover({});
    EXPECT_EQ(LogCapture::get().count("[NOX SM] start recovery keys, key_num: 0x0"), 1u);
    EXPECT_EQ(LogCapture::get().count("[NOX SM] recovery key, idx"), 0u);
    EXPECT_EQ(record_count(), 0u);
}

// The store holds 15 records without link; a 16th drops the oldest, and no
// freed block keeps its key. Cleanup frees the rest, wiped too.
TEST_F(SmTest, FullStoreDropsTheOldestWipedAndCleanupWipesTheRest) {
    start_sm();
    btos_set_free_hook_for_test(&FreeWatch::hook);
    std::vector<nox_sm_key_t> keys;
    for (uint8_t i = 1; i <= 15; ++i) keys.push_back(key_for(addr_of(i), 1, 1, 0));
    recover(keys);
    recover({key_for(addr_of(16), 1, 1, 0)});
    const auto held = order();
    ASSERT_EQ(held.size(), 15u);
    EXPECT_EQ(held.front(), addr_of(2));
    EXPECT_EQ(held.back(), addr_of(16));
    EXPECT_EQ(record(addr_of(1)).status, 0xFF);
    EXPECT_EQ(FreeWatch::hits.load(), 0);
    stop();
    EXPECT_EQ(FreeWatch::hits.load(), 0);
}

// A recovery that arrives when the stack is down keeps nothing; one drained
// from the scheduler's queue is freed by its fallback. Both are wiped.
TEST_F(SmTest, RecoveryThatCannotRunIsWipedToo) {
    start_sm();
    stop();
    btos_set_free_hook_for_test(&FreeWatch::hook);
    std::vector<nox_sm_key_t> keys{key_for(addr_of(1), 1, 1, 0), key_for(addr_of(2), 1, 1, 0)};
    EXPECT_EQ(nox_sm_recover_key(keys.data(), 2), 0u);
    on_stack([] {});
    EXPECT_TRUE(LogCapture::get().wait("[NOX SM] recover key: security manager not started"));

    // Hold the scheduler, queue a recovery behind it, drain the queue.
    std::binary_semaphore held{0}, release{0};
    std::thread holder([&] {
        on_stack([&] {
            held.release();
            release.acquire();
        });
    });
    held.acquire();
    EXPECT_EQ(nox_sm_recover_key(keys.data(), 2), 0u);
    schedule_loop_cleanup();
    release.release();
    holder.join();
    EXPECT_EQ(LogCapture::get().count("[NOX SM] start recovery keys"), 1u);
    EXPECT_EQ(FreeWatch::hits.load(), 0);
}

// Encryption commands that carry the key and are still queued when the
// scheduler stops are freed by their fallback, wiped.
TEST_F(SmTest, KeyCommandsDrainedAtStopAreWiped) {
    start_sm();
    recover({key_for(addr_of(1), 1, 1, 0), key_for(addr_of(2), 1, 1, 0)});
    connect(addr_of(1), 0x0021, 0);
    connect(addr_of(2), 0x0022, 1);
    btos_set_free_hook_for_test(&FreeWatch::hook);
    // Hold the scheduler with both commands queued behind it, drain the queue.
    std::binary_semaphore held{0}, release{0};
    std::thread holder([&] {
        on_stack([&] {
            EXPECT_EQ(nox_sm_enable_encryption(live(addr_of(1))), 0u);
            EXPECT_EQ(nox_sm_encryption_param_req_reply(live(addr_of(2))), 0u);
            held.release();
            release.acquire();
        });
    });
    held.acquire();
    schedule_loop_cleanup();
    release.release();
    holder.join();
    EXPECT_EQ(sent(0x1C03) + sent(0x1C05), 0u);
    EXPECT_EQ(FreeWatch::hits.load(), 0);
}

// Encryption at the G node and the answer at the T node: the commands carry
// the key to the controller, and no block freed on the way still holds it.
TEST_F(SmTest, EncryptionLeavesNoKeyInFreedMemory) {
    start_sm([](Controller &c) { c.on(0x1C03).reply_status().then_event(0x0011, {0x21, 0x00, 0x00, 0x01}); });
    btos_set_free_hook_for_test(&FreeWatch::hook);
    recover({key_for(addr_of(1), 1, 1, 0), key_for(addr_of(2), 1, 1, 0)});
    connect(addr_of(1), 0x0021, 0);
    connect(addr_of(2), 0x0022, 1);
    const sle_addr_t a = sle_addr(addr_of(1));
    nox_sm_pairing_start(&a);
    ctrl().inject_event(0x000E, {0x22, 0x00});
    ASSERT_TRUE(eventually([] { return !SmEvents::get().all().empty(); }));
    ASSERT_TRUE(ctrl().wait_command(0x1C05, kWait).has_value());
    EXPECT_EQ(record(addr_of(1)).status, 6);
    stop();
    EXPECT_EQ(FreeWatch::hits.load(), 0);
}

// ---- links ----

TEST_F(SmTest, LinkInitFindsOrMakesTheRecordAndBindsIt) {
    start_sm();
    recover({key_for(addr_of(1), 1, 1, 0), key_for(addr_of(2), 1, 1, 0)});
    nox_device_link_t *old_link = connect(addr_of(1), 0x0003, 0);
    EXPECT_EQ(LogCapture::get().count("[NOX SM] init old remote device."), 1u);
    nox_device_link_t *new_link = connect(addr_of(3), 0x0004, 1);
    EXPECT_EQ(LogCapture::get().count("[NOX SM] init new remote device."), 1u);
    EXPECT_EQ(order(), (std::vector<Addr>{addr_of(2), addr_of(1), addr_of(3)}));
    const nox_secu_link_t o = record(addr_of(1)), n = record(addr_of(3));
    EXPECT_EQ(o.device_link, old_link);
    EXPECT_EQ(o.status, 5);  // a paired peer stays paired
    EXPECT_EQ(o.wait, 0);
    EXPECT_EQ(n.device_link, new_link);
    EXPECT_EQ(n.status, 0);
    EXPECT_EQ(n.wait, 1);
    EXPECT_EQ(std::memcmp(&n.peer_addr, &new_link->peer_addr, sizeof n.peer_addr), 0);
}

struct ReleaseCase {
    uint8_t before;
    uint8_t after;
};

class SmReleaseTest : public SmTest, public ::testing::WithParamInterface<ReleaseCase> {};

// Release keeps a paired or encrypted peer paired and idles every other
// state; it unbinds the record, frees its work values and forgets that
// the link was authenticated.
TEST_P(SmReleaseTest, ReleaseUnbindsAndFreesTheWorkValues) {
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0005, 0);
    on_stack([&] {
        nox_secu_link_t *r = nox_dm_secu_link_find_by_device_link(link);
        ASSERT_NE(r, nullptr);
        r->status = GetParam().before;
        r->auth_this_link = 1;
        r->gnode.confirm = static_cast<uint8_t *>(btos_new(16));
        r->tnode.work = static_cast<uint8_t *>(btos_new(16));
        nox_sm_link_release(link);
    });
    const nox_secu_link_t r = record(addr_of(1));
    EXPECT_EQ(r.device_link, nullptr);
    EXPECT_EQ(r.status, GetParam().after);
    EXPECT_EQ(r.auth_this_link, 0);
    EXPECT_EQ(r.gnode.confirm, nullptr);  // LSan tells the rest
    EXPECT_EQ(r.tnode.work, nullptr);
    EXPECT_EQ(LogCapture::get().count("[NOX SM] sm link release, handle: 0x0005"), 1u);
}

INSTANTIATE_TEST_SUITE_P(States, SmReleaseTest,
                         ::testing::Values(ReleaseCase{0, 0}, ReleaseCase{1, 0}, ReleaseCase{2, 0}, ReleaseCase{4, 0},
                                           ReleaseCase{5, 5}, ReleaseCase{6, 5}),
                         [](const auto &info) { return "State" + std::to_string(info.param.before); });

class SmBindTest : public SmTest, public ::testing::WithParamInterface<ReleaseCase> {};

// The peer's device link is bound again for a connection on a new handle
// while its record still holds the earlier connection (whose end the host
// never saw): the new connection starts from what that end would leave. It
// neither inherits the earlier encryption nor a half-run pairing, whose work
// values go, wiped.
TEST_P(SmBindTest, ANewConnectionStartsWhereReleaseLeavesTheRecord) {
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0005, 0);
    btos_set_free_hook_for_test(&FreeWatch::hook);
    uint8_t auth = 9, enc = 9, earlier = 9;
    on_stack([&] {
        nox_secu_link_t *r = nox_dm_secu_link_find_by_device_link(link);
        ASSERT_NE(r, nullptr);
        r->status = GetParam().before;
        r->auth_this_link = 1;
        r->wait = 7;
        for (uint8_t **v : {&r->gnode.confirm, &r->tnode.work}) {
            *v = static_cast<uint8_t *>(btos_new(NOX_SM_NODE_VALUE_LEN));
            std::memcpy(*v, kKey.data(), NOX_SM_NODE_VALUE_LEN);
        }
        link->conn_handle = 0x0006;  // as the access adapter rebinds the link
        nox_sm_link_init(link);
        auth = nox_sm_link_is_authenticated(0x0006);
        enc = nox_sm_link_is_encrypted(0x0006);
        earlier = uint8_t(nox_sm_link_is_authenticated(0x0005) | nox_sm_link_is_encrypted(0x0005));
    });
    const nox_secu_link_t r = record(addr_of(1));
    EXPECT_EQ(r.device_link, link);
    EXPECT_EQ(r.status, GetParam().after);
    EXPECT_EQ(r.auth_this_link, 0);
    EXPECT_EQ(r.wait, 0);
    EXPECT_EQ(r.gnode.confirm, nullptr);
    EXPECT_EQ(r.tnode.work, nullptr);
    EXPECT_EQ(FreeWatch::hits.load(), 0);
    EXPECT_EQ(auth, 0);
    EXPECT_EQ(enc, 0);
    EXPECT_EQ(earlier, 0);
    EXPECT_EQ(record_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(States, SmBindTest,
                         ::testing::Values(ReleaseCase{0, 0}, ReleaseCase{1, 0}, ReleaseCase{2, 0}, ReleaseCase{3, 0},
                                           ReleaseCase{4, 0}, ReleaseCase{5, 5}, ReleaseCase{6, 5}),
                         [](const auto &info) { return "State" + std::to_string(info.param.before); });

// ---- queries ----

struct QueryCase {
    const char *name;
    uint8_t status;
    uint8_t auth_this_link;
    bool bound;
    uint8_t authenticated;
    uint8_t encrypted;
};

class SmQueryTest : public SmTest, public ::testing::WithParamInterface<QueryCase> {};

// A key from an earlier connection (state 5) does not authenticate a peer
// that has not used it on this link.
TEST_P(SmQueryTest, AuthenticatedOnlyByThisLinksProof) {
    const QueryCase c = GetParam();
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0009, 1);
    uint8_t auth = 9, enc = 9, other = 9;
    on_stack([&] {
        nox_secu_link_t *r = nox_dm_secu_link_find_by_device_link(link);
        ASSERT_NE(r, nullptr);
        r->status = c.status;
        r->auth_this_link = c.auth_this_link;
        if (!c.bound) r->device_link = nullptr;
        auth = nox_sm_link_is_authenticated(0x0009);
        enc = nox_sm_link_is_encrypted(0x0009);
        other = uint8_t(nox_sm_link_is_authenticated(0x000A) | nox_sm_link_is_encrypted(0x000A));
    });
    EXPECT_EQ(auth, c.authenticated);
    EXPECT_EQ(enc, c.encrypted);
    EXPECT_EQ(other, 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, SmQueryTest,
    ::testing::Values(QueryCase{"Idle", 0, 0, true, 0, 0}, QueryCase{"PairedEarlier", 5, 0, true, 0, 0},
                      QueryCase{"PairedHere", 5, 1, true, 1, 0}, QueryCase{"Encrypted", 6, 0, true, 1, 1},
                      QueryCase{"Authenticating", 2, 1, true, 0, 0}, QueryCase{"Unbound", 6, 1, false, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- pairing start ----

TEST_F(SmTest, PairingStartWithoutRecordOrLinkReportsStatus8) {
    start_sm();
    recover({key_for(addr_of(2), 1, 1, 0)});
    sle_addr_t none{1, {9, 9, 9, 9, 9, 9}};
    const sle_addr_t detached = sle_addr(addr_of(2));
    nox_sm_pairing_start(&none);
    nox_sm_pairing_start(&detached);
    ASSERT_TRUE(eventually([] { return SmEvents::get().all().size() == 2; }));
    const auto got = SmEvents::get().all();
    const sle_addr_t *want[] = {&none, &detached};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].first, 2);
        nox_sm_auth_result_t r;
        ASSERT_EQ(got[i].second.size(), sizeof r);
        std::memcpy(&r, got[i].second.data(), sizeof r);
        EXPECT_EQ(r.conn_handle, 0);
        EXPECT_EQ(std::memcmp(&r.peer, want[i], sizeof r.peer), 0);
        EXPECT_EQ(r.status, 8);
        EXPECT_TRUE(std::all_of(got[i].second.begin() + 10, got[i].second.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(LogCapture::get().count("cannot find link, addr: 09:09:**:**:**:09."), 1u);
    EXPECT_EQ(LogCapture::get().count("[NOX SM] logic link has not been established."), 1u);
}

// By state: a paired record at the G node asks for encryption, one at the T
// node waits; an encrypted link or another state is only logged.
TEST_F(SmTest, PairingStartFollowsTheRecordsState) {
    start_sm();
    recover({key_for(addr_of(1), 2, 3, 1), key_for(addr_of(2), 1, 1, 0)});
    connect(addr_of(1), 0x0011, 0);
    connect(addr_of(2), 0x0012, 1);
    connect(addr_of(3), 0x0013, 0);
    connect(addr_of(4), 0x0014, 0);
    on_stack([&] {
        nox_dm_secu_link_find_by_rmt_addr(addr_of(3).data())->status = 6;
        nox_dm_secu_link_find_by_rmt_addr(addr_of(4).data())->status = 2;
    });
    for (uint8_t n = 1; n <= 4; ++n) {
        const sle_addr_t a = sle_addr(addr_of(n));
        nox_sm_pairing_start(&a);
    }
    on_stack([] {});
    auto p = ctrl().wait_command(0x1C03, kWait);
    ASSERT_TRUE(p.has_value());
    std::vector<uint8_t> want{0x11, 0x00};
    want.insert(want.end(), kKey.begin(), kKey.end());
    want.insert(want.end(), {1, 2, 1});
    EXPECT_EQ(p->params, want);
    EXPECT_TRUE(LogCapture::get().wait("[NOX SM] sm link has been encrypted, handle: 0x0013."));
    EXPECT_TRUE(LogCapture::get().wait("[NOX SM] sm link invalid status."));
    EXPECT_EQ(LogCapture::get().count("[NOX SM] enable encryption"), 1u);
    EXPECT_EQ(sent(0x1C03), 1u);
    EXPECT_TRUE(SmEvents::get().all().empty());
}

// ---- parameters ----

TEST(SmParamsBeforeInit, SettingBeforeTheStackExistsWritesNothing) {
    nox_sm_security_params_t p{};
    p.flags = 0x05;
    EXPECT_EQ(nox_sm_set_security_params(&p), 5u);
    EXPECT_EQ(nox_sm_get_security_params(&p), 5u);
    EXPECT_EQ(nox_sm_set_security_params(nullptr), 9u);
}

TEST_F(SmTest, ParametersDefaultsMasksAndTheFlagsByte) {
    sle::sim::Settings s;
    s.crypto_algorithms = {0x0F, 0x03, 0x01, 0x00};
    HostTest::start(HostOptions().settings(s));
    nox_sm_security_params_t p{};
    ASSERT_TRUE(eventually([&] {
        nox_sm_get_security_params(&p);
        return p.algo_mask[3] != 0;
    }));
    EXPECT_EQ(std::vector<uint8_t>(p.algo_mask, p.algo_mask + 4), (std::vector<uint8_t>{0x03, 0x03, 0x01, 0x02}));
    EXPECT_EQ(p.io_ability, 3);
    EXPECT_EQ(p.reserved, 2);
    EXPECT_EQ(p.oob_flag, 0);
    EXPECT_EQ(p.key_size, 16);
    EXPECT_EQ(p.psk_flag, 0);
    EXPECT_EQ(p.flags, 0x05);

    // Bits 4-7 stored earlier stay; the rest comes from the caller.
    on_stack([] { nox_stack_ctx()->sm_params.flags = 0xA0; });
    nox_sm_security_params_t in{1, 7, 1, 9, 1, 1, {0x11, 0x22, 0x33, 0x44}, 1, 0xF5};
    EXPECT_EQ(nox_sm_set_security_params(&in), 0u);
    nox_sm_get_security_params(&p);
    EXPECT_EQ(std::memcmp(&p, &in, 11), 0);
    EXPECT_EQ(p.flags, 0xA5);  // bonding 1, MITM 1, bit 3 clear
    EXPECT_EQ(LogCapture::get().count("[NOX SM] set security params succeed."), 1u);
}

// An application thread sets two parameter sets in turn while the host goes
// down and up (init writes the defaults, the controller's answer the masks)
// and snapshots are taken on the scheduler thread: every snapshot holds
// each part from one write.
TEST_F(SmTest, ParameterSnapshotsNeverMixTwoWrites) {
    sle::sim::Settings s;
    s.crypto_algorithms = {0x0F, 0x0F, 0x01, 0x00};  // masks 0x0F, 0x0F, 0x01, 0x02
    HostTest::start(HostOptions().settings(s));
    auto set_of = [](uint8_t v) {
        nox_sm_security_params_t p;
        std::memset(&p, v, sizeof p);
        p.flags = 0x05;
        return p;
    };
    const nox_sm_security_params_t one = set_of(0x11), two = set_of(0x22);
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread app([&] {
        while (!done.load()) {
            EXPECT_EQ(nox_sm_set_security_params(writes.fetch_add(1) % 2 == 0 ? &one : &two), 0u);
        }
    });
    // Bytes 0-5 and 10 come from a set or from init; bytes 6-9 from a set or
    // from the controller.
    auto whole = [&](const nox_sm_security_params_t &p) {
        const auto *b = reinterpret_cast<const uint8_t *>(&p);
        const std::vector<uint8_t> head{b[0], b[1], b[2], b[3], b[4], b[5], b[10]};
        const std::vector<uint8_t> masks(b + 6, b + 10);
        const bool head_ok = head == std::vector<uint8_t>(7, 0x11) || head == std::vector<uint8_t>(7, 0x22) ||
                             head == std::vector<uint8_t>{3, 2, 0, 16, 0, 0, 0};
        const bool masks_ok = masks == std::vector<uint8_t>(4, 0x11) || masks == std::vector<uint8_t>(4, 0x22) ||
                              masks == std::vector<uint8_t>{0x0F, 0x0F, 0x01, 0x02};
        return head_ok && masks_ok && p.flags == 0x05;
    };
    size_t snapshots = 0, mixed = 0;
    for (int cycle = 0; cycle < 4; ++cycle) {
        for (int i = 0; i < 50; ++i) {
            on_stack([&] {
                nox_sm_security_params_t p{};
                if (nox_sm_get_security_params(&p) != 0) return;
                ++snapshots;
                mixed += whole(p) ? 0 : 1;
            });
        }
        restart();
    }
    done.store(true);
    app.join();
    EXPECT_GT(writes.load(), 0);
    EXPECT_EQ(snapshots, 200u);
    EXPECT_EQ(mixed, 0u);
}

// ---- the module-5 table ----

TEST_F(SmTest, EventsReachTheirSlotsAndNothingElse) {
    start_sm();
    on_stack([] {
        // Large enough for every slot's record; the status sits at byte 9 in each.
        nox_sm_auth_result_t rec{};
        rec.conn_handle = 0x0102;
        for (uint8_t e = 0; e < 8; ++e) {
            rec.status = e;
            nox_sm_exter_cbk(e, &rec);
        }
    });
    const auto got = SmEvents::get().all();
    ASSERT_EQ(got.size(), 4u);
    for (int e = 0; e < 4; ++e) {
        EXPECT_EQ(got[e].first, e);
        EXPECT_EQ(got[e].second[9], e);  // the status byte, so each record reached its own slot
    }
    EXPECT_EQ(LogCapture::get().count("[NOX SM] event = 0x7"), 1u);
}

TEST_F(SmTest, MissingTablesAreLogged) {
    HostTest::start();
    on_stack([] { nox_sm_exter_cbk(3, nullptr); });
    EXPECT_EQ(LogCapture::get().count("find cbks table null error"), 1u);
    nox_manager_reg_exter_cbks(NOX_MODULE_SM, nullptr, 0);  // refused, leaving an entry without table
    on_stack([] { nox_sm_exter_cbk(3, nullptr); });
    EXPECT_EQ(LogCapture::get().count("sm_cbks null error"), 1u);
}

// ---- the records as C++ sees them (the C program checks the same) ----

TEST(SmRecords, AuthenticationResultLayout) {
    EXPECT_EQ(sizeof(nox_sm_auth_result_t), 32u);
    EXPECT_EQ(offsetof(nox_sm_auth_result_t, status), 9u);
    EXPECT_EQ(offsetof(nox_sm_auth_result_t, link_key), 10u);
    EXPECT_EQ(offsetof(nox_sm_auth_result_t, bond), 29u);
    EXPECT_EQ(sizeof(nox_sm_cbks_t), 5 * sizeof(void *));
}

}  // namespace
