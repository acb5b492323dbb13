/*
 * A blocking test client that sends raw H4 packets and sorts the answers. The wait functions for
 * packets go through wait(), which searches inbox_ and calls read_one to append more from the
 * socket; packets that do not match stay there in arrival order. connect_to comes first, and
 * start() then resets the controller and opens the event masks, so that LE meta events arrive.
 */
#include "le_sim_ctrl_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "data/byte_io.h"

namespace le::sim_ctrl {

using Clock = std::chrono::steady_clock;

// Any earlier connection is dropped first, together with its unread packets. The malformed count
// carries on across connections.
bool LeRawPeer::connect_to(const std::string &path) {
    close_now();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit, so a length equal to the array size is
    // refused too.
    if (path.size() >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    hung_up_ = false;
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
}

void LeRawPeer::close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    inbox_.clear();
}

bool LeRawPeer::send_raw(std::span<const uint8_t> raw) {
    // MSG_NOSIGNAL makes a send to a closed connection fail with an error instead of raising
    // SIGPIPE, which would end the test process.
    return fd_ >= 0 && send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size());
}

bool LeRawPeer::send_command(uint16_t opcode, const Bytes &params) {
    Bytes raw = sim_ctrl::command(opcode, params);
    // An empty result means the parameters were too long for the length byte, so nothing is sent.
    return !raw.empty() && send_raw(raw);
}

bool LeRawPeer::send_acl(uint16_t handle, uint8_t boundary, const Bytes &data) {
    Bytes raw = acl(handle, boundary, data);
    return !raw.empty() && send_raw(raw);
}

bool LeRawPeer::read_one(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || hung_up_) return false;
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout is raised to 0, because poll would take it as waiting without limit.
    if (poll(&p, 1, int(std::max<int64_t>(timeout.count(), 0))) != 1) return false;
    // The spare byte exposes an oversized packet: its body is then longer than the length field
    // can say and the check below refuses it, rather than seeing a cut but matching packet.
    Bytes buf(kMaxHostPacket + 1);
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) {
        // A failed recv counts as a hang-up only if poll reported one; otherwise the caller may
        // try again.
        if (n == 0 || (p.revents & (POLLHUP | POLLERR))) hung_up_ = true;
        return false;
    }
    runtime::ByteReader r(std::span<const uint8_t>(buf.data(), size_t(n)));
    Packet pkt;
    uint16_t len = 0;
    bool ok = r.u8(pkt.type);
    if (ok && pkt.type == h4::kEvent) {
        uint8_t l8 = 0;
        ok = r.u8(pkt.code) && r.u8(l8);
        len = l8;
    } else if (ok && pkt.type == h4::kAcl) {
        ok = r.u16le(pkt.handle_word) && r.u16le(len);
    } else {
        ok = false;
    }
    std::span<const uint8_t> body;
    // A malformed packet is counted and dropped, but still returns true so that callers go on
    // reading.
    if (!ok || len != r.left() || !r.view(len, body)) {
        ++malformed_;
        std::fprintf(stderr, "[le_raw_peer] malformed packet from the controller (%zd bytes)\n", n);
        return true;  // something was read
    }
    pkt.params.assign(body.begin(), body.end());
    inbox_.push_back(std::move(pkt));
    return true;
}

std::optional<LeRawPeer::Packet> LeRawPeer::wait(const std::function<bool(const Packet &)> &match,
                                                 std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    // Packets before this index have already been refused. read_one only appends, so match sees
    // each packet once.
    size_t checked = 0;
    for (;;) {
        for (; checked < inbox_.size(); ++checked) {
            if (!match(inbox_[checked])) continue;
            Packet p = std::move(inbox_[checked]);
            inbox_.erase(inbox_.begin() + std::ptrdiff_t(checked));
            return p;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // The inbox is searched before the time is checked, so a zero timeout still finds a packet
        // already received. A failed read ends the wait only after a hang-up or at the deadline.
        if (left.count() <= 0 || (!read_one(left) && (hung_up_ || Clock::now() >= end))) return std::nullopt;
    }
}

std::optional<LeRawPeer::Answer> LeRawPeer::command(uint16_t opcode, const Bytes &params,
                                                    std::chrono::milliseconds timeout) {
    if (!send_command(opcode, params)) return std::nullopt;
    auto p = wait(
        [&](const Packet &p) {
            if (p.type != h4::kEvent) return false;
            runtime::ByteReader r(p.params);
            uint8_t a = 0, b = 0;
            uint16_t op = 0;
            // The two answers order their fields differently, hence the different reads. Both need
            // at least 4 bytes to match, which keeps the fixed indexes used after the wait in
            // range.
            if (p.code == evt::kCommandComplete) return r.u8(a) && r.u16le(op) && r.u8(b) && op == opcode;
            if (p.code == evt::kCommandStatus) return r.u8(a) && r.u8(b) && r.u16le(op) && op == opcode;
            return false;
        },
        timeout);
    if (!p) return std::nullopt;
    Answer a;
    a.complete = p->code == evt::kCommandComplete;
    if (a.complete) {
        a.credits = p->params[0];
        a.status = p->params[3];
        a.values.assign(p->params.begin() + 4, p->params.end());
    } else {
        a.status = p->params[0];
        a.credits = p->params[1];
    }
    return a;
}

std::optional<LeRawPeer::Packet> LeRawPeer::wait_event(uint8_t code, std::chrono::milliseconds timeout) {
    return wait([&](const Packet &p) { return p.type == h4::kEvent && p.code == code; }, timeout);
}

std::optional<Bytes> LeRawPeer::wait_le(uint8_t subevent, std::chrono::milliseconds timeout) {
    auto p = wait(
        [&](const Packet &p) {
            return p.type == h4::kEvent && p.code == evt::kLeMeta && !p.params.empty() && p.params[0] == subevent;
        },
        timeout);
    if (!p) return std::nullopt;
    return Bytes(p->params.begin() + 1, p->params.end());
}

std::optional<LeRawPeer::Packet> LeRawPeer::wait_acl(std::chrono::milliseconds timeout) {
    return wait([](const Packet &p) { return p.type == h4::kAcl; }, timeout);
}

bool LeRawPeer::wait_hangup(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    // Packets that arrive meanwhile go into the inbox and can still be taken after the hang-up.
    while (!hung_up_ && Clock::now() < end)
        read_one(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    return hung_up_;
}

std::deque<LeRawPeer::Packet> LeRawPeer::take_all() {
    // With a zero timeout this stops once nothing is queued; malformed packets do not end it.
    while (read_one(std::chrono::milliseconds(0))) {
    }
    std::deque<Packet> all;
    all.swap(inbox_);
    return all;
}

bool LeRawPeer::start() {
    const Bytes events{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F};  // bit 61: LE meta
    // Every LE event but the enhanced connection complete (bit 9), which
    // would replace the legacy one.
    const Bytes le_events{0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Reset goes first because it puts the masks back to their defaults and would undo them. In
    // the LE mask, 0xFD in byte 1 clears bit 8 + 1 = 9.
    for (const auto &[op, params] : {std::pair{op::kReset, Bytes{}}, std::pair{op::kSetEventMask, events},
                                     std::pair{op::kLeSetEventMask, le_events}}) {
        auto a = command(op, params);
        // A Command Status answer also counts as failure, even with a success status.
        if (!a || !a->complete || a->status != status::kSuccess) return false;
    }
    return true;
}

std::optional<Address> LeRawPeer::read_address() {
    auto a = command(op::kReadBdAddr);
    // The size check keeps the copy within the 6-byte array. Byte order stays as on the wire.
    if (!a || a->status != status::kSuccess || a->values.size() != 6) return std::nullopt;
    Address addr;
    std::copy(a->values.begin(), a->values.end(), addr.begin());
    return addr;
}

}  // namespace le::sim_ctrl
