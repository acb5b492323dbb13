/*
 * Accepts host connections on the socket path and gives each one a new Controller stored under its
 * connection number, counted from 0. One mutex guards the maps, the counter and the keep flag, and
 * the condition variable wakes wait_controller once an entry is stored. Controllers are moved out
 * of the map under the lock but destroyed after it is released.
 */
#include "le_sim_ctrl_server.h"

#include <vector>

namespace le::sim_ctrl {

Server::Server(std::string path, Settings defaults) : path_(std::move(path)), defaults_(std::move(defaults)) {}

Server::~Server() { stop(); }

void Server::set_host_settings(size_t index, Settings s) {
    std::lock_guard lock(mu_);
    per_host_[index] = std::move(s);
}

void Server::keep_finished(bool keep) {
    std::lock_guard lock(mu_);
    keep_ = keep;
}

bool Server::start() {
    return listener_.start(path_, [this](int fd, pid_t) { accept(fd); });
}

void Server::stop() {
    // Stops before the swap, because a connection accepted afterwards would put a new controller
    // into the emptied map.
    listener_.stop();
    std::map<size_t, std::unique_ptr<Controller>> gone;
    {
        std::lock_guard lock(mu_);
        gone.swap(controllers_);
    }
    gone.clear();  // hangs up every host
}

void Server::accept(int fd) {
    std::vector<std::unique_ptr<Controller>> finished;
    Settings s;
    size_t index = 0;
    {
        std::lock_guard lock(mu_);
        if (!keep_) {
            for (auto it = controllers_.begin(); it != controllers_.end();) {
                if (!it->second->bound()) {
                    finished.push_back(std::move(it->second));
                    it = controllers_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Counted here but stored only after bind, so hosts() may include a connection that
        // wait_controller still waits for.
        index = accepted_++;
        auto it = per_host_.find(index);
        s = it != per_host_.end() ? it->second : defaults_;
    }
    finished.clear();
    auto ctrl = std::make_unique<Controller>(air_, s);
    ctrl->bind(fd);
    {
        std::lock_guard lock(mu_);
        controllers_[index] = std::move(ctrl);
    }
    changed_.notify_all();
}

Controller *Server::wait_controller(size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return controllers_.count(index) != 0; })) return nullptr;
    return controllers_[index].get();
}

size_t Server::hosts() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

}  // namespace le::sim_ctrl
