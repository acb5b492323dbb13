// The simulator as a server: listens on a Unix SOCK_SEQPACKET socket path
// (the stand-in for the controller node) and gives every connecting host its
// own controller, with its own address and settings, on one shared air.
//
// A host is a process: when a process connects again after its connection
// ended (the host was disabled and enabled again), it gets its controller
// back, as it would reopen the same device node; the controller starts from
// power-on state and keeps its address, rules and record. A process with a
// live connection that connects again gets another controller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "sim_seqpacket.h"
#include "sle_sim_air.h"
#include "sle_sim_controller.h"

namespace sle::sim {

class Server {
 public:
    explicit Server(std::string path, Settings defaults = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Settings of the index-th host (0-based, in the order of their first
    // connection); others get the defaults.
    void set_host_settings(size_t index, Settings s);
    // Runs on the accept thread for each new controller before its host's
    // first packet is read: the place to add rules per host.
    void on_connect(std::function<void(Controller &, size_t index)> hook);
    // Controllers whose host process has ended are normally kept for
    // inspection; a long-running program lets them go at the next connection.
    void keep_finished(bool keep);
    static bool process_gone(pid_t pid);

    bool start();  // false (with a log line) when the socket cannot be set up
    void stop();   // closes every host connection and removes the socket file

    // Valid until stop(), or, when finished controllers are not kept, until
    // the next connection after its host process ended.
    Controller *wait_controller(size_t index, std::chrono::milliseconds timeout);
    size_t hosts() const;  // controllers made so far
    const std::string &path() const { return path_; }
    Air &air() { return air_; }

 private:
    void accept(int fd, pid_t pid);

    std::string path_;
    Air air_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    Settings defaults_;
    std::map<size_t, Settings> per_host_;
    std::function<void(Controller &, size_t)> hook_;
    bool keep_ = true;
    struct Host {
        pid_t pid;
        std::unique_ptr<Controller> ctrl;
    };
    std::map<size_t, Host> controllers_;
    size_t accepted_ = 0;
    ::sim::SeqpacketListener listener_{"sle_sim"};
};

}  // namespace sle::sim
