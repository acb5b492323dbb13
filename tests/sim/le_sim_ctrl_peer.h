// LeRawPeer: a client of the simulated LE controller driven with raw H4
// packets, for tests: the second controller user next to a host under test,
// or both ends in the simulator's own tests. Single-threaded: every wait
// reads the socket itself and keeps what it does not want for later waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "le_sim_ctrl_packet.h"

namespace le::sim_ctrl {

class LeRawPeer {
 public:
    static constexpr std::chrono::milliseconds kWait{10000};  // generous: sanitizers and loaded machines are slow

    // One packet from the controller, its header checked.
    struct Packet {
        uint8_t type = 0;          // h4::kEvent or h4::kAcl
        uint8_t code = 0;          // event code
        uint16_t handle_word = 0;  // ACL: handle and flags
        Bytes params;              // event parameters or ACL data
        uint16_t handle() const { return handle_word & 0x0FFF; }
        uint8_t boundary() const { return uint8_t((handle_word >> 12) & 0x3); }
    };
    // The first answer to a command.
    struct Answer {
        bool complete = false;  // Command Complete, else Command Status
        uint8_t credits = 0;
        uint8_t status = 0;
        Bytes values;  // return parameters after the status (Command Complete)
    };

    LeRawPeer() = default;
    ~LeRawPeer() { close_now(); }
    LeRawPeer(const LeRawPeer &) = delete;
    LeRawPeer &operator=(const LeRawPeer &) = delete;

    bool connect_to(const std::string &path);
    void close_now();
    int fd() const { return fd_; }

    bool send_raw(std::span<const uint8_t> raw);
    bool send_command(uint16_t opcode, const Bytes &params = {});
    bool send_acl(uint16_t handle, uint8_t boundary, const Bytes &data);

    // Sends a command and waits for its Command Complete or Command Status.
    std::optional<Answer> command(uint16_t opcode, const Bytes &params = {}, std::chrono::milliseconds timeout = kWait);
    // Waits for the first packet (received or still to come) that matches;
    // it is taken, the others stay.
    std::optional<Packet> wait(const std::function<bool(const Packet &)> &match,
                               std::chrono::milliseconds timeout = kWait);
    std::optional<Packet> wait_event(uint8_t code, std::chrono::milliseconds timeout = kWait);
    // An LE meta event of this sub-event: its parameters after the sub-event code.
    std::optional<Bytes> wait_le(uint8_t subevent, std::chrono::milliseconds timeout = kWait);
    std::optional<Packet> wait_acl(std::chrono::milliseconds timeout = kWait);
    // True once the controller has closed the connection.
    bool wait_hangup(std::chrono::milliseconds timeout = kWait);
    // Everything received and not taken yet, after reading what is queued.
    std::deque<Packet> take_all();
    size_t malformed() const { return malformed_; }

    // Reset, then the event masks with every event this controller sends
    // (LE meta events included, which the power-on mask leaves out).
    bool start();
    std::optional<Address> read_address();

 private:
    // Reads one packet within timeout into inbox_; false on time-out or hang-up.
    bool read_one(std::chrono::milliseconds timeout);

    int fd_ = -1;
    bool hung_up_ = false;
    size_t malformed_ = 0;
    std::deque<Packet> inbox_;
};

}  // namespace le::sim_ctrl
