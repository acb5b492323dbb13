// The transmission service in one process, on a link a simulated peer
// starts: raw data through uapi_nox_send_data as the controller receives it,
// the capability request, busy reports as the connection record's QoS state,
// idle reports as data_send_idle_cb on the service task.
#include <atomic>
#include <string>
#include <vector>

#include "sle_service_fixture.h"

#include "os/btos.h"
#include "sle_connection_manager.h"
#include "sle_errcode.h"
#include "sle_transmission_manager.h"
#include "srv/sle_srv_cm.h"
#include "srv/sle_srv_modules.h"
#include "tm/nox_tm.h"
#include "uapi_nox_trans_manager.h"

namespace sle_test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint16_t kLink = 5;

// A send record of the application: payload at data_offset, end behind it.
struct SendRecord {
    std::vector<uint8_t> block;
    SendRecord(uint16_t lcid, uint16_t tcid, uint8_t priority, uint16_t offset, const Bytes &payload) {
        block.resize(sizeof(nox_tm_send_data_t) + offset + payload.size());
        auto *r = get();
        r->lcid = lcid;
        r->tcid = tcid;
        r->priority = priority;
        r->end = uint16_t(offset + payload.size());
        r->data_offset = offset;
        std::copy(payload.begin(), payload.end(), block.begin() + sizeof(nox_tm_send_data_t) + offset);
    }
    nox_tm_send_data_t *get() { return reinterpret_cast<nox_tm_send_data_t *>(block.data()); }
};

Bytes seeded(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto &x : b) {
        seed = seed * 1103515245u + 12345u;
        x = uint8_t(seed >> 16);
    }
    return b;
}

Bytes frame(uint16_t tcid, const Bytes &payload) {
    Bytes f = {uint8_t(tcid), uint8_t(tcid >> 8), uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::atomic<int> g_idle_calls{0};
std::atomic<bool> g_idle_off_task{false};

class TmServiceTest : public SleServiceTest {
 protected:
    void SetUp() override {
        SleServiceTest::SetUp();
        g_idle_calls = 0;
        g_idle_off_task = false;
        const sle_transmission_callbacks_t t{[] {
            if (current_thread() != "btsrv_task") g_idle_off_task = true;
            ++g_idle_calls;
        }};
        ASSERT_EQ(sle_transmission_register_callbacks(&t), 0u);
    }
    void up() {
        start_sim();
        enable();
        sle::sim::Link l;
        l.handle = kLink;
        l.role = 1;
        l.peer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(eventually([] { return qos(kLink) >= 0; }));
        // The link's own capability request on channel 2 goes out at its
        // start; its buffers come back free (one idle call). Counted from
        // here on.
        ASSERT_TRUE(eventually([this] { return !ctrl().written_records(kLink).empty(); }));
        ASSERT_TRUE(eventually([] { return g_idle_calls.load() == 1; }));
        ASSERT_TRUE(on_service_task([] {}));
        g_idle_calls = 0;
        base_ = ctrl().written_records(kLink).size();
    }
    static int qos(uint16_t conn_id) {
        uint8_t s = 0;
        return sle_conn_qos_state_get(conn_id, &s) ? s : -1;
    }
    // The frames the controller received on the link since the case began.
    std::vector<Bytes> frames() {
        auto all = ctrl().written_records(kLink);
        return {all.begin() + std::ptrdiff_t(std::min(base_, all.size())), all.end()};
    }
    size_t base_ = 0;
    bool wait_frames(size_t n) {
        return eventually([&] { return frames().size() >= n; });
    }
};

// Payloads of every size reach the controller once and whole, with the
// channel's frame head; the caller's record is its own right after the call.
TEST_F(TmServiceTest, PayloadsReachTheControllerWhole) {
    up();
    std::vector<Bytes> expect;
    uint32_t seed = 1;
    for (size_t n : {size_t(0), size_t(3), size_t(1000), size_t(8188)}) {
        const Bytes payload = seeded(n, seed++);
        auto rec = std::make_unique<SendRecord>(kLink, NOX_TM_TCID_SSAP, 2, 13, payload);
        EXPECT_EQ(uapi_nox_send_data(rec->get()), 0u) << n;
        std::fill(rec->block.begin(), rec->block.end(), 0xEE);
        rec.reset();
        expect.push_back(frame(NOX_TM_TCID_SSAP, payload));
    }
    ASSERT_TRUE(wait_frames(expect.size()));
    EXPECT_EQ(frames(), expect);
    EXPECT_EQ(frames()[1], (Bytes{0x0A, 0x00, 0x03, 0x00, expect[1][4], expect[1][5], expect[1][6]}));
}

// What each record gives, and what reaches the controller.
TEST_F(TmServiceTest, RecordsAndTheirResults) {
    up();
    const Bytes payload = {1, 2, 3, 4, 5};
    struct Case {
        const char *name;
        std::function<uint32_t()> send;
        uint32_t result;
        bool sent;
    };
    uint16_t dynamic = 0;
    run_on_stack([&] {
        dynamic = nox_tm_dynamic_tcid_activate(nullptr, 0, nullptr, nullptr, 0, NOX_TM_CAST_UNICAST);
        nox_tm_unicast_connect_req(dynamic, kLink);
    });
    ASSERT_NE(dynamic, 0);
    auto with = [&](uint16_t lcid, uint16_t tcid, uint8_t prio, uint16_t offset) {
        return [=] {
            SendRecord r(lcid, tcid, prio, offset, payload);
            return uapi_nox_send_data(r.get());
        };
    };
    const std::vector<Case> cases = {
        {"offset 4", with(kLink, 0x20, 2, 4), 0, true},
        {"offset 9", with(kLink, 0x20, 0, 9), 0, true},
        {"offset 3", with(kLink, 0x20, 2, 3), 5, false},
        {"offset past the end",
         [&] {
             SendRecord r(kLink, 0x20, 2, 9, payload);
             r.get()->data_offset = uint16_t(r.get()->end + 1);
             return uapi_nox_send_data(r.get());
         },
         5, false},
        {"priority 3", with(kLink, 0x20, 3, 13), 4, false},
        {"null", [] { return uapi_nox_send_data(nullptr); }, 9, false},
        {"unknown link", with(9, 0x20, 2, 13), 5, false},
        {"dynamic channel not ready", with(kLink, dynamic, 2, 13), 2, false},
    };
    size_t sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(), c.result);
        if (c.sent) {
            ++sent;
            ASSERT_TRUE(wait_frames(sent));
            EXPECT_EQ(frames().back(), frame(0x20, payload));
        }
    }
    EXPECT_EQ(LogCapture::get().count("data priority error"), 1u);
    run_on_stack([] {});
    EXPECT_EQ(frames().size(), sent);

    // After the disconnection the old conn_id is refused; the queued copy
    // went with the link (LSan).
    const sle_addr_t peer{0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    ASSERT_EQ(sle_disconnect_remote_device(&peer), 0u);
    ASSERT_TRUE(eventually([] { return qos(kLink) < 0; }));
    EXPECT_EQ(with(kLink, 0x20, 2, 13)(), 5u);
    EXPECT_EQ(with(kLink, NOX_TM_TCID_SSAP, 2, 13)(), 5u);
    run_on_stack([] {});
    EXPECT_EQ(frames().size(), sent);
}

// The capability request goes out on channel 2 of a link with a record; a
// conn_id without one and a null mask are refused with nothing sent.
TEST_F(TmServiceTest, CapabilityRequest) {
    up();
    const uint32_t mask = 0xFF;
    EXPECT_EQ(sle_transmission_signal_capability_req(9, &mask), SLE_ERR_WRONG_STATE);
    EXPECT_EQ(LogCapture::get().count("tm signal capability failed, conn id is invalid."), 1u);
    EXPECT_EQ(sle_transmission_signal_capability_req(kLink, nullptr), SLE_ERR_COPY);
    EXPECT_EQ(sle_transmission_signal_capability_req(kLink, &mask), 0u);
    // {02 00 08 00} {01 id 04 00 FF 00 00 00}; the link's own exchange (mask
    // 0xA0) may retry beside it.
    auto requests = [&] {
        size_t n = 0;
        for (const Bytes &f : frames()) {
            n += f.size() == 12 && Bytes(f.begin(), f.begin() + 5) == Bytes{0x02, 0x00, 0x08, 0x00, 0x01} &&
                 Bytes(f.begin() + 6, f.end()) == Bytes{0x04, 0x00, 0xFF, 0x00, 0x00, 0x00};
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return requests() == 1; }));
    run_on_stack([] {});
    EXPECT_EQ(requests(), 1u);
}

// Busy reports set the record's QoS state; one for an LCID without a record
// is logged and changes nothing. A null module-11 registration leaves the
// service layer's table in place.
TEST_F(TmServiceTest, BusyReports) {
    up();
    EXPECT_EQ(uapi_nox_tm_register_cbks(nullptr), 9u);
    EXPECT_EQ(LogCapture::get().count("nox trans manager register cbks pointer null"), 1u);
    run_on_stack([] { nox_tm_data_send_busy(kLink, 2); });
    EXPECT_EQ(qos(kLink), 2);
    run_on_stack([] { nox_tm_data_send_busy(7, 1); });
    EXPECT_EQ(LogCapture::get().count("sle data send busy cbk, lcid is invalid."), 1u);
    EXPECT_EQ(qos(kLink), 2);
    run_on_stack([] { nox_tm_data_send_busy(kLink, 0); });
    EXPECT_EQ(qos(kLink), 0);
    // Module 20 knows type 0 only.
    ASSERT_EQ(btsrv_send_simple_msg(20, 1, 0, 0, 0), 0u);
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(LogCapture::get().count("unhandled msg id 1"), 1u);
    EXPECT_EQ(g_idle_calls.load(), 0);
}

// The controller holds its completed packets: frames of priority 1 fill the
// queue until the record reads 2 (1 before), without an idle call. The
// release brings the state back to 0 and the idle call on the service task;
// every frame arrives whole and in order.
TEST_F(TmServiceTest, BusyUntilTheBuffersAreFreeThenIdle) {
    up();
    ctrl().hold_completed(true);
    std::vector<Bytes> accepted;
    std::vector<int> states;
    for (uint32_t i = 0; i < 400 && qos(kLink) != 2; ++i) {
        const Bytes payload = seeded(1000, i + 100);
        SendRecord r(kLink, 0x20, 1, 13, payload);
        const int before = qos(kLink);
        if (uapi_nox_send_data(r.get()) == 0 && before != 2) accepted.push_back(frame(0x20, payload));
        run_on_stack([] {});
        states.push_back(qos(kLink));
    }
    ASSERT_EQ(qos(kLink), 2);
    EXPECT_NE(std::find(states.begin(), states.end(), 1), states.end()) << "busy before full";
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(g_idle_calls.load(), 0);
    ctrl().hold_completed(false);
    ASSERT_TRUE(eventually([] { return g_idle_calls.load() >= 1; }));
    ASSERT_TRUE(eventually([] { return qos(kLink) == 0; }));
    // Frames sent while full were dropped by the data path; the others
    // arrive whole, in order.
    ASSERT_TRUE(eventually([&] { return frames().size() >= accepted.size() - 1; }));
    const auto got = frames();
    size_t j = 0;
    for (const Bytes &f : got) {
        while (j < accepted.size() && accepted[j] != f) ++j;
        ASSERT_LT(j, accepted.size()) << "a frame that was not sent, or out of order";
        ++j;
    }
    EXPECT_FALSE(g_idle_off_task.load());
}

// Without an application table the idle report is consumed without a call.
TEST_F(TmServiceTest, IdleWithoutATable) {
    up();
    run_on_stack([] { nox_tm_data_buffer_idle(); });
    ASSERT_TRUE(eventually([] { return g_idle_calls.load() == 1; }));
    EXPECT_EQ(sle_transmission_register_callbacks(nullptr), SLE_ERR_COPY);
    run_on_stack([] { nox_tm_data_buffer_idle(); });
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(g_idle_calls.load(), 1);
}

}  // namespace
}  // namespace sle_test
