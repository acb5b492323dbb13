// A raw host for the simulator's own tests: writes packets on a
// SOCK_SEQPACKET connection and reads the controller's answers one by one.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sle_sim_packet.h"

namespace sle::sim::test {

inline constexpr std::chrono::milliseconds kWait{10000};  // generous: asan, tsan and qemu are slow

class RawHost {
 public:
    RawHost() = default;
    explicit RawHost(int fd) : fd_(fd) {}
    ~RawHost() { close_now(); }
    RawHost(const RawHost &) = delete;
    RawHost &operator=(const RawHost &) = delete;

    bool connect_to(const std::string &path) {
        close_now();
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (path.size() >= sizeof sa.sun_path) return false;
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    }
    void close_now() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    bool send_raw(const std::vector<uint8_t> &raw) {
        return send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size());
    }
    bool send_command(uint16_t opcode, std::vector<uint8_t> params = {}) {
        return send_raw(encode(command(opcode, std::move(params))));
    }

    // The next packet's raw bytes; nullopt after the time-out or on a hang-up.
    std::optional<std::vector<uint8_t>> next_raw(std::chrono::milliseconds timeout = kWait) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) != 1) return std::nullopt;
        std::vector<uint8_t> buf(kMaxPacket + 1);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) return std::nullopt;
        buf.resize(size_t(n));
        return buf;
    }
    std::optional<Packet> next(std::chrono::milliseconds timeout = kWait) {
        auto raw = next_raw(timeout);
        Packet p;
        if (!raw || decode(*raw, p) != DecodeError::kNone) return std::nullopt;
        return p;
    }
    // Sends a command and returns the first answer packet.
    std::optional<Packet> ask(uint16_t opcode, std::vector<uint8_t> params = {}) {
        if (!send_command(opcode, std::move(params))) return std::nullopt;
        return next();
    }

 private:
    int fd_ = -1;
};

}  // namespace sle::sim::test
