// The ACB data path against the scripted controller, one host in process:
// fragmentation under credits, reassembly of received fragments, water lines
// and the queue limits.
#include <gtest/gtest.h>

#include "os/btos.h"
#include "managers/nox_cm.h"
#include "managers/nox_dm.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"

using namespace nox_test;
using sle::sim::Controller;
using Bytes = std::vector<uint8_t>;

namespace {

struct Report {
    uint16_t handle;
    uint8_t state;
    uint32_t queued;  // records queued when it was reported
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<Report> g_reports;
std::vector<std::pair<uint16_t, Bytes>> g_received;

void on_busy(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    std::lock_guard<std::mutex> l(g_mu);
    g_reports.push_back({uint16_t(p[0] | (p[1] << 8)), p[2], nox_qos_records_queued()});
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
    }
    std::vector<Fragment> fragments() {
        std::vector<Fragment> out;
        for (const auto &w : ctrl().written())
            if (w.valid && w.packet.indicator == 0xA3) out.push_back({w.packet.boundary(), w.packet.params.size()});
        return out;
    }
    bool wait_fragments(size_t n) {
        return eventually([&] { return fragments().size() >= n; });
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
            if (!p.valid || p.packet.indicator != 0xA3) continue;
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
    ASSERT_TRUE(ctrl().inject_acb(9, 0, pattern(10, 1)));                       // no such link
    ASSERT_TRUE(ctrl().inject_raw(Bytes{0xA3, 0x05, 0x00, 0x09, 0x00, 1, 2}));  // length field wrong
    ASSERT_TRUE(LogCapture::get().wait("[NOX HCI] hci data parse failed"));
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
    start(251, 1);
    connect(5);
    ctrl().set_silent(true);
    send(5, pattern(600, 1));  // its first fragment takes the credit, the rest waits
    for (uint8_t i = 0; i < 3; ++i) send(5, pattern(10, i));
    ASSERT_TRUE(wait_fragments(1));
    uint32_t records = 0, bytes = 0;
    ASSERT_TRUE(eventually([&] {
        on_stack([&] { records = nox_qos_records_queued(); });
        return records == 4;
    }));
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
        if (p.valid && p.packet.indicator == 0xA3 && k++ >= before) after.push_back(p.packet.params);
    }
    EXPECT_EQ(after, std::vector<Bytes>{fresh});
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

}  // namespace
