/*
 * Keeps the list of controllers and carries link events and data between them. connect builds a
 * link as two Link records, one in each controller's state, each naming the other controller and
 * its handle. disconnect, the updates and relay_acb find the peer's record by that handle, and
 * leave removes records that point to a departing controller. These methods hold mu_ to their end,
 * sends included, so they run one after another; controller locks are taken one at a time, in
 * inner scopes that end before send_now.
 */
#include "sle_sim_air.h"

#include <algorithm>

#include "os/hop_trace.h"
#include "sle_sim_controller.h"

namespace sle::sim {

Air::Air(Address first) : first_(first) {}

// Call with mu_ held: std::mutex is not recursive, so locking here would deadlock join and
// has_address.
bool Air::taken_locked(const Address &a) const {
    return std::any_of(members_.begin(), members_.end(), [&](const Member &m) { return m.address == a; });
}

Address Air::join(Controller &c, const std::optional<Address> &wanted) {
    std::lock_guard lock(mu_);
    Address a{};
    if (wanted) {
        a = *wanted;
    } else {
        do {
            uint32_t n = next_++;
            a = first_;
            // The low byte of n is added to byte 0 and its next byte to byte 1, with no carry
            // between them. If first begins 01:00, n = 255 gives 00:00 and n = 256 gives 01:01. An
            // address that is taken is skipped by trying the next n.
            a[0] = uint8_t(first_[0] + n);
            a[1] = uint8_t(first_[1] + (n >> 8));
        } while (taken_locked(a));
    }
    members_.push_back({&c, a});
    return a;
}

void Air::leave(Controller &c) {
    std::lock_guard lock(mu_);
    // Out of the list first, so the loop below visits only the others and later calls fail
    // member_locked for it.
    std::erase_if(members_, [&](const Member &m) { return m.ctrl == &c; });
    // Peers lose their links to a controller that goes (supervision time-out).
    for (const auto &m : members_) {
        std::vector<uint16_t> lost;
        {
            std::lock_guard l(m.ctrl->mu_);
            for (auto it = m.ctrl->state_.links.begin(); it != m.ctrl->state_.links.end();) {
                if (it->second.remote == &c) {
                    lost.push_back(it->first);
                    it = m.ctrl->state_.links.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (uint16_t h : lost) {
            Params e;
            e.u8(0).u16(h).u8(0x08);
            Packet p = event(NOX_EVT_DISCONNECTION, e.done());
            m.ctrl->send_now(encode(p), &p);
        }
    }
}

// Links hold the Controller pointer, so existing ones survive the change; the peer address stored
// in them is left as it was.
void Air::readdress(Controller &c, const Address &a) {
    std::lock_guard lock(mu_);
    for (auto &m : members_)
        if (m.ctrl == &c) m.address = a;
}

size_t Air::size() const {
    std::lock_guard lock(mu_);
    return members_.size();
}

bool Air::has_address(const Address &a) const {
    std::lock_guard lock(mu_);
    return taken_locked(a);
}

}  // namespace sle::sim

// ---- links between hosts ----

namespace sle::sim {

// Compares pointers without following them, so it can test one whose controller has already left.
// Call with mu_ held.
bool Air::member_locked(const Controller *c) const {
    return std::any_of(members_.begin(), members_.end(), [&](const Member &m) { return m.ctrl == c; });
}

// Goes in steps that each hold one controller's lock: check that the target is bound, take the
// attempt from the initiator, add the announcer's link, add the initiator's link. A return before
// the attempt is taken changes nothing.
void Air::connect(Controller &from, uint8_t peer_type, const Address &peer) {
    std::lock_guard lock(mu_);
    // The peer is named by its public address or by the own address of one
    // of its enabled announce sets.
    Controller *target = nullptr;
    std::optional<uint8_t> named_set;
    for (const auto &m : members_)
        if (m.address == peer && m.ctrl != &from) target = m.ctrl;
    // Searches the sets only while no public address matched. A set counts only with bit 0 of
    // event_type on; the break leaves the inner loop, and target then skips the remaining members.
    for (const auto &m : members_) {
        if (target || m.ctrl == &from) continue;
        for (const auto &a : m.ctrl->announcements()) {
            if (a.addr != peer || (a.event_type & 1) == 0) continue;
            target = m.ctrl;
            named_set = a.handle;
            break;
        }
    }
    if (!target) return;
    Link initiator, announcer;
    std::optional<uint8_t> terminated_set;
    {
        std::lock_guard t(target->mu_);
        if (!target->bound_) return;
    }
    {
        std::lock_guard f(from.mu_);
        if (!from.state_.connecting || from.state_.connecting->second != peer) return;  // cancelled meanwhile
        from.state_.connecting.reset();
        initiator.handle = from.state_.next_handle++;
        initiator.role = 0;
        initiator.peer_type = peer_type;
        initiator.peer = peer;
        announcer.peer = from.address_;
        announcer.info = PeerInfo{from.settings_.version, from.settings_.company_id, from.settings_.subversion,
                                  from.settings_.features};
    }
    {
        std::lock_guard t(target->mu_);
        // Each end numbers links with its own counter. With from at 5 and target at 2, the
        // initiator gets handle 5 and remote_handle 2, the announcer handle 2 and remote_handle 5.
        announcer.handle = target->state_.next_handle++;
        announcer.role = 1;
        announcer.peer_type = 0;
        announcer.remote = &from;
        announcer.remote_handle = initiator.handle;
        initiator.info = PeerInfo{target->settings_.version, target->settings_.company_id, target->settings_.subversion,
                                  target->settings_.features};
        for (auto &[h, set] : target->state_.announce) {
            // The connection ends one set: the named one, or the first enabled one found when the
            // peer was named by its public address. With none enabled, no terminated event is
            // sent.
            if (set.enabled && (!named_set || *named_set == h)) {
                set.enabled = false;
                terminated_set = h;
                break;
            }
        }
        target->state_.links[announcer.handle] = announcer;
    }
    // Filled in only now that the target has drawn its handle. mu_ is still held, so no other air
    // call meets a link with one end.
    initiator.remote = target;
    initiator.remote_handle = announcer.handle;
    {
        std::lock_guard f(from.mu_);
        from.state_.links[initiator.handle] = initiator;
    }
    if (terminated_set) {
        Params e;
        e.u8(0).u8(*terminated_set).u16(announcer.handle);
        Packet p = event(NOX_EVT_ADV_TERMINATED, e.done());
        target->send_now(encode(p), &p);
    }
    Packet to_target = connection_event(0, announcer);
    target->send_now(encode(to_target), &to_target);
    Packet to_from = connection_event(0, initiator);
    from.send_now(encode(to_from), &to_from);
}

// Removes the peer's end only. If that record is already gone, or the handle belongs to a link
// with another controller, no event is sent.
void Air::disconnect(Controller &from, Controller *peer, uint16_t peer_handle, uint8_t reason) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
        peer->state_.links.erase(it);
    }
    Params e;
    e.u8(0).u16(peer_handle).u8(reason);
    Packet p = event(NOX_EVT_DISCONNECTION, e.done());
    peer->send_now(encode(p), &p);
}

void Air::update(Controller &from, Controller *peer, uint16_t peer_handle, uint16_t interval, uint16_t latency,
                 uint16_t timeout) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
        it->second.interval = interval;
        it->second.latency = latency;
        it->second.timeout = timeout;
    }
    Params e;
    e.u8(0).u16(peer_handle).u16(interval).zeros(3).u16(latency).u16(timeout);
    Packet p = event(NOX_EVT_CONNECTION_UPDATE, e.done());
    peer->send_now(encode(p), &p);
}

// Leaves the link's stored parameters alone; the set is passed to the peer's host as received.
void Air::update_request(Controller &from, Controller *peer, uint16_t peer_handle, std::vector<uint8_t> set) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
    }
    Params e;
    e.u16(peer_handle).bytes(set);
    Packet p = event(NOX_EVT_UPDATE_REQUEST, e.done());
    peer->send_now(encode(p), &p);
}

void Air::relay_acb(Controller &from, Controller *peer, uint16_t peer_handle, uint8_t boundary,
                    std::vector<uint8_t> data) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
        // The peer's own drop rules decide, so they are asked under its lock. A dropped fragment
        // gives no packet and no trace mark.
        if (peer->drops_.drop(DropRule::Direction::kToHost, peer_handle, boundary, data)) return;
    }
    Packet p = acb(peer_handle, boundary, std::move(data));
    hop_trace_mark(HOP_SIM_RELAY);
    peer->send_now(encode(p), &p);
}

}  // namespace sle::sim
