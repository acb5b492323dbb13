// The ACB data path against the scripted controller, one host in process:
// fragmentation under credits, reassembly of received fragments, water lines,
// the queue limits by records and bytes, priorities on a full link, the
// links' shares of the controller's buffers and a link lost with records
// queued.
#include <gtest/gtest.h>

#include "os/btos.h"
#include "managers/nox_cm.h"
#include "nox_cm_api.h"
#include "managers/nox_dm.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"
#include "tm/nox_tm.h"

using namespace nox_test;
using sle::sim::Controller;
using Bytes = std::vector<uint8_t>;

namespace {

struct Report {
    uint16_t handle;
    uint8_t state;
    uint32_t queued;       // records queued when it was reported
    uint32_t bytes;        // bytes queued then
    uint32_t link_queued;  // records of the reported link queued then
};

// What a link's sender heard: the state and the queue it was told in.
struct Heard {
    uint8_t state;
    uint32_t link_queued;
    uint32_t bytes;
    bool operator==(const Heard &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Heard &h) {
    return os << "{state " << int(h.state) << ", link " << h.link_queued << ", bytes " << h.bytes << "}";
}

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Report> g_reports;
std::vector<std::pair<uint16_t, Bytes>> g_received;

// Runs on the scheduler thread, inside the data path: the queue it reads is
// the one the report is about.
void on_busy(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    const uint16_t handle = uint16_t(p[0] | (p[1] << 8));
    const nox_device_link_t *link = nox_device_link_get_by_handle(handle);
    std::lock_guard<std::mutex> l(g_mu);
    g_reports.push_back(
        {handle, p[2], nox_qos_records_queued(), nox_qos_bytes_queued(), link != nullptr ? link->tx_queued : 0u});
    g_cv.notify_all();
}

size_t g_idles = 0;

void on_idle() {
    std::lock_guard<std::mutex> l(g_mu);
    ++g_idles;
    g_cv.notify_all();
}

void on_record(nox_acb_data_t *r) {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_received.emplace_back(uint16_t(r->conn_handle),
                                Bytes(buff_data(r->buf), buff_data(r->buf) + buff_len(r->buf)));
        g_cv.notify_all();
    }
    btos_free(r->buf);
    btos_free(r);
}

// The per-link water lines, read on the scheduler thread.
std::array<uint8_t, 5> water_lines() {
    std::array<uint8_t, 5> w{};
    on_stack([&] { std::copy_n(nox_qos_link_water_line(), 5, w.begin()); });
    return w;
}

void send(uint16_t handle, const Bytes &data, uint8_t priority = 0, uint16_t headroom = 5) {
    buff_t *b = _buff_new_s(uint16_t(data.size() + headroom), headroom);
    ASSERT_NE(b, nullptr);
    memcpy(buff_data(b), data.data(), data.size());
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    *r = nox_acb_data_t{handle, 0, 0, priority, b};
    ASSERT_EQ(nox_hci_async_data_send(r), 0u);
}

struct Fragment {
    uint8_t flag;
    size_t size;
    bool operator==(const Fragment &) const = default;
};

class AcbPathTest : public HostTest {
 protected:
    void start(uint16_t acb_len = 251, uint8_t credits = 1) {
        sle::sim::Settings s;
        s.acb_data_len = acb_len;
        s.acb_buffers = credits;
        HostTest::start(HostOptions().settings(s).before_enable([] {
            void *tm[2] = {reinterpret_cast<void *>(on_busy), reinterpret_cast<void *>(on_idle)};
            ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_TM, tm, sizeof tm), 0u);
        }));
        nox_hci_reg_acb_data_handler(on_record);
    }
    // The host comes up again on the same controller, as start() brought it up.
    void restart() {
        HostTest::restart();
        nox_hci_reg_acb_data_handler(on_record);
    }
    // A peer-initiated link on the handle (the peer's address begins with
    // peer0, the handle unless given); waits until the host has it and has
    // read the peer's version (no command of the link is left).
    void connect(uint16_t handle, uint8_t peer0 = 0) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = {peer0 != 0 ? peer0 : uint8_t(handle), 0x22, 0x33, 0x44, 0x55, 0x66};
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(eventually([&] {
            bool up = false;
            on_stack([&] {
                const nox_device_link_t *d = nox_device_link_get_by_handle(handle);
                up = d != nullptr && d->status == NOX_LINK_CONNECTED && nox_hci_get_command_list_head() == nullptr;
            });
            return up;
        }));
        // The new logical link's capability request has gone out, and the
        // controller has given its buffer back: a test that silences the
        // controller next must not find that buffer still taken.
        ASSERT_TRUE(eventually([&] {
            for (const auto &w : ctrl().written())
                if (is_signal(w) && w.packet.handle() == handle) return true;
            return false;
        }));
        ASSERT_TRUE(eventually([&] {
            bool back = false;
            on_stack([&] {
                const nox_device_link_t *d = nox_device_link_get_by_handle(handle);
                back = d != nullptr && d->ctrl_held == 0;
            });
            return back;
        }));
    }
    // The transmission manager's capability request of a new link, which
    // these tests leave out of their counts.
    static bool is_signal(const sle::sim::Written &w) {
        const auto &p = w.packet.params;
        return w.valid && w.packet.indicator == 0xA3 && p.size() == 12 && p[0] == 0x02 && p[1] == 0x00 && p[4] == 0x01;
    }
    std::vector<Fragment> fragments() {
        std::vector<Fragment> out;
        for (const auto &w : ctrl().written())
            if (w.valid && w.packet.indicator == 0xA3 && !is_signal(w))
                out.push_back({w.packet.boundary(), w.packet.params.size()});
        return out;
    }
    bool wait_fragments(size_t n) {
        return eventually([&] { return fragments().size() >= n; });
    }
    // The host up with one credit and a link on handle 5; the controller
    // goes silent and four records wait for it.
    void four_records_waiting_on_5() {
        start(251, 1);
        connect(5);
        ctrl().set_silent(true);
        send(5, pattern(600, 1));  // its first fragment takes the credit, the rest waits
        for (uint8_t i = 0; i < 3; ++i) send(5, pattern(10, i));
        ASSERT_TRUE(wait_fragments(1));
        ASSERT_TRUE(eventually([] {
            uint32_t records = 0;
            on_stack([&] { records = nox_qos_records_queued(); });
            return records == 4;
        }));
    }
    void complete(uint16_t handle, uint8_t n = 1) { ASSERT_TRUE(ctrl().inject_event(0x0009, {uint8_t(handle), 0, n})); }
    std::vector<Report> reports(size_t n) {
        std::unique_lock<std::mutex> l(g_mu);
        g_cv.wait_for(l, kWait, [&] { return g_reports.size() >= n; });
        return g_reports;
    }
    std::vector<std::pair<uint16_t, Bytes>> received(size_t n) {
        std::unique_lock<std::mutex> l(g_mu);
        g_cv.wait_for(l, kWait, [&] { return g_received.size() >= n; });
        return g_received;
    }
    // Handles of the ACB fragments written so far, in order.
    std::vector<uint16_t> fragment_handles() {
        std::vector<uint16_t> out;
        for (const auto &w : ctrl().written())
            if (w.valid && w.packet.indicator == 0xA3 && !is_signal(w)) out.push_back(w.packet.handle());
        return out;
    }
    // What the sender of a link has heard so far.
    static std::vector<Heard> heard(uint16_t handle) {
        std::lock_guard<std::mutex> l(g_mu);
        std::vector<Heard> out;
        for (const Report &r : g_reports)
            if (r.handle == handle) out.push_back({r.state, r.link_queued, r.bytes});
        return out;
    }
    // The queue totals, read on the scheduler thread: also a barrier behind
    // every record handed to the data path before (those go through the
    // internal list, which the scheduler empties first).
    struct QueueView {
        uint32_t records = 0;
        uint32_t bytes = 0;
    };
    static QueueView queue() {
        QueueView v;
        on_stack([&] {
            v.records = nox_qos_records_queued();
            v.bytes = nox_qos_bytes_queued();
        });
        return v;
    }
    // Everything queued goes out: the controller answers every fragment from
    // now on and gives back the buffers it holds.
    void drain(std::initializer_list<uint16_t> handles) {
        std::vector<std::pair<uint16_t, uint8_t>> held;
        on_stack([&] {
            for (uint16_t h : handles)
                if (const nox_device_link_t *l = nox_device_link_get_by_handle(h)) held.emplace_back(h, l->ctrl_held);
        });
        ctrl().set_silent(false);
        for (const auto &[h, n] : held)
            if (n != 0) complete(h, n);
        EXPECT_TRUE(eventually([] { return queue().records == 0; })) << "records left: " << queue().records;
    }
};

struct FragmentCase {
    size_t record;
    uint16_t headroom;
    std::vector<Fragment> expect;
};

const FragmentCase kFragmentCases[] = {
    {600, 5, {{1, 251}, {2, 251}, {3, 98}}},
    {251, 5, {{0, 251}}},
    {252, 0, {{1, 251}, {3, 1}}},  // no head room: copied once, sent the same
};

TEST_F(AcbPathTest, FragmentsFollowTheCredits) {
    start(251, 1);
    connect(5);
    ctrl().set_silent(true);  // completed packets only when the test says
    size_t seen = 0;
    for (const auto &c : kFragmentCases) {
        const Bytes data = pattern(c.record, uint8_t(c.record));
        send(5, data, 0, c.headroom);
        for (size_t i = 0; i < c.expect.size(); ++i) {
            ASSERT_TRUE(wait_fragments(seen + i + 1)) << c.record;
            // One credit: nothing more goes before the controller gives it back.
            EXPECT_EQ(fragments().size(), seen + i + 1) << c.record;
            complete(5);
        }
        const auto got = fragments();
        EXPECT_EQ(std::vector<Fragment>(got.begin() + long(seen), got.end()), c.expect) << c.record;
        // The bytes arrive in order behind the headers.
        Bytes joined;
        const auto w = ctrl().written();
        size_t k = 0;
        for (const auto &p : w) {
            if (!p.valid || p.packet.indicator != 0xA3 || is_signal(p)) continue;
            if (k++ >= seen) joined.insert(joined.end(), p.packet.params.begin(), p.packet.params.end());
            EXPECT_EQ(p.packet.handle(), 5);
        }
        EXPECT_EQ(joined, data) << c.record;
        seen += c.expect.size();
    }
}

struct RecvCase {
    const char *what;
    std::vector<std::pair<uint8_t, size_t>> fragments;  // (flag, size) on handle 5
    std::vector<size_t> delivered;                      // sizes of whole records handed up
};

const RecvCase kRecvCases[] = {
    {"first and last", {{1, 100}, {3, 50}}, {150}},
    {"whole", {{0, 40}}, {40}},
    {"first, continuing, last", {{1, 10}, {2, 20}, {3, 30}}, {60}},
    {"over 8192 refused, then a whole one", {{1, 2000}, {2, 2000}, {2, 2000}, {2, 2000}, {3, 300}, {0, 7}}, {7}},
    {"exactly 8192", {{1, 2000}, {2, 2000}, {2, 2000}, {2, 2000}, {3, 192}}, {8192}},
    {"continuing without first", {{2, 10}, {3, 10}, {0, 3}}, {3}},
    {"a first inside a record is refused", {{1, 10}, {1, 20}, {3, 5}}, {15}},
};

TEST_F(AcbPathTest, ReceivedFragmentsAreJoinedPerLink) {
    start(2000, 8);
    connect(5);
    size_t seen = 0;
    for (const auto &c : kRecvCases) {
        Bytes all;
        uint8_t seed = 1;
        for (const auto &[flag, size] : c.fragments) {
            Bytes part = pattern(size, seed++);
            ASSERT_TRUE(ctrl().inject_acb(5, flag, part)) << c.what;
            if (flag == 0 || flag == 1) all.clear();
            all.insert(all.end(), part.begin(), part.end());
        }
        auto got = received(seen + c.delivered.size());
        ASSERT_EQ(got.size(), seen + c.delivered.size()) << c.what;
        for (size_t i = 0; i < c.delivered.size(); ++i)
            EXPECT_EQ(got[seen + i].second.size(), c.delivered[i]) << c.what;
        if (c.delivered.size() == 1 && c.delivered[0] == all.size()) {
            EXPECT_EQ(got[seen].second, all) << c.what;
        }
        seen = got.size();
    }
}

TEST_F(AcbPathTest, DataForUnknownOrClosingLinksAndBadHeadersIsDropped) {
    start(2000, 8);
    connect(5);
    ASSERT_TRUE(ctrl().inject_acb(9, 0, pattern(10, 1)));  // no such link
    // Headers that do not describe their packet: each is logged and dropped.
    const Bytes bad[] = {
        {0xA3, 0x05, 0x00, 0x09, 0x00, 1, 2},  // length field claims more than the packet holds
        {0xA3, 0x05, 0x00, 0x01, 0x00, 1, 2},  // and fewer
        {0xA3, 0x05, 0x00, 0x00, 0x00, 1},     // none, with a byte behind
        {0xA3, 0x05, 0x00, 0x00, 0x00},        // no data at all
        {0xA3, 0x05, 0x00, 0x02},              // the header cut short
    };
    for (const Bytes &raw : bad) ASSERT_TRUE(ctrl().inject_raw(raw));
    ASSERT_TRUE(LogCapture::get().wait("[NOX HCI] hci data parse failed", std::size(bad)));
    // A link being released: its data is not handed up.
    ctrl().on(0x1403).silent();
    auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    *req = nox_conn_req_t{};
    req->peer.addr[0] = 5;
    req->peer.addr[1] = 0x22;
    req->peer.addr[2] = 0x33;
    req->peer.addr[3] = 0x44;
    req->peer.addr[4] = 0x55;
    req->peer.addr[5] = 0x66;
    nox_connection_release_request(req);
    ASSERT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
    ASSERT_TRUE(ctrl().inject_acb(5, 0, pattern(10, 1)));
    ASSERT_TRUE(LogCapture::get().wait("[NOX HCI] link status is not ok, status: 0x2."));
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_TRUE(g_received.empty());
}

struct WaterCase {
    size_t links;
    std::array<uint8_t, 5> lines;
};

const WaterCase kWaterCases[] = {
    {1, {100, 80, 50, 60, 30}},
    {2, {67, 26, 16, 19, 9}},
    {3, {50, 20, 12, 15, 7}},
};

// Records of 10 bytes on the first link while the controller keeps the one
// credit: busy past the busy mark, full past the full mark; then, as credits
// come back one by one, leave-full and leave-busy.
TEST_F(AcbPathTest, WaterLinesReportBusyFullAndBackInOrder) {
    for (const auto &c : kWaterCases) {
        SCOPED_TRACE(c.links);
        if (sim_ == nullptr) start(251, 1);
        // The cases build on each other: each adds links to the last one's.
        static size_t made = 0;
        while (made < c.links) connect(uint16_t(5 + made++));
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_reports.clear();
        }
        ctrl().set_silent(true);
        // The first record takes the credit; water line [1] + 1 more are queued.
        const size_t queued = size_t(c.lines[1]) + 1;
        const size_t before = fragments().size();
        for (size_t i = 0; i < queued + 1; ++i) send(5, pattern(10, uint8_t(i)), 2);
        auto r = reports(2);
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(water_lines(), c.lines);
        EXPECT_EQ(r[0].state, 1);
        EXPECT_EQ(r[0].queued, size_t(c.lines[2]) + 1);
        EXPECT_EQ(r[1].state, 2);
        EXPECT_EQ(r[1].queued, queued);
        // Drain: one credit at a time.
        for (size_t i = 0; i < queued + 1; ++i) {
            ASSERT_TRUE(wait_fragments(before + i + 1));
            complete(5);
        }
        r = reports(4);
        ASSERT_EQ(r.size(), 4u);
        EXPECT_EQ(r[2].state, 1);
        EXPECT_EQ(r[2].queued, size_t(c.lines[3]) - 1);
        EXPECT_EQ(r[3].state, 0);
        EXPECT_EQ(r[3].queued, size_t(c.lines[4]) - 1);
        ASSERT_TRUE(wait_fragments(before + queued + 1));
        ctrl().set_silent(false);
    }
}

// With one link the record limit of 100 is the first to bite: the 101st
// queued record is refused and the sender hears state 2.
TEST_F(AcbPathTest, HundredAndFirstQueuedRecordIsRefused) {
    start(251, 1);
    connect(5);
    ctrl().set_silent(true);
    for (size_t i = 0; i < 102; ++i) send(5, pattern(10, uint8_t(i)), 2);
    auto r = reports(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].state, 2);
    EXPECT_EQ(r[2].queued, 100u);
    for (size_t i = 0; i < 101; ++i) {
        ASSERT_TRUE(wait_fragments(i + 1));
        complete(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fragments().size(), 101u);
}

// Records still queued when the stack stops go with their link: none is
// written after the stop, not even to the next peer on the same handle, and
// the queue limits count from zero again.
TEST_F(AcbPathTest, RecordsQueuedBeforeAStopNeverReachTheNextPeer) {
    ASSERT_NO_FATAL_FAILURE(four_records_waiting_on_5());
    uint32_t records = 0, bytes = 0;
    const size_t before = fragments().size();
    restart();
    on_stack([&] {
        records = nox_qos_records_queued();
        bytes = nox_qos_bytes_queued();
    });
    EXPECT_EQ(records, 0u);
    EXPECT_EQ(bytes, 0u);
    // Another peer gets handle 5 and the controller reports a completed
    // packet on it (the DFR report behind it shows it was handled): the one
    // credit goes to the new peer's own record.
    connect(5, 0x99);
    ctrl().set_silent(true);
    complete(5);
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x01}));
    ASSERT_TRUE(ManagerRecorder::get().wait_dfr(1));
    const Bytes fresh = pattern(20, 0x77);
    send(5, fresh);
    ASSERT_TRUE(wait_fragments(before + 1));
    on_stack([] {});
    const auto w = ctrl().written();
    std::vector<Bytes> after;
    size_t k = 0;
    for (const auto &p : w) {
        if (p.valid && p.packet.indicator == 0xA3 && !is_signal(p) && k++ >= before) after.push_back(p.packet.params);
    }
    EXPECT_EQ(after, std::vector<Bytes>{fresh});
}

// A peer whose link is up connects again on another handle: its earlier
// connection is gone, and what was still queued for it is dropped instead of
// staying queued under a handle no link has, and going out to whichever peer
// gets that handle next.
TEST_F(AcbPathTest, RecordsQueuedForAPeerThatConnectsAgainAreDropped) {
    ASSERT_NO_FATAL_FAILURE(four_records_waiting_on_5());
    uint32_t records = 0, bytes = 0;
    const size_t before = fragments().size();
    ctrl().set_silent(false);
    connect(6, 5);  // the same peer, a new handle
    on_stack([&] {
        records = nox_qos_records_queued();
        bytes = nox_qos_bytes_queued();
    });
    EXPECT_EQ(records, 0u);
    EXPECT_EQ(bytes, 0u);
    // Another peer gets handle 5 (the earlier connection left no layer
    // holding it); the controller gives the credit back.
    connect(5, 0x99);
    ctrl().set_silent(true);
    complete(5);
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x01}));
    ASSERT_TRUE(ManagerRecorder::get().wait_dfr(1));
    on_stack([] {});
    EXPECT_EQ(fragments().size(), before);
}

// Records wait for peer 5's link on handle 5 when the host asks for its
// disconnect, which the controller accepts but does not complete yet: the
// link no longer counts as up, yet still holds the handle and the records.
class PendingDisconnectTest : public AcbPathTest {
 protected:
    static constexpr sle_addr_t kPeer{0, {5, 0x22, 0x33, 0x44, 0x55, 0x66}};
    static nox_conn_req_t *request() {
        auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
        if (req == nullptr) return nullptr;
        *req = nox_conn_req_t{};
        memcpy(&req->peer, &kPeer, sizeof kPeer);
        return req;
    }
    void queue_then_disconnect() {
        ASSERT_NO_FATAL_FAILURE(four_records_waiting_on_5());
        ctrl().set_silent(false);
        ctrl().on(0x1403).reply_status().once();  // accepted; the completion never comes
        ASSERT_EQ(nox_connection_release_request(request()), 0u);
        ASSERT_TRUE(ctrl().wait_command(0x1403, std::chrono::seconds(5)));
        ASSERT_TRUE(eventually([&] { return status_of(5) == NOX_LINK_DISCONNECTED; }));
    }
    // Records and bytes queued.
    std::pair<uint32_t, uint32_t> queued() {
        std::pair<uint32_t, uint32_t> q;
        on_stack([&] { q = {nox_qos_records_queued(), nox_qos_bytes_queued()}; });
        return q;
    }
    int status_of(uint16_t handle) {
        int st = -1;
        on_stack([&] {
            const nox_device_link_t *d = nox_device_link_get_by_handle(handle);
            if (d != nullptr) st = d->status;
        });
        return st;
    }
};

// The peer connects again on another handle: the records go with the
// earlier connection.
TEST_F(PendingDisconnectTest, PeerConnectingAgainDropsTheRecords) {
    queue_then_disconnect();
    sle::sim::Link l;
    l.handle = 6;
    l.role = 1;
    l.peer = {5, 0x22, 0x33, 0x44, 0x55, 0x66};
    ctrl().add_link(l);
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
    ASSERT_TRUE(eventually([&] { return status_of(6) == NOX_LINK_CONNECTED; }));
    EXPECT_EQ(queued(), std::make_pair(0u, 0u));
}

// The application connects to the peer again: the link starts over without
// a handle, and the records of the connection being ended go with it.
TEST_F(PendingDisconnectTest, HostConnectingAgainDropsTheRecords) {
    queue_then_disconnect();
    ctrl().on(0x1401).reply_status().once();  // the attempt runs on
    ASSERT_EQ(nox_connection_establish_request(request()), 0u);
    ASSERT_TRUE(ctrl().wait_command(0x1401, std::chrono::seconds(5)));
    ASSERT_TRUE(eventually([&] {
        int st = -1;
        on_stack([&] {
            const nox_device_link_t *d = nox_device_link_get_by_rmt_addr(kPeer.addr);
            if (d != nullptr) st = d->status;
        });
        return st == NOX_LINK_CONNECTING;
    }));
    EXPECT_EQ(queued(), std::make_pair(0u, 0u));
}

// A link that goes while the controller holds its fragments gives those
// buffers back: the controller sends no completion for a link that has
// ended, and one that comes late counts for nothing.
TEST_F(AcbPathTest, BuffersHeldByALinkThatGoesComeBack) {
    start(251, 1);
    connect(5);
    ctrl().set_silent(true);
    send(5, pattern(10, 1));
    ASSERT_TRUE(wait_fragments(1));
    ctrl().set_silent(false);
    ASSERT_TRUE(ctrl().inject_event(0x0005, {0, 5, 0, 0x13}));
    ASSERT_TRUE(eventually([&] {
        bool gone = false;
        on_stack([&] { gone = nox_device_link_get_by_handle(5) == nullptr; });
        return gone;
    }));
    connect(6);
    ctrl().set_silent(true);
    send(6, pattern(10, 2));
    ASSERT_TRUE(wait_fragments(2)) << "the buffer of the link that went is free";
    send(6, pattern(10, 3));
    complete(5);  // late: no link has the handle
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fragments().size(), 2u) << "the late completion added a buffer";
}

TEST_F(AcbPathTest, CompletedPacketsNeverRaiseCreditsAboveTheTotal) {
    start(251, 2);
    connect(5);
    ctrl().set_silent(true);
    for (int i = 0; i < 6; ++i) send(5, pattern(10, uint8_t(i)));
    ASSERT_TRUE(wait_fragments(2));
    // A controller that reports far too many: two credits come back, no more.
    complete(5, 200);
    ASSERT_TRUE(wait_fragments(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fragments().size(), 4u);
    complete(5, 2);
    EXPECT_TRUE(wait_fragments(6));
}

// ICB records go out with the same framing under indicator 0xA4, the
// boundary state as the caller set it; received ICB data is dropped.
TEST_F(AcbPathTest, IcbGoesOutFramedAndIsDroppedWhenReceived) {
    start(251, 8);
    connect(5);
    ctrl().set_silent(true);  // completed packets only when the test says
    struct IcbCase {
        uint8_t boundary;
        Bytes data;
        Bytes wire;
    };
    const IcbCase cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0xA4, 0x05, 0x00, 0x0A, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {3, {0xAA, 0xBB, 0xCC, 0xDD}, {0xA4, 0x05, 0x30, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD}},
    };
    for (const auto &c : cases) {
        buff_t *b = _buff_new_s(uint16_t(c.data.size() + 5), 5);
        ASSERT_NE(b, nullptr);
        memcpy(buff_data(b), c.data.data(), c.data.size());
        auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
        *r = nox_acb_data_t{5, 0, c.boundary, 0, b};
        ASSERT_EQ(nox_hci_sync_data_send(r), 0u);
        ASSERT_TRUE(eventually([&] {
            const auto w = ctrl().written();
            return std::any_of(w.begin(), w.end(), [&](const sle::sim::Written &p) { return p.raw == c.wire; });
        })) << int(c.boundary);
    }
    // The controller gives both buffers back: all free again, idle reported.
    complete(5, 2);
    {
        std::unique_lock<std::mutex> l(g_mu);
        EXPECT_TRUE(g_cv.wait_for(l, kWait, [] { return g_idles >= 1; }));
    }

    ASSERT_TRUE(ctrl().inject_raw(Bytes{0xA4, 0x05, 0x00, 0x03, 0x00, 1, 2, 3}));
    ASSERT_TRUE(LogCapture::get().wait("[NOX HCI] icb data not supported, dropped"));
    ASSERT_TRUE(ctrl().inject_acb(5, 0, {0x42}));
    const auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, Bytes{0x42});
}

// ---- the transmit lists under pressure --------------------------------------------

// Records of one size and priority 2 on link 5 while the controller keeps
// its one buffer: the limits refuse the first record past them (the sender
// hears state 2 and the record never goes out), and the states follow the
// larger of the byte and the record counts, up and down again as the queue
// drains. Each case is its own process.
struct PressureCase {
    const char *name;
    uint16_t acb_len;
    size_t links;              // 5, 6, ...; a record on 6 follows the refusal
    size_t record;             // bytes per record
    size_t admitted;           // records of link 5 queued before the first refusal
    std::vector<Heard> fill;   // what link 5 hears as the queue fills, the refusal last
    std::vector<Heard> drain;  // and as it drains
    friend void PrintTo(const PressureCase &c, std::ostream *os) { *os << c.name; }
};

const PressureCase kPressureCases[] = {
    // The record marks of one link (busy past 50, full past 80) never come
    // near: the bytes decide. Busy at 75000, full at 120000, and 150000 is
    // the most the lists hold; leaving full below 120000, busy below 75000.
    {"Bytes", 2000, 1, 5000, 30, {{1, 15, 75000}, {2, 24, 120000}, {2, 30, 150000}}, {{1, 23, 115000}, {0, 14, 70000}}},
    // Two links: each may queue 67 records (water lines 67, 26, 16, 19, 9),
    // far from the 100 of all links together: the other link still takes
    // one, which waits behind link 5's.
    {"LinkLimit", 251, 2, 10, 67, {{1, 17, 170}, {2, 27, 270}, {2, 67, 670}}, {{1, 18, 190}, {0, 8, 90}}},
};

class PressureTest : public AcbPathTest, public ::testing::WithParamInterface<PressureCase> {};

TEST_P(PressureTest, LimitsRefuseWithStateTwoAndStatesFollowTheLargerCount) {
    const PressureCase &c = GetParam();
    start(c.acb_len, 1);
    for (size_t i = 0; i < c.links; ++i) connect(uint16_t(5 + i));
    ctrl().set_silent(true);
    // The one buffer goes to a record that is sent at once.
    send(5, pattern(10, 0xAA), 2);
    ASSERT_TRUE(wait_fragments(1));
    for (size_t i = 0; i <= c.admitted; ++i) send(5, pattern(c.record, uint8_t(i)), 2);
    const size_t other = c.links > 1 ? 1 : 0;
    if (other != 0) send(6, pattern(c.record, 0x66), 2);
    const QueueView q = queue();
    EXPECT_EQ(q.records, c.admitted + other);
    EXPECT_EQ(q.bytes, (c.admitted + other) * c.record);
    EXPECT_EQ(heard(5), c.fill);
    EXPECT_TRUE(heard(6).empty());

    drain({5, 6});
    std::vector<Heard> all = c.fill;
    all.insert(all.end(), c.drain.begin(), c.drain.end());
    EXPECT_EQ(heard(5), all);
    // The refused record never went out.
    const size_t per_record = (c.record + c.acb_len - 1) / c.acb_len;
    EXPECT_TRUE(wait_fragments(1 + (c.admitted + other) * per_record));
    EXPECT_EQ(fragments().size(), 1 + (c.admitted + other) * per_record);
}

INSTANTIATE_TEST_SUITE_P(Limits, PressureTest, ::testing::ValuesIn(kPressureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A busy link takes records of every priority; a full one only priority 2
// (anything above 2 counts as 0): the others are refused with state 2 and
// never go out.
TEST_F(AcbPathTest, FullLinkTakesOnlyPriorityTwo) {
    start(251, 1);
    connect(5);
    ctrl().set_silent(true);
    send(5, pattern(10, 0xAA), 2);  // takes the one buffer
    ASSERT_TRUE(wait_fragments(1));
    struct Row {
        const char *what;
        uint32_t fill;  // link 5's records queued (priority 2) before the row's record
        uint8_t priority;
        bool admitted;
    };
    const Row rows[] = {
        {"busy, priority 0", 60, 0, true},  {"busy, priority 1", 60, 1, true},  {"full, priority 0", 81, 0, false},
        {"full, priority 1", 81, 1, false}, {"full, priority 3", 81, 3, false}, {"full, priority 2", 81, 2, true},
    };
    uint32_t queued = 0;
    uint8_t seed = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (; queued < r.fill; ++queued) send(5, pattern(10, seed++), 2);
        ASSERT_EQ(queue().records, queued);
        const size_t before = heard(5).size();
        send(5, pattern(10, seed++), r.priority);
        const QueueView q = queue();
        const std::vector<Heard> h = heard(5);
        if (r.admitted) {
            ++queued;
            EXPECT_EQ(h.size(), before);
        } else {
            ASSERT_EQ(h.size(), before + 1);
            EXPECT_EQ(h.back(), (Heard{2, queued, queued * 10}));
        }
        EXPECT_EQ(q.records, queued);
    }
    // Busy past 50, full past 80, then the refusals.
    const std::vector<Heard> h = heard(5);
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[0], (Heard{1, 51, 510}));
    EXPECT_EQ(h[1], (Heard{2, 81, 810}));
    drain({5});
    EXPECT_TRUE(wait_fragments(1 + queued));
    EXPECT_EQ(fragments().size(), 1 + queued);
}

// With several links a link may hold two thirds of the controller's buffers
// (at least one); a lone link may hold them all. Link 5 first fills every
// buffer, then queues more, then link 6 queues; when the buffers come back
// the queued records go out in list order as far as each link's share
// allows. Each case is its own process.
struct ShareCase {
    const char *name;
    size_t links;
    uint8_t buffers;
    size_t on5, on6;             // records queued behind the first buffers' worth
    std::vector<uint16_t> sent;  // handles of the fragments once the buffers are back
    friend void PrintTo(const ShareCase &c, std::ostream *os) { *os << c.name; }
};

const ShareCase kShareCases[] = {
    {"OneLinkTakesAll", 1, 3, 4, 0, {5, 5, 5}},
    {"TwoLinksThreeBuffers", 2, 3, 4, 1, {5, 5, 6}},
    {"TwoLinksSixBuffers", 2, 6, 6, 2, {5, 5, 5, 5, 6, 6}},
    {"TwoLinksOneBuffer", 2, 1, 2, 1, {5}},
};

class ShareTest : public AcbPathTest, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(ShareTest, QueuedRecordsGoOutWithinEachLinksShare) {
    const ShareCase &c = GetParam();
    start(251, c.buffers);
    for (size_t i = 0; i < c.links; ++i) connect(uint16_t(5 + i));
    ctrl().set_silent(true);
    // Records that fit the free buffers go out at once.
    for (uint8_t i = 0; i < c.buffers; ++i) send(5, pattern(10, i), 2);
    ASSERT_TRUE(wait_fragments(c.buffers));
    for (size_t i = 0; i < c.on5; ++i) send(5, pattern(10, uint8_t(0x40 + i)), 2);
    for (size_t i = 0; i < c.on6; ++i) send(6, pattern(10, uint8_t(0x60 + i)), 2);
    ASSERT_EQ(queue().records, c.on5 + c.on6);
    complete(5, c.buffers);
    ASSERT_TRUE(wait_fragments(c.buffers + c.sent.size()));
    const std::vector<uint16_t> all = fragment_handles();
    EXPECT_EQ(std::vector<uint16_t>(all.begin() + c.buffers, all.end()), c.sent);
    // Nothing more went: the rest waits for the buffers of the links.
    EXPECT_EQ(queue().records, c.on5 + c.on6 - c.sent.size());
    drain({5, 6});
    EXPECT_TRUE(wait_fragments(c.buffers + c.on5 + c.on6));
    EXPECT_EQ(fragments().size(), c.buffers + c.on5 + c.on6);
}

INSTANTIATE_TEST_SUITE_P(Shares, ShareTest, ::testing::ValuesIn(kShareCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A link that goes with records queued takes them with it: they are freed
// and counted out, its sender hears the state its queue leaves, the other
// link's records stay and go out, and a new link to the same peer starts
// from an idle queue.
TEST_F(AcbPathTest, LinkLossFreesItsQueuedRecordsAndKeepsTheOthers) {
    start(251, 2);
    connect(5);
    connect(6);
    ctrl().set_silent(true);
    send(5, pattern(10, 0xA5), 2);  // each link holds one of the two buffers
    send(6, pattern(10, 0xA6), 2);
    ASSERT_TRUE(wait_fragments(2));
    for (uint8_t i = 0; i < 30; ++i) send(5, pattern(10, i), 2);
    for (uint8_t i = 0; i < 3; ++i) send(6, pattern(10, uint8_t(0x60 + i)), 2);
    QueueView q = queue();
    ASSERT_EQ(q.records, 33u);
    // Two links: busy past 16, full past 26.
    EXPECT_EQ(heard(5), (std::vector<Heard>{{1, 17, 170}, {2, 27, 270}}));

    ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x05, 0x00, 0x13}));  // the peer of link 5 goes
    ASSERT_TRUE(eventually([] {
        bool gone = false;
        on_stack([&] { gone = nox_device_link_get_by_handle(5) == nullptr; });
        return gone;
    }));
    q = queue();
    EXPECT_EQ(q.records, 3u);
    EXPECT_EQ(q.bytes, 30u);
    // From full with nothing queued: below the leave-full mark.
    EXPECT_EQ(heard(5), (std::vector<Heard>{{1, 17, 170}, {2, 27, 270}, {1, 0, 30}}));

    // Link 6's buffer comes back: its records go out, link 5's never.
    complete(6);
    ASSERT_TRUE(wait_fragments(3));
    drain({6});
    EXPECT_TRUE(wait_fragments(5));
    const std::vector<uint16_t> h = fragment_handles();
    EXPECT_EQ(std::count(h.begin(), h.end(), 5), 1);
    EXPECT_EQ(std::count(h.begin(), h.end(), 6), 4);
    EXPECT_TRUE(heard(6).empty());

    // The same peer again, on handle 7: its queue starts idle, so its sender
    // hears nothing until busy (one link is 6 again: past 16 of 67).
    complete(5);  // the buffer of the lost link's last fragment
    connect(7, 5);
    ctrl().set_silent(true);
    send(7, pattern(10, 0xA7), 2);
    send(6, pattern(10, 0xB6), 2);
    ASSERT_TRUE(wait_fragments(h.size() + 2));
    for (uint8_t i = 0; i < 17; ++i) send(7, pattern(10, i), 2);
    ASSERT_EQ(queue().records, 17u);
    EXPECT_EQ(heard(7), (std::vector<Heard>{{1, 17, 170}}));
    drain({6, 7});
}

}  // namespace
