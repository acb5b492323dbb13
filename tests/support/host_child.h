// A host under test in its own process (a driver program such as
// nox_host_driver or le_host_driver): each host keeps one instance per
// process, so tests and benchmarks with several hosts run each one in a
// child process against the simulator that runs in the calling process. The
// child finds the simulator's socket in the environment variable the host
// reads (SLE_DEVICE_NODE, LE_DEVICE_NODE). Commands go to the child's stdin
// as lines; every line the child prints is collected and can be waited for.
// Free of any test framework, so benchmarks drive hosts the same way the
// tests do.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace test_support {

// Word n of a line (0 is the line's first word), empty when there is none.
inline std::string field(const std::string &line, size_t n) {
    std::istringstream in(line);
    std::string f;
    for (size_t i = 0; i <= n; ++i)
        if (!(in >> f)) return {};
    return f;
}

class HostProcess {
 public:
    // node_var names the socket to the child; driver and emulator are the
    // defaults of start (the emulator, a '|'-separated command, runs
    // cross-built drivers; empty on native builds).
    HostProcess(std::string node_var, std::string driver, std::string emulator = "")
        : node_var_(std::move(node_var)), driver_(std::move(driver)), emulator_(std::move(emulator)) {}
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;
    ~HostProcess() { stop(); }

    // Starts the default driver with the node variable naming socket_path.
    bool start(const std::string &socket_path) { return start(socket_path, driver_); }
    // Starts another driver the same way.
    bool start(const std::string &socket_path, const std::string &driver) {
        // A child that died must not take the caller with it on the next
        // command: a write to its closed pipe fails instead.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], outp[2];
        if (pipe2(in, O_CLOEXEC) != 0) return false;
        if (pipe2(outp, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> args;
        std::stringstream ss(emulator_);
        for (std::string part; std::getline(ss, part, '|');)
            if (!part.empty()) args.push_back(part);
        args.push_back(driver);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_store;
        const std::string assign = node_var_ + "=";
        for (char **e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind(assign, 0) != 0) env_store.emplace_back(*e);
        env_store.push_back(assign + socket_path);
        std::vector<char *> envp;
        for (auto &e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
        if (discard_log_) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(outp[1]);
        if (rc != 0) {
            close(in[1]);
            close(outp[0]);
            pid_ = -1;
            return false;
        }
        to_child_ = in[1];
        from_child_ = outp[0];
        reader_ = std::thread([this] { read_loop(); });
        return wait_line("READY").has_value();
    }

    // The host's log (the child's standard error) goes nowhere from the next
    // start on, for figures that the log would disturb.
    void discard_log() { discard_log_ = true; }

    bool send(const std::string &line) {
        const std::string l = line + "\n";
        return to_child_ >= 0 && write(to_child_, l.data(), l.size()) == ssize_t(l.size());
    }

    // The first line starting with prefix that no wait has returned yet,
    // waiting up to timeout; nothing when it did not come. Lines are consumed
    // in order: a second wait for the same prefix finds the next one.
    std::optional<std::string> wait_line(const std::string &prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> l(mu_);
        std::optional<std::string> found;
        cv_.wait_for(l, timeout, [&] {
            for (size_t i = 0; i < lines_.size(); ++i) {
                if (used_[i] || lines_[i].rfind(prefix, 0) != 0) continue;
                used_[i] = true;
                found = lines_[i];
                return true;
            }
            return closed_;
        });
        return found;
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mu_);
        return lines_;
    }

    // Ends the host cleanly (disable and cleanup), or kills it after a while.
    void stop() {
        if (pid_ <= 0) return;
        send("quit");
        wait_line("BYE", std::chrono::seconds(60));
        if (to_child_ >= 0) close(to_child_);
        to_child_ = -1;
        int status = 0;
        for (int i = 0; i < 600 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        exit_status_ = status;
        pid_ = -1;
        if (reader_.joinable()) reader_.join();
        if (from_child_ >= 0) close(from_child_);
        from_child_ = -1;
    }
    int exit_status() const { return exit_status_; }
    pid_t pid() const { return pid_; }

 private:
    void read_loop() {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(from_child_, buf, sizeof buf);
            if (n <= 0) break;
            partial.append(buf, size_t(n));
            size_t pos;
            while ((pos = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> l(mu_);
                lines_.push_back(partial.substr(0, pos));
                used_.push_back(false);
                partial.erase(0, pos + 1);
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> l(mu_);
        closed_ = true;
        cv_.notify_all();
    }

    const std::string node_var_;
    const std::string driver_;
    const std::string emulator_;
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    int exit_status_ = 0;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<bool> used_;
    bool closed_ = false;
    bool discard_log_ = false;
};

}  // namespace test_support
