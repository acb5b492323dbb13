// The one-host fixture of the security manager's timer and removal tests:
// a host with a recording module-5 table, device links made as the
// connection handler makes them (and known to the controller, so that a
// release is answered), copies of records, key recovery, and the search of
// freed blocks for a key.
#pragma once

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "os/btos.h"
#include "sm/nox_sm.h"
#include "nox_test_host.h"

namespace nox_test::sm {

// A key no other memory of the host holds by chance.
inline constexpr std::array<uint8_t, 16> kKey{0xC3, 0x5A, 0x96, 0x0F, 0xE1, 0x7B, 0x24, 0xD8,
                                              0x3C, 0xA5, 0x69, 0xF0, 0x1E, 0x84, 0xDB, 0x27};

using Addr = std::array<uint8_t, 6>;
inline Addr addr_of(uint8_t n) { return {n, 0x22, 0x33, 0x44, 0x55, 0x66}; }
inline sle_addr_t sle_addr(const Addr &a, uint8_t type = 0) {
    sle_addr_t s{type, {}};
    std::memcpy(s.addr, a.data(), 6);
    return s;
}

inline nox_sm_key_t key_for(const Addr &a, uint8_t crypt = 1, uint8_t key_deriv = 1, uint8_t integr = 0) {
    nox_sm_key_t k{};
    std::memcpy(k.peer_addr, a.data(), 6);
    std::memcpy(k.link_key, kKey.data(), 16);
    k.crypt = crypt;
    k.key_deriv = key_deriv;
    k.integr_chk = integr;
    return k;
}

// What the module-5 table heard: event number and the record's bytes.
class SmEvents {
 public:
    static SmEvents &get() {
        static SmEvents *s = new SmEvents;  // never destroyed: see CfmRecorder
        return *s;
    }
    static nox_sm_cbks_t table() {
        nox_sm_cbks_t t{};
        t.pairing_start = on<0, nox_sm_pair_status_t>;
        t.pairing_remove = on<1, nox_sm_pair_status_t>;
        t.authentication_complete = on<2, nox_sm_auth_result_t>;
        t.encrypt_complete = on<3, nox_sm_pair_status_t>;
        t.recover_key = on_recover;  // never called by the security manager
        return t;
    }
    std::vector<std::pair<int, std::vector<uint8_t>>> all() {
        std::lock_guard<std::mutex> l(mu_);
        return got_;
    }
    // The status records of one event, in order.
    std::vector<nox_sm_pair_status_t> statuses(int event) {
        std::vector<nox_sm_pair_status_t> out;
        for (const auto &[e, bytes] : all()) {
            if (e != event || bytes.size() != sizeof(nox_sm_pair_status_t)) continue;
            nox_sm_pair_status_t s;
            std::memcpy(&s, bytes.data(), sizeof s);
            out.push_back(s);
        }
        return out;
    }

 private:
    template <int N, typename T>
    static void on(const T *rec) {
        std::lock_guard<std::mutex> l(get().mu_);
        const auto *b = reinterpret_cast<const uint8_t *>(rec);
        get().got_.emplace_back(N, std::vector<uint8_t>(b, b + sizeof(T)));
    }
    static void on_recover(const nox_sm_key_t *, uint8_t) {
        std::lock_guard<std::mutex> l(get().mu_);
        get().got_.emplace_back(4, std::vector<uint8_t>{});
    }
    std::mutex mu_;
    std::vector<std::pair<int, std::vector<uint8_t>>> got_;
};

// Every freed block is searched for the key.
struct FreeWatch {
    static inline std::atomic<int> hits{0};
    static void hook(const void *block) {
        const size_t n = malloc_usable_size(const_cast<void *>(block));
        if (memmem(block, n, kKey.data(), kKey.size()) != nullptr) hits.fetch_add(1);
    }
};

// Security PDUs between a host and the scripted controller that plays the
// peer's: {u16 handle; u16 opcode; u8 length; payload}.
using Bytes = std::vector<uint8_t>;
struct SmPdus {
    static Bytes pdu(uint16_t op, const Bytes &payload, uint16_t handle, int len = -1) {
        Bytes out{uint8_t(handle), uint8_t(handle >> 8), uint8_t(op), uint8_t(op >> 8),
                  uint8_t(len < 0 ? payload.size() : size_t(len))};
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    // The peer's PDU, delivered as a controller-data event.
    static bool inject(sle::sim::Controller &c, uint16_t op, const Bytes &payload, uint16_t handle, int len = -1) {
        return c.inject_event(0x0014, pdu(op, payload, handle, len));
    }
    // Every security PDU the host wrote on the handle, whole.
    static std::vector<Bytes> pdus(const sle::sim::Controller &c, uint16_t handle) {
        std::vector<Bytes> out;
        for (const auto &w : c.written())
            if (w.valid && w.packet.indicator == 0xA1 && w.packet.code == 0x1812 && w.packet.params.size() >= 5 &&
                (w.packet.params[0] | (w.packet.params[1] << 8)) == handle)
                out.push_back(w.packet.params);
        return out;
    }
};

// On the scheduler thread: a connected device link to a as the connection
// handler makes it, with the security manager's init of it; *out (when
// given) is the link.
inline void add_connected_link(const Addr &a, uint16_t handle, uint8_t role, nox_device_link_t **out = nullptr) {
    nox_device_link_t *link = nox_device_link_add(a.data());
    ASSERT_NE(link, nullptr);
    link->conn_handle = handle;
    link->role = role;
    link->status = NOX_LINK_CONNECTED;
    std::memcpy(link->peer_addr.addr, a.data(), 6);
    nox_sm_link_init(link);
    if (out != nullptr) *out = link;
}

class SmHostTest : public HostTest {
 protected:
    void TearDown() override {
        HostTest::TearDown();
        btos_set_free_hook_for_test(nullptr);
        stack_timer_set_manual(0);
    }
    void start_sm(uint32_t time_scale = 1, std::function<void(sle::sim::Controller &)> rules = {}) {
        HostTest::start(HostOptions().time_scale(time_scale).rules(std::move(rules)).before_enable([] {
            const nox_sm_cbks_t t = SmEvents::table();
            ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_SM, &t, sizeof t), 0u);
        }));
    }
    // A connected device link as the connection handler makes it, with the
    // security manager's init of it; the controller knows the link.
    nox_device_link_t *connect(const Addr &a, uint16_t handle, uint8_t role) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = role;
        std::memcpy(l.peer.data(), a.data(), 6);
        ctrl().add_link(l);
        nox_device_link_t *link = nullptr;
        on_stack([&] { add_connected_link(a, handle, role, &link); });
        return link;
    }
    // The record for the address, on the scheduler thread (null when none).
    static nox_secu_link_t *live(const Addr &a) { return nox_dm_secu_link_find_by_rmt_addr(a.data()); }
    // A copy of the record for the address (status 0xFF when there is none).
    nox_secu_link_t record(const Addr &a) {
        nox_secu_link_t r{};
        r.status = 0xFF;
        on_stack([&] {
            if (const nox_secu_link_t *p = live(a)) r = *p;
        });
        return r;
    }
    void recover(const std::vector<nox_sm_key_t> &keys) {
        ASSERT_EQ(nox_sm_recover_key(keys.data(), uint8_t(keys.size())), 0u);
        on_stack([] {});  // the posted recovery has run
    }
    uint32_t record_count() {
        uint32_t n = 0;
        on_stack([&] { n = nox_dm_secu_link_count(); });
        return n;
    }
    size_t sent(uint16_t opcode) {
        const auto cmds = ctrl().commands();
        return size_t(std::count(cmds.begin(), cmds.end(), opcode));
    }
};

}  // namespace nox_test::sm
