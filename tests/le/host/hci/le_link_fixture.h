// The fixture of the link and ACL data tests: the core against the scripted
// controller with LE buffers (251 bytes, 3 by default), LE links possible,
// a recorder of link reports (0x56), release reports (0x67) and SCO data
// (0x5D), and an L2CAP seam that keeps every frame the core hands up.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "data/buff.h"
#include "hci/hci_acl.h"
#include "hci/hci_link.h"
#include "le_test_host.h"
#include "sched/stack_timer.h"
#include "stack/bt_layers.h"

namespace le_test {

// A link report as the recorder saw it.
struct Report {
    uint16_t handle;
    uint8_t flags, event, reason;
    bt_addr_t local, peer;
    void *link;
};

inline Report report_of(const Seen &s) {
    le::hci_acl_link_report_t r{};
    std::memcpy(&r, s.data.data(), std::min(s.data.size(), sizeof r));
    return {r.handle, r.flags, r.event, r.reason, r.local_addr, r.peer, r.link};
}

// A frame L2CAP got: its handle (header bytes 6-7), event and bytes.
struct Frame {
    uint16_t handle;
    uint8_t event;
    Bytes bytes;
};

class Frames {
 public:
    static Frames &get() {
        static auto *f = new Frames;
        return *f;
    }
    static void hook(buff_t *b, uint8_t event) {
        const auto *raw = reinterpret_cast<const uint8_t *>(b);
        Frame f{uint16_t(raw[6] | (raw[7] << 8)), event, Bytes(buff_data(b), buff_data(b) + buff_len(b))};
        btos_free(b);
        std::lock_guard<std::mutex> l(get().mu_);
        get().frames_.push_back(std::move(f));
    }
    std::vector<Frame> all() {
        std::lock_guard<std::mutex> l(mu_);
        return frames_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        frames_.clear();
    }

 private:
    std::mutex mu_;
    std::vector<Frame> frames_;
};

inline constexpr int kLinkTag = 40;
inline const le::hci_cbk_row_t kLinkRows[] = {
    {le::kKeyLeLink, Recorder::tagged_row<kLinkTag>},
    {le::kKeyAclReleased, Recorder::tagged_row<kLinkTag>},
    {le::kKeyScoData, Recorder::tagged_row<kLinkTag>},
};

inline bt_addr_t peer_addr(uint8_t last, uint8_t type = 0) {
    bt_addr_t a{};
    const uint8_t bytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, last};
    std::memcpy(a.addr, bytes, 6);
    a.type = type;
    return a;
}

// LE Connection Complete parameters.
inline Bytes conn_complete(uint8_t status, uint16_t handle, uint8_t role, const bt_addr_t &peer) {
    Bytes b = {status, uint8_t(handle), uint8_t(handle >> 8), role, peer.type};
    b.insert(b.end(), peer.addr, peer.addr + 6);
    b.insert(b.end(), {0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00});
    return b;
}

// An L2CAP basic frame: length, channel, payload of n bytes from seed.
inline Bytes l2cap_frame(uint16_t cid, size_t n, uint8_t seed = 1) {
    Bytes b = {uint8_t(n), uint8_t(n >> 8), uint8_t(cid), uint8_t(cid >> 8)};
    for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(seed + i * 7));
    return b;
}

// A command as the controller reads it.
inline Bytes cmd(uint16_t opcode, const Bytes &params) {
    Bytes b = {0x01, uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(params.size())};
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

class LeLinkTest : public LeHostTest {
 protected:
    void SetUp() override {
        LeHostTest::SetUp();
        le::hci_cbk_reg(kLinkRows, std::size(kLinkRows));
        le::l2cap_acl_data_hook = Frames::hook;
        ctrl.on(le::kOpLeCreateConnection).status(0);
        ctrl.on(le::kOpDisconnect).status(0);
        ctrl.on(le::kOpHostNumberOfCompletedPackets).silent();
        ctrl.on(le::kOpLeEnableEncryption).status(0);
        set_pool(1, 251, 3);
    }
    void TearDown() override {
        le::l2cap_acl_data_hook = nullptr;
        Frames::get().clear();
        LeHostTest::TearDown();
    }

    // The controller's buffers of a pool: length and count (all free).
    void set_pool(uint8_t pool, uint16_t len, uint16_t count) {
        ASSERT_TRUE(on_stack([&] {
            le::hci_local_t *l = local();
            l->tl_caps |= 1;
            if (pool == 0) {
                l->acl_len = len;
                l->credits_acl = l->acl_num = count;
            } else {
                l->le_len = len;
                l->credits_le = l->le_num = count;
            }
        }));
    }

    le::hci_acl_link_t *ref(const bt_addr_t &a) {
        le::hci_acl_link_t *link = nullptr;
        EXPECT_TRUE(on_stack([&] { link = le::hci_acl_link_ref(&a, le::kRefLe); }));
        settle();
        return link;
    }
    // A local reference connected on handle, ready.
    le::hci_acl_link_t *connected(uint16_t handle, uint8_t last = 0x66) {
        const bt_addr_t a = peer_addr(last);
        le::hci_acl_link_t *link = ref(a);
        ctrl.inject_le(0x01, conn_complete(0, handle, 0, a));
        settle();
        return link;
    }
    // A link the peer made on handle.
    le::hci_acl_link_t *peer_made(uint16_t handle, uint8_t last = 0x77) {
        ctrl.inject_le(0x01, conn_complete(0, handle, 1, peer_addr(last)));
        settle();
        le::hci_acl_link_t *link = nullptr;
        EXPECT_TRUE(on_stack([&] { link = le::hci_link_find_by_hdl(local(), handle); }));
        return link;
    }

    struct State {
        bool exists = false;
        uint8_t state = 0, refs = 0, flags = 0;
        uint16_t handle = 0, tx_outstanding = 0, rx_unacked = 0;
        bool idle = false, cancel = false;
        size_t rx_pending = 0;
    };
    State state_of(le::hci_acl_link_t *link) {
        State s;
        EXPECT_TRUE(on_stack([&] {
            if (le::hci_acl_link_find_by_ptr(link) == nullptr) return;
            s = {true,
                 link->state,
                 link->refs,
                 link->flags,
                 link->handle,
                 link->tx_outstanding,
                 link->rx_unacked,
                 link->idle_timer != nullptr,
                 link->cancel_timer != nullptr,
                 list_count(&link->rx_pending)};
        }));
        return s;
    }
    void un_ref(le::hci_acl_link_t *link) {
        le::hci_acl_link_un_ref(link);
        settle();
    }
    // The sent command's time-out is not due yet: its timer goes, so an
    // expiry of every manual timer leaves it.
    void not_due(uint16_t opcode) {
        ASSERT_TRUE(on_stack([&] {
            hci_command_node_t *n = le::hci_command_find_by_op_code(local(), opcode);
            ASSERT_NE(n, nullptr);
            btos_free(timer_del_lite(n->timer));
            n->timer = nullptr;
        }));
    }
    uint16_t credits(uint8_t pool = 1) {
        uint16_t c = 0;
        EXPECT_TRUE(on_stack([&] { c = *le::hci_acl_pool_credits(local(), pool); }));
        return c;
    }

    static std::vector<Report> link_reports() {
        std::vector<Report> out;
        for (const Seen &s : Recorder::get().of(kLinkTag))
            if (s.low() == le::kKeyLeLink) out.push_back(report_of(s));
        return out;
    }
    static std::vector<uint32_t> release_reports() {
        std::vector<uint32_t> out;
        for (const Seen &s : Recorder::get().of(kLinkTag)) {
            if (s.low() != le::kKeyAclReleased) continue;
            EXPECT_EQ(s.data.size(), 4u) << "the release report is four bytes";
            uint32_t v = 0;
            std::memcpy(&v, s.data.data(), std::min<size_t>(4, s.data.size()));
            out.push_back(v);
        }
        return out;
    }
    // The events of the link reports, as (event, reason) pairs.
    static std::vector<std::pair<int, int>> events() {
        std::vector<std::pair<int, int>> out;
        for (const Report &r : link_reports()) out.emplace_back(r.event, r.event == le::kLinkRemoved ? r.reason : 0);
        return out;
    }
    // Packets written since index from, of H4 type.
    std::vector<Bytes> written_of(uint8_t type, size_t from = 0) {
        std::vector<Bytes> out;
        const auto all = ctrl.written();
        for (size_t i = from; i < all.size(); ++i)
            if (!all[i].empty() && all[i][0] == type) out.push_back(all[i]);
        return out;
    }
};

}  // namespace le_test
