// The LE event rows against the scripted controller: raw LE Meta events
// injected, and the remote records, links, 0x59 reports and commands that
// follow; bad records logged and dropped.
#include "hci/hci_le_event.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hci/hci_addr.h"
#include "hci/hci_conf.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_le_connect.h"
#include "hci/hci_link.h"
#include "hci/hci_remote.h"
#include "le_link_fixture.h"
#include "smp/smp_crypto.h"
#include "stack/ble_conf.h"

namespace le_test {
namespace {

// Recorder files each row's records under a tag, so remote_reports() can fetch these alone with
// of(kRemoteTag), apart from link reports and command completions.
constexpr int kRemoteTag = 46;
const le::hci_cbk_row_t kRemoteRows[] = {{le::kKeyRemoteChanged, Recorder::tagged_row<kRemoteTag>}};

// One advertising report: event type, address, data, RSSI.
Bytes report(uint8_t type, const bt_addr_t &a, const Bytes &data, int8_t rssi) {
    // The length byte comes from the data itself, so a single report is always consistent: data
    // {2, 1, 6} gives 1 + 1 + 6 + 1 + 3 + 1 = 13 bytes. Malformed events are made later, by a
    // wrong count or by cutting the finished bytes.
    Bytes b = {type, a.type};
    b.insert(b.end(), a.addr, a.addr + 6);
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(uint8_t(rssi));
    return b;
}

// The count is the caller's and is not checked against the reports, which lets a test claim none
// or more than it sends.
Bytes reports_event(uint8_t count, std::initializer_list<Bytes> reports) {
    Bytes b = {count};
    for (const Bytes &r : reports) b.insert(b.end(), r.begin(), r.end());
    return b;
}

// The 0x59 record: address, flags, kind, class, dev class, RSSI, n, data.
struct RemoteSeen {
    // Seven bytes from the start of the record; the address comparison below uses the first six.
    Bytes addr;
    uint8_t kind;
    int8_t rssi;
    Bytes data;
};

// The base class brings up the host and the scripted controller; this one adds the remote-changed
// row, the controller's answers to commands the events can cause, and a known public address.
// Tests inject an event, call settle() so the stack has handled it, then read back the recorded
// reports, the written commands or the stack's own state.
class LeEventTest : public LeLinkTest {
 protected:
    void SetUp() override {
        LeLinkTest::SetUp();
        le::hci_cbk_reg(kRemoteRows, std::size(kRemoteRows));
        ctrl.on(0x2020).complete({0});
        ctrl.on(0x2021).complete({0});
        for (uint16_t op : {0x2005, 0x2006, 0x200A, 0x200B, 0x200C}) ctrl.on(op).complete({0});
        // The local record is touched on the stack's thread, here and in the tests. The
        // directed-report tests repeat these six bytes as "mine", so the two must stay equal.
        ASSERT_TRUE(on_stack([&] {
            static const uint8_t pub[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
            std::memcpy(local()->public_addr.addr, pub, 6);
        }));
        settle();
    }
    // A filter of 0 returns every kind, so kind 0 cannot be asked for by itself.
    static std::vector<RemoteSeen> remote_reports(uint8_t kind_filter = 0) {
        std::vector<RemoteSeen> out;
        for (const Seen &s : Recorder::get().of(kRemoteTag)) {
            // Byte 14 is read and the data starts at 15, so a shorter record would be read past
            // its end. ADD_FAILURE marks the test failed but lets the loop go on to the other
            // records.
            if (s.data.size() < 15) {
                ADD_FAILURE() << "short 0x59 record";
                continue;
            }
            RemoteSeen r{Bytes(s.data.begin(), s.data.begin() + 7), s.data[8], int8_t(s.data[13]),
                         Bytes(s.data.begin() + 15, s.data.end())};
            // The record's own length byte must match what follows it: three data bytes make a
            // record of 18 bytes with 3 at offset 14.
            EXPECT_EQ(size_t(s.data[14]), r.data.size());
            if (kind_filter == 0 || r.kind == kind_filter) out.push_back(r);
        }
        return out;
    }
    // Returns the parameters of every written command with this opcode since the controller began
    // recording, oldest first. Nothing here clears that record, so a count taken twice in one test
    // is cumulative.
    std::vector<std::pair<uint16_t, Bytes>> written_commands(uint16_t opcode) {
        std::vector<std::pair<uint16_t, Bytes>> out;
        for (const Bytes &p : ctrl.written()) {
            // Byte 0 is the packet type, 1 for a command; the opcode follows low byte first, then
            // the length, so parameters start at offset 4. Bytes 01 21 20 03 open command 0x2021
            // with three parameter bytes.
            if (p.size() < 4 || p[0] != 1) continue;
            const uint16_t op = uint16_t(p[1] | (p[2] << 8));
            if (op == opcode) out.emplace_back(op, Bytes(p.begin() + 4, p.end()));
        }
        return out;
    }
    // The arbiter's current state, fetched on the stack's thread. If that call fails the result is
    // 0 and the test is marked failed, so a 0 alone proves nothing.
    int current() {
        int c = 0;
        EXPECT_TRUE(on_stack([&] { c = local()->le_arbiter[le::kArbCurrent]; }));
        return c;
    }
};

TEST_F(LeEventTest, AdvertisingReportsAreReadWithinTheirRecord) {
    const bt_addr_t a = peer_addr(0xA1, 0);
    const bt_addr_t b = peer_addr(0xB2, 1);
    struct Row {
        const char *what;
        Bytes event;
        std::vector<std::pair<uint8_t, Bytes>> seen;  // kind, data
    };
    // Kinds are not the event types sent: types 0 and 2 are both reported as kind 3, and type 4 as
    // kind 4.
    const Row rows[] = {
        {"one report", reports_event(1, {report(0, a, {2, 1, 6}, -40)}), {{3, {2, 1, 6}}}},
        {"two reports in one event", reports_event(2, {report(0, a, {7}, -40), report(4, b, {9, 9}, -50)}),
         {{3, {7}}, {4, {9, 9}}}},
        {"data length 0", reports_event(1, {report(2, a, {}, -40)}), {{3, {}}}},
        {"a report past the record", [&] {
             // The second report is 13 bytes long. Cutting two removes its RSSI and last data byte
             // while its length byte still says 3, so it must be dropped and the first report
             // kept.
             Bytes e = reports_event(2, {report(0, a, {1}, -40), report(0, b, {1, 2, 3}, -40)});
             e.resize(e.size() - 2);
             return e;
         }(),
         {{3, {1}}}},
        {"count 0", reports_event(0, {report(0, a, {1}, -40)}), {}},
        {"count beyond the reports", reports_event(3, {report(0, a, {5}, -40)}), {{3, {5}}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Without this, reports from earlier rows would be counted again in this one.
        Recorder::get().clear();
        ctrl.inject_le(0x02, row.event);
        settle();
        const std::vector<RemoteSeen> got = remote_reports();
        std::vector<std::pair<uint8_t, Bytes>> seen;
        for (const RemoteSeen &r : got) {
            // Records of kind 255 arrive under the same key, so they are left out and just the
            // advertising reports are compared.
            if (r.kind != 255) seen.emplace_back(r.kind, r.data);
        }
        EXPECT_EQ(seen, row.seen);
    }
    // RSSI and address of the first row's report.
    Recorder::get().clear();
    ctrl.inject_le(0x02, reports_event(1, {report(0, a, {2, 1, 6}, -40)}));
    settle();
    const auto got = remote_reports(3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rssi, -40);
    EXPECT_EQ(Bytes(got[0].addr.begin(), got[0].addr.begin() + 6), Bytes(a.addr, a.addr + 6));
}

// Event type 1 makes the host connect without being asked. The second identical report must add
// nothing: the command count is cumulative, so 1 after both means the waiting link held the second
// one back.
TEST_F(LeEventTest, AnAdvDirectIndStartsOneConnection) {
    const bt_addr_t a = peer_addr(0xA1, 0);
    ctrl.inject_le(0x02, reports_event(1, {report(1, a, {}, -40)}));
    settle();
    EXPECT_EQ(written_commands(le::kOpLeCreateConnection).size(), 1u);
    EXPECT_EQ(current(), 1);
    ctrl.inject_le(0x02, reports_event(1, {report(1, a, {}, -40)}));
    settle();
    EXPECT_EQ(written_commands(le::kOpLeCreateConnection).size(), 1u) << "a second one while the link waits";
}

// One element of a Directed Advertising Report: {type 1, addr type, addr,
// direct addr type, direct addr, rssi}.
Bytes directed_element(const bt_addr_t &from, uint8_t dtype, const uint8_t *daddr) {
    // Each element has a fixed size, 1 + 1 + 6 + 1 + 6 + 1 = 16 bytes, with no length byte of its
    // own.
    Bytes e = {1, from.type};
    e.insert(e.end(), from.addr, from.addr + 6);
    e.push_back(dtype);
    e.insert(e.end(), daddr, daddr + 6);
    e.push_back(uint8_t(-60));
    return e;
}

// Here the count always matches the elements, unlike reports_event().
Bytes directed_event(std::initializer_list<Bytes> elements) {
    Bytes ev = {uint8_t(elements.size())};
    for (const Bytes &e : elements) ev.insert(ev.end(), e.begin(), e.end());
    return ev;
}

TEST_F(LeEventTest, ADirectedReportToThisDeviceConnects) {
    const bt_addr_t a = peer_addr(0xA1, 0);
    const bt_addr_t c = peer_addr(0xC3, 0);
    const uint8_t other[6] = {9, 9, 9, 9, 9, 9};
    const uint8_t mine[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The element for another device comes first, so the handler must pass over it and still reach
    // the second.
    Bytes ev = directed_event({directed_element(c, 1, other), directed_element(a, 1, mine)});
    ev.push_back(0x77);  // a partial third element is not taken
    ctrl.inject_le(0x0B, ev);
    settle();
    const auto creates = written_commands(le::kOpLeCreateConnection);
    ASSERT_EQ(creates.size(), 1u);
    // In LE Create Connection the scan interval (2), window (2), filter policy (1) and peer
    // address type (1) come before the peer address, hence offset 6. Five of its six bytes are
    // compared.
    EXPECT_EQ(Bytes(creates[0].second.begin() + 6, creates[0].second.begin() + 11), Bytes(a.addr, a.addr + 5));
    EXPECT_EQ(remote_reports(255).size() >= 2, true);
}

// With privacy as central (a resolvable own address in use), an element is
// for this device when its direct address resolves with the local IRK (not
// when it is the public address), and that address becomes the own address.
TEST_F(LeEventTest, UnderPrivacyADirectedReportToAnAddressOfOurIrkConnects) {
    le::g_config_le_master_use_privacy = 1;
    uint8_t ours[6] = {};
    ASSERT_TRUE(on_stack([&] {
        le::le_local_set_own_addr(local(), le::kOwnPrivate, le::le_privacy(local()), 0);
        le::le_addr_resolvable_gen(ours, 6);
    }));
    settle();
    // Addresses are stored low byte first, so the class is in the top two bits of the last byte:
    // 0x56 >> 6 is 1, resolvable. The address therefore fails on the IRK and not on its class.
    const uint8_t foreign[6] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x56};  // resolvable class, another IRK
    const uint8_t mine[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    const bt_addr_t a = peer_addr(0xA1, 0);
    // The two elements that must not match come first, so a handler that accepted either would
    // connect to 0xC3 or 0xC4 instead of 0xA1.
    ctrl.inject_le(0x0B, directed_event({directed_element(peer_addr(0xC3, 0), 1, foreign),
                                         directed_element(peer_addr(0xC4, 0), 1, mine),
                                         directed_element(a, 1, ours)}));
    settle();
    const auto creates = written_commands(le::kOpLeCreateConnection);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(Bytes(creates[0].second.begin() + 6, creates[0].second.begin() + 11), Bytes(a.addr, a.addr + 5));
    bt_addr_t own{};
    ASSERT_TRUE(on_stack([&] { own = local()->own_addr; }));
    EXPECT_EQ(Bytes(own.addr, own.addr + 6), Bytes(ours, ours + 6));
    EXPECT_EQ(own.type, 1);
    le::g_config_le_master_use_privacy = 0;
}

TEST_F(LeEventTest, ConnectionCompleteRows) {
    // Role 0 for the link being connected.
    le::hci_acl_link_t *mine = ref(peer_addr(0x66));
    // Asking for the link already moved the arbiter to 1, the state the completion below has to
    // end.
    EXPECT_EQ(current(), 1);
    ctrl.inject_le(0x01, conn_complete(0, 0x40, 0, peer_addr(0x66)));
    settle();
    State s = state_of(mine);
    EXPECT_EQ(s.handle, 0x40);
    EXPECT_EQ(s.flags & 0x03, 0x03);
    EXPECT_EQ(current(), 0);
    // A handle another live link holds: dropped, the first link intact.
    ctrl.inject_le(0x01, conn_complete(0, 0x40, 1, peer_addr(0x99)));
    settle();
    s = state_of(mine);
    EXPECT_TRUE(s.exists);
    EXPECT_EQ(s.handle, 0x40);
    le::hci_acl_link_t *other = nullptr;
    ASSERT_TRUE(on_stack([&] {
        bt_addr_t p = peer_addr(0x99);
        le::hci_remote_t *r = le::hci_remote_find_by_addr(&p);
        // A null result covers both outcomes, no remote record for the peer or a record without an
        // LE link.
        other = r != nullptr ? le::hci_acl_link_find_by_lr(local(), r, le::kLinkLe) : nullptr;
    }));
    EXPECT_EQ(other, nullptr);
    // Role 1 from a peer the host did not connect to, while advertising.
    // Advertising stops with the connection; scanning (still wanted) runs on.
    ASSERT_TRUE(on_stack([&] {
        // The arbiter is set by hand to stand for advertising with scanning wanted; the peer's
        // connection must take it from 4 to 2.
        local()->le_arbiter[le::kArbTarget] = le::kArbWantScan;
        local()->le_arbiter[le::kArbCurrent] = 4;
    }));
    le::hci_acl_link_t *theirs = peer_made(0x41, 0x55);
    ASSERT_NE(theirs, nullptr);
    // The mask keeps bits 0, 1 and 3. A link the peer made has bit 3 alone, while the host's own
    // link above had bits 0 and 1 set.
    EXPECT_EQ(state_of(theirs).flags & 0x0B, 0x08);
    EXPECT_EQ(current(), 2);
    // Now nothing is wanted, so the same kind of connection must end at 0 and not go back to
    // scanning.
    ASSERT_TRUE(on_stack([&] {
        local()->le_arbiter[le::kArbTarget] = 0;
        local()->le_arbiter[le::kArbCurrent] = 3;
    }));
    // Handle and peer are both new because 0x40 and 0x41 belong to live links, and a repeated
    // handle would be dropped as above.
    peer_made(0x42, 0x56);
    EXPECT_EQ(current(), 0);
}

// The completion carries status 2 and no usable handle, so the link has to be found without one.
// That status comes out as the reason in the link report, and the arbiter returns to 0.
TEST_F(LeEventTest, AFailedConnectionAfterACancelRemovesTheWaitingLink) {
    le::hci_acl_link_t *link = ref(peer_addr(0x66));
    ctrl.inject_le(0x01, conn_complete(0x02, 0, 0, peer_addr(0x66)));
    settle();
    EXPECT_FALSE(state_of(link).exists);
    const auto reps = link_reports();
    ASSERT_FALSE(reps.empty());
    EXPECT_EQ(reps.back().reason, 2);
    EXPECT_EQ(current(), 0);
}

TEST_F(LeEventTest, EnhancedConnectionCompleteWithAResolvedPeer) {
    const uint8_t id[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0xC6};
    const uint8_t peer_rpa[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x46};
    const uint8_t local_rpa[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x4F};
    // Status 0, handle 0x0042, role 1, then peer address type 3, a random identity address the
    // controller has resolved. The identity, the local and the peer's resolvable address follow,
    // in that order.
    Bytes ev = {0, 0x42, 0x00, 1, 3};
    ev.insert(ev.end(), id, id + 6);
    ev.insert(ev.end(), local_rpa, local_rpa + 6);
    ev.insert(ev.end(), peer_rpa, peer_rpa + 6);
    ev.insert(ev.end(), {0x28, 0, 0, 0, 0xF4, 1, 0});
    ctrl.inject_le(0x0A, ev);
    settle();
    ASSERT_TRUE(on_stack([&] {
        bt_addr_t ida{};
        std::memcpy(ida.addr, id, 6);
        // Type 3 is stored as plain random, 1, so the lookup by identity must use 1.
        ida.type = 1;
        le::hci_remote_t *r = le::hci_remote_find_by_addr(&ida);
        // An ASSERT inside the lambda leaves the lambda alone; it keeps the lines below from using
        // a null record.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::memcmp(r->id_addr.addr, id, 6), 0);
        EXPECT_EQ(std::memcmp(r->cur_addr.addr, peer_rpa, 6), 0);
        EXPECT_EQ(r->cur_addr.type, 1);
        le::hci_acl_link_t *l = le::hci_link_find_by_hdl(local(), 0x42);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->remote, r);
        EXPECT_EQ(std::memcmp(local()->own_addr.addr, local_rpa, 6), 0);
    }));
}

TEST_F(LeEventTest, RemoteFeaturesUpdatesAndParameterRequests) {
    le::hci_acl_link_t *link = connected(0x40);
    // Remote features: known handle stores, unknown does nothing.
    ctrl.inject_le(0x04, {0, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    // Sent after the good record, so if the unknown handle wrongly reached this link, the 9s would
    // overwrite the values checked below.
    ctrl.inject_le(0x04, {0, 0x41, 0x00, 9, 9, 9, 9, 9, 9, 9, 9});
    settle();
    ASSERT_TRUE(on_stack([&] { EXPECT_EQ(link->le_features[0], 1); EXPECT_EQ(link->le_features[7], 8); }));
    // Parameter requests: accepted for a known handle, refused otherwise.
    ctrl.inject_le(0x06, {0x40, 0x00, 0x10, 0x00, 0x20, 0x00, 0x02, 0x00, 0x90, 0x01});
    ctrl.inject_le(0x06, {0x41, 0x00, 0x10, 0x00, 0x20, 0x00, 0x02, 0x00, 0x90, 0x01});
    settle();
    const auto ok = written_commands(0x2020);
    ASSERT_EQ(ok.size(), 1u);
    // The handle, interval range, latency and time-out are echoed from the request; the host adds
    // the two closing values, 0x000A each, for the connection event length.
    EXPECT_EQ(ok[0].second, (Bytes{0x40, 0x00, 0x10, 0x00, 0x20, 0x00, 0x02, 0x00, 0x90, 0x01, 0x0A, 0x00, 0x0A, 0x00}));
    const auto neg = written_commands(0x2021);
    ASSERT_EQ(neg.size(), 1u);
    // A refusal carries just the handle and the reason, 0x3B, unacceptable connection parameters.
    EXPECT_EQ(neg[0].second, (Bytes{0x41, 0x00, 0x3B}));
}

TEST_F(LeEventTest, AConnectionUpdateRestartsTheEncryptionTimeOut) {
    connected(0x40);
    // LE Enable Encryption takes handle (2), random number (8), diversifier (2) and key (16), 28
    // bytes. Only the handle matters to this test.
    Bytes p(28, 0);
    p[0] = 0x40;
    send(le::kOpLeEnableEncryption, p);
    settle();
    // Gives 0 when the command is no longer queued or has no timer, so each comparison below also
    // shows that the command is still outstanding.
    auto period = [&] {
        uint32_t t = 0;
        EXPECT_TRUE(on_stack([&] {
            hci_command_node_t *n = le::hci_command_find_by_op_code(local(), le::kOpLeEnableEncryption);
            if (n != nullptr && n->timer != nullptr) t = n->timer->timeout;
        }));
        return t;
    };
    const uint32_t saved = le::g_hci_start_encryption_timeout;
    EXPECT_EQ(period(), saved + 500);
    // The restart takes the period anew: a changed setting shows it.
    le::g_hci_start_encryption_timeout = saved + 1000;
    ctrl.inject_le(0x03, {0, 0x41, 0x00, 0x28, 0, 0, 0, 0xF4, 1});  // another handle: nothing
    settle();
    EXPECT_EQ(period(), saved + 500);
    ctrl.inject_le(0x03, {0, 0x40, 0x00, 0x28, 0, 0, 0, 0xF4, 1});
    settle();
    // The new setting plus the fixed 500: saved + 1000 + 500.
    EXPECT_EQ(period(), saved + 1500);
    // The setting is global and would carry over into later tests. The checks since it was changed
    // are EXPECTs, so this line is reached even when one of them fails.
    le::g_hci_start_encryption_timeout = saved;
}

TEST_F(LeEventTest, ShortRecordsAreLoggedAndDropped) {
    le::hci_acl_link_t *link = connected(0x40);
    // settle() runs inside the capture because the events are handled on another thread; outside
    // it, their log lines could come too late to be counted.
    const std::string out = stdout_of([&] {
        ctrl.inject_le(0x01, {0, 0x41, 0x00, 1});
        ctrl.inject_le(0x0A, {0, 0x42, 0x00, 1, 0, 1, 2, 3});
        ctrl.inject_le(0x03, {0, 0x40});
        ctrl.inject_le(0x04, {0, 0x40, 0x00, 1, 2});
        ctrl.inject_le(0x06, {0x40, 0x00, 0x10});
        settle();
    });
    EXPECT_EQ(count_of(out, "too short"), 5u) << out;
    // Three of the short records name handle 0x40, and none may disturb the live link or draw an
    // answer to the parameter request.
    EXPECT_TRUE(state_of(link).exists);
    EXPECT_TRUE(written_commands(0x2020).empty());
    EXPECT_TRUE(written_commands(0x2021).empty());
}

}  // namespace
}  // namespace le_test
