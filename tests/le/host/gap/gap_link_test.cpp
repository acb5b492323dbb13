// GAP's links, security requests and local information against the scripted
// controller (manual timers): connect and disconnect through the GAP entry
// points, the link report, the encryption bit, pairing and encryption
// requests with the Security Manager stand-in, its reports as indications,
// the local name and Appearance, the peer's Appearance through the GATT
// stand-in, the legacy requests and the getters.
#include "gap/gap_link.h"

#include <cstring>
#include <thread>

#include "gap/gap_api.h"
#include "gap/gap_le_legacy.h"
#include "gap_test_host.h"
#include "gatt/gatt_server.h"
#include "hci/hci_addr.h"
#include "hci/hci_link.h"
#include "smp/smp_ui.h"
#include "stack/ble_conf.h"

namespace le_test {
namespace {

using le::gap_conn_req_t;

// Only the address of this variable matters. It is the context that tests register and pass to
// requests, and inds() uses it to keep the indications delivered for this registration and drop
// the others.
int kCtx;

// Builds an LE peer whose addresses differ only in addr[5], the most significant byte on the air.
// For a random address (type 1) the top two bits of that byte give the kind, so the choice of last
// matters there. flags = 1 is the LE transport bit; the pairing test overwrites it with 0 and 2.
bt_addr_t peer(uint8_t last, uint8_t type = 0) {
    bt_addr_t a{};
    const uint8_t b[6] = {0x11, 0x22, 0x33, 0x44, 0x55, last};
    std::memcpy(a.addr, b, 6);
    a.type = type;
    a.flags = 1;
    return a;
}

// The address is copied into the request, so a lambda that captures the request by value can
// outlive the caller's address. Transport 1 is LE and 2 is BR/EDR.
gap_conn_req_t req_of(const bt_addr_t &a, uint8_t transport = 1) { return gap_conn_req_t{a, transport}; }

// Parameters of LE Connection Complete after the subevent code, multi-byte fields low byte first:
// handle 0x0040 becomes 40 00. Role 0 makes the local side central, role 1 peripheral. The fixed
// tail is interval 0x0028 (40 x 1.25 ms = 50 ms), latency 0, supervision timeout 0x01F4 (500 x 10
// ms = 5 s) and clock accuracy 0.
Bytes conn_complete(uint8_t status, uint16_t handle, uint8_t role, const bt_addr_t &a) {
    Bytes b = {status, uint8_t(handle), uint8_t(handle >> 8), role, a.type};
    b.insert(b.end(), a.addr, a.addr + 6);
    b.insert(b.end(), {0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00});
    return b;
}

// Indication 90 without the address's flags byte (the core's).
Bytes report90(const bt_addr_t &a, uint16_t handle, uint8_t connected, uint8_t reason) {
    Bytes b(a.addr, a.addr + 6);
    b.insert(b.end(), {a.type, uint8_t(handle), uint8_t(handle >> 8), connected, reason, 1, 0});
    return b;
}

// A bt_addr_t is six address bytes, the type at index 6 and the flags at index 7, so erasing index
// 7 makes a real indication comparable with report90(). A record of 7 bytes or fewer is returned
// unchanged, which keeps the erase inside the vector and lets the comparison fail normally.
Bytes unflagged(Bytes r) {
    if (r.size() > 7) r.erase(r.begin() + 7);
    return r;
}

// The peer bytes of a 0x200D command's parameters.
bool create_for(const Bytes &p, const bt_addr_t &a) { return p.size() >= 12 && std::memcmp(&p[6], a.addr, 6) == 0; }

class GapLinkTest : public GapTest {
 protected:
    void SetUp() override {
        GapTest::SetUp();
        le::smp_stand_in_reset();
        le::gatt_stand_in_reset();
    }

    // Kept apart from SetUp so that a test can script the controller first, bring GAP up without a
    // controller, or leave it down. Answers for the commands a test cares about, such as Create
    // Connection, are left to that test.
    void start() {
        ctrl.on(le::kOpDisconnect).status(0);
        ctrl.on(le::kOpHostNumberOfCompletedPackets).silent();
        // Without extended advertising: the legacy connect and advertising
        // commands.
        profile.le_features[1] &= uint8_t(~0x10);
        // Marks the legacy LE commands as supported in the controller's profile. A support bit
        // splits into byte bit / 8 and mask 1 << (bit % 8): bit 37 would be byte 4, mask 0x20. The
        // size check keeps an index beyond the profile's array from being written.
        for (const uint16_t op : {0x0406, 0x2006, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D, 0x200E, 0x2010, 0x2011, 0x2012}) {
            const uint16_t bit = le::hci_support_bit(op);
            if (bit / 8 < profile.sup_cmds.size()) profile.sup_cmds[bit / 8] |= uint8_t(1u << (bit % 8));
        }
        // The profile edits above have to be finished before this call, because the start-up runs
        // against the scripted controller that the profile describes.
        up_started();
        ASSERT_NE(le::gap_register_ind_cbk(&kCtx, le::kGapIndAll, GapRecorder::indication), nullptr);
    }

    // Picks the parameters of each command with this opcode out of everything sent to the
    // controller, oldest first. A command packet is type 0x01, opcode low byte first, a length
    // byte, then parameters from index 4: 01 0D 20 is opcode 0x200D. Packets of other types are
    // skipped.
    std::vector<Bytes> written(uint16_t opcode) {
        std::vector<Bytes> out;
        for (const Bytes &p : ctrl.written()) {
            if (p.size() >= 4 && p[0] == 0x01 && uint16_t(p[1] | (p[2] << 8)) == opcode) {
                out.emplace_back(p.begin() + 4, p.end());
            }
        }
        return out;
    }

    // Commands leave from another thread, so this polls for about four seconds before giving up. n
    // is the total since the controller was created, not the number of new commands; a caller that
    // expects one more passes the earlier count plus one.
    bool wait_written_of(uint16_t opcode, size_t n = 1) {
        for (int i = 0; i < 4000; ++i) {
            if (written(opcode).size() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Filters a copy of what the recorder holds, so the result also depends on the last
    // GapRecorder clear(). Entries made by status callbacks or for other events are left out.
    static std::vector<GapSeen> inds(int32_t event) {
        std::vector<GapSeen> out;
        for (const GapSeen &s : GapRecorder::get().all()) {
            if (s.event == event && s.context == &kCtx) out.push_back(s);
        }
        return out;
    }

    // Connects a through the entry point and the injected completion.
    uint16_t connect(const bt_addr_t &a, uint16_t handle) {
        // The connect call blocks until the link is up or has failed, so it runs on its own thread
        // while this one plays the controller. The completion is injected only after the new
        // command is seen; sent earlier, it would not belong to this attempt. The test must
        // already have scripted an accepting answer for Create Connection.
        const size_t before = written(le::kOpLeCreateConnection).size();
        const gap_conn_req_t r = req_of(a);
        auto f = in_thread([r] { return le::gap_create_connection(&r); });
        EXPECT_TRUE(wait_written_of(le::kOpLeCreateConnection, before + 1));
        ctrl.inject_le(0x01, conn_complete(0, handle, 0, a));
        settle();
        return f.get();
    }

    // The link list belongs to the GAP scheduler, so it is counted there and not on the test's
    // thread.
    size_t link_count() {
        size_t n = 0;
        EXPECT_TRUE(on_gap([&] { n = list_count(&le::gap_state()->links); }));
        return n;
    }

    // Folds handle and status into one value so that a single comparison covers both. Connection
    // handles end at 0x0EFF, so a result with the top bits 0xF000 can only be a failure, with the
    // status in the low bits.
    uint16_t conn_handle(const bt_addr_t &a) {
        uint16_t h = 0;
        const uint16_t st = le::gap_get_conn_handle(&a, 1, &h);
        return st == 0 ? h : uint16_t(0xF000 | st);
    }
};

// ---- connect and disconnect ----

TEST_F(GapLinkTest, ConnectReportsOnceAndDisconnectAfterTheIdleTime) {
    start();
    ctrl.on(le::kOpLeCreateConnection).status(0);
    const bt_addr_t a = peer(0x61);
    ASSERT_EQ(connect(a, 0x40), 0);
    const Bytes p = written(le::kOpLeCreateConnection).back();
    EXPECT_TRUE(create_for(p, a));
    ASSERT_EQ(inds(90).size(), 1u);
    EXPECT_EQ(unflagged(inds(90)[0].bytes), report90(a, 0x40, 1, 0));
    EXPECT_EQ(conn_handle(a), 0x40);
    // A second connect takes a second reference: no second report.
    const gap_conn_req_t r = req_of(a);
    // No completion is injected for this call, so its return shows that an existing link satisfies
    // the request without the controller.
    EXPECT_EQ(in_thread([r] { return le::gap_create_connection(&r); }).get(), 0);
    settle();
    EXPECT_EQ(inds(90).size(), 1u);
    EXPECT_EQ(written(le::kOpLeCreateConnection).size(), 1u);
    // Each disconnect drops one reference; the link goes after the idle time.
    EXPECT_EQ(le::gap_disconnect(0x40), 0);
    EXPECT_EQ(le::gap_disconnect(0x40), 0);
    settle();
    EXPECT_TRUE(written(le::kOpDisconnect).empty());
    // Timers are manual, so the idle time passes only here. Both references are gone by now, and
    // the expiry sends one Disconnect with handle 0x0040 and reason 0x13.
    expire_timers();
    ASSERT_EQ(written(le::kOpDisconnect).size(), 1u);
    EXPECT_EQ(written(le::kOpDisconnect)[0], (Bytes{0x40, 0x00, 0x13}));
    // Disconnection Complete: status 0, handle 0x0040, reason 0x16, the code for a link ended by
    // the local host. GAP drops its record on this event and passes the reason on in the second
    // indication.
    ctrl.inject_event(0x05, {0x00, 0x40, 0x00, 0x16});
    settle();
    ASSERT_EQ(inds(90).size(), 2u);
    EXPECT_EQ(unflagged(inds(90)[1].bytes), report90(a, 0x40, 0, 0x16));
    EXPECT_EQ(link_count(), 0u);
    EXPECT_EQ(conn_handle(a), 0xF000 | le::kGapNoConnection);
}

TEST_F(GapLinkTest, KillEndsTheLinkAtOnceAndAnUnknownHandleOnlyLogs) {
    start();
    ctrl.on(le::kOpLeCreateConnection).status(0);
    const bt_addr_t a = peer(0x62);
    ASSERT_EQ(connect(a, 0x41), 0);
    // The request still answers 0 for a handle nobody has, because the look-up happens later on
    // the scheduler. The settle() therefore sits inside the capture; outside it the log line could
    // be missed. With no link there is no address to print, hence the zeros.
    const std::string out = stdout_of([&] {
        EXPECT_EQ(le::gap_disconnect(0x77), 0);
        settle();
    });
    EXPECT_NE(out.find("[GAP][LOCAL_DISC_REQ] REMOTE_ADDR=00:00:**:**:**:00, can't find acl link"), std::string::npos)
        << out;
    // No timers are expired after this call, so the Disconnect that follows shows that a kill
    // neither waits for the idle time nor for the reference taken by the connect.
    EXPECT_EQ(le::gap_kill(0x41), 0);
    settle();
    ASSERT_EQ(written(le::kOpDisconnect).size(), 1u);
    EXPECT_EQ(written(le::kOpDisconnect)[0][0], 0x41);
}

// A connect the controller refuses or never answers: the caller gets the
// status once, and GAP keeps no record of the peer.
class GapConnectFailTest : public GapLinkTest {
 protected:
    // The caller scripts the controller before calling this. The attempt must have reached the
    // controller before the timers are expired, or there would be nothing to time out. Besides the
    // status, both the link list and the pending list have to be empty afterwards, so neither a
    // dead link nor a waiting context stays behind.
    void fails_with(uint16_t status, bool expire) {
        start();
        const bt_addr_t a = peer(0x63);
        const gap_conn_req_t r = req_of(a);
        auto f = in_thread([r] { return le::gap_create_connection(&r); });
        ASSERT_TRUE(wait_written_of(le::kOpLeCreateConnection));
        if (expire) expire_timers();
        EXPECT_EQ(f.get(), status);
        settle();
        EXPECT_EQ(link_count(), 0u);
        EXPECT_EQ(pending_count(), 0u);
    }
};

TEST_F(GapConnectFailTest, RefusedByCommandStatus) {
    // The controller's error code reaches the caller unchanged, so the 0x12 scripted here is also
    // the expected return value.
    ctrl.on(le::kOpLeCreateConnection).status(0x12);
    fails_with(0x12, false);
}

TEST_F(GapConnectFailTest, SilentControllerEndsAt258ThenCancels) {
    ctrl.on(le::kOpLeCreateConnection).silent();
    // The timed-out attempt is still open in the controller, so the host has to cancel it. The
    // cancel is answered here, because Create Connection itself stays silent.
    ctrl.on(le::kOpLeCreateConnectionCancel).complete({0x00});
    fails_with(le::kGapTimeout, true);
    EXPECT_FALSE(written(le::kOpLeCreateConnectionCancel).empty());
}

TEST_F(GapLinkTest, BredrTransportIs12AndNothingIsWritten) {
    start();
    // The start-up has already written commands, so the check compares totals instead of expecting
    // an empty log.
    const size_t before = ctrl.written_count();
    const gap_conn_req_t r = req_of(peer(0x64), 2);
    EXPECT_EQ(in_thread([r] { return le::gap_create_connection(&r); }).get(), le::kGapUnsupported);
    EXPECT_EQ(ctrl.written_count(), before);
    EXPECT_EQ(link_count(), 0u);
}

TEST_F(GapLinkTest, WithoutAControllerAConnectEndsAt257) {
    up();  // no transport
    const gap_conn_req_t r = req_of(peer(0x65));
    EXPECT_EQ(in_thread([r] { return le::gap_create_connection(&r); }).get(), le::kGapNotPossible);
    EXPECT_EQ(link_count(), 0u);
}

// Y's request is pending ahead of X's: X's attempt (begun by another user of
// the link, its answer held) is refused, and only X's caller hears it.
TEST_F(GapLinkTest, ARefusedConnectEndsOnlyItsOwnCaller) {
    const bt_addr_t x = peer(0x66), y = peer(0x67);
    // The rule limited to x comes before the general one. Its answer is held back until release(),
    // which keeps x's attempt open while both callers queue up.
    ctrl.on(le::kOpLeCreateConnection).when([x](const Bytes &p) { return create_for(p, x); }).hold().status(0x12);
    ctrl.on(le::kOpLeCreateConnection).status(0);
    start();
    // Takes the reference directly on the link layer, so x's attempt starts without a GAP request.
    // That leaves the pending list empty for y to be first in it.
    ASSERT_TRUE(on_gap([&] { ASSERT_NE(le::hci_acl_link_ref(&x, le::kRefLe | 0x0002), nullptr); }));
    ASSERT_TRUE(wait_written_of(le::kOpLeCreateConnection));
    const gap_conn_req_t rx = req_of(x), ry = req_of(y);
    auto fy = in_thread([ry] { return le::gap_create_connection(&ry); });
    // Waiting for each request to be pending before starting the next fixes the order as y, then
    // x. If the refusal ended the first pending request instead of the one for its address, y's
    // caller would wrongly get 0x12.
    ASSERT_TRUE(wait_pending(1));
    auto fx = in_thread([rx] { return le::gap_create_connection(&rx); });
    ASSERT_TRUE(wait_pending(2));
    ctrl.release();
    EXPECT_EQ(fx.get(), 0x12);
    // y's command goes out only after x's attempt has ended; a controller handles one LE
    // connection attempt at a time. The count of 2 is therefore x's command plus y's.
    ASSERT_TRUE(wait_written_of(le::kOpLeCreateConnection, 2));
    EXPECT_TRUE(create_for(written(le::kOpLeCreateConnection).back(), y));
    EXPECT_EQ(fy.wait_for(50ms), std::future_status::timeout) << "y's caller still waits for its link";
    ctrl.inject_le(0x01, conn_complete(0, 0x44, 0, y));
    EXPECT_EQ(fy.get(), 0);
    settle();
    EXPECT_EQ(conn_handle(y), 0x44);
    // Only the last report is compared, and it has to be y's link; the number of reports is left
    // open.
    const auto r = inds(90);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(unflagged(r.back().bytes), report90(y, 0x44, 1, 0));
}

TEST_F(GapLinkTest, APeerMadeLinkAndThePeersDisconnection) {
    start();
    const bt_addr_t a = peer(0x68);
    // Role 1 makes the local side peripheral, so the link appears without any connect request from
    // GAP. It must still be recorded and reported like one of its own.
    ctrl.inject_le(0x01, conn_complete(0, 0x45, 1, a));
    settle();
    ASSERT_EQ(inds(90).size(), 1u);
    bt_addr_t seen = a;
    seen.flags = 0;  // as the core reports it
    EXPECT_EQ(unflagged(inds(90)[0].bytes), report90(seen, 0x45, 1, 0));
    ctrl.inject_event(0x05, {0x00, 0x45, 0x00, 0x13});
    settle();
    ASSERT_EQ(inds(90).size(), 2u);
    EXPECT_EQ(unflagged(inds(90)[1].bytes), report90(seen, 0x45, 0, 0x13));
    EXPECT_EQ(link_count(), 0u);
}

class GapWhiteListConnectTest : public GapLinkTest, public ::testing::WithParamInterface<bool> {};

// Runs once for each way of ending GAP. The connect call returns at once with 0, so it needs no
// thread of its own, and its context stays pending although the controller never answers.
TEST_P(GapWhiteListConnectTest, ConnectFromTheAcceptListLogsAndEndsAtCleanUpOrShutDown) {
    start();
    ctrl.on(le::kOpLeCreateConnection).silent();
    const gap_conn_req_t r = req_of(peer(0x69));
    const std::string out = stdout_of([&] { EXPECT_EQ(le::gap_create_connection_whitelist(&r), 0); });
    EXPECT_NE(out.find("gap create connection whitelist start"), std::string::npos);
    settle();
    EXPECT_EQ(pending_count(), 1u);
    ASSERT_TRUE(wait_written_of(le::kOpLeCreateConnection));
    // Index 4 follows the two-byte scan interval and the two-byte scan window. Policy 1 tells the
    // controller to connect to devices from its accept list instead of the address in the command.
    EXPECT_EQ(written(le::kOpLeCreateConnection).back()[4], 1) << "filter policy 1";
    // Nobody waits for the context: a transport removal leaves it, only
    // clean-up or shut-down ends it (256, nothing to call) and GAP frees it.
    // Under ASan a context that is not freed shows as a leak.
    EXPECT_EQ(le::gap_unregister_transport_layer(ctrl.tl_id()), 0);
    EXPECT_EQ(pending_count(), 1u);
    if (GetParam()) {
        // With the scheduler ended, no other thread touches GAP's state, so gap_cleanup() and the
        // read of the pending list can run directly on the test's thread. The other branch leaves
        // the scheduler running and needs the barrier before it can look at the result.
        ASSERT_TRUE(test_support::end_scheduler());
        le::gap_cleanup();
        EXPECT_EQ(list_count(&le::gap_state()->pending), 0u);
    } else {
        le::gap_done();
        ASSERT_TRUE(scheduler_barrier());
        EXPECT_EQ(le::gap_fsminst, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(CleanUpOrShutDown, GapWhiteListConnectTest, ::testing::Bool());

// ---- encryption bit ----

TEST_F(GapLinkTest, OnlyASuccessfulEncryptionChangeSetsTheBit) {
    start();
    ctrl.on(le::kOpLeCreateConnection).status(0);
    const bt_addr_t a = peer(0x6A);
    ASSERT_EQ(connect(a, 0x46), 0);
    struct Row {
        const char *name;
        Bytes event;
        uint8_t encrypted;
    };
    // The rows run in order on one link and each starts from the bit the row before left. The same
    // failed event appears twice for that reason: after "enabled" the bit must stay 1, after
    // "disabled" it must stay 0. The last two rows carry an invalid handle and a truncated event,
    // neither of which may change the bit.
    const Row rows[] = {
        {"enabled", {0x00, 0x46, 0x00, 0x01}, 1},
        {"failed with enabled 1 keeps it", {0x06, 0x46, 0x00, 0x01}, 1},
        {"disabled", {0x00, 0x46, 0x00, 0x00}, 0},
        {"failed with enabled 1 does not set it", {0x06, 0x46, 0x00, 0x01}, 0},
        {"handle 0xFFFF", {0x00, 0xFF, 0xFF, 0x01}, 0},
        {"short", {0x00, 0x46}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ctrl.inject_event(0x08, r.event);
        settle();
        EXPECT_EQ(le::gap_is_link_encrypted(&a, 1), r.encrypted);
    }
}

// ---- pairing and encryption requests ----

TEST_F(GapLinkTest, PairingAndEncryptionRequests) {
    start();
    ctrl.on(le::kOpLeCreateConnection).status(0);
    const bt_addr_t a = peer(0x6B);
    struct Row {
        const char *name;
        bool encrypt;
        gap_conn_req_t req;
        uint16_t status;
        uint32_t starts;
    };
    bt_addr_t none = a, bredr = a;
    none.flags = 0;
    bredr.flags = 2;
    const Row before_link[] = {
        {"pair, no transport bit", false, req_of(none), le::kGapNotPossible, 0},
        {"pair, BR/EDR bit", false, req_of(bredr), le::kGapBredrPairing, 0},
        {"pair LE, the stand-in answers 5", false, req_of(a), le::kGapSecurityFailed, 1},
        {"encrypt without a link", true, req_of(a), le::kGapNoConnection, 1},
    };
    // The call itself returns 0 even when the request fails; the outcome arrives through the
    // callback. The recorder is cleared first so that entry 0 belongs to this request.
    auto run = [&](const Row &r) {
        SCOPED_TRACE(r.name);
        GapRecorder::get().clear();
        const uint16_t rc = r.encrypt ? le::gap_encrypt_linka(&kCtx, &r.req, GapRecorder::status_done)
                                      : le::gap_pair_devicea(&kCtx, &r.req, GapRecorder::status_done);
        EXPECT_EQ(rc, 0);
        ASSERT_TRUE(GapRecorder::get().wait(1));
        EXPECT_EQ(GapRecorder::get().all()[0].status, r.status);
        EXPECT_EQ(le::smp_stand_in_seen().pairing_starts, r.starts);
    };
    for (const Row &r : before_link) run(r);
    EXPECT_EQ(le::smp_stand_in_seen().last_level, uint8_t(le::g_config_smp_mode));
    ASSERT_EQ(connect(a, 0x47), 0);
    run({"encrypt LE", true, req_of(a), le::kGapSecurityFailed, 2});
    // A pairing while one is pending: 56 (the first is held pending here).
    GapRecorder::get().clear();
    ASSERT_TRUE(on_gap([&] {
        auto *ctx = le::gaph_create_context(&kCtx, (uint32_t(le::kGapOpPair) << 8) | le::kGapOpAsync, nullptr, 0,
                                            reinterpret_cast<void *>(GapRecorder::status_done));
        list_add_tail(&le::gap_state()->pending, ctx);
    }));
    const gap_conn_req_t r = req_of(a);
    EXPECT_EQ(le::gap_pair_devicea(&kCtx, &r, GapRecorder::status_done), 0);
    ASSERT_TRUE(GapRecorder::get().wait(1));
    EXPECT_EQ(GapRecorder::get().all()[0].status, le::kGapPairingBusy);
}

TEST_F(GapLinkTest, NullRequestsAre261AndNothingIsPosted) {
    start();
    EXPECT_EQ(le::gap_create_connection(nullptr), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_pair_devicea(&kCtx, nullptr, GapRecorder::status_done), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_encrypt_linka(&kCtx, nullptr, GapRecorder::status_done), le::kGapInvalidParameter);
    // The two asynchronous requests report a bad parameter twice, as return value and through the
    // callback. That gives exactly two records; the synchronous calls add none.
    EXPECT_EQ(GapRecorder::get().all().size(), 2u);
    for (const GapSeen &s : GapRecorder::get().all()) EXPECT_EQ(s.status, le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_disconnect_by_addr(nullptr, 1), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_kill_by_addr(nullptr, 1), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_le_white_list_add_device(nullptr), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_le_white_list_remove_device(nullptr), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_le_set_advertising_parameters(nullptr), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_le_set_scan_parameters(nullptr, nullptr), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_le_connection_parameter_update(nullptr), le::kGapInvalidParameter);
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    const bt_addr_t a = peer(1);
    EXPECT_EQ(le::gap_get_conn_handle(&a, 1, nullptr), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_get_conn_handle(nullptr, 1, &u16), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_le_get_local_appearance(nullptr), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_get_le_device_appearance(&a, nullptr), le::kGapInvalidParameter);
    // The getters do not share one error code: the page 0 features answer kGapUnspecified, the
    // encryption query 0, and the accept-list copy kGapNotUp even though GAP is up here.
    EXPECT_EQ(le::gap_get_br_page0features(nullptr, 1, &u8), le::kGapUnspecified);
    EXPECT_EQ(le::gap_get_br_page0features(&a, 1, nullptr), le::kGapUnspecified);
    EXPECT_EQ(le::gap_is_link_encrypted(nullptr, 1), 0);
    EXPECT_EQ(le::gap_le_get_white_list(nullptr), le::kGapNotUp);
    EXPECT_EQ(pending_count(), 0u);
    // Not supported.
    uint32_t cls = 0;
    EXPECT_EQ(le::gap_set_visual_mode(1), 12);
    EXPECT_EQ(le::gap_set_local_device_class(1), 12);
    EXPECT_EQ(le::gap_get_local_device_class(&cls), 12);
    EXPECT_EQ(le::gap_link_key_reply(nullptr), 12);
    EXPECT_EQ(le::gap_get_link_mode(&a, &u8), 12);
    EXPECT_EQ(le::gap_set_fixed_pin_code(nullptr, 0), 12);
    EXPECT_EQ(le::gap_get_fixed_pin_code(nullptr, nullptr), 12);
}

TEST_F(GapLinkTest, GapDownAnswers256) {
    // start() is left out on purpose, so GAP is down. The pairing request still calls its
    // callback, which means a caller waiting only for the callback is not left hanging.
    const gap_conn_req_t r = req_of(peer(2));
    EXPECT_EQ(le::gap_create_connection(&r), le::kGapNotUp);
    EXPECT_EQ(le::gap_disconnect(1), le::kGapNotUp);
    EXPECT_EQ(le::gap_kill(1), le::kGapNotUp);
    EXPECT_EQ(le::gap_pair_devicea(&kCtx, &r, GapRecorder::status_done), le::kGapNotUp);
    ASSERT_TRUE(GapRecorder::get().wait(1));
    EXPECT_EQ(GapRecorder::get().all()[0].status, le::kGapNotUp);
    EXPECT_EQ(le::gap_set_local_name("a", 2), le::kGapNotUp);
    EXPECT_EQ(le::gap_is_link_encrypted(&r.peer, 1), 0);
}

// ---- Security Manager reports ----

struct SmpAnswer {
    // The callback has to be a plain function, so its answer is a static that the test sets
    // between reports. Each report finishes in on_gap() before the value changes again.
    static inline uint32_t value = 0;
    static uint32_t fn(void *, int32_t, void *, uint32_t) { return value; }
};

TEST_F(GapLinkTest, SecurityManagerReportsBecomeIndications) {
    start();
    const bt_addr_t a = peer(0x6C);
    const uint8_t digits[6] = {'1', '2', '3', '4', '5', '6'};
    auto report = [&](uint8_t type, const void *bytes, size_t n) {
        void *rec = n != 0 ? mem_news(uint32_t(n)) : nullptr;
        if (n != 0) std::memcpy(rec, bytes, n);
        GapRecorder::get().clear();
        ASSERT_TRUE(on_gap([&] { le::gaph_smp_cbk(type, rec); }));
    };
    le::gap_passkey_t pk{a, {}};
    std::memcpy(pk.digits, digits, 6);
    // Here all eight bytes of the address are expected, type and flags included, unlike the link
    // report, where the flags byte is left out of the comparison.
    Bytes addr(reinterpret_cast<const uint8_t *>(&a), reinterpret_cast<const uint8_t *>(&a) + 8);
    auto with = [&](Bytes tail) {
        Bytes b = addr;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    report(1, &pk, sizeof pk);
    ASSERT_EQ(inds(513).size(), 1u);
    EXPECT_EQ(inds(513)[0].bytes, with({'1', '2', '3', '4', '5', '6'}));
    // This report carries only an address, but the indication keeps the size of a passkey record,
    // with six zero bytes in place of the digits.
    report(3, &a, sizeof a);
    ASSERT_EQ(inds(515).size(), 1u);
    EXPECT_EQ(inds(515)[0].bytes, with({0, 0, 0, 0, 0, 0}));
    hci_le_keys_t keys{};
    keys.peer = a;
    keys.keys.key_size = 16;
    keys.keys.ltk[0] = 0xAB;
    report(4, &keys, sizeof keys);
    ASSERT_EQ(inds(516).size(), 1u);
    EXPECT_EQ(inds(516)[0].bytes,
              Bytes(reinterpret_cast<const uint8_t *>(&keys), reinterpret_cast<const uint8_t *>(&keys) + 70));
    report(5, &a, sizeof a);
    ASSERT_EQ(inds(5).size(), 1u);
    EXPECT_EQ(inds(5)[0].bytes, with({6, 0, 1, 0}));
    report(7, &a, sizeof a);
    EXPECT_TRUE(GapRecorder::get().all().empty()) << "type 7 goes to the hook only";

    // Passkey entry and numeric comparison: nobody answering (the recorder
    // answers 0), then a registration answering 1 or 3 first.
    report(2, &pk, sizeof pk);
    ASSERT_EQ(inds(514).size(), 1u);
    auto seen = le::smp_stand_in_seen();
    ASSERT_EQ(seen.tk_answers, 1u);
    // The same default answer of 0 means opposite things. For passkey entry it refuses: the reply
    // is the address followed by 17 zero bytes, 25 in all. For numeric comparison it accepts: the
    // reply is the address followed by 1, 9 bytes in all.
    EXPECT_EQ(Bytes(seen.last_tk, seen.last_tk + 25), with(Bytes(17, 0))) << "a refused entry";
    report(6, &pk, sizeof pk);
    ASSERT_EQ(inds(518).size(), 1u);
    EXPECT_EQ(inds(518)[0].bytes, with({'1', '2', '3', '4', '5', '6'}));
    seen = le::smp_stand_in_seen();
    ASSERT_EQ(seen.va_answers, 1u);
    EXPECT_EQ(Bytes(seen.last_va, seen.last_va + 9), with({1})) << "accepted";

    // The recorder has to go first; it answers 0, and the replies below must depend on SmpAnswer
    // alone.
    le::gap_unregister_ind_cbk(&kCtx, le::kGapIndAll, GapRecorder::indication);
    ASSERT_NE(le::gap_register_ind_cbk(&kCtx, le::kGapIndAll, SmpAnswer::fn), nullptr);
    SmpAnswer::value = 1;
    report(2, &pk, sizeof pk);
    report(6, &pk, sizeof pk);
    seen = le::smp_stand_in_seen();
    EXPECT_EQ(seen.tk_answers, 1u) << "a layer above answers later";
    EXPECT_EQ(seen.va_answers, 1u);
    // Answer 1 left both counts at 1. Answer 3 makes GAP reply itself, so the comparison count
    // rises to 2, and byte 8, right after the address, is 0.
    SmpAnswer::value = 3;
    report(6, &pk, sizeof pk);
    seen = le::smp_stand_in_seen();
    ASSERT_EQ(seen.va_answers, 2u);
    EXPECT_EQ(seen.last_va[8], 0) << "refused";
}

// ---- local name and Appearance ----

TEST_F(GapLinkTest, LocalNameRulesAndTheDeviceNameAttribute) {
    start();
    // Lengths passed to gap_set_local_name include the terminating zero. This array has none in
    // its last byte, so it is refused although length 3 is in range. The 249-byte string before it
    // does end in zero and fails on its length alone.
    const char bad_end[3] = {'a', 'b', 'c'};
    EXPECT_EQ(le::gap_set_local_name(nullptr, 4), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_set_local_name("abc", 0), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_set_local_name(std::string(249, '\0').c_str(), 249), le::kGapInvalidParameter);
    EXPECT_EQ(le::gap_set_local_name(bad_end, 3), le::kGapInvalidParameter);
    // Handle 0: stored, no attribute update.
    EXPECT_EQ(in_thread([] { return le::gap_set_local_name("abcdef", 7); }).get(), 0);
    EXPECT_EQ(le::gatt_stand_in_seen().modifies, 0u);
    char buf[8] = "zzzzzzz";
    // size is the buffer's room on the way in and the bytes used on the way out. With room for 4,
    // the 7-byte name "abcdef" is cut to "abc" plus a terminator, and 4 comes back.
    uint16_t size = 4;
    EXPECT_EQ(le::gap_get_local_name(buf, &size), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(size, 4);
    size = 0;
    std::memcpy(buf, "zzzzzzz", 8);
    EXPECT_EQ(le::gap_get_local_name(buf, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buf[0], 'z') << "size 0 copies nothing";
    size = 8;
    EXPECT_EQ(le::gap_get_local_name(buf, &size), 0);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(size, 7);
    // Without a buffer the getter reports the room needed, 7, even though size came in as 0. With
    // a buffer, size 0 stays 0.
    size = 0;
    EXPECT_EQ(le::gap_get_local_name(nullptr, &size), 0);
    EXPECT_EQ(size, 7);

    // A handle other than 0 stands for a registered Device Name attribute. From here on a changed
    // name is also pushed to the attribute, terminator included: "xy" has length 3.
    ASSERT_TRUE(on_gap([] { le::gap_state()->name_handle = 0x0003; }));
    EXPECT_EQ(in_thread([] { return le::gap_set_local_name("xy", 3); }).get(), 0);
    EXPECT_EQ(in_thread([] { return le::gap_set_local_name("xy", 3); }).get(), 0);
    auto g = le::gatt_stand_in_seen();
    ASSERT_EQ(g.modifies, 1u) << "the same name twice updates once";
    EXPECT_EQ(g.handle, 0x0003);
    EXPECT_EQ(g.length, 3);
    EXPECT_EQ(Bytes(g.value, g.value + 3), (Bytes{'x', 'y', 0}));
    // Each of these two switches alone must stop the attribute update, so the count stays at 1.
    // Both are globals shared with other tests and are put back straight after use.
    le::g_is_pts_mode = 1;
    EXPECT_EQ(in_thread([] { return le::gap_set_local_name("pts", 4); }).get(), 0);
    le::g_is_pts_mode = 0;
    le::g_is_gap_name_update = 0;
    EXPECT_EQ(in_thread([] { return le::gap_set_local_name("off", 4); }).get(), 0);
    le::g_is_gap_name_update = 1;
    EXPECT_EQ(le::gatt_stand_in_seen().modifies, 1u);

    // A removed transport forgets the name.
    EXPECT_EQ(le::gap_unregister_transport_layer(ctrl.tl_id()), 0);
    size = 8;
    EXPECT_EQ(le::gap_get_local_name(buf, &size), 0);
    EXPECT_EQ(size, 0);
}

TEST_F(GapLinkTest, LocalAppearanceIsStoredAndTheAttributeUpdated) {
    start();
    ASSERT_TRUE(on_gap([] { le::gap_state()->appearance_handle = 0x0005; }));
    EXPECT_EQ(le::gap_le_set_local_appearance(&kCtx, 0x03C1, GapRecorder::status_done), 0);
    ASSERT_TRUE(GapRecorder::get().wait(1));
    EXPECT_EQ(GapRecorder::get().all()[0].status, 0);
    uint16_t v = 0;
    EXPECT_EQ(le::gap_le_get_local_appearance(&v), 0);
    EXPECT_EQ(v, 0x03C1);
    const auto g = le::gatt_stand_in_seen();
    ASSERT_EQ(g.modifies, 1u);
    EXPECT_EQ(g.handle, 0x0005);
    // The attribute value is little-endian, as GATT requires: 0x03C1 is stored as C1 03.
    EXPECT_EQ(Bytes(g.value, g.value + 2), (Bytes{0xC1, 0x03}));
}

TEST_F(GapLinkTest, PeerAppearanceThroughTheGattClient) {
    start();
    struct Row {
        const char *name;
        Bytes value;  // empty: no value record
        int status_byte;  // -1: a task-end record without its status
        uint16_t status, result;
    };
    // The value record has 14 bytes ahead of the attribute value. The bytes 40 02 after them are
    // read low byte first and give 0x0240. With a single value byte there is no full Appearance,
    // so the result stays 0xFFFF while the status is still 0.
    Bytes value16(14, 0);
    value16.insert(value16.end(), {0x40, 0x02});
    Bytes value15(14, 0);
    value15.push_back(0x40);
    const Row rows[] = {
        {"value then end", value16, 0, 0, 0x0240},
        {"a 1-byte value", value15, 0, 0, 0xFFFF},
        {"no such attribute", {}, 0xED, 62, 0xFFFF},
        {"no answer", {}, 0xEE, 258, 0xFFFF},
        {"busy", {}, 0xEB, 259, 0xFFFF},
        {"another", {}, 0x0A, 31, 0xFFFF},
        {"short end record", {}, -1, 0, 0xFFFF},
    };
    const bt_addr_t a = peer(0x6D);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint32_t reads = le::gatt_stand_in_seen().reads;
        uint16_t out = 0;
        auto f = in_thread([&] { return le::gap_get_le_device_appearance(&a, &out); });
        for (int i = 0; i < 4000 && le::gatt_stand_in_seen().reads == reads; ++i) std::this_thread::sleep_for(1ms);
        const auto g = le::gatt_stand_in_seen();
        ASSERT_EQ(g.reads, reads + 1);
        EXPECT_EQ(g.read.uuid, 0x2A01);
        EXPECT_EQ(g.read.first, 1);
        EXPECT_EQ(g.read.last, 0xFFFF);
        EXPECT_EQ(g.read.bearer, 1);
        // Plays the GATT client on the scheduler: event 6 delivers a value, event 8 ends the task
        // and releases the caller. The status is at offset 10 of the end record; a record of only
        // 10 bytes counts as status 0. Error 0x0A comes back as 31, while 0xED, 0xEE and 0xEB have
        // results of their own.
        ASSERT_TRUE(on_gap([&] {
            if (!r.value.empty()) g.read.fn(6, r.value.data(), uint32_t(r.value.size()), g.read.user);
            Bytes end(10, 0);
            if (r.status_byte >= 0) end.insert(end.end(), {uint8_t(r.status_byte), 0});
            g.read.fn(8, end.data(), uint32_t(end.size()), g.read.user);
        }));
        EXPECT_EQ(f.get(), r.status);
        EXPECT_EQ(out, r.result);
    }
}

// ---- legacy requests ----

TEST_F(GapLinkTest, LegacyAdvertisingScanningAndTheAcceptList) {
    ctrl.on(0x2006).complete({0x00});
    ctrl.on(0x200A).complete({0x00});
    ctrl.on(0x200B).complete({0x00});
    ctrl.on(0x200C).complete({0x00});
    ctrl.on(0x2010).complete({0x00});
    ctrl.on(0x2011).complete({0x00});
    ctrl.on(0x2012).complete({0x00});
    start();
    const uint8_t adv[4] = {0, 2, 0, 0};
    EXPECT_EQ(le::gap_le_set_advertising_parameters(adv), 0);
    settle();
    EXPECT_FALSE(written(0x2006).empty());
    ASSERT_FALSE(written(0x200A).empty());
    EXPECT_EQ(written(0x200A).back(), (Bytes{0x01}));
    const uint8_t off[4] = {0, 0, 0, 0};
    EXPECT_EQ(le::gap_le_set_advertising_parameters(off), 0);
    settle();
    EXPECT_EQ(written(0x200A).back(), (Bytes{0x00}));

    int scan_cbk = 0;
    // The first byte switches scanning on or off. With it set, the second byte decides flag
    // 0x0200: {1, 0, 0} gives 0x0300 and {1, 1, 0} gives 0x0100. Switching off clears both flags.
    const uint8_t scan[3] = {1, 0, 0};
    EXPECT_EQ(le::gap_le_set_scan_parameters(scan, &scan_cbk), 0);
    settle();
    EXPECT_FALSE(written(0x200B).empty());
    EXPECT_FALSE(written(0x200C).empty());
    EXPECT_EQ(gap_flags() & 0x0300, 0x0300);
    const uint8_t scan1[3] = {1, 1, 0};
    EXPECT_EQ(le::gap_le_set_scan_parameters(scan1, nullptr), 0);
    settle();
    EXPECT_EQ(gap_flags() & 0x0300, 0x0100);
    const uint8_t scan_off[3] = {0, 0, 0};
    EXPECT_EQ(le::gap_le_set_scan_parameters(scan_off, nullptr), 0);
    settle();
    EXPECT_EQ(gap_flags() & 0x0300, 0);
    void *kept = nullptr;
    // The two later calls passed a null callback, which leaves the one already stored in place. It
    // is read on the scheduler, which owns the state.
    ASSERT_TRUE(on_gap([&] { kept = le::gap_state()->scan_cbk; }));
    EXPECT_EQ(kept, &scan_cbk);

    const bt_addr_t a = peer(0x70), b = peer(0x71);
    EXPECT_EQ(le::gap_le_white_list_add_device(&a), 0);
    EXPECT_EQ(le::gap_le_white_list_add_device(&b), 0);
    settle();
    EXPECT_EQ(written(0x2011).size(), 2u);
    le::le_white_list_t list{};
    EXPECT_EQ(le::gap_le_get_white_list(&list), 0);
    EXPECT_EQ(list.count, 2);
    // The getter fills in a node array that the caller has to release with btos_free. The array is
    // released after an empty result as well.
    btos_free(list.nodes);
    EXPECT_EQ(le::gap_le_white_list_remove_device(&a), 0);
    settle();
    EXPECT_EQ(written(0x2012).size(), 1u);
    EXPECT_EQ(le::gap_le_white_list_clear(), 0);
    settle();
    EXPECT_EQ(written(0x2010).size(), 1u);
    EXPECT_EQ(le::gap_le_get_white_list(&list), 0);
    EXPECT_EQ(list.count, 0);
    btos_free(list.nodes);
}

// The advertising-data filter: GAP owns an installed record until it is
// replaced or cleaned, with or without GAP up (under ASan a record that is
// not freed shows as a leak).
TEST_F(GapLinkTest, AdvertisingDataFilterIsOwnedUntilReplacedOrCleaned) {
    // Allocates the record with btos_new because ownership passes to GAP when it is installed; the
    // test never frees one itself. count alone tells the two records apart in the log, and only
    // the first entry is filled in.
    auto filter = [](uint8_t count) {
        auto *f = static_cast<le::gap_adv_data_filter_t *>(btos_new(sizeof(le::gap_adv_data_filter_t)));
        f->count = count;
        f->entries[0] = {{0xAA, 0xBB}, 2, 255};
        return f;
    };
    le::gap_adv_data_filter_t *first = filter(1), *second = filter(5);
    std::string out = stdout_of([&] { le::gap_le_set_adv_data_filter(first); });
    EXPECT_EQ(le::g_gap_adv_data_filter_key, first);
    EXPECT_NE(out.find("advertising data filter of 1 entries kept"), std::string::npos) << out;
    start();
    out = stdout_of([&] {
        le::gap_le_set_adv_data_filter(second);  // the first is freed
        le::gap_le_set_adv_data_filter(second);  // the same record stays
    });
    EXPECT_EQ(le::g_gap_adv_data_filter_key, second);
    EXPECT_EQ(count_of(out, "advertising data filter of 5 entries kept"), 2u) << out;
    out = stdout_of([] {
        // The second clean finds nothing installed. It must be harmless and log 0 entries, so the
        // first record's removal appears exactly once.
        le::gap_le_clean_scan_adv_data_filter();
        le::gap_le_clean_scan_adv_data_filter();
    });
    EXPECT_EQ(le::g_gap_adv_data_filter_key, nullptr);
    EXPECT_EQ(count_of(out, "advertising data filter of 5 entries removed"), 1u) << out;
    EXPECT_EQ(count_of(out, "advertising data filter of 0 entries removed"), 1u) << out;
}

// ---- getters across threads ----

// The link look-ups and the accept-list copy from a thread of their own
// while the scheduler changes links, the core's remote records and its
// accept list. Resolvable addresses and the core's list are read on the
// scheduler: under TSan nothing is reported.
TEST_F(GapLinkTest, GettersFromAThreadWhileLinksComeAndGo) {
    for (const uint16_t op : {0x2010, 0x2011, 0x2012}) ctrl.on(op).complete({0x00});
    start();
    ctrl.on(le::kOpLeCreateConnection).status(0);
    const bt_addr_t pub = peer(0x72);
    bt_addr_t rpa = peer(0x4A, 1);  // top bits 01: resolvable
    std::atomic<bool> stop{false};
    // The results are ignored, since links come and go at unpredictable moments. The point is that
    // these calls overlap with the scheduler's changes. Each list copy is released in the same
    // round, or the loop would leak.
    std::thread poller([&] {
        while (!stop) {
            uint16_t h = 0;
            le::gap_get_conn_handle(&pub, 1, &h);
            le::gap_is_link_encrypted(&pub, 1);
            le::gap_get_conn_handle(&rpa, 1, &h);
            le::gap_is_link_encrypted(&rpa, 1);
            le::le_white_list_t list{};
            le::gap_le_get_white_list(&list);
            btos_free(list.nodes);
        }
    });
    // Odd rounds use the resolvable address and even ones the public address, on handles 0x50 to
    // 0x54. Each round adds one accept-list entry and removes the one before it, so the list keeps
    // changing while the poller copies it.
    for (int i = 0; i < 5; ++i) {
        const uint16_t h = uint16_t(0x50 + i);
        const bt_addr_t listed = peer(uint8_t(0x10 + i));
        EXPECT_EQ(le::gap_le_white_list_add_device(&listed), 0);
        if (i > 0) {
            const bt_addr_t before = peer(uint8_t(0x10 + i - 1));
            EXPECT_EQ(le::gap_le_white_list_remove_device(&before), 0);
        }
        ctrl.inject_le(0x01, conn_complete(0, h, 1, (i & 1) != 0 ? rpa : pub));
        settle();
        ctrl.inject_event(0x08, {0x00, uint8_t(h), 0x00, 0x01});
        ctrl.inject_event(0x05, {0x00, uint8_t(h), 0x00, 0x13});
        settle();
    }
    // One link stays while advertising reports make and evict the core's
    // remote records: the resolvable look-up compares against that link.
    ctrl.inject_le(0x01, conn_complete(0, 0x5F, 1, pub));
    settle();
    for (uint8_t i = 0; i < 40; ++i) {
        // One report: count 1, event type 0, public address type, six address bytes, data length
        // 0, RSSI 0xC4 (-60 dBm). i is part of the address, so the 40 reports come from 40
        // different devices.
        Bytes report = {0x01, 0x00, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, i, 0x00, 0xC4};  // ADV_IND, no data
        ctrl.inject_le(0x02, report);
        // Lets the scheduler catch up after every eighth report, at i = 7, 15, 23, 31 and 39, so
        // the injected events do not all pile up.
        if (i % 8 == 7) settle();
    }
    settle();
    ctrl.inject_event(0x05, {0x00, 0x5F, 0x00, 0x13});
    settle();
    // The poller uses this function's locals by reference, so it has to be stopped and joined
    // before they go out of scope.
    stop = true;
    poller.join();
    EXPECT_EQ(link_count(), 0u);
}

}  // namespace
}  // namespace le_test
