// The simulated LE controllers as a server: listens on a Unix SOCK_SEQPACKET
// path (the stand-in for LE_DEVICE_NODE) and gives every connection a new
// controller, with its own public address and settings, on one air.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "le_sim_ctrl.h"
#include "sim_seqpacket.h"

namespace le::sim_ctrl {

class Server {
 public:
    explicit Server(std::string path, Settings defaults = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Settings of the index-th connection (0-based); others get the defaults.
    void set_host_settings(size_t index, Settings s);
    // Controllers whose host has gone are kept for inspection; a long-running
    // program lets them go at the next connection.
    void keep_finished(bool keep);

    bool start();  // false (with a log line) when the socket cannot be set up
    void stop();   // hangs up every host and removes the socket file

    // Valid until stop(), or, when finished controllers are not kept, until
    // the next connection after its host hung up.
    Controller *wait_controller(size_t index, std::chrono::milliseconds timeout);
    size_t hosts() const;  // connections so far
    const std::string &path() const { return path_; }
    Air &air() { return air_; }

 private:
    void accept(int fd);

    std::string path_;
    Air air_;  // outlives the controllers
    mutable std::mutex mu_;
    std::condition_variable changed_;
    Settings defaults_;
    std::map<size_t, Settings> per_host_;
    bool keep_ = true;
    std::map<size_t, std::unique_ptr<Controller>> controllers_;
    size_t accepted_ = 0;
    ::sim::SeqpacketListener listener_{"le_sim"};
};

}  // namespace le::sim_ctrl
