// The air shared by the controllers of one simulator: it hands out public
// addresses and knows every controller by address, so that links, data and
// announce reports can be relayed from one controller to another.
//
// Lock order: Air before Controller. A controller never calls into the air
// while it holds its own lock; the air may call a member while holding its.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sle_sim_packet.h"

namespace sle::sim {

class Controller;
using Key = std::array<uint8_t, 16>;

class Air {
 public:
    // Addresses handed out: n, n >> 8, then the fixed tail of first.
    explicit Air(Address first = {0x01, 0x00, 0x5E, 0x1E, 0xA0, 0xC0});
    Air(const Air &) = delete;
    Air &operator=(const Air &) = delete;

    // A controller joins when it is built and leaves before it is destroyed.
    // Its address is the wanted one, or the next free address of this air.
    Address join(Controller &c, const std::optional<Address> &wanted);
    void leave(Controller &c);
    // The controller's address changed (set public address, new settings).
    void readdress(Controller &c, const Address &a);

    size_t size() const;
    bool has_address(const Address &a) const;

    // Announce reports: a set of from was enabled or got new data while
    // enabled (every seeking controller hears it), or seeker started seeking
    // (it hears every enabled set of the others). Run by the controllers with
    // none of their locks held.
    void announce(Controller &from, uint8_t handle);
    void seek_started(Controller &seeker);

    // Links between hosts. Each is called by a controller with no lock of its
    // own held (from its after() work), once its own answer has gone out.
    //
    // A create connection of `from` naming `peer`: when a controller with that
    // public address, or with an enabled connectable announce set of that own
    // address, is on the air and bound, both get a link and their connection
    // events (and the announcer an announce-terminated event when it was
    // announcing); otherwise the attempt stays under way.
    void connect(Controller &from, uint8_t peer_type, const Address &peer);
    // `from` dropped its link to `peer` (its handle there: peer_handle).
    void disconnect(Controller &from, Controller *peer, uint16_t peer_handle, uint8_t reason);
    // New parameters of a link reach the other end as 0x1807.
    void update(Controller &from, Controller *peer, uint16_t peer_handle, uint16_t interval, uint16_t latency,
                uint16_t timeout);
    // The announcer of a link asks for new parameters: the peer's host gets
    // 0x0007 with the 13-byte parameter set.
    void update_request(Controller &from, Controller *peer, uint16_t peer_handle, std::vector<uint8_t> set);
    // An ACB fragment of `from` arrives at the peer on the peer's handle.
    void relay_acb(Controller &from, Controller *peer, uint16_t peer_handle, uint8_t boundary,
                   std::vector<uint8_t> data);

    // Security between hosts (same calling rule). Controller data of `from`
    // reaches the peer as 0x0014 {peer's handle, `rest` = opcode, length,
    // payload}.
    void controller_data(Controller &from, Controller *peer, uint16_t peer_handle, std::vector<uint8_t> rest);

    // One controller-data record relayed by the air, in order across hosts:
    // the sending controller's address and the record as it was sent (opcode,
    // length byte, payload), and the record as the peer got it from byte 2 on
    // (empty when it was dropped; changed when a tampering rule applied).
    struct DataRecord {
        Address from;
        uint16_t opcode = 0;
        uint8_t length = 0;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> delivered;
        bool dropped = false;
        std::chrono::steady_clock::time_point at;  // when the air relayed (or dropped) it
    };
    std::vector<DataRecord> controller_data_log() const;
    void clear_controller_data_log();

    // Fault injection on the controller-data relay. A rule picks the n-th
    // record (occurrence, from 1, counted over the log) that `from` sends
    // with this SM opcode (bytes 2-3 of the record as sent) and applies once. Offsets count from the
    // start of the record {u16 handle, u16 opcode, u8 length, payload}; the
    // handle bytes belong to the controller and are never changed.
    struct Tamper {
        enum class Kind { kFlipBit, kRewrite, kDrop, kDropRest };
        Address from{};
        uint16_t opcode = 0;
        unsigned occurrence = 1;
        Kind kind = Kind::kFlipBit;
        size_t offset = 0;           // kFlipBit, kRewrite
        uint8_t bit = 0;             // kFlipBit
        std::vector<uint8_t> bytes;  // kRewrite: bytes offset .. offset + n - 1
    };
    void tamper(const Tamper &rule);
    void clear_tampering();
    // The initiator's enable encryption: the peer's host is asked with 0x000E.
    void encrypt_request(Controller &from, Controller *peer, uint16_t peer_handle);
    // The peer's host answered the request: with a key and two selectors
    // (reply) or without (negative reply). Both ends get 0x0011 {own handle,
    // status, on}: status 0 when keys and selectors match (both links then
    // record the key), kKeyMismatch when the keys differ, kInvalidParams when
    // the selectors do, kKeyMissing for a negative reply.
    void encrypt_answer(Controller &from, Controller *peer, uint16_t peer_handle, std::optional<Key> key,
                        std::array<uint8_t, 2> algo = {});

 private:
    bool taken_locked(const Address &a) const;
    bool member_locked(const Controller *c) const;

    mutable std::mutex mu_;
    Address first_;
    uint32_t next_ = 0;
    struct Member {
        Controller *ctrl;
        Address address;
    };
    std::vector<Member> members_;
    std::vector<DataRecord> data_log_;
    struct TamperState {
        Tamper rule;
        bool done = false;
    };
    std::vector<TamperState> tampers_;
    std::vector<Address> silenced_;  // every later record of these is dropped
};

}  // namespace sle::sim
