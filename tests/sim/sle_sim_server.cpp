#include "sle_sim_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace sle::sim {

Server::Server(std::string path, Settings defaults) : path_(std::move(path)), defaults_(std::move(defaults)) {}

Server::~Server() { stop(); }

void Server::set_host_settings(size_t index, Settings s) {
    std::lock_guard lock(mu_);
    per_host_[index] = std::move(s);
}

void Server::on_connect(std::function<void(Controller &, size_t)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
}

void Server::keep_finished(bool keep) {
    std::lock_guard lock(mu_);
    keep_ = keep;
}

bool Server::start() {
    if (listen_fd_ >= 0) return false;  // already serving
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path_.empty() || path_.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "[sle_sim] socket path empty or too long: %s\n", path_.c_str());
        return false;
    }
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    // Only a stale socket is replaced, never another kind of file.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (listen_fd_ < 0 || stop_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(listen_fd_, 16) != 0) {
        std::fprintf(stderr, "[sle_sim] cannot listen on %s: %s\n", path_.c_str(), std::strerror(errno));
        if (listen_fd_ >= 0) close(listen_fd_);
        if (stop_fd_ >= 0) close(stop_fd_);
        listen_fd_ = stop_fd_ = -1;
        return false;
    }
    thread_ = std::thread([this] { accept_loop(); });
    return true;
}

void Server::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        if (write(stop_fd_, &one, sizeof one) < 0) std::fprintf(stderr, "[sle_sim] cannot stop the server\n");
        thread_.join();
    }
    std::map<size_t, Host> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(controllers_);
    }
    gone.clear();  // unbinds every host
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
}

void Server::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "[sle_sim] poll failed: %s\n", std::strerror(errno));
            return;
        }
        if (p[1].revents & POLLIN) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                std::fprintf(stderr, "[sle_sim] accept failed: %s\n", std::strerror(errno));
            continue;
        }
        ucred cred{};
        socklen_t cred_len = sizeof cred;
        pid_t pid = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 ? cred.pid : 0;
        Controller *again = nullptr;
        Settings s;
        std::function<void(Controller &, size_t)> hook;
        size_t index = 0;
        std::vector<Host> finished;
        {
            std::lock_guard lock(mu_);
            for (auto &[i, h] : controllers_)
                if (pid != 0 && h.pid == pid && (!h.ctrl->bound() || h.ctrl->hung_up())) {
                    again = h.ctrl.get();
                    break;
                }
            if (!keep_) {
                for (auto h = controllers_.begin(); h != controllers_.end();) {
                    if (h->second.ctrl.get() != again && !h->second.ctrl->bound() && process_gone(h->second.pid)) {
                        finished.push_back(std::move(h->second));
                        h = controllers_.erase(h);
                    } else {
                        ++h;
                    }
                }
            }
            if (!again) {
                index = accepted_++;
                auto it = per_host_.find(index);
                s = it != per_host_.end() ? it->second : defaults_;
                hook = hook_;
            }
        }
        finished.clear();
        if (again) {
            again->unbind();  // the old connection is over; its reader may not have seen it yet
            again->bind(fd);
            continue;
        }
        auto ctrl = std::make_unique<Controller>(s, &air_);
        if (hook) hook(*ctrl, index);
        ctrl->bind(fd);
        {
            std::lock_guard lock(mu_);
            controllers_[index] = Host{pid, std::move(ctrl)};
        }
        changed_.notify_all();
    }
}

bool Server::process_gone(pid_t pid) { return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH); }

Controller *Server::wait_controller(size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return controllers_.count(index) != 0; })) return nullptr;
    return controllers_[index].ctrl.get();
}

size_t Server::hosts() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

}  // namespace sle::sim
