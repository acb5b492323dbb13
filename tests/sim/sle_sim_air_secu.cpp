// The air between hosts, security part: controller data relayed to the peer
// and the encryption exchange of a link's two ends.
#include <algorithm>

#include "sle_sim_air.h"
#include "sle_sim_controller.h"

namespace sle::sim {

namespace {

// The last byte is derived from st: 1 for status 0, 0 for a failure.
Packet encryption_change(uint16_t handle, uint8_t st) {
    Params e;
    e.u16(handle).u8(st).u8(st == 0 ? 1 : 0);
    return event(NOX_EVT_ENCRYPTION_CHANGE, e.done());
}

}  // namespace

// The record is noted as sent, run through the tampering rules, then logged with what is delivered
// and passed on. A call that fails the link check leaves no log entry and uses up no rule.
void Air::controller_data(Controller &from, Controller *peer, uint16_t peer_handle, std::vector<uint8_t> rest) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
    }
    DataRecord rec;
    for (const auto &m : members_)
        if (m.ctrl == &from) rec.from = m.address;
    // Bytes 34 12 02 AA BB give opcode 0x1234, length 2 and payload AA BB. A record of fewer than
    // three bytes keeps opcode 0 and an empty payload in the log.
    if (rest.size() >= 3) {
        rec.opcode = uint16_t(rest[0] | (rest[1] << 8));
        rec.length = rest[2];
        rec.payload.assign(rest.begin() + 3, rest.end());
    }
    // Tampering works on the whole record; rest starts at byte 2.
    bool drop = std::find(silenced_.begin(), silenced_.end(), rec.from) != silenced_.end();
    // This record's number among those of its host and opcode, from 1.
    const auto nth = 1 + size_t(std::count_if(data_log_.begin(), data_log_.end(), [&](const DataRecord &d) {
                         return d.from == rec.from && d.opcode == rec.opcode;
                     }));
    for (auto &t : tampers_) {
        // Rules run in the order added, and several can change one record. Once it is dropped, the
        // remaining rules are skipped and stay unused.
        if (drop || t.done || t.rule.from != rec.from || t.rule.opcode != rec.opcode) continue;
        if (nth != t.rule.occurrence) continue;
        t.done = true;
        switch (t.rule.kind) {
            case Tamper::Kind::kFlipBit:
                // Offset 5 is rest[3], the first payload byte. An offset outside the record, or on
                // the handle, changes nothing, yet the rule is spent.
                if (t.rule.offset >= 2 && t.rule.offset - 2 < rest.size())
                    rest[t.rule.offset - 2] ^= uint8_t(1u << (t.rule.bit & 7));
                break;
            case Tamper::Kind::kRewrite:
                for (size_t i = 0; i < t.rule.bytes.size(); ++i) {
                    // Checked byte by byte: three bytes at offset 1 lose the first and write
                    // rest[0] and rest[1].
                    const size_t at = t.rule.offset + i;
                    if (at >= 2 && at - 2 < rest.size()) rest[at - 2] = t.rule.bytes[i];
                }
                break;
            case Tamper::Kind::kDrop: drop = true; break;
            case Tamper::Kind::kDropRest:
                drop = true;
                silenced_.push_back(rec.from);
                break;
        }
    }
    rec.dropped = drop;
    rec.at = std::chrono::steady_clock::now();
    if (!drop) rec.delivered = rest;
    // Dropped records are logged too, so they count towards the occurrence of later ones.
    data_log_.push_back(rec);
    if (drop) return;
    Params e;
    e.u16(peer_handle).bytes(rest);
    Packet p = event(NOX_EVT_CONTROLLER_DATA, e.done());
    peer->send_now(encode(p), &p);
}

std::vector<Air::DataRecord> Air::controller_data_log() const {
    std::lock_guard lock(mu_);
    return data_log_;
}

// Also restarts the occurrence count at 1 for rules that have not applied yet.
void Air::clear_controller_data_log() {
    std::lock_guard lock(mu_);
    data_log_.clear();
}

void Air::tamper(const Tamper &rule) {
    std::lock_guard lock(mu_);
    tampers_.push_back({rule, false});
}

// Keeps the log, so a rule added afterwards still counts the records sent before it.
void Air::clear_tampering() {
    std::lock_guard lock(mu_);
    tampers_.clear();
    silenced_.clear();
}

void Air::encrypt_request(Controller &from, Controller *peer, uint16_t peer_handle) {
    std::lock_guard lock(mu_);
    if (!peer || !member_locked(peer)) return;
    {
        std::lock_guard p(peer->mu_);
        auto it = peer->state_.links.find(peer_handle);
        if (it == peer->state_.links.end() || it->second.remote != &from) return;
        // Set before the event is sent, so it is in place by the time the host can answer.
        it->second.encrypt_requested = true;
    }
    Params e;
    e.u16(peer_handle);
    Packet p = event(NOX_EVT_ENCRYPT_PARAM_REQ, e.done());
    peer->send_now(encode(p), &p);
}

// Here from is the end that answers and peer the one that asked, whose link holds pending_key.
// Without a pending key nothing is sent; the reset below makes a second answer to the same request
// end that way.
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
            // The key is compared first, so when key and selectors both differ the status is
            // kKeyMismatch.
            if (*key != *it->second.pending_key)
                st = status::kKeyMismatch;
            else
                st = algo == it->second.pending_algo ? status::kSuccess : status::kInvalidParams;
        }
        if (st == status::kSuccess) it->second.encrypted_key = key;
        it->second.pending_key.reset();
    }
    // The second lock is taken only after the first scope has ended. Only success records the key;
    // a failure leaves an earlier encrypted_key in place.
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
