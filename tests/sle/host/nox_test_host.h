// Helpers of the SLE host tests: a log capture, the module-0 recorder, the
// simulator behind SLE_DEVICE_NODE and thread and descriptor counts.
#pragma once

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/bt_log.h"
#include "managers/nox_manager.h"
#include "sle_sim_server.h"
#include "sched/stack_timer.h"

namespace nox_test {

using namespace std::chrono_literals;
inline constexpr std::chrono::milliseconds kWait{20000};  // generous: asan, tsan and qemu are slow

// Waits until pred holds or the time-out passes; polls, so pred may read
// anything thread-safe.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds timeout = kWait) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class LogCapture {
 public:
    // Never destroyed: host threads may still log while the process exits.
    static LogCapture &get() {
        static LogCapture *c = new LogCapture;
        return *c;
    }
    static int hook(uint32_t level, const char *format, ...) {
        char buf[512];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        get().add(level, buf);
        if (getenv("NOX_TEST_LOG") != nullptr) fprintf(stderr, "%s", buf);
        return 0;
    }
    void install() { h_logger_register(&LogCapture::hook); }
    void add(uint32_t, const char *line) {
        std::lock_guard<std::mutex> l(mu_);
        lines_.emplace_back(line);
    }
    size_t count(const std::string &needle) const {
        std::lock_guard<std::mutex> l(mu_);
        size_t n = 0;
        for (const auto &s : lines_) n += s.find(needle) != std::string::npos;
        return n;
    }
    bool wait(const std::string &needle, size_t times = 1, std::chrono::milliseconds timeout = kWait) const {
        return eventually([&] { return count(needle) >= times; }, timeout);
    }

 private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Module-0 table of the tests: records every enable result and cleanup, and
// the thread each ran on.
struct ManagerRecorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> enable_results;
    std::vector<std::string> cleanup_threads;
    std::vector<uint8_t> dfr_codes;

    static ManagerRecorder &get() {
        static ManagerRecorder *r = new ManagerRecorder;
        return *r;
    }
    static std::string thread_name() {
        char name[17] = {};
        prctl(PR_GET_NAME, name);
        return name;
    }
    static void on_enable(void *status) {
        auto &r = get();
        std::lock_guard<std::mutex> l(r.mu);
        r.enable_results.push_back(*static_cast<uint8_t *>(status));
        r.cv.notify_all();
    }
    static void on_cleanup(void *) {
        auto &r = get();
        std::lock_guard<std::mutex> l(r.mu);
        r.cleanup_threads.push_back(thread_name());
        r.cv.notify_all();
    }
    static void on_dfr(void *code) {
        auto &r = get();
        std::lock_guard<std::mutex> l(r.mu);
        r.dfr_codes.push_back(*static_cast<uint8_t *>(code));
        r.cv.notify_all();
    }
    uint32_t register_table() {
        nox_manager_cbks_t t{on_enable, on_cleanup, nullptr, on_dfr};
        return nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, &t, sizeof t);
    }
    bool wait_cleanups(size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWait, [&] { return cleanup_threads.size() >= n; });
    }
    bool wait_dfr(size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWait, [&] { return dfr_codes.size() >= n; });
    }
    std::vector<uint8_t> enables() {
        std::lock_guard<std::mutex> l(mu);
        return enable_results;
    }
};

// Runs fn on the scheduler thread (where the host's state lives) and waits.
inline void on_scheduler(const std::function<void()> &fn) {
    struct Job {
        const std::function<void()> *fn;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    } job;
    job.fn = &fn;
    auto run = [](fsm_inst_t *, uint8_t, void *data) {
        auto *j = static_cast<Job *>(data);
        (*j->fn)();
        std::lock_guard<std::mutex> l(j->mu);
        j->done = true;
        j->cv.notify_all();
    };
    fsm_event_func_external(g_nox_fsminst, run, run, &job, 1);
    std::unique_lock<std::mutex> l(job.mu);
    job.cv.wait(l, [&] { return job.done; });
}

inline size_t count_dir(const char *path) {
    size_t n = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
inline size_t thread_count() { return count_dir("/proc/self/task"); }
inline size_t fd_count() { return count_dir("/proc/self/fd"); }

inline size_t threads_named(const std::string &name) {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string p = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE *f = fopen(p.c_str(), "r")) {
                char buf[32] = {};
                if (fgets(buf, sizeof buf, f) != nullptr && std::string(buf).rfind(name, 0) == 0) ++n;
                fclose(f);
            }
        }
        closedir(d);
    }
    return n;
}

// A simulator server on a fresh socket path, with SLE_DEVICE_NODE naming it.
class SimHost {
 public:
    explicit SimHost(sle::sim::Settings s = {}) {
        static std::atomic<int> seq{0};
        path_ = "/tmp/nox_test_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + ".sock";
        server_ = std::make_unique<sle::sim::Server>(path_, s);
    }
    ~SimHost() { server_->stop(); }
    sle::sim::Server &server() { return *server_; }
    bool start() {
        if (!server_->start()) return false;
        setenv("SLE_DEVICE_NODE", path_.c_str(), 1);
        return true;
    }
    sle::sim::Controller &controller() {
        sle::sim::Controller *c = server_->wait_controller(0, kWait);
        if (c == nullptr) abort();
        return *c;
    }

 private:
    std::string path_;
    std::unique_ptr<sle::sim::Server> server_;
};

}  // namespace nox_test
