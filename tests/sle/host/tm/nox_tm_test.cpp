// The transmission manager in one process against the simulated controller:
// the channel-number allocator, sends of every outcome with what reaches the
// controller, flow-control reports without a table, a received frame that
// cannot be posted, a manager without its store, and every allocation with
// an undo path failing once.
#include <string.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "os/btos.h"
#include "data/bt_list.h"
#include "data/buff.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"
#include "frame_burst.h"
#include "nox_tm_fixture.h"
#include "sched/fsm.h"
#include "sle_sim_controller.h"
#include "tm/nox_tm.h"

using namespace nox_test;

namespace {

using Bytes = std::vector<uint8_t>;

const sle_addr_t kPeer{0, {0x01, 0x22, 0x33, 0x44, 0x55, 0x66}};

class TmTest : public TmLinkTest {};

// ---- the allocator ----

struct Step {
    const char *what;
    std::function<unsigned()> act;
    unsigned want;
};

uint16_t unicast(uint8_t state = 0) { return nox_tm_dynamic_tcid_activate(nullptr, 0, nullptr, nullptr, state, 0); }
uint16_t broadcast() { return nox_tm_dynamic_tcid_activate(nullptr, 0, nullptr, nullptr, 0, 2); }

TEST_F(TmTest, ChannelNumbersFollowTheirRangesAndTheReleasedList) {
    start();
    connect(1);
    const Step steps[] = {
        {"first unicast", [] { return unicast(); }, 0x0300},
        {"second unicast", [] { return unicast(); }, 0x0301},
        {"third unicast", [] { return unicast(); }, 0x0302},
        {"released number first", [] { return nox_tm_dynamic_tcid_release(0x0301, 0), unicast(); }, 0x0301},
        {"then a fresh one", [] { return unicast(); }, 0x0303},
        {"first broadcast", [] { return broadcast(); }, 0x0100},
        {"a released broadcast number is not unicast", [] { return nox_tm_dynamic_tcid_release(0x0100, 0), unicast(); },
         0x0304},
        {"it waits for a broadcast", [] { return broadcast(); }, 0x0100},
        {"broadcast range spent, others released",
         [] {
             nox_tm_dynamic_tcid_release(0x0302, 0);
             nox_dm_trans_set_broadcast_tcid_local_last(0x0200);
             return broadcast();
         },
         0},
        {"the unicast number stayed", [] { return unicast(); }, 0x0302},
        {"cast type 3 takes nothing",
         [] {
             const unsigned got = nox_tm_dynamic_tcid_activate(nullptr, 0, nullptr, nullptr, 0, 3);
             return got * 0x10000u + nox_dm_trans_get_unicast_tcid_local_last();
         },
         0x0305},
        {"bind to an absent link leaves it unbound",
         [] {
             const nox_tm_tcid_t *ch = nox_tm_unicast_connect_req(0x0300, 0x0999);
             return ch == nullptr ? 2u : ch->lcid == nullptr ? 1u : 0u;
         },
         1},
        {"bind to the link", [] { return nox_tm_unicast_connect_req(0x0300, 1)->lcid->lcid; }, 1},
        {"bind of an absent channel", [] { return nox_tm_unicast_connect_req(0x0555, 1) == nullptr ? 1u : 0u; }, 1},
        {"second activation for a handle",
         [] {
             const sle_addr_t other{1, {9, 9, 9, 9, 9, 9}};
             return nox_tm_default_tcid_activate(1, &other, nullptr) * 0x100u +
                    nox_dm_trans_find_lcid_node_by_lcid(1)->peer.addr[0];
         },
         0x0501},
    };
    for (const Step &s : steps) {
        unsigned got = 0xFFFFFFFF;
        on_stack([&] { got = s.act(); });
        EXPECT_EQ(got, s.want) << s.what;
    }
    EXPECT_EQ(LogCapture::get().count("[NOX TM][TCID init] TCID exhaust, cast_mask = 2\n"), 1u);
    EXPECT_EQ(LogCapture::get().count("[NOX TM][TCID init] TCID exhaust, cast_mask = 3\n"), 1u);
    EXPECT_EQ(LogCapture::get().count("[NOX TM][LCID init] LCID has been inited\n"), 1u);
}

// The copies a channel keeps of its creator's mode data and extension, and
// the failures that give the number back.
TEST_F(TmTest, ChannelCopiesItsConfigurationAndFailuresGiveTheNumberBack) {
    start();
    on_stack([] {
        const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        uint8_t byte = 0x77;
        const nox_tm_trans_mode_cfg_t mode1{1, 11, 12, data};
        const nox_tm_tcid_ext_t ext{5, &byte};
        const uint16_t ids[2] = {0x1111, 0x2222};
        const uint16_t t = nox_tm_dynamic_tcid_activate(ids, 3, &mode1, &ext, 9, 0);
        ASSERT_EQ(t, 0x0300);
        const nox_tm_tcid_t *ch = nox_tm_find_tcid_by_local_tcid(t);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->mode, 1);
        EXPECT_EQ(memcmp(ch->mode_data, data, 10), 0);
        EXPECT_NE(ch->ext, &ext);
        EXPECT_NE(ch->ext->byte, &byte);
        EXPECT_EQ(*ch->ext->byte, 0x77);
        EXPECT_EQ(ch->ids[1], 0x2222);
        // A mode above 3 and a mode-3 configuration without data fail; the
        // number they took is the next one handed out.
        const nox_tm_trans_mode_cfg_t mode4{4, 0, 0, data};
        const nox_tm_trans_mode_cfg_t mode3{3, 0, 0, nullptr};
        EXPECT_EQ(nox_tm_dynamic_tcid_activate(nullptr, 0, &mode4, nullptr, 0, 0), 0);
        EXPECT_EQ(nox_tm_dynamic_tcid_activate(nullptr, 0, &mode3, nullptr, 0, 0), 0);
        EXPECT_EQ(unicast(), 0x0301);
    });
    EXPECT_EQ(LogCapture::get().count("[NOX TM][TCID init] mode config parameters is NULL.\n"), 1u);
}

// ---- sends ----

struct SendCase {
    const char *what;
    std::function<nox_acb_data_t *()> make;
    uint32_t result;
    Bytes on_air;  // the record the controller receives, empty when none
};

nox_acb_data_t *record(uint16_t handle, uint16_t tcid, const Bytes &payload, uint16_t headroom = 9) {
    buff_t *b = _buff_new_s(uint16_t(payload.size() + headroom), headroom);
    if (!payload.empty()) memcpy(buff_data(b), payload.data(), payload.size());
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    *r = nox_acb_data_t{handle, tcid, 0, 0, b};
    return r;
}

// The records on the handle without the signalling of channel 2 (each new
// link asks its peer for its capabilities).
std::vector<Bytes> data_records(const std::vector<Bytes> &records) {
    std::vector<Bytes> v;
    for (const Bytes &r : records)
        if (r.size() < 2 || r[0] != 0x02 || r[1] != 0x00) v.push_back(r);
    return v;
}

Bytes framed(uint16_t tcid, const Bytes &payload) {
    Bytes f(4 + payload.size());
    f[0] = uint8_t(tcid);
    f[1] = uint8_t(tcid >> 8);
    f[2] = uint8_t(payload.size());
    f[3] = uint8_t(payload.size() >> 8);
    for (size_t i = 0; i < payload.size(); ++i) f[4 + i] = payload[i];
    return f;
}

// Every send from the test's own (an application) thread: the result, and
// what the controller receives, in order.
TEST_F(TmTest, SendsReturnTheirResultAndPutOnlyFramesOnTheAir) {
    start();
    connect(1);
    uint16_t not_ready = 0, mode1 = 0;
    on_stack([&] {
        not_ready = unicast(0);
        static const uint8_t data[10] = {};
        const nox_tm_trans_mode_cfg_t cfg{1, 0, 0, data};
        mode1 = nox_tm_dynamic_tcid_activate(nullptr, 0, &cfg, nullptr, NOX_TM_TCID_READY, 0);
        nox_tm_unicast_connect_req(mode1, 1);
    });
    ASSERT_EQ(not_ready, 0x0300);
    ASSERT_EQ(mode1, 0x0301);
    const Bytes p3 = pattern(3, 1), p20 = pattern(20, 2);
    const SendCase cases[] = {
        {"TCID 10 of link 1", [&] { return record(1, 10, p3); }, 0, framed(10, p3)},
        {"TCID 2 without a link", [&] { return record(9, 2, p3); }, 5, {}},
        {"no channel 0x0305", [&] { return record(1, 0x0305, p3); }, 5, {}},
        {"channel not ready", [&] { return record(1, 0x0300, p3); }, 2, {}},
        {"ready mode-1 channel", [&] { return record(1, 0x0301, p3); }, 0, {}},
        {"null record", [] { return static_cast<nox_acb_data_t *>(nullptr); }, 5, {}},
        {"no buffer",
         [] {
             auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
             *r = nox_acb_data_t{1, 10, 0, 0, nullptr};
             return r;
         },
         5,
         {}},
        {"offset past the end",
         [&] {
             nox_acb_data_t *r = record(1, 10, p3);
             r->buf->offset = uint16_t(r->buf->end + 1);
             return r;
         },
         5,
         {}},
        {"offset 3",
         [&] {
             nox_acb_data_t *r = record(1, 10, p3, 0);
             r->buf->offset = 3;
             return r;
         },
         5,
         {}},
        {"offset 4", [&] { return record(1, 10, p20, 0); }, 0, framed(10, p20)},
        {"offset 9", [&] { return record(1, 10, p20, 5); }, 0, framed(10, p20)},
    };
    std::vector<Bytes> want;
    for (const SendCase &c : cases) {
        EXPECT_EQ(nox_tm_data_send(c.make()), c.result) << c.what;
        if (!c.on_air.empty()) want.push_back(c.on_air);
    }
    on_stack([] {});  // everything handed down has been written
    EXPECT_TRUE(eventually([&] { return data_records(ctrl().written_records(1)).size() >= want.size(); }));
    EXPECT_EQ(data_records(ctrl().written_records(1)), want);
    // The queued frame goes with its channel, unsent.
    on_stack([&] { nox_tm_dynamic_tcid_release(not_ready, 0); });
    EXPECT_EQ(LogCapture::get().count("[NOX TM][data send] TCID 0x0300 is not ready, data in queue.\n"), 1u);
    EXPECT_EQ(LogCapture::get().count("[NOX TM][data send] Can not find logic link by LCID 0x0009.\n"), 1u);
    EXPECT_EQ(LogCapture::get().count("[NOX TM][data send] Invalid local TCID 0x0305, transmission channel has not "
                                      "been established.\n"),
              1u);
    EXPECT_EQ(data_records(ctrl().written_records(1)), want);
}

// ---- channels of a link ----

// A link with several channels goes: their numbers come back in the order
// the channels were made, ahead of fresh ones.
TEST_F(TmTest, ChannelsOfAGoneLinkGiveTheirNumbersBackInOrder) {
    start();
    connect(1);
    std::vector<uint16_t> got;
    on_stack([&] {
        for (int i = 0; i < 3; ++i) nox_tm_unicast_connect_req(unicast(), 1);  // 0x0300 .. 0x0302
        const uint16_t other = unicast();                                     // 0x0303, unbound
        nox_tm_default_tcid_release(1, 0x13);
        for (int i = 0; i < 4; ++i) got.push_back(unicast());
        got.push_back(nox_tm_find_tcid_by_local_tcid(other) != nullptr ? other : 0);
    });
    EXPECT_EQ(got, (std::vector<uint16_t>{0x0300, 0x0301, 0x0302, 0x0304, 0x0303}));
}

// The function handed to the link's dispatch runs without the TM lock: it
// may call back into the manager (a look-up, a release of its own channel
// or of one still to come), and a channel an earlier call released is not
// handed on. Only the link's channels are visited.
struct Dispatched {
    std::vector<uint16_t> seen;
    uint16_t drop_too = 0;  // released by the first call
};
Dispatched g_dispatched;

void release_while_dispatched(nox_tm_tcid_t *ch, uint16_t arg) {
    const uint16_t tcid = ch->local_tcid;
    g_dispatched.seen.push_back(tcid);
    EXPECT_EQ(nox_tm_find_tcid_by_local_tcid(tcid), ch);
    EXPECT_EQ(arg, 0x13);
    nox_tm_dynamic_tcid_release(tcid, arg);
    if (g_dispatched.drop_too != 0) {
        nox_tm_dynamic_tcid_release(g_dispatched.drop_too, arg);
        g_dispatched.drop_too = 0;
    }
}

TEST_F(TmTest, LinkDispatchCallsOutsideTheLockAndSkipsReleasedChannels) {
    start();
    connect(1);
    connect(2);
    on_stack([] {
        for (int i = 0; i < 4; ++i) unicast();  // 0x0300 .. 0x0303
        nox_tm_unicast_connect_req(0x0300, 1);
        nox_tm_unicast_connect_req(0x0301, 2);
        nox_tm_unicast_connect_req(0x0302, 1);
        nox_tm_unicast_connect_req(0x0303, 1);
        g_dispatched = {{}, 0x0302};
        nox_tm_lcid_dispatch_tcids(nox_dm_trans_find_lcid_node_by_lcid(1), release_while_dispatched, 0x13);
    });
    EXPECT_EQ(g_dispatched.seen, (std::vector<uint16_t>{0x0300, 0x0303}));
    bool other = false, gone = true;
    on_stack([&] {
        other = nox_tm_find_tcid_by_local_tcid(0x0301) != nullptr;
        for (uint16_t t : {0x0300, 0x0302, 0x0303}) gone = gone && nox_tm_find_tcid_by_local_tcid(t) == nullptr;
    });
    EXPECT_TRUE(other) << "the other link's channel stays";
    EXPECT_TRUE(gone);
}

// ---- frames around a connection's end ----

// Frames of channel 7 handed up, with their link.
struct Heard {
    uint16_t lcid;
    Bytes payload;
    bool operator==(const Heard &) const = default;
};
std::mutex g_heard_mu;
std::vector<Heard> g_heard;

void hear(uint8_t, nox_acb_data_t *r) {
    const std::lock_guard<std::mutex> l(g_heard_mu);
    g_heard.push_back({r->conn_handle, Bytes(buff_data(r->buf), buff_data(r->buf) + buff_len(r->buf))});
}
std::vector<Heard> heard() {
    const std::lock_guard<std::mutex> l(g_heard_mu);
    return g_heard;
}

// Peer X on handle 1 ends, and peer Y connects on the same handle, while a
// frame of X's is on its way up (or one for X on its way down): the frame is
// dropped with a log line, never handed to Y (or sent to Y). Each case stops
// the frame at another step, the connection's end passing it there.
class TmConnectionEndTest : public TmTest {
 protected:
    static constexpr uint8_t kX = 0xA1, kY = 0xB2;
    void SetUp() override {
        TmTest::SetUp();
        start();
        on_stack([] { nox_tm_reg_fixed_tcid_cbk(7, hear); });
        connect(1, kX);
    }
    // X's end and Y's connection, as the controller sends them.
    void end_x_connect_y() {
        ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x01, 0x00, 0x13}));
        const sle::sim::Link y = peer_link(1, kY);
        ctrl().add_link(y);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, y)));
    }
    // Y is up; then one frame of Y's goes up as usual.
    void expect_y_served() {
        ASSERT_TRUE(eventually([] { return logical_link_of(1, kY); }));
        ASSERT_TRUE(ctrl().inject_record(1, framed(7, {0x0F})));
        ASSERT_TRUE(eventually([] { return !heard().empty(); }));
        on_stack([] {});
        EXPECT_EQ(heard(), (std::vector<Heard>{{1, {0x0F}}}));
    }
};

// Everything arrives while the scheduler is held: the controller's events
// are served first, so the frame reaches the HCI layer after Y has the handle.
TEST_F(TmConnectionEndTest, FrameReadBeforeTheEndIsNotHandedToTheNextPeer) {
    {
        HeldTransport transport;
        ASSERT_TRUE(ctrl().inject_record(1, framed(7, {0x11, 0x22})));
        end_x_connect_y();
        ASSERT_TRUE(transport.wait_queued(3));
        SchedulerStop stop;
        stop.post();
        ASSERT_TRUE(stop.wait_running());
        ASSERT_TRUE(transport.pass_queued());
        stop.release();
    }
    expect_y_served();
    EXPECT_EQ(LogCapture::get().count("[NOX HCI] acb data of an ended connection dropped, handle: 0x1"), 1u);
}

// The HCI layer has handed the frame to the TM, whose dispatch is posted;
// the end and the new connection are served before it.
TEST_F(TmConnectionEndTest, FramePostedBeforeTheEndIsNotDispatchedToTheNextPeer) {
    {
        HeldTransport transport;
        ASSERT_TRUE(ctrl().inject_record(1, framed(7, {0x11, 0x22})));
        ASSERT_TRUE(transport.wait_queued(1));
        SchedulerStop first, second;
        first.post();
        ASSERT_TRUE(first.wait_running());
        ASSERT_TRUE(transport.pass_queued());  // the HCI layer's step is queued
        second.post();                         // behind it
        end_x_connect_y();
        ASSERT_TRUE(transport.wait_queued(2));
        first.release();  // the HCI step runs and posts the TM's behind the second stop
        ASSERT_TRUE(second.wait_running());
        ASSERT_TRUE(transport.pass_queued());
        second.release();
    }
    expect_y_served();
    EXPECT_EQ(LogCapture::get().count("[NOX TM][data recv] Data receive failed. Connection of LCID 0x0001 has ended."),
              1u);
}

// Sending: the TM takes X's frame while X's end and Y's connection already
// wait for the scheduler, ahead of the frame's step in the HCI layer.
TEST_F(TmConnectionEndTest, FrameSentBeforeTheEndIsNotSentToTheNextPeer) {
    const Bytes payload{0x33, 0x44, 0x55};
    {
        HeldTransport transport;
        end_x_connect_y();
        ASSERT_TRUE(transport.wait_queued(2));
        SchedulerStop stop;
        stop.post();
        ASSERT_TRUE(stop.wait_running());
        ASSERT_TRUE(transport.pass_queued());
        EXPECT_EQ(nox_tm_data_send(record(1, 7, payload)), 0u);  // X's link is still there
        stop.release();
    }
    ASSERT_TRUE(eventually([] { return logical_link_of(1, kY); }));
    on_stack([] {});
    EXPECT_EQ(LogCapture::get().count("[NOX HCI] acb data for an ended connection dropped, handle: 0x1"), 1u);
    for (const Bytes &r : ctrl().written_records(1)) EXPECT_NE(r, framed(7, payload)) << "X's frame went to Y";
    // Y's own frames go out.
    EXPECT_EQ(nox_tm_data_send(record(1, 7, {0x66})), 0u);
    EXPECT_TRUE(eventually([&] {
        const auto w = ctrl().written_records(1);
        return std::find(w.begin(), w.end(), framed(7, {0x66})) != w.end();
    }));
}

// ---- reports, posting, the store ----

TEST_F(TmTest, ReportsWithoutATableOnlyLog) {
    start();
    on_stack([] {
        nox_tm_data_send_busy(1, 1);
        nox_tm_data_buffer_idle();
    });
    EXPECT_EQ(LogCapture::get().count("[NOX TM][data send] find module_id 11 cbk is null\n"), 2u);
    // A table of one slot: idle reads nothing past it.
    static std::atomic<int> busy{0};
    void (*one[1])(const nox_tm_busy_t *) = {[](const nox_tm_busy_t *) { busy++; }};
    ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_TM, one, sizeof one), 0u);
    on_stack([] {
        nox_tm_data_send_busy(1, 2);
        nox_tm_data_buffer_idle();
    });
    EXPECT_EQ(busy.load(), 1);
    EXPECT_EQ(LogCapture::get().count("[NOX TM][data send] find module_id 11 cbk is null\n"), 2u);
}

// A frame that arrives once no scheduler runs any more is freed with its
// buffer (the sanitizer builds' leak check judges it).
TEST_F(TmTest, ReceivedFrameThatCannotBePostedIsFreed) {
    start();
    stop();
    ASSERT_TRUE(test_support::end_scheduler());
    nox_tm_data_recv(record(1, 0, framed(10, pattern(30, 3))));
}

// Without its store the manager makes no link (a connection would fail every
// send) and registers no handler.
TEST_F(TmTest, WithoutAStoreNothingIsMade) {
    start();
    uint16_t rc = 0;
    bool handler = true;
    on_stack([&] {
        nox_dm_trans_clear_fixed_tcid_cbk_tail_list();
        nox_dm_trans_mgt_done();
        rc = nox_tm_default_tcid_activate(3, &kPeer, nullptr);
        nox_tm_reg_fixed_tcid_cbk(7, ssap_recv_tm_data_cbk);
        handler = nox_dm_trans_get_fixed_tcid_cbk_func(7) != nullptr;
        nox_dm_trans_mgt_init();  // for the cleanup that follows
    });
    EXPECT_EQ(rc, 12u);
    EXPECT_FALSE(handler);
}

// ---- allocation failures ----

// This program wraps the allocator (tests/sle/host/CMakeLists.txt): while a
// thread watches, its n-th allocation from then on fails, and the blocks it
// got that are not freed again are counted.
thread_local int t_failing_at = 0;  // 0: this thread does not watch
thread_local int t_asked = 0;
std::mutex g_live_mu;
std::set<const void *> g_live;

void forget_freed(const void *block) {
    const std::lock_guard<std::mutex> l(g_live_mu);
    g_live.erase(block);
}

}  // namespace

extern "C" void *__real_btos_new(uint32_t size);
extern "C" void *__wrap_btos_new(uint32_t size) {
    if (t_failing_at == 0) return __real_btos_new(size);
    if (++t_asked == t_failing_at) return nullptr;
    void *p = __real_btos_new(size);
    if (p != nullptr) {
        const std::lock_guard<std::mutex> l(g_live_mu);
        g_live.insert(p);
    }
    return p;
}

namespace {

// Runs fn on this thread with its n-th allocation failing; returns what fn
// returns, and in kept the blocks fn made that are still held.
unsigned with_failing_alloc(int n, const std::function<unsigned()> &fn, int &asked, size_t &kept) {
    g_live.clear();
    btos_set_free_hook_for_test(forget_freed);
    t_asked = 0;
    t_failing_at = n;
    const unsigned got = fn();
    t_failing_at = 0;
    btos_set_free_hook_for_test(nullptr);
    asked = t_asked;
    kept = g_live.size();
    return got;
}

constexpr uint16_t kLcid = 0x50;
const uint8_t kModeData[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
uint8_t g_ext_byte = 0x77;
const nox_tm_trans_mode_cfg_t kMode1{1, 11, 12, kModeData};
const nox_tm_tcid_ext_t kExt{5, &g_ext_byte};

unsigned full_channel() { return nox_tm_dynamic_tcid_activate(nullptr, 0, &kMode1, &kExt, 0, 0); }

std::vector<uint16_t> released_numbers() {
    std::vector<uint16_t> v;
    for (void *n = nox_dm_trans_get_first_released_tcid(); n != nullptr; n = list_next(n))
        v.push_back(*static_cast<uint16_t *>(n));
    return v;
}

size_t channel_count() {
    size_t n = 0;
    for (void *c = nox_trans_mgt->tcids.first; c != nullptr; c = list_next(c)) ++n;
    return n;
}

// Each allocation of the manager whose failure undoes what came before,
// failing once: the caller sees the failure (its result, or the line of a
// step that reports nothing), no half-made link or channel stays on a list,
// and the step holds no block it made but those it keeps by design (the
// number a failed channel took, back on the released list). Leaks of blocks
// this count cannot see (buffers) are the sanitizer builds' to find.
TEST_F(TmTest, AllocationFailuresUndoWhatWasMade) {
    struct Row {
        const char *what;
        std::function<unsigned()> act;
        int failing_at;
        unsigned want;
        size_t kept;
        size_t channels;  // left on the channel list, none holding a frame
        std::vector<uint16_t> released;  // once those channels are released too
        std::string log;
    };
    static const nox_tm_lcid_opt_t option{{1, 2, 3, 4, 5, 6}, nullptr};
    // The sizes in these lines are the records' own, which differ between
    // 32- and 64-bit builds.
    const auto exhaust = [](const char *stage, size_t len) {
        return std::string("[NOX TM][") + stage + " init] mem exhaust, data_len = " + std::to_string(len) + "\n";
    };
    const Row rows[] = {
        {"link record", [] { return unsigned(nox_tm_default_tcid_activate(kLcid, &kPeer, nullptr)); }, 1,
         NOX_ERR_NO_MEMORY, 0, 0, {}, exhaust("LCID", sizeof(nox_tm_lcid_t))},
        {"link option copy", [] { return unsigned(nox_tm_default_tcid_activate(kLcid, &kPeer, &option)); }, 2,
         NOX_ERR_NO_MEMORY, 0, 0, {}, exhaust("LCID", sizeof(nox_tm_lcid_opt_t))},
        {"channel record", full_channel, 1, 0, 1, 0, {0x0300}, "nox trans mgt tcid init tcid_node NOX_NEW failed\n"},
        {"mode data copy", full_channel, 2, 0, 1, 0, {0x0300}, "[NOX TM][TCID init] mem exhaust, data_len = 10\n"},
        {"extension copy", full_channel, 3, 0, 1, 0, {0x0300}, exhaust("TCID", sizeof(nox_tm_tcid_ext_t))},
        {"extension byte copy", full_channel, 4, 0, 1, 0, {0x0300}, "[NOX TM][TCID init] mem exhaust, data_len = 1\n"},
        {"node of a frame queued on a channel not ready",
         [] {
             const uint16_t t = unicast();  // state 0: frames wait
             return nox_tm_data_send(record(kLcid, t, {1, 2, 3}));
         },
         3, NOX_ERR_FAIL, 1, 1, {0x0300}, "[NOX TM][data send] bth list node new failed, data is abandoned.\n"},
        {"number node of a released channel",
         [] {
             nox_tm_dynamic_tcid_release(unicast(), 0);
             return 0u;
         },
         2, 0, 0, 0, {}, "[NOX TM][TCID done] local TCID = 0x0300\n"},
        {"signalling record", [] { return nox_tm_signal_capability_rsp(kLcid, 1, 0xA0), 0u; }, 1, 0, 0, 0, {},
         "[NOX TM] new tm sdu failed\n"},
        {"signalling buffer", [] { return nox_tm_signal_capability_rsp(kLcid, 1, 0xA0), 0u; }, 2, 0, 0, 0, {},
         "[NOX TM] new tm sdu failed\n"},
        {"buffer of a received signalling copy",
         [] {
             nox_acb_data_t *in = record(kLcid, NOX_TM_TCID_SIGNAL, {0x02, 0x01, 0x04, 0x00, 0xA0, 0, 0, 0});
             nox_tm_recv_signal_data_cbk(NOX_TM_EVT_DATA_IND, in);
             btos_free(in->buf);
             btos_free(in);
             return 0u;
         },
         3, 0, 0, 0, {}, "tm recv data cbk buff_stru new fail.\n"},
    };
    start();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const size_t lines = LogCapture::get().count(r.log);
        on_stack([&] {
            while (void *n = nox_dm_trans_remove_released_tcid_head_node()) list_node_free(n);
            nox_dm_trans_set_unicast_tcid_local_last(0x0300);
            int asked = 0;
            size_t kept = 0;
            EXPECT_EQ(with_failing_alloc(r.failing_at, r.act, asked, kept), r.want);
            EXPECT_GE(asked, r.failing_at) << "the allocation was not asked for";
            EXPECT_EQ(kept, r.kept);
            EXPECT_EQ(nox_dm_trans_find_lcid_node_by_lcid(kLcid), nullptr);
            EXPECT_EQ(channel_count(), r.channels);
            if (auto *ch = static_cast<nox_tm_tcid_t *>(nox_trans_mgt->tcids.first)) {
                EXPECT_EQ(ch->pending.first, nullptr);
                nox_tm_dynamic_tcid_release(ch->local_tcid, 0);
            }
            EXPECT_EQ(released_numbers(), r.released);
        });
        EXPECT_EQ(LogCapture::get().count(r.log), lines + 1);
    }
}

}  // namespace
