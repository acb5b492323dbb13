// A peer whose earlier connection is still bound (its end not seen) comes
// back on a new handle, or the host connects to it again while its
// disconnect is pending: one host against the scripted controller. The
// earlier connection ends in every layer as at its disconnection (the
// application hears its end; its logical link and channels, its SSAP link
// with the transaction and the queued work, and its security record go)
// before anything of the new connection is bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "managers/nox_cm.h"
#include "nox_cm_api.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"
#include "os/btos.h"
#include "sm/nox_sm.h"
#include "ssap/cs_db.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "tm/nox_tm.h"

using namespace nox_test;

namespace {

const sle::sim::Address kPeer{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const sle::sim::Address kOther{0x99, 0x22, 0x33, 0x44, 0x55, 0x66};

// What reached the application: the connection-state records, and the ends
// of SSAP tasks {task id, error}.
struct Heard {
    std::mutex mu;
    std::vector<nox_conn_state_t> states;
    std::vector<std::pair<uint8_t, uint8_t>> tasks;
    static Heard &get() {
        static Heard *h = new Heard;  // never destroyed: the host may still call in at exit
        return *h;
    }
    std::vector<nox_conn_state_t> states_copy() {
        std::lock_guard<std::mutex> l(mu);
        return states;
    }
    std::vector<std::pair<uint8_t, uint8_t>> tasks_copy() {
        std::lock_guard<std::mutex> l(mu);
        return tasks;
    }
};

void on_state(void *r) {
    nox_conn_state_t s;
    std::memcpy(&s, r, sizeof s);
    std::lock_guard<std::mutex> l(Heard::get().mu);
    Heard::get().states.push_back(s);
}

void on_task_event(void *, uint8_t event, void *data) {
    auto *rec = static_cast<cs_task_event_t *>(data);
    if (event == CS_TASK_EVENT_COMPLETE) {
        std::lock_guard<std::mutex> l(Heard::get().mu);
        Heard::get().tasks.emplace_back(rec->task_id, rec->error);
    }
    btos_free(rec);
}

// A client read of handle 1: its PDU opens a transaction on the link.
void read_send(cs_tl_t *link, cs_task_t *) {
    uint8_t *pdu = cs_pdu_new(5);
    if (pdu == nullptr) return;
    const uint8_t read[] = {0x08, 0x03, 0x01, 0x00, 0x00};
    std::memcpy(pdu, read, sizeof read);
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

// The layers' view of the peer, taken on the scheduler thread.
struct Layers {
    bool tm_link = false;              // a logical link on the handle asked
    std::vector<uint16_t> ssap_lcids;  // every SSAP link, in order
    bool transaction = false;          // one of them has a transaction open
    int record_state = -1;             // the peer's security record (-1: none)
    int record_handle = -1;            // the handle of its device link (-1: unbound)
    uint8_t authenticated = 9, encrypted = 9;
};

Layers layers(uint16_t handle, const sle::sim::Address &peer = kPeer) {
    Layers v;
    on_stack([&] {
        v.tm_link = nox_dm_trans_find_lcid_node_by_lcid(handle) != nullptr;
        for (auto *t = cs::first_of<cs_tl_t>(cs_protocol_tl_get(CS_PROTOCOL_SSAP)); t != nullptr; t = cs::next_of(t)) {
            v.ssap_lcids.push_back(t->lcid);
            v.transaction = v.transaction || t->trans != nullptr;
        }
        if (const nox_secu_link_t *r = nox_dm_secu_link_find_by_rmt_addr(peer.data())) {
            v.record_state = r->status;
            if (r->device_link != nullptr) v.record_handle = r->device_link->conn_handle;
        }
        v.authenticated = nox_sm_link_is_authenticated(handle);
        v.encrypted = nox_sm_link_is_encrypted(handle);
    });
    return v;
}

class PeerBackTest : public HostTest {
 protected:
    void SetUp() override {
        HostTest::SetUp();
        start(HostOptions().before_enable([] {
            nox_cm_cbks_t t{};
            t.slot[NOX_CM_EVT_CONN_STATE] = on_state;
            ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_CM, &t, sizeof t), 0u);
        }));
    }
    static sle::sim::Link link_of(uint16_t handle, const sle::sim::Address &peer) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = peer;
        return l;
    }
    // The peer's connection event on the handle; waits until every layer
    // holds the connection.
    void connected(uint16_t handle, const sle::sim::Address &peer = kPeer) {
        const sle::sim::Link l = link_of(handle, peer);
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(eventually([&] {
            const Layers v = layers(handle, peer);
            return v.tm_link && std::count(v.ssap_lcids.begin(), v.ssap_lcids.end(), handle) == 1 &&
                   v.record_handle == handle;
        }));
    }
    // The controller reports the link encrypted.
    void encrypted(uint16_t handle) {
        ASSERT_TRUE(ctrl().inject_event(0x0011, {uint8_t(handle), uint8_t(handle >> 8), 0x00, 0x01}));
        ASSERT_TRUE(eventually([&] { return layers(handle).encrypted == 1; }));
    }
    // A dynamic channel bound to the handle's logical link; its local TCID.
    static uint16_t channel_on(uint16_t handle) {
        uint16_t tcid = 0;
        on_stack([&] {
            const uint16_t ids[2] = {1, 2};
            tcid = nox_tm_dynamic_tcid_activate(ids, 0, nullptr, nullptr, 0, NOX_TM_CAST_UNICAST);
            nox_tm_unicast_connect_req(tcid, handle);
        });
        return tcid;
    }
    // Two client reads on the handle's SSAP link: the first is under way
    // with its transaction open, the second waits behind it.
    static void reads_on(uint16_t handle) {
        on_stack([&] {
            cs_tl_t *tl = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, handle);
            ASSERT_NE(tl, nullptr);
            for (uint8_t id : {7, 8}) {
                cs_task_head_t head{};
                cs_tl_connect_init(&head, tl->addr, btos_new(8), on_task_event, CS_PROTOCOL_SSAP);
                cs_task_t *t = cs_task_target(sizeof(cs_task_t), &head, id, read_send);
                ASSERT_NE(t, nullptr);
                list_add_tail(&tl->tasks, t);
                cs_task_create_tl_connection(tl);
            }
            ASSERT_NE(tl->trans, nullptr);
        });
    }
    // Channel-10 records the host wrote on the handle.
    size_t ssap_written(uint16_t handle) {
        const auto records = ctrl().written_records(handle);
        return size_t(std::count_if(records.begin(), records.end(), [](const std::vector<uint8_t> &r) {
            return r.size() >= 4 && r[0] == NOX_TM_TCID_SSAP && r[1] == 0;
        }));
    }
    static bool channel_exists(uint16_t tcid) {
        bool found = false;
        on_stack([&] { found = nox_tm_find_tcid_by_local_tcid(tcid) != nullptr; });
        return found;
    }
    static std::vector<nox_conn_state_t> states(size_t n) {
        eventually([&] { return Heard::get().states_copy().size() >= n; });
        return Heard::get().states_copy();
    }
    static nox_conn_req_t *request(const sle::sim::Address &peer) {
        auto *r = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
        *r = nox_conn_req_t{};
        std::memcpy(r->peer.addr, peer.data(), 6);
        return r;
    }
    // The host asks for the handle's disconnect; the controller accepts it
    // and never completes it.
    void disconnect_pending(uint16_t handle) {
        ctrl().on(0x1403).reply_status().once();
        ASSERT_EQ(nox_connection_release_request(request(kPeer)), 0u);
        ASSERT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
        ASSERT_TRUE(eventually([&] {
            int st = -1;
            on_stack([&] {
                if (const nox_device_link_t *d = nox_device_link_get_by_handle(handle)) st = d->status;
            });
            return st == NOX_LINK_DISCONNECTED;
        }));
    }
};

// The earlier connection ends in every layer, and the new one is bound on
// top of what that end left: the encrypted record is only paired again, and
// neither query answers 1 for a connection that never encrypted.
TEST_F(PeerBackTest, EarlierConnectionEndsInEveryLayerBeforeTheNewIsBound) {
    connected(5);
    encrypted(5);
    const uint16_t tcid = channel_on(5);
    reads_on(5);
    ASSERT_TRUE(eventually([&] { return ssap_written(5) == 1; }));  // the first read went out
    connected(6);

    const auto s = states(3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(std::make_pair(s[1].state, s[1].conn_handle), std::make_pair(uint8_t(2), uint16_t(5)));
    EXPECT_EQ(s[1].status, 0x16);  // the host ended it
    EXPECT_EQ(std::make_pair(s[2].state, s[2].conn_handle), std::make_pair(uint8_t(0), uint16_t(6)));
    EXPECT_TRUE(LogCapture::get().wait("[NOX TM][LCID done] LCID = 0x0005"));

    const Layers now = layers(6), earlier = layers(5);
    EXPECT_FALSE(earlier.tm_link);
    EXPECT_FALSE(channel_exists(tcid));
    EXPECT_EQ(now.ssap_lcids, std::vector<uint16_t>{6});
    EXPECT_FALSE(now.transaction);
    EXPECT_EQ(Heard::get().tasks_copy(), (std::vector<std::pair<uint8_t, uint8_t>>{{7, 2}, {8, 2}}));
    EXPECT_EQ(ssap_written(5), 1u);  // the waiting read never went out
    EXPECT_EQ(now.record_state, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(now.record_handle, 6);
    EXPECT_EQ(std::make_pair(now.authenticated, now.encrypted), std::make_pair(uint8_t(0), uint8_t(0)));
    EXPECT_EQ(std::make_pair(earlier.authenticated, earlier.encrypted), std::make_pair(uint8_t(0), uint8_t(0)));
}

// The earlier handle is free again in every layer: another peer that gets
// it is connected, not refused for a logical link left behind.
TEST_F(PeerBackTest, AnotherPeerGetsTheEarlierHandle) {
    connected(5);
    connected(6);
    connected(5, kOther);
    const auto s = states(4);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[3].state, 0);
    EXPECT_EQ(s[3].conn_handle, 5);
    EXPECT_TRUE(std::equal(kOther.begin(), kOther.end(), s[3].peer.addr));
    EXPECT_EQ(LogCapture::get().count("LCID has been inited"), 0u);
    on_stack([] {});
    const auto cmds = ctrl().commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1403), 0);
    EXPECT_EQ(layers(6).ssap_lcids, (std::vector<uint16_t>{6, 5}));
}

// The host's disconnect was still pending: the application hears the end
// once, when the peer comes back, and the late completion adds nothing.
TEST_F(PeerBackTest, PeerBackWhileTheHostsDisconnectIsPending) {
    connected(5);
    encrypted(5);
    disconnect_pending(5);
    connected(6);
    ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x05, 0x00, 0x16}));
    EXPECT_TRUE(LogCapture::get().wait("nox access link release response link release failed"));
    on_stack([] {});
    const auto s = states(3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(std::make_pair(s[1].state, s[1].conn_handle), std::make_pair(uint8_t(2), uint16_t(5)));
    EXPECT_EQ(std::make_pair(s[2].state, s[2].conn_handle), std::make_pair(uint8_t(0), uint16_t(6)));
    const Layers now = layers(6);
    EXPECT_FALSE(layers(5).tm_link);
    EXPECT_EQ(now.ssap_lcids, std::vector<uint16_t>{6});
    EXPECT_EQ(now.record_state, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(now.record_handle, 6);
    EXPECT_EQ(std::make_pair(now.authenticated, now.encrypted), std::make_pair(uint8_t(0), uint8_t(0)));
}

// The host connects to the peer again while its disconnect is pending: the
// earlier connection ends then, and an attempt that fails leaves no layer
// holding it (the record bound to nothing, no logical link, no SSAP link).
TEST_F(PeerBackTest, HostConnectingAgainEndsTheEarlierConnection) {
    connected(5);
    encrypted(5);
    disconnect_pending(5);
    ctrl().on(0x1401).reply_status().once();  // the attempt runs on
    ASSERT_EQ(nox_connection_establish_request(request(kPeer)), 0u);
    ASSERT_TRUE(ctrl().wait_command(0x1401, kWait).has_value());
    const auto s = states(2);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(std::make_pair(s[1].state, s[1].conn_handle), std::make_pair(uint8_t(2), uint16_t(5)));
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0x3E, link_of(6, kPeer))));  // the attempt fails
    EXPECT_EQ(states(3).size(), 3u);
    const Layers v = layers(5);
    EXPECT_FALSE(v.tm_link);
    EXPECT_TRUE(v.ssap_lcids.empty());
    EXPECT_EQ(v.record_state, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(v.record_handle, -1);
    EXPECT_EQ(std::make_pair(v.authenticated, v.encrypted), std::make_pair(uint8_t(0), uint8_t(0)));
}

}  // namespace
