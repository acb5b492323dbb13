/*
 * Accepts hosts on a socket path and gives each new one its own Controller on a shared air. The
 * listener calls accept with the descriptor and process id, and a process that reconnects gets its
 * old controller back. mu_ guards the maps, hook and counter, and is released before controllers
 * are bound or destroyed.
 */
#include "sle_sim_server.h"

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
    return listener_.start(path_, [this](int fd, pid_t pid) { accept(fd, pid); });
}

void Server::stop() {
    listener_.stop();
    std::map<size_t, Host> gone;
    {
        std::lock_guard lock(mu_);
        // Taken out under the lock but destroyed after it, so no controller winds down while mu_
        // is held.
        gone.swap(controllers_);
    }
    gone.clear();  // unbinds every host
}

void Server::accept(int fd, pid_t pid) {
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
            // Only a new controller takes an index. A returning host keeps its index and settings,
            // and hosts() does not count it again.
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
        return;
    }
    auto ctrl = std::make_unique<Controller>(s, &air_);
    // Runs before bind, so rules set by the hook are in place for the first packet, and without
    // mu_, so it may call the server's locking methods.
    if (hook) hook(*ctrl, index);
    ctrl->bind(fd);
    {
        std::lock_guard lock(mu_);
        controllers_[index] = Host{pid, std::move(ctrl)};
    }
    changed_.notify_all();
}

bool Server::process_gone(pid_t pid) { return ::sim::SeqpacketListener::process_gone(pid); }

// Returns null on timeout. The server keeps ownership, so the pointer ends with stop().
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
