// The air between hosts, security part: controller data relayed to the peer
// and the encryption exchange of a link's two ends.
#include "sle_sim_air.h"
#include "sle_sim_controller.h"

namespace sle::sim {

namespace {

Packet encryption_change(uint16_t handle, uint8_t st) {
    Params e;
    e.u16(handle).u8(st).u8(st == 0 ? 1 : 0);
    return event(NOX_EVT_ENCRYPTION_CHANGE, e.done());
}

}  // namespace

void Air::controller_data(Controller &from, Controller *peer, uint16_t peer_handle, std::vector<uint8_t> rest) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
    }
    Params e;
    e.u16(peer_handle).bytes(rest);
    Packet p = event(NOX_EVT_CONTROLLER_DATA, e.done());
    peer->send_now(encode(p), &p);
}

void Air::encrypt_request(Controller &from, Controller *peer, uint16_t peer_handle) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
        it->second.encrypt_requested = true;
    }
    Params e;
    e.u16(peer_handle);
    Packet p = event(NOX_EVT_ENCRYPT_PARAM_REQ, e.done());
    peer->send_now(encode(p), &p);
}

void Air::encrypt_answer(Controller &from, Controller *peer, uint16_t peer_handle, std::optional<Key> key,
                         std::array<uint8_t, 2> algo) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    uint16_t own_handle = 0;
    uint8_t st = status::kKeyMissing;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from || !it->second.pending_key) return;
        own_handle = it->second.remote_handle;
        if (key) {
            if (*key != *it->second.pending_key)
                st = status::kKeyMismatch;
            else
                st = algo == it->second.pending_algo ? status::kSuccess : status::kInvalidParams;
        }
        if (st == status::kSuccess) it->second.encrypted_key = key;
        it->second.pending_key.reset();
    }
    if (st == status::kSuccess) {
        std::lock_guard f(from.mu_);
        auto it = from.state_.links.find(own_handle);
        if (it != from.state_.links.end()) it->second.encrypted_key = key;
    }
    Packet to_peer = encryption_change(peer_handle, st);
    peer->send_now(encode(to_peer), &to_peer);
    Packet to_from = encryption_change(own_handle, st);
    from.send_now(encode(to_from), &to_from);
}

}  // namespace sle::sim
