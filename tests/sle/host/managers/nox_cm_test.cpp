// Connection events against the scripted controller, one host in process:
// what each event does to the device link and which module-4 record it
// raises; short events and error completions.
#include <gtest/gtest.h>

#include "os/btos.h"
#include "access/nox_aa_link.h"
#include "discovery/nox_dd.h"
#include "managers/nox_cm.h"
#include "managers/nox_dm.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"

using namespace nox_test;
using sle::sim::Controller;
using Bytes = std::vector<uint8_t>;

namespace {

struct Raised {
    int slot;
    Bytes record;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Raised> g_raised;

constexpr size_t kRecordLen[12] = {sizeof(nox_conn_state_t), 1, 10, 19, 11, 13, 0, 4, 0, 17, 11, 6};

template <int N>
void on_slot(void *r) {
    const auto *b = static_cast<const uint8_t *>(r);
    std::lock_guard<std::mutex> l(g_mu);
    g_raised.push_back({N, Bytes(b, b + kRecordLen[N])});
    g_cv.notify_all();
}

std::vector<Raised> wait_raised(size_t n) {
    std::unique_lock<std::mutex> l(g_mu);
    g_cv.wait_for(l, kWait, [&] { return g_raised.size() >= n; });
    return g_raised;
}

// A copy of a device link, taken on the scheduler thread.
struct LinkView {
    bool found = false;
    nox_device_link_t link{};
};

LinkView link_view(uint16_t handle) {
    LinkView v;
    on_stack([&] {
        const nox_device_link_t *link = nox_device_link_get_by_handle(handle);
        v.found = link != nullptr;
        if (link != nullptr) v.link = *link;
        v.link.rx_partial = list_t{};
        v.link.req_status = nullptr;
    });
    return v;
}

const sle::sim::Address kPeer{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr uint16_t kAcbLen = 300;  // the controller's ACB data length, not the usual 251

void register_cm_table() {
    nox_cm_cbks_t t{};
    t.slot[0] = on_slot<0>;
    t.slot[1] = on_slot<1>;
    t.slot[2] = on_slot<2>;
    t.slot[3] = on_slot<3>;
    t.slot[4] = on_slot<4>;
    t.slot[5] = on_slot<5>;
    t.slot[7] = on_slot<7>;
    t.slot[9] = on_slot<9>;
    t.slot[10] = on_slot<10>;
    t.slot[11] = on_slot<11>;
    ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_CM, &t, sizeof t), 0u);
}

class CmTest : public HostTest {
 protected:
    void SetUp() override {
        HostTest::SetUp();
        sle::sim::Settings s;
        s.acb_data_len = kAcbLen;
        start(HostOptions().settings(s).before_enable(register_cm_table));
    }
    // A peer-initiated connection on handle 5, role 1, interval 0x20, timeout 0x190.
    void peer_connects() {
        sle::sim::Link l;
        l.handle = 5;
        l.role = 1;
        l.peer = kPeer;
        l.interval = 0x20;
        l.timeout = 0x190;
        ctrl().add_link(l);
        const size_t seen = wait_raised(0).size();
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        // State 0, then the peer's version, read at once.
        const auto r = wait_raised(seen + 2);
        ASSERT_EQ(r.size(), seen + 2);
        ASSERT_EQ(r[seen + 1].slot, 9);
    }
    // Puts a copy of a request record on the heap, as the service API does.
    template <typename T>
    static T *heap(const T &v) {
        auto *c = static_cast<T *>(btos_new(sizeof v));
        memcpy(c, &v, sizeof v);
        return c;
    }
    static uint8_t *heap_bytes(const Bytes &b) {
        auto *c = static_cast<uint8_t *>(btos_new(uint32_t(b.size())));
        memcpy(c, b.data(), b.size());
        return c;
    }
    static nox_conn_req_t *conn_req(const sle::sim::Address &peer, uint8_t version = 0x10) {
        nox_conn_req_t r{};
        r.version = version;
        memcpy(r.peer.addr, peer.data(), 6);
        return heap(r);
    }
    // True once the host has no command left in its queue: everything it
    // sent is answered.
    static bool idle() {
        bool empty = false;
        on_stack([&] { empty = nox_hci_get_command_list_head() == nullptr; });
        return empty;
    }
    static size_t count(const std::vector<uint16_t> &cmds, uint16_t op) {
        return size_t(std::count(cmds.begin(), cmds.end(), op));
    }
    // Commands of opcode in the host's queue (waiting, written or waiting
    // for their event); a step on the scheduler, so every request posted
    // before has run.
    static size_t in_queue(uint16_t opcode) {
        size_t n = 0;
        on_stack([&] {
            for (void *node = nox_hci_get_command_list()->first; node != nullptr; node = list_next(node))
                n += static_cast<const nox_hci_cmd_t *>(node)->opcode == opcode;
        });
        return n;
    }
    // Makes the event time-out of a command that awaits an event come fast:
    // the controller answers its Command Status late (the rule's delay),
    // stack timers run ten times faster only while the host restarts the
    // command's timer on that Command Status, so no other command's timer
    // runs short.
    // ask: the application's request that sends the command.
    void fast_event_timeout(uint16_t opcode, const std::function<void()> &ask) {
        ask();
        ASSERT_TRUE(ctrl().wait_command(opcode, kWait).has_value());
        stack_timer_set_time_scale(10);
        // Acknowledged: the Command Status handler has restarted the timer.
        EXPECT_TRUE(eventually([&] { return acknowledged(opcode); }));
        stack_timer_set_time_scale(1);
    }
};

TEST_F(CmTest, PeerInitiatedConnectionFillsTheLinkAndRaisesStateZero) {
    peer_connects();
    const Raised r = wait_raised(1)[0];
    EXPECT_EQ(r.slot, 0);
    nox_conn_state_t s;
    memcpy(&s, r.record.data(), sizeof s);
    EXPECT_EQ(s.version, 0);
    EXPECT_EQ(s.local_index, 0);
    EXPECT_EQ(s.state, 0);
    EXPECT_EQ(s.conn_handle, 5);
    EXPECT_EQ(s.reserved, nullptr);
    EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), s.peer.addr));
    const LinkView v = link_view(5);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.link.status, NOX_LINK_CONNECTED);
    EXPECT_EQ(v.link.role, 1);
    EXPECT_EQ(v.link.interval, 0x20);
    EXPECT_EQ(v.link.supervision_timeout, 0x190);
    // Its security record is bound to it.
    bool bound = false;
    on_stack([&] {
        const nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(kPeer.data());
        bound = rec != nullptr && rec->device_link == nox_device_link_get_by_handle(5);
    });
    EXPECT_TRUE(bound);
    // Read remote version goes out; features only for the initiator role.
    ASSERT_TRUE(ctrl().wait_command(0x1802, kWait).has_value());
    EXPECT_TRUE(eventually([&] { return link_view(5).link.remote_version == 1; }));
    const auto cmds = ctrl().commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1801), 0);
}

struct EventCase {
    const char *what;
    uint16_t code;
    Bytes params;
    int slot;      // -1: no record raised
    Bytes record;  // expected record (slot >= 0)
};

// Each case on a fresh connection (handle 5, peer 11..66, role 1).
const EventCase kEventCases[] = {
    {"connection update",
     0x1807,
     {0x00, 0x05, 0x00, 0x30, 0x00, 0, 0, 0, 0x02, 0x00, 0xF4, 0x01},
     3,
     {0, 0, 0, 0, 0x05, 0x00, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x30, 0x00, 0x02, 0x00, 0xF4, 0x01}},
    {"peer update request",
     0x0007,
     {0x05, 0x00, 0x06, 0x00, 0x06, 0x00, 0xAA, 0xBB, 0xCC, 0x01, 0x00, 0xF4, 0x01, 0xDD, 0xEE},
     2,
     {0x05, 0x00, 0x06, 0x00, 0x06, 0x00, 0x01, 0x00, 0xF4, 0x01}},
    {"low latency",
     0x0013,
     {0x05, 0x00, 0x00, 0x01, 0x07},
     4,
     {0x01, 0x00, 0x01, 0x07, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
    {"remote version",
     0x1802,
     {0x00, 0x05, 0x00, 0x02, 0x6C, 0x00, 0x34, 0x12},
     9,
     {0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x6C, 0x00, 0x34, 0x12}},
    {"set PHY", 0x1806, {0x00, 0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, 10, {0x00, 0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}},
    {"ACB event parameters", 0x1811, {0x00, 0x05, 0x00, 0x10, 0x00, 0x03}, 11, {0x00, 0x05, 0x00, 0x10, 0x00, 0x03}},
    {"data-length change", 0x0003, {0x05, 0x00, 0xFB, 0x00, 0xFB, 0x00}, -1, {}},
    {"short update request", 0x0007, {0x05, 0x00, 0x06, 0x00}, -1, {}},
    {"short connection update", 0x1807, {0x00, 0x05, 0x00, 0x30}, -1, {}},
    {"update for an unknown handle", 0x1807, {0x00, 0x09, 0x00, 0x30, 0x00, 0, 0, 0, 0x02, 0x00, 0xF4, 0x01}, -1, {}},
};

TEST_F(CmTest, EventsUpdateTheLinkAndRaiseTheirRecords) {
    ctrl().on(0x1808).reply_complete({});  // the reply alone, no update event behind it
    peer_connects();
    size_t seen = 2;
    for (const auto &c : kEventCases) {
        ctrl().clear_record();
        ASSERT_TRUE(ctrl().inject_event(c.code, c.params)) << c.what;
        // A marker event behind each case: its record proves the case was handled.
        ASSERT_TRUE(ctrl().inject_event(0x1811, {0x00, 0x05, 0x00, 0xEE, 0xEE, 0xEE}));
        const size_t want = seen + (c.slot >= 0 ? 1 : 0) + 1;
        auto raised = wait_raised(want);
        ASSERT_EQ(raised.size(), want) << c.what;
        if (c.slot >= 0) {
            EXPECT_EQ(raised[seen].slot, c.slot) << c.what;
            EXPECT_EQ(raised[seen].record, c.record) << c.what;
        }
        EXPECT_EQ(raised[want - 1].record[3], 0xEE) << c.what;
        seen = want;
        if (c.code == 0x0007 && c.slot >= 0) {
            // The request is accepted as proposed.
            auto reply = ctrl().wait_command(0x1808, kWait);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->params, (Bytes{0x05, 0x00, 0x00, 0x06, 0x00, 0x06, 0x00, 0xAA, 0xBB, 0xCC, 0x01, 0x00,
                                            0xF4, 0x01, 0xDD, 0xEE}));
        }
    }
    const LinkView v = link_view(5);
    EXPECT_EQ(v.link.tx_octets, 0xFB);
    EXPECT_EQ(v.link.rx_octets, 0xFB);
    EXPECT_EQ(v.link.interval, 0x30);
    EXPECT_EQ(v.link.company_id, 0x6C);
}

TEST_F(CmTest, DisconnectionRaisesStateTwoAndRemovesTheLink) {
    peer_connects();
    ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x05, 0x00, 0x13}));
    auto raised = wait_raised(3);
    ASSERT_EQ(raised.size(), 3u);
    nox_conn_state_t s;
    memcpy(&s, raised[2].record.data(), sizeof s);
    EXPECT_EQ(s.state, 2);
    EXPECT_EQ(s.status, 0x13);
    EXPECT_EQ(s.conn_handle, 5);
    EXPECT_FALSE(link_view(5).found);
    // The peer's security record outlives the link but no longer points at it.
    bool kept = false, unbound = false;
    on_stack([&] {
        const nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(kPeer.data());
        kept = rec != nullptr;
        unbound = kept && rec->device_link == nullptr;
    });
    EXPECT_TRUE(kept);
    EXPECT_TRUE(unbound);
}

// A refused disconnect is not a disconnection: the link stays connected and
// the application hears nothing; a later release goes out again.
TEST_F(CmTest, RefusedDisconnectLeavesTheLinkConnected) {
    peer_connects();
    ctrl().on(0x1403).refuse_status(0x0C).once();
    nox_conn_req_t req{};
    memcpy(req.peer.addr, kPeer.data(), 6);
    auto *copy = static_cast<nox_conn_req_t *>(btos_new(sizeof req));
    memcpy(copy, &req, sizeof req);
    ASSERT_EQ(nox_connection_release_request(copy), 0u);
    ASSERT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
    // The refusal ends the command and puts the link back.
    ASSERT_TRUE(eventually([] {
        bool done = false;
        on_stack([&] {
            const nox_device_link_t *l = nox_device_link_get_by_handle(5);
            done =
                nox_hci_command_find_by_op_code(0x1403) == nullptr && l != nullptr && l->status == NOX_LINK_CONNECTED;
        });
        return done;
    }));
    EXPECT_EQ(LogCapture::get().count("nox disconnect failed, handle: 0x5, status: 0xc"), 1u);
    EXPECT_EQ(wait_raised(2).size(), 2u);
    copy = static_cast<nox_conn_req_t *>(btos_new(sizeof req));
    memcpy(copy, &req, sizeof req);
    ASSERT_EQ(nox_connection_release_request(copy), 0u);
    auto raised = wait_raised(3);
    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised[2].slot, 0);
    EXPECT_EQ(raised[2].record[3], 2);
}

// A link whose logical link cannot start (one for its handle is there
// already) is released at once; the application hears state 2 exactly once.
TEST_F(CmTest, FailedChannelStartReleasesTheLinkAndReportsOnce) {
    uint16_t made = 0xFF;
    on_stack([&] {
        const sle_addr_t other{0, {9, 9, 9, 9, 9, 9}};
        made = nox_tm_default_tcid_activate(5, &other, nullptr);
    });
    ASSERT_EQ(made, 0u);
    peer_connects();
    EXPECT_TRUE(LogCapture::get().wait("[NOX TM][LCID init] LCID has been inited\n"));
    auto raised = wait_raised(1);
    EXPECT_EQ(raised[0].record[3], 2);
    ASSERT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
    EXPECT_TRUE(eventually([&] { return !link_view(5).found; }));
    // Behind the disconnection's confirmation: a marker event. Between them
    // only the version read may be raised, never a second state record.
    ASSERT_TRUE(ctrl().inject_event(0x1811, {0x00, 0x05, 0x00, 0xEE, 0xEE, 0xEE}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> l(g_mu);
        return !g_raised.empty() && g_raised.back().slot == 11;
    }));
    raised = wait_raised(2);
    EXPECT_EQ(std::count_if(raised.begin(), raised.end(), [](const Raised &r) { return r.slot == 0; }), 1);
}

// A connection event of another peer arriving while our create connection
// waits does not complete it: it is peer-initiated (tag 0), and ours keeps
// its own tag.
TEST_F(CmTest, PeerConnectionDoesNotCompleteOurCreateConnection) {
    ctrl().on(0x1401).reply_status();
    nox_conn_req_t req{};
    req.version = 0x10;
    req.local_index = 2;
    req.peer.addr[0] = 0xA0;
    auto *copy = static_cast<nox_conn_req_t *>(btos_new(sizeof req));
    memcpy(copy, &req, sizeof req);
    ASSERT_EQ(nox_connection_establish_request(copy), 0u);
    auto create = ctrl().wait_command(0x1401, kWait);
    ASSERT_TRUE(create.has_value());
    // Default parameters with the peer's address.
    Bytes expect(nox_get_hci_connect_param(), nox_get_hci_connect_param() + NOX_HCI_CONNECT_PARAM_LEN);
    expect[3] = 0xA0;
    EXPECT_EQ(create->params, expect);
    peer_connects();
    nox_conn_state_t s;
    memcpy(&s, wait_raised(1)[0].record.data(), sizeof s);
    EXPECT_EQ(s.version, 0);
    EXPECT_EQ(s.conn_handle, 5);
    sle::sim::Link ours;
    ours.handle = 6;
    ours.peer = {0xA0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, ours)));
    auto raised = wait_raised(3);
    ASSERT_EQ(raised.size(), 3u);
    memcpy(&s, raised[2].record.data(), sizeof s);
    EXPECT_EQ(s.version, 0x10);
    EXPECT_EQ(s.local_index, 2);
    EXPECT_EQ(s.conn_handle, 6);
}

TEST_F(CmTest, AcceptFilterCounterStaysWithinTheList) {
    // The simulator's list holds 8; refusals leave the counter alone.
    uint8_t n = 0;
    nox_read_accept_filter_list_size(&n);
    EXPECT_EQ(n, 8);
    ctrl().on(0x040D).reply_complete({}, 0);  // a remove the controller accepts without an entry
    auto *e = static_cast<sle_addr_t *>(btos_new(sizeof(sle_addr_t)));
    *e = sle_addr_t{0, {1, 2, 3, 4, 5, 6}};
    nox_remove_device_from_accept_filter_list(e);
    ASSERT_TRUE(ctrl().wait_command(0x040D, kWait).has_value());
    for (uint8_t i = 0; i < 9; ++i) {
        e = static_cast<sle_addr_t *>(btos_new(sizeof(sle_addr_t)));
        *e = sle_addr_t{0, {i, 2, 3, 4, 5, 6}};
        nox_add_device_to_accept_filter_list(e);
    }
    EXPECT_TRUE(eventually([&] {
        const auto c = ctrl().commands();
        return std::count(c.begin(), c.end(), 0x040C) == 9 && ctrl().sent().size() >= 16;
    }));
    EXPECT_TRUE(eventually([&] {
        nox_read_accept_filter_list_size(&n);
        return n == 0;
    }));
}

struct TimeOutCase {
    const char *what;
    bool attempt_lost;       // the controller answered but forgot the attempt
    bool cancel_unanswered;  // and the cancel is lost too: it times out
};

// A create connection the controller takes (Command Status) but never ends
// times out and the host cancels it itself (0x1402, no cancel event for the
// application). Either the controller still tries (the peer is not on the
// air): the cancel succeeds and its failed connection event ends the
// attempt; or it lost the attempt: the cancel is refused, or never
// answered, and that ends it (one cancel, no more). Each time the
// application hears state 2 for the peer, a late connection event of that
// attempt changes nothing, and the next connect succeeds.
TEST_F(CmTest, TimedOutConnectIsCancelledAndTheHostConnectsAfterwards) {
    const TimeOutCase cases[] = {
        {"peer absent", false, false}, {"attempt lost", true, false}, {"attempt and cancel lost", true, true}};
    const sle::sim::Address absent{0xA0, 1, 2, 3, 4, 5};  // no controller on the air has it
    size_t seen = 0;
    uint16_t handle = 7;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ctrl().clear_record();
        if (c.attempt_lost) {
            ctrl().on(0x1401).reply_status().delay(300ms).once();  // answered, not acted on
        } else {
            ctrl().on(0x1401).delay(300ms).once();
        }
        if (c.cancel_unanswered) ctrl().on(0x1402).drop().once();
        nox_conn_req_t req{};
        req.version = 0x10;
        req.local_index = 3;
        memcpy(req.peer.addr, absent.data(), 6);
        fast_event_timeout(0x1401, [&] { ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u); });
        ASSERT_TRUE(ctrl().wait_command(0x1402, kWait).has_value());
        auto raised = wait_raised(seen + 1);
        ASSERT_EQ(raised.size(), seen + 1);
        EXPECT_EQ(raised[seen].slot, 0);
        nox_conn_state_t s;
        memcpy(&s, raised[seen].record.data(), sizeof s);
        EXPECT_EQ(s.state, NOX_CONN_STATE_DISCONNECTED);
        EXPECT_EQ(s.status, NOX_CMD_STATUS_TIMEOUT);
        EXPECT_EQ(s.conn_handle, 0xFFFF);
        EXPECT_TRUE(std::equal(absent.begin(), absent.end(), s.peer.addr));
        EXPECT_FALSE(link_view(0xFFFF).found);
        ++seen;

        // A late failed connection event of the ended attempt finds no
        // connecting link: logged and dropped, nothing reaches the application.
        const size_t late_lines = LogCapture::get().count("without connecting link");
        sle::sim::Link late;
        late.peer = absent;
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0x02, late)));
        ASSERT_TRUE(LogCapture::get().wait("without connecting link", late_lines + 1));
        ASSERT_TRUE(ctrl().inject_event(0x1811, {0x00, 0x05, 0x00, 0xEE, 0xEE, 0xEE}));  // marker
        raised = wait_raised(seen + 1);
        ASSERT_EQ(raised.size(), seen + 1);
        EXPECT_EQ(raised[seen].slot, 11);
        ++seen;

        // The host connects again: the connect goes out and completes with
        // the caller's tag; then the link goes again.
        sle::sim::Link ok;
        ok.handle = handle;
        ok.peer = absent;
        ctrl().add_link(ok);
        ctrl().on(0x1401).reply_status().then_packet(sle::sim::connection_event(0, ok)).once();
        req.version = 0x11;
        ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u);
        raised = wait_raised(seen + 2);  // state 0, then the peer's version
        ASSERT_EQ(raised.size(), seen + 2);
        memcpy(&s, raised[seen].record.data(), sizeof s);
        EXPECT_EQ(s.state, NOX_CONN_STATE_CONNECTED);
        EXPECT_EQ(s.version, 0x11);
        EXPECT_EQ(s.local_index, 3);
        EXPECT_EQ(s.conn_handle, handle);
        seen += 2;
        ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, uint8_t(handle), 0x00, 0x13}));
        raised = wait_raised(seen + 1);
        ASSERT_EQ(raised.size(), seen + 1);
        EXPECT_EQ(raised[seen].record[3], NOX_CONN_STATE_DISCONNECTED);
        ++seen;
        ++handle;
        const auto cmds = ctrl().commands();
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1402), 1);
    }
    // The host's own cancels raised no cancel event.
    for (const auto &r : wait_raised(seen)) EXPECT_NE(r.slot, 1);
}

struct RefusedConnectCase {
    const char *what;
    std::function<void(Controller &)> refuse;
    uint8_t status;
};

// A create connection the controller refuses ends the attempt at once: state
// 2 for the peer, carrying the controller's status, and no link left.
TEST_F(CmTest, RefusedConnectReportsTheControllersStatus) {
    const RefusedConnectCase cases[] = {
        {"Command Status", [](Controller &c) { c.on(0x1401).refuse_status(0x0C).once(); }, 0x0C},
        {"Command Complete", [](Controller &c) { c.on(0x1401).refuse_complete(0x0C).once(); }, 0x0C},
        {"Command Complete, another status", [](Controller &c) { c.on(0x1401).refuse_complete(0x12).once(); }, 0x12},
    };
    const sle::sim::Address absent{0xA0, 1, 2, 3, 4, 7};
    size_t seen = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.refuse(ctrl());
        nox_conn_req_t req{};
        req.version = 0x12;
        req.local_index = 4;
        memcpy(req.peer.addr, absent.data(), 6);
        ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u);
        auto raised = wait_raised(seen + 1);
        ASSERT_EQ(raised.size(), seen + 1);
        EXPECT_EQ(raised[seen].slot, 0);
        nox_conn_state_t s;
        memcpy(&s, raised[seen].record.data(), sizeof s);
        EXPECT_EQ(s.version, 0x12);
        EXPECT_EQ(s.local_index, 4);
        EXPECT_EQ(s.state, NOX_CONN_STATE_DISCONNECTED);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.conn_handle, 0xFFFF);
        EXPECT_TRUE(std::equal(absent.begin(), absent.end(), s.peer.addr));
        EXPECT_FALSE(link_view(0xFFFF).found);
        ++seen;
    }
    // Refused at once: no time-out, so no cancel of the host's own.
    const auto cmds = ctrl().commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1402), 0);
}

// A controller that reports a second connection on a handle a live link
// holds: the event is dropped, so the disconnection of that handle ends the
// right link and nothing is left pointing at it.
TEST_F(CmTest, ConnectionOnAHandleInUseIsDropped) {
    peer_connects();  // P on handle 5
    sle::sim::Link p;
    p.handle = 5;
    p.role = 1;
    p.peer = kPeer;
    sle::sim::Link q = p;
    q.peer = {0xA1, 0x22, 0x33, 0x44, 0x55, 0x66};
    const size_t dropped = LogCapture::get().count("0x5 in use, dropped");
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, q)));
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, p)));
    ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x05, 0x00, 0x13}));
    ASSERT_TRUE(ctrl().inject_event(0x000E, {0x05, 0x00}));
    ASSERT_TRUE(ctrl().inject_event(0x1811, {0x00, 0x05, 0x00, 0xEE, 0xEE, 0xEE}));  // marker
    EXPECT_TRUE(eventually([] {
        std::lock_guard<std::mutex> l(g_mu);
        return std::any_of(g_raised.begin(), g_raised.end(), [](const Raised &r) { return r.slot == 11; });
    }));
    EXPECT_EQ(LogCapture::get().count("0x5 in use, dropped"), dropped + 2);
    auto raised = wait_raised(4);
    ASSERT_EQ(raised.size(), 4u);
    nox_conn_state_t s;
    memcpy(&s, raised[2].record.data(), sizeof s);
    EXPECT_EQ(raised[2].slot, 0);
    EXPECT_EQ(s.state, NOX_CONN_STATE_DISCONNECTED);
    EXPECT_EQ(s.status, 0x13);
    EXPECT_TRUE(std::equal(kPeer.begin(), kPeer.end(), s.peer.addr));
    EXPECT_FALSE(link_view(5).found);
    on_stack([] {
        EXPECT_EQ(nox_device_link_get_count(), 0u);
        EXPECT_EQ(nox_dm_secu_link_find_by_handle(5), nullptr);
    });

    // Our own connect answered on a handle in use: the attempt ends with
    // state 2 for its peer, and the next connect goes through.
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, p)));  // P on handle 5 again
    ASSERT_EQ(wait_raised(6).size(), 6u);                          // state 0, then its version
    ctrl().on(0x1401).reply_status().then_packet(sle::sim::connection_event(0, q)).once();
    nox_conn_req_t req{};
    req.version = 0x13;
    memcpy(req.peer.addr, q.peer.data(), 6);
    ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u);
    raised = wait_raised(7);
    ASSERT_EQ(raised.size(), 7u);
    memcpy(&s, raised[6].record.data(), sizeof s);
    EXPECT_EQ(s.version, 0x13);
    EXPECT_EQ(s.state, NOX_CONN_STATE_DISCONNECTED);
    EXPECT_TRUE(std::equal(q.peer.begin(), q.peer.end(), s.peer.addr));
    q.handle = 6;
    ctrl().on(0x1401).reply_status().then_packet(sle::sim::connection_event(0, q)).once();
    ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u);
    raised = wait_raised(8);
    ASSERT_EQ(raised.size(), 8u);
    memcpy(&s, raised[7].record.data(), sizeof s);
    EXPECT_EQ(s.state, NOX_CONN_STATE_CONNECTED);
    EXPECT_EQ(s.conn_handle, 6);
}

// An answer one byte short of what its reader needs does not end the
// command waiting for it: the command ends by its own time-out with status
// 13, the application hears that through the command's confirmation, and
// the next command of the kind goes out and is answered.
TEST_F(CmTest, ShortAnswerLeavesTheCommandToItsTimeOut) {
    peer_connects();
    size_t seen = 2;
    // Read remote RSSI answered with a success that lacks the RSSI byte.
    ctrl().on(0x180C).reply_complete({0x05, 0x00}).once();
    uint16_t h = 5;
    // At the real speed: the short answer must arrive before the command's
    // 2 s timer, however slow the machine is.
    ASSERT_EQ(nox_read_remote_rssi_request(heap(h)), 0u);
    EXPECT_TRUE(LogCapture::get().wait("recv event 0x0002 too short, len: 6"));
    auto raised = wait_raised(seen + 1);
    ASSERT_EQ(raised.size(), seen + 1);
    EXPECT_EQ(raised[seen].slot, 7);
    EXPECT_EQ(raised[seen].record, (Bytes{0x05, 0x00, 13, 0x00}));
    EXPECT_TRUE(LogCapture::get().wait("[TIMEOUT]nox hci cmd rtx opcode=0x180c"));
    ++seen;
    ctrl().update_settings([](sle::sim::Settings &st) { st.rssi = -67; });
    ASSERT_EQ(nox_read_remote_rssi_request(heap(h)), 0u);
    raised = wait_raised(seen + 1);
    ASSERT_EQ(raised.size(), seen + 1);
    EXPECT_EQ(raised[seen].record, (Bytes{0x05, 0x00, 0x00, 0xBD}));
    ++seen;

    // Create connection answered by a connection event one byte short: the
    // link does not stay connecting; the attempt ends by its time-out and
    // the next connect goes out and completes.
    const sle::sim::Address other{0xA1, 1, 2, 3, 4, 5};
    sle::sim::Link l;
    l.handle = 9;
    l.peer = other;
    sle::sim::Packet short_event = sle::sim::connection_event(0, l);
    short_event.params.pop_back();
    ctrl().on(0x1401).reply_status().then_packet(short_event).delay(300ms).once();
    nox_conn_req_t req{};
    req.version = 0x12;
    memcpy(req.peer.addr, other.data(), 6);
    fast_event_timeout(0x1401, [&] { ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u); });
    EXPECT_TRUE(LogCapture::get().wait("recv event 0x1401 too short, len: 29"));
    raised = wait_raised(seen + 1);
    ASSERT_EQ(raised.size(), seen + 1);
    nox_conn_state_t st;
    memcpy(&st, raised[seen].record.data(), sizeof st);
    EXPECT_EQ(raised[seen].slot, 0);
    EXPECT_EQ(st.state, NOX_CONN_STATE_DISCONNECTED);
    ++seen;
    ctrl().add_link(l);
    ctrl().on(0x1401).reply_status().then_packet(sle::sim::connection_event(0, l)).once();
    req.version = 0x13;
    ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u);
    raised = wait_raised(seen + 2);  // state 0, then the peer's version
    ASSERT_EQ(raised.size(), seen + 2);
    memcpy(&st, raised[seen].record.data(), sizeof st);
    EXPECT_EQ(st.state, NOX_CONN_STATE_CONNECTED);
    EXPECT_EQ(st.version, 0x13);
    EXPECT_EQ(st.conn_handle, 9);
    EXPECT_EQ(raised[seen + 1].slot, 9);
}

// The application's own cancel of a connect under way: event 1 with the
// cancel's result, then state 2 from the controller's failed connection
// event; the next connect goes out.
TEST_F(CmTest, ApplicationCancelRaisesTheCancelEventThenStateTwo) {
    const sle::sim::Address absent{0xA0, 1, 2, 3, 4, 6};
    nox_conn_req_t req{};
    req.version = 0x10;
    memcpy(req.peer.addr, absent.data(), 6);
    ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u);
    ASSERT_TRUE(ctrl().wait_command(0x1401, kWait).has_value());
    ASSERT_TRUE(eventually([] { return acknowledged(0x1401); }));
    ASSERT_EQ(nox_connection_cancel_request(), 0u);
    auto raised = wait_raised(2);
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[0].slot, 1);
    EXPECT_EQ(raised[0].record, Bytes{0});
    EXPECT_EQ(raised[1].slot, 0);
    EXPECT_EQ(raised[1].record[3], NOX_CONN_STATE_DISCONNECTED);
    ASSERT_EQ(nox_connection_establish_request(heap(req)), 0u);
    EXPECT_TRUE(eventually([&] {
        const auto c = ctrl().commands();
        return std::count(c.begin(), c.end(), 0x1401) == 2;
    }));
}

struct RequestCase {
    const char *what;
    std::function<void(Controller &)> script;  // faults of the controller for this case
    std::function<void()> ask;                 // the application's request
    int slot;
    Bytes record;
};

// Per-link requests on the connection of handle 5 (peer 11..66, role 1):
// what the application hears for each answer of the controller.
TEST_F(CmTest, LinkRequestsReachTheApplication) {
    peer_connects();
    const Bytes low_latency_on{0x01, 0x34, 0x12, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    auto rssi = [] {
        uint16_t h = 5;
        ASSERT_EQ(nox_read_remote_rssi_request(heap(h)), 0u);
    };
    auto low_latency = [&] { ASSERT_EQ(nox_set_acb_low_latency_request(heap_bytes(low_latency_on)), 0u); };
    auto read_params = [] { ASSERT_EQ(nox_read_low_latency_param(), 0u); };
    const RequestCase cases[] = {
        {"RSSI",
         [](Controller &c) { c.update_settings([](sle::sim::Settings &s) { s.rssi = -67; }); },
         rssi,
         7,
         {0x05, 0x00, 0x00, 0xBD}},
        {"RSSI error completion",
         [](Controller &c) {
             c.on(0x180C).reply_complete({0x05, 0x00, 0x00}, 0x02).once();
         },
         rssi,
         7,
         {0x05, 0x00, 0x02, 0x00}},
        // Failures without return values still name the link.
        {"RSSI refused without values",
         [](Controller &c) { c.on(0x180C).refuse_complete(0x0C).once(); },
         rssi,
         7,
         {0x05, 0x00, 0x0C, 0x00}},
        {"RSSI refused by Command Status",
         [](Controller &c) { c.on(0x180C).refuse_status(0x0C).once(); },
         rssi,
         7,
         {0x05, 0x00, 0x0C, 0x00}},
        {"low latency",
         [](Controller &) {},
         low_latency,
         4,
         {0x01, 0x00, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {"low latency refused by the peer",
         [](Controller &c) {
             c.on(0x18FF).reply_status().then_event(0x0013, {0x05, 0x00, 0x1A, 0x01, 0x00}).once();
         },
         low_latency,
         4,
         {0x01, 0x1A, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        // An error completion is no event: failure status, the enable byte
        // asked for and the link's peer, never bytes of the error record.
        {"low latency refused by Command Status",
         [](Controller &c) { c.on(0x18FF).refuse_status(0x0C).once(); },
         low_latency,
         4,
         {0x01, 0x0C, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {"low-latency parameters",
         [](Controller &c) {
             c.on(0x0412)
                 .reply_complete({0x01, 0x00, 0x04, 0x00, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89})
                 .once();
         },
         read_params,
         5,
         {0x00, 0x01, 0x00, 0x04, 0x00, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89}},
        {"low-latency parameters, controller's own",
         [](Controller &) {},
         read_params,
         5,
         {0x00, 0x01, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"low-latency parameters refused",
         [](Controller &c) { c.on(0x0412).refuse_complete(0x0C).once(); },
         read_params,
         5,
         {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"low-latency parameters missing",
         [](Controller &c) {
             c.on(0x0412).reply_complete({0x01, 0x00}).once();
         },
         read_params,
         5,
         {0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    size_t seen = 2;
    for (const auto &c : cases) {
        c.script(ctrl());
        c.ask();
        auto raised = wait_raised(seen + 1);
        ASSERT_EQ(raised.size(), seen + 1) << c.what;
        EXPECT_EQ(raised[seen].slot, c.slot) << c.what;
        EXPECT_EQ(raised[seen].record, c.record) << c.what;
        seen++;
    }
    // The RSSI of a handle without a link: only the error line, no command.
    ctrl().clear_record();
    uint16_t none = 9;
    ASSERT_EQ(nox_read_remote_rssi_request(heap(none)), 0u);
    ASSERT_TRUE(LogCapture::get().wait("not found link on co handle:0x09"));
    EXPECT_TRUE(ctrl().commands().empty());
}

// Set low latency awaits its event; when none comes the command times out
// and the application hears the failure (status 13) for the link's peer.
TEST_F(CmTest, TimedOutLowLatencyReachesTheApplicationAsAFailure) {
    peer_connects();
    ctrl().on(0x18FF).reply_status().delay(300ms).once();  // taken, never answered by its event
    const Bytes off{0x00, 0x00, 0x00, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    fast_event_timeout(0x18FF, [&] { ASSERT_EQ(nox_set_acb_low_latency_request(heap_bytes(off)), 0u); });
    auto raised = wait_raised(3);
    ASSERT_EQ(raised.size(), 3u);
    EXPECT_EQ(raised[2].slot, 4);
    EXPECT_EQ(raised[2].record,
              (Bytes{0x00, NOX_CMD_STATUS_TIMEOUT, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(link_view(5).link.status, NOX_LINK_CONNECTED);
}

// A link this host initiated (role 0) also reads the peer's features, behind
// its version: they are stored in the link, and the host then asks the
// controller for its own ACB data length as the link's transmit length.
TEST_F(CmTest, InitiatorStoresRemoteFeaturesAndAsksForTheControllersDataLength) {
    sle::sim::Link l;
    l.handle = 3;
    l.role = 0;
    l.peer = kPeer;
    l.info.features = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
    const Bytes features(l.info.features.begin(), l.info.features.end());
    ctrl().add_link(l);
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
    auto set_len = ctrl().wait_command(0x1804, kWait);
    ASSERT_TRUE(set_len.has_value());
    EXPECT_EQ(set_len->params, (Bytes{0x03, 0x00, uint8_t(kAcbLen), uint8_t(kAcbLen >> 8)}));
    const auto cmds = ctrl().commands();
    const auto from = std::find(cmds.begin(), cmds.end(), 0x1802);
    EXPECT_EQ(std::vector<uint16_t>(from, cmds.end()), (std::vector<uint16_t>{0x1802, 0x1801, 0x1804}));
    // The version came first: its record had no features yet.
    auto raised = wait_raised(2);
    ASSERT_EQ(raised.size(), 2u);
    ASSERT_EQ(raised[1].slot, 9);
    EXPECT_EQ(Bytes(raised[1].record.begin() + 2, raised[1].record.begin() + 12), Bytes(10, 0));
    // The controller's answer to the request lands in the link.
    ASSERT_TRUE(eventually([] { return link_view(3).link.tx_octets == kAcbLen; }));
    const LinkView v = link_view(3);
    EXPECT_EQ(Bytes(v.link.remote_features, v.link.remote_features + 10), features);
    // A later version read hands the stored features up with it.
    ASSERT_EQ(nox_read_remote_version(3), 0u);
    raised = wait_raised(3);
    ASSERT_EQ(raised.size(), 3u);
    ASSERT_EQ(raised[2].slot, 9);
    EXPECT_EQ(Bytes(raised[2].record.begin() + 2, raised[2].record.begin() + 12), features);
}

// Requests of the application, each as it leaves on the wire: the call's
// result, the opcode and parameters the controller receives, the event the
// application then hears (if any) and what the host keeps. One host, the
// rows in order on the link of handle 5.
struct WireCase {
    const char *what;
    std::function<void(Controller &)> script;  // faults of the controller for this row
    std::function<uint32_t()> call;
    uint32_t result;
    uint16_t opcode;  // 0: nothing goes out
    Bytes wire;
    int slot = -1;  // the event raised, if any
    Bytes record;
    std::function<void()> then;  // what the host keeps afterwards
};

TEST_F(CmTest, RequestsGoOutByteExact) {
    peer_connects();
    const std::array<uint8_t, 6> a{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, b{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6},
        c{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
    auto public_address = [] {
        sle_addr_t got{};
        EXPECT_EQ(nox_dd_get_public_address(&got), 0u);
        return std::vector<uint8_t>(got.addr, got.addr + 6);
    };
    auto free_entries = [] {
        uint8_t n = 0;
        nox_read_accept_filter_list_size(&n);
        return n;
    };
    auto add_entry = [](uint8_t first) {
        auto *e = static_cast<sle_addr_t *>(btos_new(sizeof(sle_addr_t)));
        *e = sle_addr_t{0, {first, 2, 3, 4, 5, 6}};
        return nox_add_device_to_accept_filter_list(e);
    };
    // Private parameters {filter policy, bytes 10 and 9, then u16 at 11, 13,
    // 15, 17 and 21 of the create-connection block}.
    const Bytes priv{0x01, 0x02, 0x03, 0x30, 0x00, 0x40, 0x00, 0x50, 0x00, 0x60, 0x00, 0x70, 0x01};
    Bytes create{0x01, 0x00, 0x00, 0xA0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x03, 0x02, 0x30, 0x00, 0x40,
                 0x00, 0x50, 0x00, 0x60, 0x00, 0x00, 0x00, 0x70, 0x01, 0x00, 0x00, 0x00, 0x00};
    const sle::sim::Address absent{0xA0, 0x01, 0x02, 0x03, 0x04, 0x05};
    const WireCase cases[] = {
        {"set PHY",
         {},
         [] {
             return nox_set_phy(heap_bytes({0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
         },
         0,
         0x1806,
         {0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         10,
         {0x00, 0x05, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         {}},
        {"set MCS",
         {},
         [] {
             return nox_set_mcs(heap_bytes({0x05, 0x00, 0x07}));
         },
         0,
         0x180A,
         {0x05, 0x00, 0x07},
         -1,
         {},
         {}},
        {"ACB event parameters",
         {},
         [] {
             const uint8_t r[5] = {0x05, 0x00, 0x10, 0x00, 0x03};
             return nox_cm_set_acb_evt_param(r);
         },
         0,
         0x1811,
         {0x05, 0x00, 0x10, 0x00, 0x03},
         11,
         {0x00, 0x05, 0x00, 0x10, 0x00, 0x03},
         {}},
        {"ACB event parameters, none",
         {},
         [] { return nox_cm_set_acb_evt_param(nullptr); },
         NOX_ERR_NULL,
         0,
         {},
         -1,
         {},
         {}},
        {"clear the accept-filter list",
         {},
         [&] {
             EXPECT_EQ(add_entry(1), 0u);
             EXPECT_EQ(add_entry(2), 0u);
             EXPECT_TRUE(eventually([&] { return free_entries() == 6; }));
             return nox_clear_accept_filter_list();
         },
         0,
         0x040B,
         {},
         -1,
         {},
         [&] { EXPECT_TRUE(eventually([&] { return free_entries() == 8; })); }},
        {"set public address, read back",
         {},
         [&] { return nox_dd_set_public_address(a.data()); },
         0,
         0x0405,
         Bytes(a.begin(), a.end()),
         -1,
         {},
         [&] {
             EXPECT_TRUE(ctrl().wait_command(0x0406, kWait).has_value());
             EXPECT_TRUE(eventually([&] { return public_address() == Bytes(a.begin(), a.end()); }));
         }},
        {"set public address refused: not read back",
         [](Controller &ctl) { ctl.on(0x0405).refuse_complete(0x0C).once(); },
         [&] { return nox_dd_set_public_address(b.data()); },
         0,
         0x0405,
         Bytes(b.begin(), b.end()),
         -1,
         {},
         [&] {
             EXPECT_TRUE(eventually(idle));
             EXPECT_EQ(count(ctrl().commands(), 0x0406), 0u);
             EXPECT_EQ(public_address(), Bytes(a.begin(), a.end()));
         }},
        // Refused, though the answer carries an address: not taken.
        {"read back refused: the host keeps the address it had",
         [&](Controller &ctl) { ctl.on(0x0406).reply_complete(Bytes(c.begin(), c.end()), 0x0C).once(); },
         [&] { return nox_dd_set_public_address(c.data()); },
         0,
         0x0405,
         Bytes(c.begin(), c.end()),
         -1,
         {},
         [&] {
             EXPECT_TRUE(ctrl().wait_command(0x0406, kWait).has_value());
             EXPECT_TRUE(eventually(idle));
             EXPECT_EQ(public_address(), Bytes(a.begin(), a.end()));
         }},
        // Last: the policy stays for later connects.
        {"private connection parameters, then a connect",
         {},
         [&] {
             EXPECT_EQ(nox_private_connection_param_set_request(heap_bytes(priv)), 0u);
             return nox_connection_establish_request(conn_req(absent));
         },
         0,
         0x1401,
         create,
         -1,
         {},
         [&] {
             // Filter policy 1: no link until the connection event.
             bool none = false;
             on_stack([&] { none = nox_device_link_get_by_rmt_addr(absent.data()) == nullptr; });
             EXPECT_TRUE(none);
         }},
    };
    for (const WireCase &w : cases) {
        SCOPED_TRACE(w.what);
        ctrl().clear_record();
        if (w.script) w.script(ctrl());
        const size_t seen = wait_raised(0).size();
        EXPECT_EQ(w.call(), w.result);
        if (w.opcode != 0) {
            auto cmd = ctrl().wait_command(w.opcode, kWait);
            ASSERT_TRUE(cmd.has_value());
            EXPECT_EQ(cmd->params, w.wire);
        } else {
            on_stack([] {});  // anything posted has run
            EXPECT_TRUE(ctrl().commands().empty());
        }
        if (w.slot >= 0) {
            const auto raised = wait_raised(seen + 1);
            ASSERT_EQ(raised.size(), seen + 1);
            EXPECT_EQ(raised[seen].slot, w.slot);
            EXPECT_EQ(raised[seen].record, w.record);
        }
        if (w.then) w.then();
    }
}

// What a connect or a release must not send: the guards on the link's
// state, read from the host's own command queue (a command stays there
// until its event ends it). Rows in order on one host.
TEST_F(CmTest, ConnectAndReleaseGuardsOnTheLinkState) {
    const sle::sim::Address absent{0xA0, 0x01, 0x02, 0x03, 0x04, 0x05}, other{0xB0, 0x01, 0x02, 0x03, 0x04, 0x05};
    struct Row {
        const char *what;
        std::function<void()> arrange;
        std::function<void()> ask;
        uint16_t opcode;
        size_t queued;  // commands of opcode in the host's queue afterwards
    };
    const Row rows[] = {
        // The controller tries until the peer comes or the attempt is cancelled.
        {"connect", [] {}, [&] { nox_connection_establish_request(conn_req(absent)); }, 0x1401, 1},
        {"a second connect while one is connecting", [] {}, [&] { nox_connection_establish_request(conn_req(other)); },
         0x1401, 1},
        {"release of the connecting link", [] {}, [&] { nox_connection_release_request(conn_req(absent)); }, 0x1403, 0},
        {"connect to a peer already connected",
         [&] {
             ASSERT_EQ(nox_connection_cancel_request(), 0u);
             ASSERT_TRUE(eventually([] { return !link_view(0xFFFF).found; }));
             peer_connects();
         },
         [&] { nox_connection_establish_request(conn_req(kPeer)); }, 0x1401, 0},
        // Taken, but its disconnection event does not come yet.
        {"release", [&] { ctrl().on(0x1403).reply_status().once(); },
         [&] { nox_connection_release_request(conn_req(kPeer)); }, 0x1403, 1},
        {"a second release while the first is under way", [] {},
         [&] { nox_connection_release_request(conn_req(kPeer)); }, 0x1403, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        r.arrange();
        r.ask();
        EXPECT_EQ(in_queue(r.opcode), r.queued);
    }
    EXPECT_EQ(LogCapture::get().count("nox existing device is connecting"), 1u);
    // The release under way ends with the disconnection.
    ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x05, 0x00, 0x16}));
    EXPECT_TRUE(eventually([] { return !link_view(5).found; }));
    EXPECT_EQ(in_queue(0x1403), 0u);
}

}  // namespace
