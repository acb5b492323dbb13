// The behavioural controller: the specified answer to every command of the
// SLE controller interface. Runs under the controller's lock; log lines go
// through note(), answers are returned and sent by the caller.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "sle_sim_aes.h"
#include "sle_sim_air.h"
#include "sle_sim_controller.h"

namespace sle::sim {
namespace {

// How a command is first answered, and the parameter lengths it accepts.
struct CommandForm {
    // Lengths count the parameter bytes alone, and both limits are inclusive. A wrong length is
    // refused in the same form as a normal answer, which is why status_first is needed before the
    // command is looked at.
    uint16_t opcode;
    bool status_first;  // Command Status (then the command's event), else Command Complete
    uint16_t min_len;
    uint16_t max_len;
};

// As max_len it means no upper limit in the table. Those commands check their exact length
// themselves, from a length byte or a whole number of entries.
constexpr uint16_t kAny = 0xFFFF;

// Every command passes this table before the switch in behave(). An opcode without a row is
// refused as unknown, and the minimum lengths are what let the cases index cmd.params directly. A
// new command needs both a row here and a case there.
constexpr CommandForm kForms[] = {
    // controller core
    {NOX_OP_READ_BUFFER_SIZE, false, 0, 0},  // read buffer size
    {NOX_OP_SET_PUBLIC_ADDR, false, 6, 6},   // set public address
    {NOX_OP_GET_PUBLIC_ADDR, false, 0, 0},   // get public address
    {NOX_OP_RESET, false, 0, 0},             // reset
    // accept-filter list and low latency
    {NOX_OP_READ_AFL_SIZE, false, 0, 0},           // read accept-filter-list size
    {NOX_OP_CLEAR_AFL, false, 0, 0},               // clear accept-filter list
    {NOX_OP_ADD_AFL, false, 6, 6},                 // add device to accept-filter list
    {NOX_OP_REMOVE_AFL, false, 6, 6},              // remove device from accept-filter list
    {NOX_OP_READ_LOW_LATENCY_PARAM, false, 0, 0},  // read low-latency parameters
    // channel sounding and factory RF test
    {NOX_OP_READ_LOCAL_CS_CAPS, false, 0, 0},   // read local channel-sounding capabilities
    {NOX_OP_READ_REMOTE_CS_CAPS, false, 2, 2},  // read remote channel-sounding capabilities
    {NOX_OP_SET_CS_PARAMS, false, 49, 49},      // set channel-sounding parameters
    {NOX_OP_SET_CS_ENABLE, false, 3, 3},        // set channel-sounding enable
    {NOX_OP_RF_RX_START, false, 6, 6},          // RF receive test start
    {NOX_OP_RF_TX_START, false, 12, 12},        // RF transmit test start
    {NOX_OP_RF_TRX_END, false, 0, 0},           // RF test end
    // announce
    {NOX_OP_SET_ADV_PARAMS, false, 49, 49},       // set announce parameters
    {NOX_OP_SET_ADV_DATA, false, 3, kAny},        // set announce data
    {NOX_OP_SET_SCAN_RSP_DATA, false, 3, kAny},   // set seek-response data
    {NOX_OP_SET_ADV_ENABLE, false, 5, 5},         // announce enable
    {NOX_OP_READ_MAX_ADV_DATA_LEN, false, 0, 0},  // read maximum announce data length
    {NOX_OP_READ_ADV_SETS_NUM, false, 0, 0},      // read number of announce sets
    {NOX_OP_REMOVE_ADV_SET, false, 1, 1},         // remove announce set
    {NOX_OP_CLEAR_ADV_SETS, false, 0, 0},         // clear announce sets
    // seek
    {NOX_OP_SET_SCAN_PARAMS, false, 8, kAny},  // set seek parameters
    {NOX_OP_SET_SCAN_ENABLE, false, 2, 2},     // seek enable
    // links
    {NOX_OP_CREATE_CONNECTION, true, 27, 27},        // create connection
    {NOX_OP_CREATE_CONNECTION_CANCEL, false, 0, 0},  // create connection cancel
    {NOX_OP_DISCONNECT, true, 3, 3},                 // disconnect
    {NOX_OP_READ_REMOTE_FEATURES, true, 2, 2},       // read remote features
    {NOX_OP_READ_REMOTE_VERSION, true, 2, 2},        // read remote version
    {NOX_OP_SET_DATA_LEN, false, 4, 4},              // set data length
    {NOX_OP_SET_PHY, true, 10, 10},                  // set PHY
    {NOX_OP_CONNECTION_UPDATE, true, 15, 15},        // update connection parameters
    {NOX_OP_UPDATE_REPLY, false, 16, 16},            // reply to a peer's update request
    {NOX_OP_SET_MCS, false, 3, 3},                   // set MCS
    {NOX_OP_READ_REMOTE_RSSI, false, 2, 2},          // read remote RSSI
    {NOX_OP_SET_ACB_EVT_PARAM, true, 5, 5},          // set ACB event parameters
    {NOX_OP_CONTROLLER_DATA, false, 5, kAny},        // controller data
    {NOX_OP_SET_LOW_LATENCY, true, 7, 7},            // set low latency
    // security
    {NOX_OP_ENCRYPT_BLOCK, false, 33, 33},          // encrypt block
    {NOX_OP_ENABLE_ENCRYPTION, true, 21, 21},       // enable encryption
    {NOX_OP_ENCRYPT_PARAM_REPLY, false, 20, 20},    // encryption-parameter request reply
    {NOX_OP_ENCRYPT_PARAM_NEG_REPLY, false, 2, 2},  // encryption-parameter request negative reply
    {NOX_OP_READ_CRYPTO_ALGO, false, 0, 0},         // read supported crypto algorithms
};

const CommandForm *form_of(uint16_t opcode) {
    for (const auto &f : kForms)
        if (f.opcode == opcode) return &f;
    return nullptr;
}

// Largest announce or seek-response data a set holds once all fragments are in.
constexpr size_t kMaxAnnounceData = 1650;

// Takes the address at the reader's position and moves past it. The commands that use it have a
// fixed length of 6, so the bytes are there.
Address read_address(runtime::ByteReader &r) {
    Address a{};
    r.bytes(a);
    return a;
}

}  // namespace

// Also reports an attempt that came to nothing: the caller then passes a failure status and a Link
// with just the peer filled in. The peer is followed by 12 zero bytes, and one more zero ends the
// event.
Packet connection_event(uint8_t st, const Link &l) {
    Params p;
    p.u8(st).u16(l.handle).u8(l.role).u8(l.peer_type).bytes(l.peer).zeros(12);
    p.u16(l.interval).u16(l.latency).u16(l.timeout).u8(0);
    return event(NOX_EVT_CONNECTION, p.done());
}

// Changes state_ at once and returns the answer packets in sending order. Calls into air_ are
// queued with after() instead: Air::announce, for one, locks the air and then the controllers, so
// calling it under this controller's lock would take the locks in the opposite order. Queued work
// captures copies, because the command and the link may be gone when it runs.
std::vector<Packet> Controller::behave(const Packet &cmd) {
    const uint16_t op = cmd.code;
    const uint8_t cr = settings_.credits;
    auto cc = [&](uint8_t st, std::span<const uint8_t> values = {}) {
        return std::vector<Packet>{command_complete(op, cr, st, values)};
    };
    auto cs = [&](uint8_t st) { return std::vector<Packet>{command_status(op, cr, st)}; };

    char name[16];
    std::snprintf(name, sizeof name, "0x%04X", op);
    const CommandForm *form = form_of(op);
    if (!form) {
        note(std::string("unknown command ") + name + " refused");
        return cc(status::kUnknownCommand);
    }
    const size_t len = cmd.params.size();
    // This must stay ahead of the switch. For example, announce data with 2 parameter bytes is
    // refused here, so the handler can read bytes 0 to 2 without a check of its own.
    if (len < form->min_len || (form->max_len != kAny && len > form->max_len)) {
        note(std::string("command ") + name + " with a parameter length of " + std::to_string(len) + " refused");
        return form->status_first ? cs(status::kInvalidParams) : cc(status::kInvalidParams);
    }
    runtime::ByteReader r(cmd.params);
    uint16_t handle = 0;
    // Looks up the link named by the first two bytes and leaves that handle in `handle` even if
    // there is no such link, so refusals can echo it. It uses a reader of its own: r still stands
    // at byte 0 afterwards, and cases that read on must skip the handle. The pointer is good until
    // the link is erased.
    auto link_of = [&]() -> Link * {
        runtime::ByteReader h(cmd.params);
        if (!h.u16le(handle)) return nullptr;
        auto it = state_.links.find(handle);
        return it == state_.links.end() ? nullptr : &it->second;
    };
    // For commands answered in two steps: Command Status 0, then the event with the result.
    auto status_then = [&](Packet e) { return std::vector<Packet>{command_status(op, cr, 0), std::move(e)}; };

    switch (op) {
        case NOX_OP_READ_BUFFER_SIZE: {
            Params v;
            v.u16(settings_.acb_data_len)
                .u8(settings_.acb_buffers)
                .u16(settings_.icb_data_len)
                .u8(settings_.icb_buffers);
            return cc(0, v.done());
        }
        case NOX_OP_SET_PUBLIC_ADDR:
            // The address is held in address_ and settings_, outside state_, so a reset does not
            // undo it.
            address_ = read_address(r);
            settings_.address = address_;
            if (air_) after([this, a = address_] { air_->readdress(*this, a); });
            return cc(0);
        case NOX_OP_GET_PUBLIC_ADDR: return cc(0, address_);
        case NOX_OP_RESET: {
            // The links end with the reset: their peers hear of it.
            std::vector<std::pair<Controller *, uint16_t>> ends;
            // The peers must be collected before state_ is replaced, since that destroys the
            // links. Links without a remote end have nobody to tell.
            for (const auto &[h, l] : state_.links)
                if (l.remote) ends.emplace_back(l.remote, l.remote_handle);
            // This ends links, announce sets, the seek, the filter list, a pending connection and
            // an RF test in one go. Settings, address and data_index_ are not part of state_ and
            // stay as they are.
            state_ = State{};
            if (air_) {
                after([this, ends] {
                    for (const auto &[peer, ph] : ends) air_->disconnect(*this, peer, ph, 0x13);
                });
            }
            return cc(0);
        }

        case NOX_OP_READ_AFL_SIZE: return cc(0, std::array<uint8_t, 1>{settings_.accept_filter_list_size});
        case NOX_OP_CLEAR_AFL: state_.filter_list.clear(); return cc(0);
        case NOX_OP_ADD_AFL: {
            Address a = read_address(r);
            auto &fl = state_.filter_list;
            // The duplicate check comes before the size check, so adding a listed address to a
            // full list gives kInvalidParams, not kMemoryFull.
            if (std::find(fl.begin(), fl.end(), a) != fl.end()) return cc(status::kInvalidParams);
            if (fl.size() >= settings_.accept_filter_list_size) return cc(status::kMemoryFull);
            fl.push_back(a);
            return cc(0);
        }
        case NOX_OP_REMOVE_AFL: {
            Address a = read_address(r);
            auto &fl = state_.filter_list;
            auto it = std::find(fl.begin(), fl.end(), a);
            if (it == fl.end()) return cc(status::kInvalidParams);
            fl.erase(it);
            return cc(0);
        }
        case NOX_OP_READ_LOW_LATENCY_PARAM: {
            Params v;
            v.u16(1).u16(4).u32(0).u32(0);
            return cc(0, v.done());
        }

        case NOX_OP_READ_LOCAL_CS_CAPS: return cc(0, settings_.cs_capabilities);
        case NOX_OP_READ_REMOTE_CS_CAPS: {
            // Answered as a Command Complete, the form the host reads: after the
            // status, u16 handle, then the 21 capability bytes.
            Link *l = link_of();
            Params v;
            // link_of() has to run first, as it fills in `handle`. The capabilities come from this
            // controller's own settings, the peer is not asked, and the answer keeps its full
            // length for an unknown link too.
            v.u16(handle).bytes(settings_.cs_capabilities);
            return cc(l ? 0 : status::kUnknownConnection, v.done());
        }
        case NOX_OP_SET_CS_PARAMS:
        case NOX_OP_SET_CS_ENABLE: return cc(link_of() ? 0 : status::kUnknownConnection);
        case NOX_OP_RF_RX_START:
        case NOX_OP_RF_TX_START:
            // One flag serves both the receive and the transmit test, so neither can start while
            // the other runs.
            if (state_.rf_test) return cc(status::kDisallowed);
            state_.rf_test = true;
            return cc(0);
        case NOX_OP_RF_TRX_END: {
            // u16 number of packets received, u8 RSSI
            const std::array<uint8_t, 3> none{};
            // A refusal still carries three zero bytes, so the answer has the same length either
            // way.
            if (!state_.rf_test) return cc(status::kDisallowed, none);
            state_.rf_test = false;
            // The packet count goes out low byte first: 300 is 0x012C and is sent as 2C 01.
            const std::array<uint8_t, 3> result{uint8_t(settings_.rf_packets), uint8_t(settings_.rf_packets >> 8),
                                                settings_.rf_rssi};
            return cc(0, result);
        }

        case NOX_OP_SET_ADV_PARAMS:
        case NOX_OP_SET_ADV_DATA:
        case NOX_OP_SET_SCAN_RSP_DATA:
        case NOX_OP_SET_ADV_ENABLE:
        case NOX_OP_READ_MAX_ADV_DATA_LEN:
        case NOX_OP_READ_ADV_SETS_NUM:
        case NOX_OP_REMOVE_ADV_SET:
        case NOX_OP_CLEAR_ADV_SETS:
        case NOX_OP_SET_SCAN_PARAMS:
        case NOX_OP_SET_SCAN_ENABLE: return behave_discovery(cmd, cr);

        case NOX_OP_CREATE_CONNECTION: {
            // One attempt at a time: a second request is refused until `connecting` is cleared.
            // The peer's address type is byte 2 and its address bytes 3 to 8.
            if (state_.connecting) return cs(status::kDisallowed);
            uint8_t type = cmd.params[2];
            Address peer;
            std::copy_n(cmd.params.begin() + 3, 6, peer.begin());
            state_.connecting = std::make_pair(type, peer);
            // The attempt stays under way until the peer answers or it is cancelled.
            if (air_) after([this, type, peer] { air_->connect(*this, type, peer); });
            return cs(0);
        }
        case NOX_OP_CREATE_CONNECTION_CANCEL: {
            if (!state_.connecting) return cc(status::kDisallowed);
            // The peer is copied out before `connecting` is reset, because the closing event must
            // name it. The host gets the Command Complete first, then a connection event with
            // status kUnknownConnection.
            Link failed;
            failed.peer_type = state_.connecting->first;
            failed.peer = state_.connecting->second;
            state_.connecting.reset();
            return {command_complete(op, cr, 0), connection_event(status::kUnknownConnection, failed)};
        }
        case NOX_OP_DISCONNECT: {
            Link *l = link_of();
            if (!l) return cs(status::kUnknownConnection);
            if (air_ && l->remote) {
                // The remote end is captured before the erase below, which leaves l dangling. The
                // peer is told reason 0x13, while this host sees 0x16.
                after([this, peer = l->remote, ph = l->remote_handle] { air_->disconnect(*this, peer, ph, 0x13); });
            }
            state_.links.erase(handle);
            Params e;
            e.u8(0).u16(handle).u8(0x16);  // terminated by the local host
            return status_then(event(NOX_EVT_DISCONNECTION, e.done()));
        }
        case NOX_OP_READ_REMOTE_FEATURES: {
            Link *l = link_of();
            if (!l) return cs(status::kUnknownConnection);
            Params e;
            // Features and version are taken from what the link already stores, so the event can
            // follow at once without asking the peer.
            e.u8(0).u16(handle).bytes(l->info.features);
            return status_then(event(NOX_EVT_REMOTE_FEATURES, e.done()));
        }
        case NOX_OP_READ_REMOTE_VERSION: {
            Link *l = link_of();
            if (!l) return cs(status::kUnknownConnection);
            Params e;
            e.u8(0).u16(handle).u8(l->info.version).u16(l->info.company_id).u16(l->info.subversion);
            return status_then(event(NOX_EVT_REMOTE_VERSION, e.done()));
        }
        case NOX_OP_SET_DATA_LEN: {
            Link *l = link_of();
            Params v;
            v.u16(handle);
            if (!l) return cc(status::kUnknownConnection, v.done());
            uint16_t tx = 0;
            r.skip(2);
            r.u16le(tx);
            // The request is capped at the buffer length: with buffers of 1000 bytes, a request
            // for 2000 gives 1000. The change event is sent just when the capped value differs
            // from the current one, so repeating a request brings only the Command Complete.
            tx = std::min(tx, settings_.acb_data_len);
            std::vector<Packet> out = cc(0, v.done());
            if (tx != l->tx_octets) {
                l->tx_octets = tx;
                Params e;
                e.u16(handle).u16(l->tx_octets).u16(l->rx_octets);
                out.push_back(event(NOX_EVT_DATA_LEN_CHANGE, e.done()));
            }
            return out;
        }
        case NOX_OP_SET_PHY: {
            if (!link_of()) return cs(status::kUnknownConnection);
            Params e;
            // Bytes 2 to 9 are echoed as the new setting; the link itself stores nothing of them.
            e.u8(0).u16(handle).bytes(std::span(cmd.params).subspan(2, 8));
            return status_then(event(NOX_EVT_SET_PHY, e.done()));
        }
        case NOX_OP_CONNECTION_UPDATE:
        case NOX_OP_UPDATE_REPLY: {
            // 0x1807: handle, parameter set; 0x1808: handle, 0, the peer's parameter set.
            Link *l = link_of();
            if (!l)
                return op == NOX_OP_CONNECTION_UPDATE ? cs(status::kUnknownConnection) : cc(status::kUnknownConnection);
            // Role 1 is the announcer. Its request leaves the link unchanged here; the values take
            // effect through the initiator's answer. Without a remote end or an air there is
            // nobody to ask, and the request is applied directly below.
            if (op == NOX_OP_CONNECTION_UPDATE && l->role == 1 && l->remote && air_) {
                // The announcer asks; the initiator's host answers with 0x1808.
                std::vector<uint8_t> set(cmd.params.begin() + 2, cmd.params.end());
                after([this, peer = l->remote, ph = l->remote_handle, set] {
                    air_->update_request(*this, peer, ph, set);
                });
                return cs(0);
            }
            uint16_t min_interval = 0, max_interval = 0, dummy16 = 0, latency = 0, timeout = 0;
            uint8_t dummy8 = 0;
            // The parameter set starts after the 2-byte handle in 0x1807, and one byte later in
            // 0x1808. The reads that follow depend on their order, and the two dummies step over
            // fields that are not used.
            r.skip(op == NOX_OP_CONNECTION_UPDATE ? 2 : 3);
            r.u16le(min_interval);
            r.u16le(max_interval);
            r.u8(dummy8);
            r.u16le(dummy16);
            r.u16le(latency);
            r.u16le(timeout);
            // The current interval is kept if it lies in the range, else moved to the nearer end:
            // for 40 to 60, 50 stays, 30 becomes 40 and 100 becomes 60. std::clamp is undefined
            // for a minimum above the maximum, so that case takes the minimum.
            l->interval =
                min_interval <= max_interval ? std::clamp(l->interval, min_interval, max_interval) : min_interval;
            l->latency = latency;
            l->timeout = timeout;
            Params e;
            e.u8(0).u16(handle).u16(l->interval).zeros(3).u16(l->latency).u16(l->timeout);
            std::vector<Packet> out = op == NOX_OP_CONNECTION_UPDATE ? cs(0) : cc(0);
            out.push_back(event(NOX_EVT_CONNECTION_UPDATE, e.done()));
            if (air_ && l->remote) {
                // The peer is given the values chosen here, not the range, so both ends hold the
                // same interval.
                after([this, peer = l->remote, ph = l->remote_handle, iv = l->interval, la = l->latency,
                       to = l->timeout] { air_->update(*this, peer, ph, iv, la, to); });
            }
            return out;
        }
        case NOX_OP_SET_MCS: return cc(link_of() ? 0 : status::kUnknownConnection);
        case NOX_OP_READ_REMOTE_RSSI: {
            Link *l = link_of();
            Params v;
            v.u16(handle).u8(uint8_t(l ? settings_.rssi : 0));
            return cc(l ? 0 : status::kUnknownConnection, v.done());
        }
        case NOX_OP_SET_ACB_EVT_PARAM: {
            if (!link_of()) return cs(status::kUnknownConnection);
            Params e;
            e.u8(0).bytes(std::span(cmd.params).first(5));
            return status_then(event(NOX_EVT_ACB_EVT_PARAM, e.done()));
        }
        case NOX_OP_CONTROLLER_DATA: {
            // Byte 4 counts the data after the 5-byte head: 3 data bytes make 8 in all. This check
            // precedes the link lookup, so a bad length is reported as such even for an unknown
            // handle.
            if (size_t(cmd.params[4]) + 5 != len) return cc(status::kInvalidParams);
            Link *l = link_of();
            if (l && l->remote && air_) {
                // The local handle is left out, as the peer knows the link by its own handle,
                // passed as ph.
                std::vector<uint8_t> rest(cmd.params.begin() + 2, cmd.params.end());
                after([this, peer = l->remote, ph = l->remote_handle, rest] {
                    air_->controller_data(*this, peer, ph, rest);
                });
            }
            if (!l) return cc(status::kUnknownConnection);
            // Return values: the handle and this controller's running data index.
            Params v;
            // One counter serves all links of this controller, and refused commands do not advance
            // it.
            v.u16(handle).u16(data_index_++);
            return cc(0, v.done());
        }
        case NOX_OP_SET_LOW_LATENCY: {
            if (!link_of()) return cs(status::kUnknownConnection);
            Params e;
            e.u16(handle).u8(0).u8(cmd.params[2]).u8(0);
            return status_then(event(NOX_EVT_LOW_LATENCY, e.done()));
        }

        case NOX_OP_ENCRYPT_BLOCK: {
            Block key, plain;
            // The key precedes the block to encrypt, and the reader moves on with each call, so
            // the order matters.
            r.bytes(key);
            r.bytes(plain);
            return cc(0, aes128_encrypt(key, plain));
        }
        case NOX_OP_ENABLE_ENCRYPTION: {
            // On a link the air made, the peer's host is asked for its key; the
            // encryption change follows its answer.
            Link *l = link_of();
            if (!l) return cs(status::kUnknownConnection);
            if (l->role != 0) return cs(status::kDisallowed);  // the announcer's end only answers
            if (l->remote && air_) {
                // One request at a time per link: a second would overwrite the key still waiting
                // for the peer's answer.
                if (l->pending_key) return cs(status::kDisallowed);
                Key key{};
                // The key starts after the handle, at byte 2; bytes 18 and 19 are the algorithm
                // choice. Both stay in the link while the peer's host is asked.
                std::copy_n(cmd.params.begin() + 2, key.size(), key.begin());
                l->pending_key = key;
                l->pending_algo = {cmd.params[18], cmd.params[19]};
                after([this, peer = l->remote, ph = l->remote_handle] { air_->encrypt_request(*this, peer, ph); });
            }
            return cs(0);
        }
        case NOX_OP_ENCRYPT_PARAM_REPLY:
        case NOX_OP_ENCRYPT_PARAM_NEG_REPLY: {
            Link *l = link_of();
            Params v;
            v.u16(handle);
            if (!l) return cc(status::kUnknownConnection, v.done());
            if (l->remote && air_) {
                // An answer needs an open request, and clearing the flag uses it up, so a second
                // reply to the same request is refused.
                if (!l->encrypt_requested) return cc(status::kDisallowed, v.done());
                l->encrypt_requested = false;
                // An empty key stands for the negative reply; the positive one fills it from byte
                // 2 on and takes the algorithm bytes too.
                std::optional<Key> key;
                std::array<uint8_t, 2> algo{};
                if (op == NOX_OP_ENCRYPT_PARAM_REPLY) {
                    key.emplace();
                    std::copy_n(cmd.params.begin() + 2, key->size(), key->begin());
                    algo = {cmd.params[18], cmd.params[19]};
                }
                after([this, peer = l->remote, ph = l->remote_handle, key, algo] {
                    air_->encrypt_answer(*this, peer, ph, key, algo);
                });
            }
            return cc(0, v.done());
        }
        case NOX_OP_READ_CRYPTO_ALGO: return cc(0, settings_.crypto_algorithms);
    }
    // Reached if an opcode has a row in kForms but no case above.
    return cc(status::kUnknownCommand);
}

// Gives the set a new version and queues its announcement. hear() skips a version it has already
// reported, so without a new one changed data would go unheard. Numbers start at 1, so they differ
// from the 0 hear() finds for a set it has not met. Only the handle is queued: the set is read
// again when the work runs, and if it is disabled by then nothing is sent.
void Controller::announce_changed(uint8_t handle, AnnounceSet &set) {
    static std::atomic<uint64_t> versions{0};  // unique across sets and controllers
    set.version = ++versions;
    if (air_) after([this, handle] { air_->announce(*this, handle); });
}

// Handles the announce and seek commands for behave(), which has already checked the lengths
// against kForms, so the fixed bytes can be indexed.
std::vector<Packet> Controller::behave_discovery(const Packet &cmd, uint8_t cr) {
    const uint16_t op = cmd.code;
    auto cc = [&](uint8_t st, std::span<const uint8_t> values = {}) {
        return std::vector<Packet>{command_complete(op, cr, st, values)};
    };
    const auto &p = cmd.params;
    auto &sets = state_.announce;
    switch (op) {
        case NOX_OP_SET_ADV_PARAMS: {
            uint8_t h = p[0];
            // Handles run from 0 to announce_sets - 1. The lookup below creates the set if it is
            // new, which makes this command the first step for any set. The whole block is kept,
            // and announcements() picks mode, role and address from it later.
            if (h >= settings_.announce_sets) return cc(status::kMemoryFull);
            auto &set = sets[h];
            if (set.enabled) return cc(status::kDisallowed);
            set.params = p;
            return cc(0, std::array<uint8_t, 1>{uint8_t(settings_.tx_power)});
        }
        case NOX_OP_SET_ADV_DATA:
        case NOX_OP_SET_SCAN_RSP_DATA: {
            uint8_t h = p[0], operation = p[1], l = p[2];
            // The length byte must match what was sent: a fragment of 20 bytes needs 23 parameter
            // bytes. Operations above 3 do not exist.
            if (size_t(l) + 3 != p.size() || l > settings_.max_announce_data_len || operation > 3)
                return cc(status::kInvalidParams);
            auto it = sets.find(h);
            if (it == sets.end()) return cc(status::kUnknownAnnounceSet);
            auto &set = it->second;
            bool seek = op == NOX_OP_SET_SCAN_RSP_DATA;
            // `whole` is what seekers hear, while `partial` collects fragments. An enabled set
            // therefore goes on announcing its old data until the new data is complete.
            auto &whole = seek ? set.seek_response : set.data;
            auto &partial = seek ? set.seek_response_partial : set.data_partial;
            bool &open = seek ? set.seek_response_open : set.data_open;
            std::span<const uint8_t> frag(p.data() + 3, l);
            if (operation == 3 || operation == 1) {  // complete, first
                // A first or complete fragment discards any unfinished transfer. Operation 1
                // leaves the transfer open for 0 and 2, while 3 closes it and publishes the data
                // at once.
                partial.assign(frag.begin(), frag.end());
                open = operation == 1;
                if (operation == 3) whole = partial;
                if (operation == 3 && set.enabled) announce_changed(h, set);
                return cc(0);
            }
            if (!open) return cc(status::kInvalidParams);  // middle or last without a first
            // With 1600 bytes collected, 50 more still fit and 51 do not. Going over closes the
            // transfer, so later fragments are refused until a new first one; the data last
            // completed is untouched.
            if (partial.size() + l > kMaxAnnounceData) {
                open = false;
                return cc(status::kMemoryFull);
            }
            partial.insert(partial.end(), frag.begin(), frag.end());
            if (operation == 2) {
                whole = partial;
                open = false;
            }
            // A disabled set just stores the data; it is announced when the set is enabled.
            if (operation == 2 && set.enabled) announce_changed(h, set);
            return cc(0);
        }
        case NOX_OP_SET_ADV_ENABLE: {
            uint8_t enable = p[0], h = p[1];
            auto it = sets.find(h);
            if (it == sets.end()) return cc(status::kUnknownAnnounceSet);
            // Disabling needs no message to the seekers, as announcements() leaves out disabled
            // sets. Enabling a set that is already enabled gives it a new version, so it is heard
            // again.
            it->second.enabled = enable != 0;
            if (enable != 0) announce_changed(h, it->second);
            return cc(0);
        }
        case NOX_OP_READ_MAX_ADV_DATA_LEN: {
            Params v;
            v.u16(settings_.max_announce_data_len);
            return cc(0, v.done());
        }
        case NOX_OP_READ_ADV_SETS_NUM: return cc(0, std::array<uint8_t, 1>{settings_.announce_sets});
        case NOX_OP_REMOVE_ADV_SET: {
            auto it = sets.find(p[0]);
            if (it == sets.end()) return cc(status::kUnknownAnnounceSet);
            if (it->second.enabled) return cc(status::kDisallowed);
            sets.erase(it);
            return cc(0);
        }
        case NOX_OP_CLEAR_ADV_SETS:
            // All sets are checked before any is removed, so one enabled set leaves the whole
            // collection as it was.
            for (const auto &[h, s] : sets)
                if (s.enabled) return cc(status::kDisallowed);
            sets.clear();
            return cc(0);
        case NOX_OP_SET_SCAN_PARAMS:
            // Three leading bytes, then 5 per PHY entry: 8 and 13 bytes are accepted, 10 is not.
            // The minimum of 8 in kForms keeps the subtraction from wrapping around.
            if ((p.size() - 3) % 5 != 0) return cc(status::kInvalidParams);
            if (state_.seeking) return cc(status::kDisallowed);
            state_.seek_params = p;
            return cc(0);
        case NOX_OP_SET_SCAN_ENABLE: {
            const bool was = state_.seeking;
            state_.seeking = p[0] != 0;
            // Only the change from off to on starts a seek. Enabling it again while it runs keeps
            // `heard`, so no set is reported twice for that.
            if (state_.seeking && !was) {
                state_.heard.clear();  // a new seek hears every set again
                // hear() ignores announcements while this is set. Air::seek_started() clears it
                // and then delivers the enabled sets of the other controllers, so a set enabled in
                // between is picked up there. Without an air nobody would clear it, so it stays
                // false.
                state_.seek_start_pending = air_ != nullptr;
                if (air_) after([this] { air_->seek_started(*this); });
            }
            return cc(0);
        }
    }
    return cc(status::kUnknownCommand);
}

// Data from the host. A link the air made relays the fragment to the peer;
// without one the fragment is consumed at once. Either way its buffer comes
// back with a completed-packets event.
void Controller::handle_acb(const Packet &p) {
    // The packets, the peer and its handle are gathered under the lock and used after it is
    // released, since relaying and sending must not run while mu_ is held here.
    std::vector<Packet> out;
    Controller *peer = nullptr;
    uint16_t peer_handle = 0;
    {
        std::lock_guard lock(mu_);
        // A fragment for an unknown handle, or one longer than the buffer, ends with a note: it is
        // not relayed and produces no completed-packets event.
        auto it = state_.links.find(p.handle());
        if (it == state_.links.end()) {
            note("ACB data for unknown handle " + std::to_string(p.handle()) + " dropped");
        } else if (p.params.size() > settings_.acb_data_len) {
            note("ACB fragment of " + std::to_string(p.params.size()) + " bytes over the buffer length dropped");
        } else {
            if (drops_.drop(DropRule::Direction::kFromHost, p.handle(), p.boundary(), p.params)) {
                // Fragments with another boundary value are dropped without a note, so that a long
                // record does not log a line for each of them.
                if (p.boundary() == 0 || p.boundary() == 1)
                    note("record on handle " + std::to_string(p.handle()) + " from the host dropped by a rule");
            } else {
                // This stays null for a link without a remote end, and the relay below is then
                // skipped.
                peer = it->second.remote;
                peer_handle = it->second.remote_handle;
            }
            // A silent controller does not return the buffer. With hold_completed_ the event is
            // stored in held_completed_ instead of being sent with this fragment.
            if (!silent_) {
                Params e;
                e.u16(p.handle()).u8(1);
                if (hold_completed_)
                    held_completed_.push_back(event(NOX_EVT_COMPLETED_PACKETS, e.done()));
                else
                    out.push_back(event(NOX_EVT_COMPLETED_PACKETS, e.done()));
            }
        }
    }
    // The fragment reaches the peer before its buffer comes back here; a
    // dropped one comes back all the same.
    if (peer && air_) air_->relay_acb(*this, peer, peer_handle, p.boundary(), p.params);
    // Swapping under the lock empties both queues, so nothing is logged or run twice. The work
    // runs last, after this fragment's event is sent and with the lock free, because it may lock
    // this controller again.
    std::vector<std::string> notes;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mu_);
        notes.swap(notes_);
        work.swap(after_);
    }
    for (const auto &n : notes) log(n);
    for (const auto &e : out) send_now(encode(e), &e);
    for (auto &w : work) w();
}

}  // namespace sle::sim
