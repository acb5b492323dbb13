/*
 * Accepts Unix socket connections on a background thread and reads packets from a connection.
 * start creates the listening socket and an eventfd, then launches loop, which hands each accepted
 * descriptor and its process id to the callback. stop makes the eventfd readable, joins the thread
 * and only then closes both. serve_packets works on its own, with a connection and a stop
 * descriptor from its caller, and blocks until one of them ends it.
 */
#include "sim_seqpacket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace sim {

bool SeqpacketListener::start(const std::string &path, Accept on_accept) {
    if (listen_fd_ >= 0) return false;  // already serving
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The size test leaves room for the terminating zero that the copy below includes.
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "[%s] socket path empty or too long: %s\n", tag_.c_str(), path.c_str());
        return false;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // bind fails when the path exists, so an old socket goes first. lstat looks at a symbolic link
    // itself, which is then left alone even if it points to a socket.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 16) != 0) {
        std::fprintf(stderr, "[%s] cannot listen on %s: %s\n", tag_.c_str(), path.c_str(), std::strerror(errno));
        if (listen_fd_ >= 0) close(listen_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        listen_fd_ = stop_fd_ = -1;
        return false;
    }
    path_ = path;
    // Set before the thread starts, since loop calls it without a lock.
    on_accept_ = std::move(on_accept);
    thread_ = std::thread([this] { loop(); });
    return true;
}

// A second call, or one without a start, does nothing, so the destructor can follow an explicit
// stop. Not to be called from the accept callback: that runs on the thread joined here.
void SeqpacketListener::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) < 0)
            std::fprintf(stderr, "[%s] cannot stop the listener\n", tag_.c_str());
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
}

void SeqpacketListener::loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "[%s] poll failed: %s\n", tag_.c_str(), std::strerror(errno));
            return;
        }
        // Tested before the listener, so a connection still waiting when the stop is seen is not
        // accepted.
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::fprintf(stderr, "[%s] accept failed: %s\n", tag_.c_str(), std::strerror(errno));
            continue;
        }
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 ? cred.pid : 0;
        on_accept_(fd, pid);
    }
}

// Signal 0 only tests whether the process exists. A kill refused with EPERM means it does, so
// ESRCH alone counts as gone; 0, the unknown pid, counts as gone without a call.
bool SeqpacketListener::process_gone(pid_t pid) { return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH); }

void serve_packets(int fd, int stop_fd, size_t max_packet,
                   const std::function<void(std::span<const uint8_t>)> &on_packet,
                   const std::function<void(const std::string &)> &on_log) {
    std::vector<uint8_t> buf(max_packet + 1);  // one byte more tells an oversized packet
    // A busy host's next packet is usually queued already: it is taken without
    // a poll, which runs when nothing is there and after every kPollEvery
    // packets (a host that never pauses can still be stopped).
    constexpr unsigned kPollEvery = 32;
    unsigned unpolled = 0;
    for (;;) {
        if (unpolled < kPollEvery) {
            ssize_t got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (got == 0) {  // an empty packet, or the hang-up
                // recv gives 0 for both cases; a poll that does not wait tells them apart by the
                // hang-up flag. Otherwise the empty packet goes on to on_packet.
                pollfd h{fd, POLLIN, 0};
                if (poll(&h, 1, 0) == 1 && (h.revents & (POLLHUP | POLLERR))) {
                    on_log("host hung up");
                    return;
                }
            }
            if (got >= 0) {
                ++unpolled;
                // The span points into buf, which the next recv overwrites, so it holds only
                // during the call.
                on_packet({buf.data(), size_t(got)});
                continue;
            }
            // Nothing queued, or an error the poll and read below report.
        }
        unpolled = 0;
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            on_log(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = recv(fd, buf.data(), buf.size(), 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            on_log(std::string("read failed: ") + std::strerror(errno));
            return;
        }
        // Packets queued before a hang-up are still delivered: the flag ends the loop only once a
        // read gives 0.
        if (got == 0 && (p[0].revents & (POLLHUP | POLLERR))) {
            on_log("host hung up");
            return;
        }
        on_packet({buf.data(), size_t(got)});
    }
}

}  // namespace sim
