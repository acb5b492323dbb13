// ACL links against the scripted controller (manual stack timers): taking
// and releasing references, connection, idle release, cancel, disconnection,
// removal, the link reports and the look-ups by handle.
#include "hci/hci_link.h"

#include "hci/hci_arbiter.h"
#include "hci/hci_cbk.h"
#include "hci/hci_conf.h"
#include "hci/hci_le_connect.h"
#include "hci/hci_local.h"
#include "hci/hci_remote.h"
#include "le_link_fixture.h"
#include "sched/stack_timer.h"

namespace le_test {
namespace {

using le::hci_acl_link_t;

// Drives ACL links from both ends: a test takes or drops references on the stack side, injects
// events on the controller side, and then compares the commands written, a snapshot of the link's
// state and the reports sent to listeners. Work on the stack's own records runs through on_stack,
// and settle() comes between an injected event and the checks on its result. Time passes through
// expire_timers(). A link pointer stays useful after removal merely as an identity, for which
// state_of() answers with exists false. One connection attempt runs at a time, and several tests
// use that to hold a second link waiting.
Bytes create_connection(const bt_addr_t &a) {
    Bytes p = {0x30, 0x00, 0x30, 0x00, 0x00, a.type};
    p.insert(p.end(), a.addr, a.addr + 6);
    // Own address type 0, then little-endian fields: interval 0x0018 to 0x0028 (24 to 40 units of
    // 1.25 ms, so 30 to 50 ms), latency 0, supervision timeout 0x01F4 (500 units of 10 ms, so 5 s)
    // and event lengths 10 and 10.
    p.insert(p.end(), {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x0A, 0x00, 0x0A, 0x00});
    return cmd(le::kOpLeCreateConnection, p);
}

// The handle goes low byte first, so 0x0041 gives 41 00 13. The reason is fixed because the
// expected commands carry 0x13 whatever reason the caller gave.
Bytes disconnect(uint16_t handle) { return cmd(le::kOpDisconnect, {uint8_t(handle), uint8_t(handle >> 8), 0x13}); }

// ---- connection ----

TEST_F(LeLinkTest, AReferenceConnectsWithTheDefaultsAndASecondWaits) {
    const bt_addr_t a = peer_addr(0x66), b = peer_addr(0x67, 1);
    hci_acl_link_t *la = ref(a);
    ASSERT_NE(la, nullptr);
    // 0x01 selects HCI command packets. Comparing the whole list also shows that nothing else was
    // sent before the Create Connection.
    EXPECT_EQ(written_of(0x01), (std::vector<Bytes>{create_connection(a)}));
    uint8_t current = 0;
    ASSERT_TRUE(on_stack([&] { current = local()->le_arbiter[le::kArbCurrent]; }));
    EXPECT_EQ(current, 1);
    EXPECT_EQ(state_of(la).state, le::kLinkCreating);
    hci_acl_link_t *lb = ref(b);
    EXPECT_EQ(state_of(lb).state, le::kLinkWaiting) << "one connection at a time";
    EXPECT_EQ(written_of(0x01).size(), 1u);
    // The arguments are status, handle, role and peer. This one event makes the first link ready
    // and also ends the attempt that kept the second one waiting.
    ctrl.inject_le(0x01, conn_complete(0, 0x40, 0, a));
    settle();
    EXPECT_EQ(state_of(la).state, le::kLinkReady);
    EXPECT_EQ(state_of(la).flags, le::kLinkLocal);
    EXPECT_EQ(written_of(0x01).back(), create_connection(b)) << "the waiting link goes next";
    EXPECT_EQ(state_of(lb).state, le::kLinkCreating);
}

// One outcome of an LE Connection Complete. With referenced set, a local reference starts the
// attempt first; otherwise the event arrives for a peer without a link.
struct CompleteCase {
    const char *name;
    bool referenced;
    uint8_t status, role;
    bool exists;
    uint8_t flags;
    // Pairs of report event and reason, in order: 0 when the link is made, 2 and 3 when it
    // connects, 1 when it is removed.
    std::vector<std::pair<int, int>> events;
};

const CompleteCase kCompletes[] = {
    {"central", true, 0, 0, true, 0x03, {{0, 0}, {2, 0}, {3, 0}}},
    {"peripheral of a peer never asked for", false, 0, 1, true, 0x08, {{0, 0}, {2, 0}, {3, 0}}},
    {"failed attempt", true, 0x3E, 0, false, 0, {{0, 0}, {1, 0x3E}}},
};

TEST_F(LeLinkTest, ConnectionCompleteTable) {
    for (const CompleteCase &c : kCompletes) {
        SCOPED_TRACE(c.name);
        // Cleared before the reference is taken, because taking it already raises report 0, which
        // the expected list includes.
        Recorder::get().clear();
        // Each case gets its own peer, as links of earlier cases stay connected: 0x10 + 0 + 0 =
        // 0x10, 0x10 + 1 + 0 = 0x11 and 0x10 + 0 + 0x3E = 0x4E.
        const bt_addr_t a = peer_addr(uint8_t(0x10 + c.role + c.status));
        hci_acl_link_t *link = c.referenced ? ref(a) : nullptr;
        ctrl.inject_le(0x01, conn_complete(c.status, 0x20 + c.role, c.role, a));
        settle();
        // Without a reference the link is made by the event itself, so its handle, 0x21 in that
        // row, is the way to get at it.
        if (link == nullptr) {
            ASSERT_TRUE(on_stack([&] { link = le::hci_link_find_by_hdl(local(), 0x20 + c.role); }));
        }
        const State s = state_of(link);
        EXPECT_EQ(s.exists, c.exists);
        // A failed attempt leaves no link, so there are no flags or state to compare.
        if (c.exists) {
            EXPECT_EQ(s.flags, c.flags);
            EXPECT_EQ(s.state, le::kLinkReady);
        }
        EXPECT_EQ(events(), c.events);
    }
}

TEST_F(LeLinkTest, ASilentConnectionEndsAtItsTimeOutWithACancel) {
    // Scripted before the reference, because the Cancel goes out as soon as the Create Connection
    // times out.
    ctrl.on(le::kOpLeCreateConnectionCancel).complete({0});
    hci_acl_link_t *link = ref(peer_addr(0x66));
    // This first expiry ends the Create Connection command; the second one below ends the wait
    // that follows the successful Cancel.
    expire_timers();  // 10000 ms after the Command Status
    bool timed_out = false;
    // The recorder may hold errors of other commands too, so both the opcode and the status must
    // match.
    for (const Seen &s : Recorder::get().with_low(le::kKeyCommandError))
        timed_out |= s.opcode() == le::kOpLeCreateConnection && s.status() == le::kHciTimeout;
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(written_of(0x01).back(), cmd(le::kOpLeCreateConnectionCancel, {}));
    EXPECT_EQ(state_of(link).state, le::kLinkCancelling);
    // The cancel succeeded; no connection complete within 100 ms: 22.
    EXPECT_TRUE(state_of(link).cancel);
    expire_timers();
    EXPECT_FALSE(state_of(link).exists);
    // The removal carries 22 (0x16), not the time-out status that the command itself ended with.
    EXPECT_EQ(events().back(), std::make_pair(1, 22));
}

TEST_F(LeLinkTest, RemoteFeaturesAreStoredInTheLink) {
    connected(0x40);
    const Bytes features = {1, 2, 3, 4, 5, 6, 7, 8};
    // Status 0 and handle 0x0040, low byte first; the eight feature bytes follow.
    Bytes ev = {0x00, 0x40, 0x00};
    ev.insert(ev.end(), features.begin(), features.end());
    ctrl.inject_le(0x04, ev);
    // Sent second on purpose: if its two feature bytes were stored, they would overwrite the first
    // two of the complete event and show up in the comparison.
    ctrl.inject_le(0x04, {0x00, 0x40, 0x00, 9, 9});  // short: changes nothing
    settle();
    Bytes got;
    const bt_addr_t a = peer_addr(0x66);
    ASSERT_TRUE(on_stack([&] {
        // The bytes are copied while still on the stack's thread. A null result leaves got empty,
        // which fails the comparison with eight bytes.
        const uint8_t *f = le::hci_le_get_remote_features_by_bd_type(a.addr, 0);
        if (f != nullptr) got.assign(f, f + 8);
    }));
    EXPECT_EQ(got, features);
}

// Latency lengthens the span to cover: 800 with latency 1 spans 800 * 2 = 1600, like the row
// before it, and 40 with latency 40 spans 40 * 41 = 1640. All three end at 3200 (32 s), the
// largest value a controller accepts, while the short interval keeps the default 500.
TEST(SupervisionTimeout, StaysWithinTheControllersRange) {
    const std::tuple<uint16_t, uint16_t, uint16_t> rows[] = {
        {40, 0, 500}, {400, 0, 844}, {1600, 0, 3200}, {800, 1, 3200}, {40, 40, 3200}};
    for (const auto &[interval, latency, want] : rows)
        EXPECT_EQ(le::le_connect_supervision_timeout(interval, latency), want) << interval << "/" << latency;
}

// ---- references and release ----

TEST_F(LeLinkTest, AReleasedReadyLinkIsKeptFor5sThenDisconnected) {
    // connected() leaves the test holding one reference, so the single release below brings the
    // count to 0.
    hci_acl_link_t *link = connected(0x40);
    un_ref(link);
    EXPECT_TRUE(state_of(link).idle);
    // The one command is the Create Connection from setting the link up.
    EXPECT_EQ(written_of(0x01).size(), 1u) << "nothing yet";
    // A new reference within the time keeps it and reports it ready at once.
    Recorder::get().clear();
    ASSERT_TRUE(on_stack([&] { EXPECT_EQ(le::hci_acl_link_ref(link, le::kRefExistingLink), link); }));
    EXPECT_FALSE(state_of(link).idle);
    // A lone ready report: the link was neither made nor connected again.
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{3, 0}}));
    // Releasing again starts a new idle period, which the kill below must not cut short.
    un_ref(link);
    // kill is ignored while the idle timer runs.
    le::hci_acl_link_kill(link);
    settle();
    EXPECT_EQ(written_of(0x01).size(), 1u);
    expire_timers();
    EXPECT_EQ(written_of(0x01).back(), disconnect(0x40));
    const State s = state_of(link);
    EXPECT_EQ(s.state, le::kLinkDisconnecting);
    EXPECT_EQ(s.refs, 0);
    // Its Disconnection Complete removes it with the event's reason.
    ctrl.inject_event(0x05, {0x00, 0x40, 0x00, 0x16});
    settle();
    EXPECT_FALSE(state_of(link).exists);
    // The reason is the event's 0x16, not the 0x13 sent in the Disconnect.
    EXPECT_EQ(events().back(), std::make_pair(1, 0x16));
}

// Three scenarios share one fixture and run in this order; the checks on the full command list
// come first, while the peer-made link has caused no command of its own.
TEST_F(LeLinkTest, ReleaseTable) {
    // A peer-made link: a holder's release does nothing; a release at refs 0
    // forces.
    hci_acl_link_t *peer = peer_made(0x41);
    ASSERT_TRUE(on_stack([&] { le::hci_acl_link_ref(peer, le::kRefExistingLink); }));
    // Brings the count from 1 back to 0. Unlike a locally made link, this one does not go idle, so
    // no timer will disconnect it.
    un_ref(peer);
    EXPECT_FALSE(state_of(peer).idle);
    EXPECT_EQ(written_of(0x01).size(), 0u);
    un_ref(peer);
    EXPECT_EQ(written_of(0x01), (std::vector<Bytes>{disconnect(0x41)}));

    // hci_disconnect with any reason puts 0x13 on the wire.
    hci_acl_link_t *other = connected(0x42);
    // Called outside on_stack, so the command is looked for only after settle().
    le::hci_disconnect(0x42, 10);
    settle();
    EXPECT_EQ(written_of(0x01).back(), disconnect(0x42));
    EXPECT_EQ(state_of(other).state, le::kLinkDisconnecting);

    // A link in state 6 (another one is connecting) goes with 22, no command.
    ref(peer_addr(0x50));
    // The reference just taken on 0x50 occupies the single connection attempt, which is what keeps
    // this link waiting.
    hci_acl_link_t *waiting = ref(peer_addr(0x51));
    ASSERT_EQ(state_of(waiting).state, le::kLinkWaiting);
    // Counted after the other link's Create Connection went out, so an equal count later proves
    // that the release sent neither a Cancel nor a Disconnect.
    const size_t before = written_of(0x01).size();
    un_ref(waiting);
    EXPECT_FALSE(state_of(waiting).exists);
    EXPECT_EQ(events().back(), std::make_pair(1, 22));
    EXPECT_EQ(written_of(0x01).size(), before);
}

// What follows when a link is released while its connection attempt runs. cancel_status is the
// controller's answer to the Cancel, and reason is the one expected in the removal report.
struct CancelCase {
    const char *name;
    uint8_t cancel_status;
    bool late_complete;  // LE Connection Complete 0x02 within 100 ms
    int reason;
};

const CancelCase kCancels[] = {
    {"cancelled, the controller confirms", 0, true, 2},
    {"the cancel fails", 0x0C, false, 255},
    {"cancelled, no confirmation in 100 ms", 0, false, 22},  // last: its connection attempt never ends
};

TEST_F(LeLinkTest, CancelTable) {
    for (const CancelCase &c : kCancels) {
        SCOPED_TRACE(c.name);
        le_sim::ScriptedController &sc = ctrl;
        // times(1) limits the answer to this case, so the next case's script is not shadowed by
        // it.
        sc.on(le::kOpLeCreateConnectionCancel).complete({c.cancel_status}).times(1);
        // The reason doubles as a distinct address byte: 0x30 + 2 = 0x32, 0x30 + 255 = 0x12F cut
        // to 0x2F, and 0x30 + 22 = 0x46.
        const bt_addr_t a = peer_addr(uint8_t(0x30 + c.reason));
        hci_acl_link_t *link = ref(a);
        // Also proves that the previous case's attempt has ended; otherwise this link would be
        // waiting and its release would send no Cancel.
        ASSERT_EQ(state_of(link).state, le::kLinkCreating);
        un_ref(link);
        EXPECT_EQ(written_of(0x01).back(), cmd(le::kOpLeCreateConnectionCancel, {}));
        // Three ways out: the late event removes the link, the 100 ms wait removes it, or, when
        // the Cancel fails, it is already gone and nothing more has to happen.
        if (c.late_complete) {
            ctrl.inject_le(0x01, conn_complete(0x02, 0, 0, a));
            settle();
        } else if (c.cancel_status == 0) {
            EXPECT_TRUE(state_of(link).cancel);
            // Keeps the Create Connection's own period out of the coming expiry, so that the
            // removal is due to the short wait.
            not_due(le::kOpLeCreateConnection);  // 100 ms pass, not 10 s
            expire_timers();
        }
        EXPECT_FALSE(state_of(link).exists);
        EXPECT_EQ(events().back(), std::make_pair(1, c.reason));
        if (c.cancel_status != 0) {
            // The controller ends the attempt later; nothing is left to remove.
            ctrl.inject_le(0x01, conn_complete(0x02, 0, 0, a));
            settle();
            // A last report with reason 2 would mean that the late event had been taken for
            // another removal.
            EXPECT_EQ(events().back(), std::make_pair(1, c.reason));
        }
    }
}

TEST_F(LeLinkTest, ReferencesOnlyOnLiveLinksAndNeverBeyond255) {
    hci_acl_link_t *link = connected(0x40);
    // connected() holds the first reference and the loop adds 254, which makes 255.
    for (int i = 1; i < 255; ++i)
        ASSERT_TRUE(on_stack([&] { ASSERT_EQ(le::hci_acl_link_ref(link, le::kRefExistingLink), link); }));
    EXPECT_EQ(state_of(link).refs, 255);
    // The 256th reference is refused with null and the count stays at 255 instead of wrapping to
    // 0.
    ASSERT_TRUE(on_stack([&] { EXPECT_EQ(le::hci_acl_link_ref(link, le::kRefExistingLink), nullptr); }));
    EXPECT_EQ(state_of(link).refs, 255);
    // Outstanding references do not keep a link alive: all 255 are still held when the
    // disconnection removes it.
    ctrl.inject_event(0x05, {0x00, 0x40, 0x00, 0x13});
    settle();
    ASSERT_FALSE(state_of(link).exists);
    ASSERT_TRUE(on_stack([&] { EXPECT_EQ(le::hci_acl_link_ref(link, le::kRefExistingLink), nullptr); }));
}

// ---- disconnection ----

TEST_F(LeLinkTest, AFailedDisconnectionLeavesTheLink) {
    hci_acl_link_t *link = connected(0x40);
    // The first byte is the status. With 0x0C the disconnection did not take place, so the reason
    // at the end has no effect.
    ctrl.inject_event(0x05, {0x0C, 0x40, 0x00, 0x13});
    settle();
    EXPECT_EQ(state_of(link).state, le::kLinkReady);
    // After its own Disconnect it stays disconnecting.
    le::hci_acl_link_kill(link);
    settle();
    // The same event as above, now after a Disconnect of our own: the link does not fall back to
    // ready.
    ctrl.inject_event(0x05, {0x0C, 0x40, 0x00, 0x13});
    settle();
    EXPECT_EQ(state_of(link).state, le::kLinkDisconnecting);
}

// ---- removal ----

struct RemovalCase {
    const char *name;
    // Runs on the stack's thread and gets both the controller record and the link; each row uses
    // what its way of removal needs.
    void (*remove)(le::hci_local_t *local, hci_acl_link_t *link);
    int reason;
    // Whether the removal report carries an all-zero peer, as it does when the remote record is
    // what was removed.
    bool peer_zero;
};

const RemovalCase kRemovals[] = {
    {"its controller", [](le::hci_local_t *l, hci_acl_link_t *) { le::hci_link_remove_by_lr(l); }, 58, false},
    {"its remote record", [](le::hci_local_t *, hci_acl_link_t *k) { le::hci_remote_remove(k->remote); }, 58, true},
    {"everything", [](le::hci_local_t *, hci_acl_link_t *) { le::hci_link_remove_all(); }, 255, false},
    {"hardware error", [](le::hci_local_t *l, hci_acl_link_t *) {
         uint8_t code = 1;
         le::hci_ev_hardware_error(l, &code, 1);
     }, 3, false},
};

TEST_F(LeLinkTest, RemovalTable) {
    for (const RemovalCase &c : kRemovals) {
        SCOPED_TRACE(c.name);
        Recorder::get().clear();
        // The 3 is the number of credits, all of which must be back once the link is gone.
        set_pool(1, 251, 3);
        ASSERT_TRUE(on_stack([&] {
            // Host flow control has to be on before data arrives, so that the received packet
            // counts as unacknowledged and its return can be seen after the removal.
            local()->flags |= le::kLocalHostFlowControl;
            local()->host_acl_num = local()->host_acl_announced = 8;
        }));
        hci_acl_link_t *link = connected(0x40);
        // A command of the link outstanding, two packets out, a buffer queued
        // that asks for its release report, one packet received.
        ctrl.on(0x2016).status(0).times(1);
        // The link is passed as the command's owner. The script answers with a Command Status and
        // no completing event, so the command is still outstanding at the removal.
        le::hci_cmd_send_func(link, structure({0x40, 0x00}), word_ev(0x2016, 2, 0x44));
        buff_t *b = _buff_new_s(600, 8);
        // Sets the request for a release report directly in the buffer's header, at byte offset
        // 10.
        reinterpret_cast<uint8_t *>(b)[10] = le::kAclReportRelease;
        // The high half is the caller's tag and the low half the handle: 0x00770040 means tag 0x77
        // on handle 0x40. The tag comes back in the release report.
        le::hci_acl_data_send(b, (0x77u << 16) | 0x40, 0);
        ctrl.inject_acl(0x40, 2, l2cap_frame(4, 2));
        settle();
        // These two checks make sure there is something to clean up; without them the removal
        // could pass with nothing to do.
        ASSERT_EQ(state_of(link).tx_outstanding, 2);
        ASSERT_EQ(state_of(link).rx_unacked, 1);
        // Marks the end of the set-up traffic, so that the later comparison covers what the
        // removal wrote.
        const size_t before = ctrl.written().size();
        ASSERT_TRUE(on_stack([&] { c.remove(local(), link); }));
        settle();
        EXPECT_FALSE(state_of(link).exists);
        const auto reps = link_reports();
        // back() on an empty vector is undefined, hence the assertion first.
        ASSERT_FALSE(reps.empty());
        EXPECT_EQ(reps.back().event, le::kLinkRemoved);
        EXPECT_EQ(reps.back().reason, c.reason);
        const bt_addr_t zero{};
        EXPECT_EQ(std::memcmp(&reps.back().peer, &zero, sizeof zero) == 0, c.peer_zero);
        bool ended = false;
        // The owner is compared as well, which ties the ended command to this link. The status 260
        // does not fit in the one-byte status of an HCI event, so it was set on the host side.
        for (const Seen &s : Recorder::get().with_low(le::kKeyCommandError))
            ended |= s.opcode() == 0x2016 && s.status() == le::kHciRemovedLocally && s.owner == link;
        EXPECT_TRUE(ended) << "the link's command ends with 260";
        EXPECT_EQ(release_reports(), (std::vector<uint32_t>{0x77}));
        EXPECT_EQ(credits(), 3) << "its credits are back";
        // The unacknowledged packet is reported; for everything, an
        // emergency Disconnect goes too.
        std::vector<Bytes> want = {cmd(0x0C35, {1, 0x40, 0x00, 1, 0})};
        // Order matters in the comparison: the packet is acknowledged first, then the Disconnect
        // goes out.
        if (c.reason == 255) want.push_back(disconnect(0x40));
        auto after = written_of(0x01, before);
        EXPECT_EQ(after, want);
        // Whatever is left of the last case.
        ASSERT_TRUE(on_stack([&] { le::hci_link_remove_all(); }));
        settle();
    }
}

// A link whose cancel is outstanding goes with its controller: its cancel
// ends with 260 and ends nothing else; every link is removed once, with 58.
TEST_F(LeLinkTest, ControllerRemovalWithACancelOutstanding) {
    // The Cancel is left unanswered, so it is still outstanding when the controller is removed.
    ctrl.on(le::kOpLeCreateConnectionCancel).silent();
    hci_acl_link_t *a = ref(peer_addr(0x50));
    hci_acl_link_t *b = ref(peer_addr(0x51));
    // Dropping the reference of the connecting link sends the Cancel; the other link stays
    // waiting.
    un_ref(a);
    ASSERT_EQ(state_of(a).state, le::kLinkCancelling);
    ASSERT_EQ(state_of(b).state, le::kLinkWaiting);
    // Drops the reports of the two links being made, leaving just the removals to compare.
    Recorder::get().clear();
    ASSERT_TRUE(on_stack([&] { le::hci_link_remove_by_lr(local()); }));
    settle();
    EXPECT_FALSE(state_of(a).exists);
    EXPECT_FALSE(state_of(b).exists);
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{1, 58}, {1, 58}}));
}

// ---- reports ----

TEST_F(LeLinkTest, ReportsCarryTheLinkAsItIs) {
    // Set before the link is made, because the very first report already carries the local
    // address.
    ASSERT_TRUE(on_stack([&] { local()->public_addr = peer_addr(0x99); }));
    hci_acl_link_t *link = connected(0x40);
    le::hci_disconnect(0x40, 10);
    settle();
    // The reason 0x16 differs from both the 10 passed in and the 0x13 sent, so the last report
    // shows which of them it took.
    ctrl.inject_event(0x05, {0x00, 0x40, 0x00, 0x16});
    settle();
    const auto reps = link_reports();
    // Asserted, not merely expected, since the loop indexes want_events by the same count.
    ASSERT_EQ(reps.size(), 4u);
    const int want_events[] = {0, 2, 3, 1};
    const bt_addr_t own = peer_addr(0x99);
    bt_addr_t peer = peer_addr(0x66);
    peer.flags = 0x05;  // LE, identity known
    for (size_t i = 0; i < reps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reps[i].event, want_events[i]);
        EXPECT_EQ(reps[i].link, link);
        // The first report is raised when the link is made, before the controller has assigned a
        // handle.
        EXPECT_EQ(reps[i].handle, i == 0 ? 0 : 0x40);
        EXPECT_EQ(reps[i].flags, i == 0 ? 0 : 0x03) << "made, then marked as the local side's";
        EXPECT_EQ(std::memcmp(&reps[i].local, &own, sizeof own), 0);
        EXPECT_EQ(std::memcmp(reps[i].peer.addr, peer.addr, 6), 0);
        EXPECT_EQ(reps[i].reason, i == 3 ? 0x16 : 0);
    }
    // Checks the raw payload size of the link reports, which the field comparisons above would not
    // reveal.
    for (const Seen &s : Recorder::get().of(kLinkTag))
        if (s.low() == le::kKeyLeLink) {
            EXPECT_EQ(s.data.size(), sizeof(le::hci_acl_link_report_t));
        }
}

// ---- handles ----

// Links waiting to connect carry handle 0; a connected link on handle 0
// gets everything of its handle.
TEST_F(LeLinkTest, OnlyLinksWithAHandleAreFoundByIt) {
    // 0x0000 is a valid connection handle, so a look-up cannot treat it as meaning no handle.
    hci_acl_link_t *conn = peer_made(0x0000);
    hci_acl_link_t *creating = ref(peer_addr(0x50));
    hci_acl_link_t *waiting = ref(peer_addr(0x51));
    ASSERT_EQ(state_of(creating).state, le::kLinkCreating);
    ASSERT_EQ(state_of(waiting).state, le::kLinkWaiting);
    // Data.
    ctrl.inject_acl(0x0000, 2, l2cap_frame(4, 3));
    settle();
    ASSERT_EQ(Frames::get().all().size(), 1u);
    // The frame arrived once, and neither of the unconnected links took any part of it.
    EXPECT_EQ(state_of(creating).rx_pending + state_of(waiting).rx_pending, 0u);
    // Completed packets.
    buff_t *b = _buff_new_s(10, 8);
    le::hci_acl_data_send(b, 0, 0);
    settle();
    ASSERT_EQ(state_of(conn).tx_outstanding, 1);
    // Number Of Completed Packets with one entry: handle 0x0000, one packet. It must lower the
    // connected link's count.
    ctrl.inject_event(0x13, {1, 0x00, 0x00, 1, 0});
    settle();
    EXPECT_EQ(state_of(conn).tx_outstanding, 0);
    // The 0x2019 period: the link's.
    send(le::kOpLeEnableEncryption, Bytes(28, 0));
    settle();
    // Stays 0, and so fails the comparison below, if no outstanding 0x2019 command with a timer is
    // found.
    uint32_t period = 0;
    ASSERT_TRUE(on_stack([&] {
        for (auto *n = static_cast<hci_command_node_t *>(local()->commands.first); n != nullptr;
             n = static_cast<hci_command_node_t *>(list_next(n)))
            if (n->opcode == le::kOpLeEnableEncryption && n->timer != nullptr) period = n->timer->timeout;
    }));
    EXPECT_EQ(period, le::g_hci_start_encryption_timeout + 500);
    // Disconnect of any handle: the connected one's.
    send(le::kOpDisconnect, {0xFF, 0xFF, 0x13, 0x00});
    settle();
    // The 0xFFFF given by the caller was replaced by the connected link's handle, so the
    // parameters on the wire are 00 00 13.
    EXPECT_EQ(written_of(0x01).back(), disconnect(0x0000));
    // Disconnection Complete.
    ctrl.inject_event(0x05, {0x00, 0x00, 0x00, 0x13});
    settle();
    // Only the link that really has handle 0 goes; the two that merely carry the value stay.
    EXPECT_FALSE(state_of(conn).exists);
    EXPECT_TRUE(state_of(creating).exists);
    EXPECT_TRUE(state_of(waiting).exists);
}

TEST_F(LeLinkTest, DisconnectOfAnyHandleGoesAsItIsWithoutAConnectedLink) {
    // This link is still connecting and has no handle that could take the place of 0xFFFF.
    ref(peer_addr(0x50));
    send(le::kOpDisconnect, {0xFF, 0xFF, 0x13, 0x00});
    settle();
    EXPECT_EQ(written_of(0x01).back(), disconnect(0xFFFF));
}

}  // namespace
}  // namespace le_test
