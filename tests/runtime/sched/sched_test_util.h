// Helpers of the scheduler, timer and wait-handle tests: a latch that holds
// the scheduler thread busy, a thread-safe recorder of handler calls, and
// waits with generous time-outs (the tests also run under qemu and TSan).
#pragma once

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "sched/fsm.h"

namespace sched_test {

constexpr auto kLongWait = std::chrono::seconds(30);

// Blocks whoever waits until opened; remembers that somebody entered.
class Latch {
 public:
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void enter_and_wait() {
        std::unique_lock<std::mutex> g(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return open_; });
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kLongWait, [this] { return entered_; });
    }

 private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
    bool entered_ = false;
};

struct Call {
    uintptr_t tag;  // the data pointer, used as a tag
    uint8_t event;
    fsm_inst_t *inst;
    bool fallback;
    bool on_scheduler;
};

// Records handler calls from any thread; waiters poll under the lock.
class Recorder {
 public:
    void add(const Call &c) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(c);
        cv_.notify_all();
    }
    bool wait_count(size_t n) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kLongWait, [&] { return calls_.size() >= n; });
    }
    bool wait_for(const std::function<bool(const std::vector<Call> &)> &pred) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, kLongWait, [&] { return pred(calls_); });
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }

 private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Call> calls_;
};

inline bool on_scheduler_thread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return std::string_view(name) == "schedule_loop";
}

inline int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

// Polls pred until it holds or the long wait has passed.
inline bool eventually(const std::function<bool()> &pred) {
    const auto end = std::chrono::steady_clock::now() + kLongWait;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sched_test
