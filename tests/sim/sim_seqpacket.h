// Socket plumbing shared by the simulated controllers: a listener on a Unix
// SOCK_SEQPACKET path that hands every accepted connection to its owner, and
// the packet loop that reads one host connection until it hangs up or is
// stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

namespace sim {

class SeqpacketListener {
 public:
    // fd: the accepted connection (CLOEXEC, ownership moves to the callee);
    // pid: the connecting process (0 when unknown).
    using Accept = std::function<void(int fd, pid_t pid)>;

    // tag prefixes the log lines ("[tag] ...", on standard error).
    explicit SeqpacketListener(std::string tag) : tag_(std::move(tag)) {}
    ~SeqpacketListener() { stop(); }
    SeqpacketListener(const SeqpacketListener &) = delete;
    SeqpacketListener &operator=(const SeqpacketListener &) = delete;

    // Binds path (a stale socket there is replaced, never another kind of
    // file) and accepts on its own thread; false with a log line on failure.
    bool start(const std::string &path, Accept on_accept);
    // Ends the accept thread and removes the socket file. No call of the
    // accept callback runs after it returns.
    void stop();
    bool listening() const { return listen_fd_ >= 0; }

    static bool process_gone(pid_t pid);

 private:
    void loop();

    std::string tag_;
    std::string path_;
    Accept on_accept_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread thread_;
};

// Reads packets from fd until the peer hangs up, a read fails, or stop_fd
// (an eventfd) becomes readable; every packet (up to max_packet bytes, one
// byte more tells an oversized one) goes to on_packet. The reason it ended is
// logged through on_log. fd stays open.
void serve_packets(int fd, int stop_fd, size_t max_packet,
                   const std::function<void(std::span<const uint8_t>)> &on_packet,
                   const std::function<void(const std::string &)> &on_log);

}  // namespace sim
