// The ACL data path against the scripted controller (manual stack timers):
// fragmentation under credits, the QoS queues, credits back, release
// reports, refusals, reassembly, held data and controller-to-host flow
// control. Packets are compared with packets written from the HCI ACL data
// packet format by hand.
#include "hci/hci_acl.h"

#include <atomic>
#include <thread>

#include "hci/hci_cbk.h"
#include "hci/hci_local.h"
#include "le_link_fixture.h"

namespace le_test {
namespace {

using le::hci_acl_link_t;

// An outgoing buffer with the payload, head room, class, tag and report bit.
buff_t *out_buf(const Bytes &payload, uint16_t headroom = 12, uint8_t cls = 0, bool report = false) {
    // The head room starts at byte 8 of the block, so the two writes below happen only when the
    // head room is large enough to hold byte 8 (class) or byte 10 (report bit). The report flag
    // therefore needs at least 3 bytes of head room to have an effect.
    buff_t *b = _buff_new_s(uint16_t(payload.size() + headroom), headroom);
    if (b == nullptr) return nullptr;
    std::memcpy(buff_data(b), payload.data(), payload.size());
    auto *raw = reinterpret_cast<uint8_t *>(b);
    if (headroom >= 1) raw[8] = cls;
    if (headroom >= 3 && report) raw[10] = le::kAclReportRelease;
    return b;
}

// The expected wire packet for data[from, from + n). The range must lie inside data, because the
// iterators are not checked. Boundary 0 marks the first fragment of an outgoing frame and 1 a
// continuation.
Bytes acl_packet(uint16_t handle, uint8_t boundary, const Bytes &data, size_t from, size_t n) {
    Bytes p = le_sim::acl(handle, boundary, Bytes(data.begin() + long(from), data.begin() + long(from + n)));
    return p;
}

// The values wrap at 256, while fragments are cut at 251. Fragments of one frame therefore start
// with different bytes (0, 251, 246 for 600 bytes), and a swapped or repeated fragment fails the
// comparison.
Bytes counting(size_t n, uint8_t seed = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i);
    return b;
}

// The send and completion helpers settle before they return, so the next line of a test sees the
// outcome. Tests that call the stack directly have to settle themselves.
class LeAclTest : public LeLinkTest {
 protected:
    void send(const Bytes &payload, uint16_t handle, uint16_t tag = 0, uint8_t cls = 0, bool report = false,
              uint16_t headroom = 12) {
        // The second argument packs the tag above the handle: tag 1 on handle 0x40 is 0x00010040.
        // The buffer is handed over here and is not touched again by the test.
        le::hci_acl_data_send(out_buf(payload, headroom, cls, report), (uint32_t(tag) << 16) | handle, 0);
        settle();
    }
    // Builds a Number Of Completed Packets event: a count byte, then handle and packet count for
    // each element, both little-endian. {{0x40, 1}} becomes 01 40 00 01 00. The same handle may be
    // listed twice, which one test relies on.
    void completed(const std::vector<std::pair<uint16_t, uint16_t>> &elements) {
        Bytes p = {uint8_t(elements.size())};
        for (auto [h, n] : elements) p.insert(p.end(), {uint8_t(h), uint8_t(h >> 8), uint8_t(n), uint8_t(n >> 8)});
        ctrl.inject_event(0x13, p);
        settle();
    }
    // (handle, tag) of pool 1's queue, head first.
    std::vector<std::pair<int, int>> queue() {
        // The list belongs to the stack, so it is copied inside on_stack and compared outside.
        std::vector<std::pair<int, int>> out;
        EXPECT_TRUE(on_stack([&] {
            for (auto *e = static_cast<le::hci_acl_held_t *>(local()->qos[1].first); e != nullptr;
                 e = static_cast<le::hci_acl_held_t *>(list_next(e))) {
                // Handle and tag are read from bytes 4-5 and 6-7 of the queued buffer, just before
                // the head room that out_buf fills.
                const auto *raw = static_cast<const uint8_t *>(e->buf);
                out.emplace_back(raw[4] | (raw[5] << 8), raw[6] | (raw[7] << 8));
            }
        }));
        return out;
    }
};

// ---- sending ----

TEST_F(LeAclTest, A600ByteFrameLeavesUnderCreditsInThreeFragments) {
    // 600 bytes make fragments of 251, 251 and 98. The three credits allow two of them at once,
    // which leaves one credit; a single completion then lets the last 98 bytes out, starting at
    // offset 502.
    connected(0x40);
    const Bytes frame = counting(600);
    send(frame, 0x40);
    EXPECT_EQ(written_of(0x02), (std::vector<Bytes>{acl_packet(0x40, 0, frame, 0, 251),
                                                    acl_packet(0x40, 1, frame, 251, 251)}));
    EXPECT_EQ(queue(), (std::vector<std::pair<int, int>>{{0x40, 0}})) << "the rest waits first in its queue";
    EXPECT_EQ(credits(), 1);
    completed({{0x40, 1}});
    EXPECT_EQ(written_of(0x02).size(), 3u);
    EXPECT_EQ(written_of(0x02).back(), acl_packet(0x40, 1, frame, 502, 98));
    EXPECT_TRUE(queue().empty());
    completed({{0x40, 2}});
    EXPECT_EQ(credits(), 3);
}

TEST_F(LeAclTest, AllotmentTable) {
    // With 8 controller buffers the rows fit three quarters of the credits, rounded down but at
    // least one: 3 gives 2, 8 gives 6, 1 gives 1. Packets already outstanding are not subtracted
    // (4 credits with 7 out still give 3), but at 8 outstanding nothing is sent.
    struct Row {
        uint16_t credits, outstanding;
        size_t fragments;
    };
    const Row rows[] = {{3, 0, 2}, {1, 0, 1}, {8, 0, 6}, {4, 7, 3}, {4, 8, 0}, {0, 0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.credits) + "/" + std::to_string(r.outstanding));
        hci_acl_link_t *link = connected(0x40);
        set_pool(1, 251, 8);
        // Set after connecting and after set_pool, so that the row's numbers are the ones the next
        // send starts from.
        ASSERT_TRUE(on_stack([&] {
            local()->credits_le = r.credits;
            link->tx_outstanding = r.outstanding;
        }));
        const size_t before = written_of(0x02).size();
        // Ten fragments are more than any row allows, so the allotment and not the frame length
        // decides how many are written.
        const std::string log = stdout_of([&] { send(counting(251 * 10), 0x40); });
        EXPECT_EQ(written_of(0x02).size() - before, r.fragments);
        // The exhausted line belongs to a pool without credits. The row stopped by 8 outstanding
        // packets still has 4 credits and must not log it.
        EXPECT_EQ(count_of(log, "[HCI][SEND_ACL_DATA] SLOT=1, the num=0 has been exhaust"), r.credits == 0 ? 1u : 0u);
        // Drops the link with its unsent rest, so the next row can connect handle 0x40 again with
        // an empty queue.
        ASSERT_TRUE(on_stack([&] { le::hci_link_remove_all(); }));
        settle();
    }
}

TEST_F(LeAclTest, LeSharingTheAclBuffersUsesPool0) {
    // With this flag LE data is cut and paid for from pool 0: 150 bytes at a length of 100 make
    // two fragments, and 5 credits become 3.
    ASSERT_TRUE(on_stack([&] { local()->flags |= le::kLocalLeSharesAcl; }));
    set_pool(0, 100, 5);
    connected(0x40);
    const Bytes frame = counting(150);
    send(frame, 0x40);
    EXPECT_EQ(written_of(0x02), (std::vector<Bytes>{acl_packet(0x40, 0, frame, 0, 100),
                                                    acl_packet(0x40, 1, frame, 100, 50)}));
    EXPECT_EQ(credits(0), 3);
    EXPECT_EQ(credits(1), 3) << "the LE pool is not touched";
}

TEST_F(LeAclTest, QueueOrderByClass) {
    connected(0x40, 0x60);
    connected(0x41, 0x61);
    // Without credits nothing is written, so the queue shows the pure insertion order.
    ASSERT_TRUE(on_stack([&] { local()->credits_le = 0; }));
    send(counting(10), 0x40, 1);
    send(counting(10), 0x41, 1);
    send(counting(10), 0x41, 2);
    send(counting(10), 0x40, 1, le::kAclClassRealtime);  // past class 0 of others, not its own handle and tag
    send(counting(10), 0x41, 3, le::kAclClassRealtime);  // not past a class-2 buffer
    // The first realtime buffer passes both class-0 buffers of 0x41 and stops behind the one with
    // its own handle and tag. The second also passes them, although the handle is the same,
    // because its tag 3 differs from 1 and 2; it then stops behind the realtime buffer.
    EXPECT_EQ(queue(), (std::vector<std::pair<int, int>>{{0x40, 1}, {0x40, 1}, {0x41, 3}, {0x41, 1}, {0x41, 2}}));
    // Class-1 buffers queue behind the class-2 ones, in order; each costs a
    // class-2 buffer 1 of its budget of 12.
    for (int i = 0; i < 14; ++i) send(counting(1), 0x40, uint16_t(10 + i), 1);
    send(counting(1), 0x41, 99, le::kAclClassRealtime);
    const auto q = queue();
    // Three buffers in front, fourteen of class 1, the two class-0 ones of 0x41 and tag 99 make
    // 20. Coming from the tail, tag 99 passes class-1 tags 23 down to 12 and lands at index 5,
    // behind tags 10 and 11.
    ASSERT_EQ(q.size(), 20u);
    EXPECT_EQ(q[3], std::make_pair(0x40, 10));
    EXPECT_EQ(q[4], std::make_pair(0x40, 11));
    EXPECT_EQ(q[5], std::make_pair(0x41, 99)) << "twelve class-1 buffers passed, then the budget is used up";
    EXPECT_EQ(q[6], std::make_pair(0x40, 12));
}

TEST_F(LeAclTest, APartlyWrittenBufferStaysFirst) {
    connected(0x40);
    // Four full fragments are more than the first allotment, so the buffer is still partly unsent
    // when the realtime one arrives. Letting that one in between would put a new start packet in
    // the middle of a frame, and the receiver could not join the rest.
    const Bytes big = counting(251 * 4);
    send(big, 0x40);
    send(counting(10), 0x40, 0, le::kAclClassRealtime);
    EXPECT_EQ(queue().front(), std::make_pair(0x40, 0));
    completed({{0x40, 2}});
    completed({{0x40, 2}});
    // Fragments of the first buffer first, then the second buffer.
    const auto w = written_of(0x02);
    // Both buffers have handle 0x40 and tag 0, so it is the order on the wire that tells them
    // apart: four fragments of the big one, the last at offset 753, then the 10 bytes.
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[3], acl_packet(0x40, 1, big, 753, 251));
    EXPECT_EQ(w[4], acl_packet(0x40, 0, counting(10), 0, 10));
}

TEST_F(LeAclTest, The21stRealtimeBufferFlushesTheOldest) {
    connected(0x40);
    ASSERT_TRUE(on_stack([&] { local()->credits_le = 0; }));
    // The report bit is set on each buffer so that the flushed one can be recognised. The queue
    // keeps 20 realtime buffers: tag 120 comes in, tag 100 is released and reported, and 101
    // becomes the head.
    for (uint16_t i = 0; i < 21; ++i) send(counting(5), 0x40, uint16_t(100 + i), le::kAclClassRealtime, true);
    const auto q = queue();
    ASSERT_EQ(q.size(), 20u);
    EXPECT_EQ(q.front(), std::make_pair(0x40, 101));
    EXPECT_EQ(release_reports(), (std::vector<uint32_t>{100}));
}

// The callback is a plain function without a context argument, so what it is told is collected in
// a global, which the test clears first. 1 means congested, 0 means relieved.
std::vector<uint8_t> g_congestion;
void on_congestion(uint8_t c) { g_congestion.push_back(c); }

TEST_F(LeAclTest, CongestionIsToldOnceEachWay) {
    g_congestion.clear();
    connected(0x40, 0x60);
    connected(0x41, 0x61);
    connected(0x42, 0x62);
    ASSERT_TRUE(on_stack([&] {
        le::hci_qos_reg(on_congestion, 1);
        local()->credits_le = 0;
    }));
    // Congestion is told once the queued bytes pass a high mark: 10000 is still quiet, 10300 is
    // told, and the next 100 bytes tell nothing more.
    send(counting(4000), 0x40);
    send(counting(2000), 0x41);
    send(counting(4000), 0x42);  // 10000
    EXPECT_TRUE(g_congestion.empty());
    send(counting(300), 0x41);  // 10300
    send(counting(100), 0x41);
    EXPECT_EQ(g_congestion, (std::vector<uint8_t>{1}));
    // Relief has a lower mark than congestion. Removing 0x40 leaves 6400, which is below 10000 but
    // not yet relief; removing the 2400 bytes of 0x41 leaves 4000, which is. The gap prevents a
    // report for every packet around a single limit.
    ASSERT_TRUE(on_stack([&] { le::list_qos_remove_hdl(local(), 0x40); }));  // 6400
    EXPECT_EQ(g_congestion, (std::vector<uint8_t>{1}));
    ASSERT_TRUE(on_stack([&] { le::list_qos_remove_hdl(local(), 0x41); }));  // 4000
    EXPECT_EQ(g_congestion, (std::vector<uint8_t>{1, 0}));
    // Congested again, then a soft reset: its emptied queues are told once,
    // and the state it keeps tells nobody again.
    send(counting(7000), 0x40);
    // The 4000 bytes of 0x42 are still queued, so 7000 more make 11000 and pass the mark; this
    // send brings 15000 and must not tell it a second time.
    send(counting(4000), 0x41);
    EXPECT_EQ(g_congestion, (std::vector<uint8_t>{1, 0, 1}));
    uint32_t flags = 0;
    ASSERT_TRUE(on_stack([&] {
        // The record outlives this soft reset, so its flags can be read right after it in the same
        // stack call.
        le::hci_local_remove_one(local(), true);
        flags = local()->flags;
    }));
    settle();
    EXPECT_EQ(g_congestion, (std::vector<uint8_t>{1, 0, 1, 0}));
    EXPECT_EQ(flags & le::kLocalQosCongested, 0u);
    ASSERT_TRUE(on_stack([&] { le::hci_qos_un_reg(on_congestion, 1); }));
}

// Every buffer the path gives up is released with its report, nothing goes
// on the wire for a refused one.
TEST_F(LeAclTest, RefusalsReleaseWithTheirReport) {
    connected(0x40);
    struct Row {
        const char *name;
        uint16_t handle, headroom;
        bool past_end;
    };
    const Row rows[] = {
        {"head room 5", 0x40, 5, false},
        {"offset past the end", 0x40, 12, true},
        {"no link", 0x41, 12, false},
    };
    // Each row gets its own tag, so the last release report can only match if this row's buffer
    // was released, not an earlier one.
    uint16_t tag = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Five bytes of head room still hold the class and report bytes, so the refused buffer can
        // ask for its report.
        buff_t *b = out_buf(counting(20), r.headroom, 0, true);
        // A read offset beyond the end gives no valid payload length. It is set by hand here,
        // which is why this test calls the send function itself instead of using the fixture's
        // helper.
        if (r.past_end) b->offset = uint16_t(b->end + 1);
        const std::string log = stdout_of([&] {
            le::hci_acl_data_send(b, (uint32_t(tag) << 16) | r.handle, 0);
            settle();
        });
        EXPECT_EQ(written_of(0x02).size(), 0u);
        EXPECT_EQ(release_reports().back(), tag);
        EXPECT_NE(log.find("SEND_ACL_DATA"), std::string::npos) << log;
        ++tag;
    }
    // A pool whose buffer length is 0.
    set_pool(1, 0, 3);
    send(counting(20), 0x40, tag, 0, true);
    EXPECT_EQ(written_of(0x02).size(), 0u);
    EXPECT_EQ(release_reports().back(), tag);
    // Written buffers report too.
    set_pool(1, 251, 3);
    send(counting(20), 0x40, 0xBEEF, 0, true);
    EXPECT_EQ(written_of(0x02).size(), 1u);
    EXPECT_EQ(release_reports().back(), 0xBEEFu);
}

TEST_F(LeAclTest, CompletedPacketsNeverRaiseCreditsAboveTheControllersCount) {
    hci_acl_link_t *a = connected(0x40, 0x60);
    hci_acl_link_t *b = connected(0x41, 0x61);
    set_pool(1, 251, 4);
    // Two of the four credits are now out on 0x40, while 0x41 has nothing outstanding. Completions
    // for 0x41 in the rows below therefore name packets that were never sent.
    send(counting(251 * 2), 0x40);  // 2 out (allotment 3)
    ASSERT_EQ(state_of(a).tx_outstanding, 2);
    struct Row {
        const char *name;
        std::vector<std::pair<uint16_t, uint16_t>> elements;
    };
    const Row rows[] = {
        {"more than outstanding", {{0x40, 5}}},
        {"an unknown handle", {{0x55, 3}}},
        {"one handle twice", {{0x41, 1}, {0x41, 1}}},
        {"beyond the controller's count", {{0x40, 200}, {0x41, 200}}},
    };
    // The rows run one after another on the same links. The first clears the 2 outstanding packets
    // although it claims 5; from then on each completion is surplus and must change neither the
    // credits nor the outstanding counts.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        completed(r.elements);
        EXPECT_LE(credits(), 4);
        EXPECT_EQ(state_of(a).tx_outstanding, 0);
        EXPECT_EQ(state_of(b).tx_outstanding, 0);
    }
    EXPECT_EQ(credits(), 4);
    // A record whose elements run past it gives only those inside.
    ctrl.inject_event(0x13, {2, 0x40, 0x00, 1});
    settle();
    EXPECT_EQ(credits(), 4);
}

// ---- receiving ----

TEST_F(LeAclTest, FragmentsAreJoinedIntoOneFrame) {
    connected(0x40);
    // The frame is a 4-byte L2CAP header plus 600 bytes, cut into 251, 251 and 102. From the
    // controller a start carries boundary 2 and a continuation 1; the frame goes up once, when the
    // length in its header is reached.
    const Bytes frame = l2cap_frame(4, 600);
    ctrl.inject_acl(0x40, 2, Bytes(frame.begin(), frame.begin() + 251));
    ctrl.inject_acl(0x40, 1, Bytes(frame.begin() + 251, frame.begin() + 502));
    ctrl.inject_acl(0x40, 1, Bytes(frame.begin() + 502, frame.end()));
    settle();
    const auto got = Frames::get().all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, frame);
    EXPECT_EQ(got[0].bytes.size(), 604u);
    EXPECT_EQ(got[0].handle, 0x40);
    EXPECT_EQ(got[0].event, le::kL2capLeData);
}

struct DropCase {
    const char *name;
    std::vector<Bytes> packets;  // H4 ACL packets
    size_t frames;               // frames that reach L2CAP
};

// Overwrites the length field of the ACL header, which follows the H4 type and the two handle
// bytes, and leaves the body alone. A 7-byte body can so be announced as 9.
Bytes with_header_len(Bytes p, uint16_t len) {
    p[3] = uint8_t(len);
    p[4] = uint8_t(len >> 8);
    return p;
}

// The hand-written bodies start with the L2CAP length and channel, little-endian. {2, 0, 4, 0, 1,
// 2, 3} announces 2 bytes on channel 4 and carries 3. {10, 0, 4, 0, 1} announces 10 and brings 1,
// so it stays partial until a new start replaces it. In the last case 3 are announced, 1 is there
// and the continuation adds 3, which makes 4 and drops the whole frame.
const DropCase kDrops[] = {
    {"a continuation without a start", {le_sim::acl(0x40, 1, l2cap_frame(4, 3))}, 0},
    {"a header length that disagrees", {with_header_len(le_sim::acl(0x40, 2, l2cap_frame(4, 3)), 9)}, 0},
    {"4 bytes", {le_sim::acl(0x40, 2, {})}, 0},
    {"too long", {le_sim::acl(0x40, 2, Bytes{2, 0, 4, 0, 1, 2, 3})}, 0},
    {"a channel of 0x40", {le_sim::acl(0x40, 2, l2cap_frame(0x40, 3))}, 0},
    {"a start replaces the partial frame",
     {le_sim::acl(0x40, 2, Bytes{10, 0, 4, 0, 1}), le_sim::acl(0x40, 2, l2cap_frame(4, 2))},
     1},
    {"a replacing start that is too long is dropped",
     {le_sim::acl(0x40, 2, Bytes{10, 0, 4, 0, 1}), le_sim::acl(0x40, 2, Bytes{1, 0, 4, 0, 1, 2})},
     0},
    {"a continuation that makes it too long drops both",
     {le_sim::acl(0x40, 2, Bytes{3, 0, 4, 0, 1}), le_sim::acl(0x40, 1, Bytes{2, 3, 4})},
     0},
};

TEST_F(LeAclTest, BadPacketsAreDroppedWithTheirLine) {
    hci_acl_link_t *link = connected(0x40);
    for (const DropCase &c : kDrops) {
        SCOPED_TRACE(c.name);
        Frames::get().clear();
        const std::string log = stdout_of([&] {
            for (const Bytes &p : c.packets) ctrl.inject(p);
            settle();
            // A good frame after each case shows that the dropped data left no state behind that
            // would spoil the next one. It accounts for the + 1 in the frame count.
            ctrl.inject_acl(0x40, 2, l2cap_frame(4, 5, 9));  // the next good frame
            settle();
        });
        const auto got = Frames::get().all();
        ASSERT_EQ(got.size(), c.frames + 1) << log;
        EXPECT_EQ(got.back().bytes, l2cap_frame(4, 5, 9));
        // The case that delivers a frame logs too, because the partial frame it replaced is lost.
        EXPECT_GE(count_of(log, "dropped") + count_of(log, "discarded"), 1u) << log;
        EXPECT_EQ(state_of(link).rx_pending, 0u);
    }
    // A block whose read offset is at its end.
    auto *rx = static_cast<ble_hci_rx_buf_t *>(btos_new(sizeof(ble_hci_rx_buf_t) + 1));
    rx->length = 1;
    rx->offset = 1;
    rx->data[0] = 0x02;
    ASSERT_TRUE(on_stack([&] { le::bth_hci_recv_acl_data(le::hci_fsminst, 0, rx); }));
    EXPECT_TRUE(state_of(link).exists);
}

TEST_F(LeAclTest, DataBeforeItsConnectionIsDeliveredAfterIt) {
    // Six packets for 0x40 and one for 0x41 fill the seven places for data without a link. The
    // eighth, with seed 99, is not kept and must not show up among the delivered frames.
    for (uint8_t i = 0; i < 6; ++i) ctrl.inject_acl(0x40, 2, l2cap_frame(4, 1, i));
    ctrl.inject_acl(0x41, 2, l2cap_frame(4, 1, 0x41));
    ctrl.inject_acl(0x40, 2, l2cap_frame(4, 1, 99));  // an eighth held buffer
    settle();
    bool timer = false;
    ASSERT_TRUE(on_stack([&] { timer = local()->timers[2] != nullptr; }));
    EXPECT_TRUE(timer);
    // The connection takes the held packets of its own handle out of the list, in the order they
    // arrived.
    peer_made(0x40);
    auto got = Frames::get().all();
    ASSERT_EQ(got.size(), 6u);
    for (uint8_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].bytes, l2cap_frame(4, 1, i));
    size_t held = 0;
    ASSERT_TRUE(on_stack([&] { held = list_count(&local()->unknown_acl); }));
    EXPECT_EQ(held, 1u) << "another handle's data stays";
    expire_timers();  // "?ACLData"
    ASSERT_TRUE(on_stack([&] {
        held = list_count(&local()->unknown_acl);
        timer = local()->timers[2] != nullptr;
    }));
    EXPECT_EQ(held, 0u);
    EXPECT_FALSE(timer);
    // The timer has already freed the packet held for 0x41, so connecting that handle now delivers
    // nothing and the count stays at 6.
    peer_made(0x41, 0x78);
    EXPECT_EQ(Frames::get().all().size(), 6u);
}

// Atomic because the free hook may run on another thread than the test. The address is only
// compared, never followed, since the block is on its way out.
std::atomic<const void *> g_watched{nullptr};
std::atomic<int> g_watched_frees{0};
void watch_free(const void *block) {
    if (block == g_watched.load()) ++g_watched_frees;
}

TEST_F(LeAclTest, TrafficKeepsAnIdleLink) {
    hci_acl_link_t *link = connected(0x40);
    // Giving up the reference makes the link idle and starts its idle timer, whose address is then
    // watched.
    un_ref(link);
    ASSERT_TRUE(on_stack([&] { g_watched = link->idle_timer; }));
    ASSERT_NE(g_watched.load(), nullptr);
    // The hook is set just around the one packet, so frees from the setup or from later cleanup
    // are not counted.
    btos_set_free_hook_for_test(watch_free);
    ctrl.inject_acl(0x40, 2, l2cap_frame(4, 3));
    settle();
    btos_set_free_hook_for_test(nullptr);
    EXPECT_EQ(g_watched_frees.load(), 1) << "the running timer was replaced by a new one";
    EXPECT_TRUE(state_of(link).idle);
    EXPECT_EQ(written_of(0x01).size(), 1u) << "and nothing else happened";
}

TEST_F(LeAclTest, HostFlowControlCountsEveryPacketOnce) {
    ASSERT_TRUE(on_stack([&] {
        local()->flags |= le::kLocalHostFlowControl;
        local()->host_acl_num = local()->host_acl_announced = 8;
    }));
    // Each received packet occupies a host buffer in the controller's count until it is handed
    // back, so dropped packets have to be counted like delivered ones. Otherwise the controller
    // would run out of buffers and stop sending.
    hci_acl_link_t *link = connected(0x40);
    ctrl.inject_acl(0x40, 2, l2cap_frame(4, 1));
    ctrl.inject_acl(0x40, 1, {1});                     // no start: dropped, counted
    ctrl.inject_acl(0x40, 2, l2cap_frame(0x40, 1));    // unknown channel: dropped, counted
    ctrl.inject_acl(0x55, 2, l2cap_frame(4, 1));       // no link: held
    settle();
    EXPECT_TRUE(written_of(0x01, 1).empty());
    ctrl.inject_acl(0x40, 2, l2cap_frame(4, 1));       // the fourth of the link: 4 left
    settle();
    // The first three packets of the link write nothing. The fourth brings one Host Number Of
    // Completed Packets command that returns all 4 for handle 0x40, the two dropped ones included.
    EXPECT_EQ(written_of(0x01, 1), (std::vector<Bytes>{cmd(0x0C35, {1, 0x40, 0x00, 4, 0})}));
    EXPECT_EQ(state_of(link).rx_unacked, 0);
    expire_timers();  // the held packet is freed: reported at once
    EXPECT_EQ(written_of(0x01, 1).back(), cmd(0x0C35, {1, 0x55, 0x00, 1, 0}));
    uint16_t left = 0;
    ASSERT_TRUE(on_stack([&] { left = local()->host_acl_num; }));
    EXPECT_EQ(left, 8);
}

TEST_F(LeAclTest, ScoGoesUpWhole) {
    ctrl.inject({0x03, 0x40, 0x00, 2, 7, 8});
    settle();
    const auto seen = Recorder::get().of(kLinkTag);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].low(), le::kKeyScoData);
    // The block goes up with its own header: length 6 and offset 1, little-endian, then the packet
    // including its H4 type. The offset of 1 points past that type byte.
    EXPECT_EQ(seen[0].data, (Bytes{6, 0, 1, 0, 0x03, 0x40, 0x00, 2, 7, 8}));
    // Without a controller the block is freed and nothing goes up.
    le::hci_tl_un_reg(ctrl.tl_id());
    settle();
    auto *rx = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(sizeof(ble_hci_rx_buf_t) + 4));
    rx->length = 4;
    rx->offset = 1;
    std::memcpy(rx->data, "\x03\x40\x00\x00", 4);
    ASSERT_TRUE(on_stack([&] { le::hcic_tl_recv_sco_data(le::hci_fsminst, 0, rx); }));
    EXPECT_EQ(Recorder::get().of(kLinkTag).size(), 1u);
}

// ---- threads ----

// Application threads send while completions and received data come in:
// every frame is written once, in each thread's order.
TEST_F(LeAclTest, ThreadsSendWhileCompletionsAndDataComeIn) {
    // Four credits for 120 frames keep the senders queueing, so completions and new sends keep
    // meeting in the queue. Two payload bytes fit in one fragment of 27, so each frame is one
    // packet.
    set_pool(1, 27, 4);
    connected(0x40);
    constexpr int kThreads = 3, kFrames = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([t] {
            for (int i = 0; i < kFrames; ++i) {
                // The thread and its running number travel in the payload, so the order can be
                // checked from the written packets alone.
                Bytes p = {uint8_t(t), uint8_t(i)};
                le::hci_acl_data_send(out_buf(p), 0x40, 0);
            }
        });
    }
    std::thread peer([&] {
        for (int i = 0; i < kThreads * kFrames; ++i) ctrl.inject_acl(0x40, 2, l2cap_frame(4, 1, uint8_t(i)));
    });
    size_t done = 0;
    // Plays the controller: whatever was written since the last round is reported as completed,
    // which frees credits for the next frames. The limit of 1000 rounds turns a lost frame into a
    // failed assertion instead of an endless loop.
    for (int round = 0; round < 1000 && done < size_t(kThreads * kFrames); ++round) {
        settle();
        const size_t now = written_of(0x02).size();
        if (now > done) completed({{0x40, uint16_t(now - done)}});
        done = now;
    }
    for (auto &s : senders) s.join();
    peer.join();
    settle();
    const auto w = written_of(0x02);
    ASSERT_EQ(w.size(), size_t(kThreads * kFrames));
    int next[kThreads] = {};
    for (const Bytes &p : w) {
        // One H4 type byte, four header bytes and the two payload bytes; the thread is at index 5
        // and its frame number at index 6.
        ASSERT_EQ(p.size(), 7u);
        ASSERT_LT(p[5], kThreads);
        // Threads may interleave freely, but each one's numbers must rise without a gap or repeat.
        EXPECT_EQ(p[6], next[p[5]]++) << "thread " << int(p[5]);
    }
    EXPECT_EQ(Frames::get().all().size(), size_t(kThreads * kFrames));
}

}  // namespace
}  // namespace le_test
