// Helpers shared by the runtime tests.
#pragma once

#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace runtime_test {

// A one-shot gate: threads wait until it is opened.
class Latch {
 public:
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    // False when the gate stayed shut for the whole (generous) time.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [this] { return open_; });
    }
    bool is_open() {
        std::lock_guard<std::mutex> g(m_);
        return open_;
    }

 private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// "[func:123]:text" -> "[func:N]:text", so reports compare without their
// source line numbers.
inline std::string without_line_numbers(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == ':' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            size_t j = i + 1;
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
            if (s.compare(j, 2, "]:") == 0) {
                out += ":N";
                i = j - 1;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Every log time prefix "[2024-03-05 14:07:09.042] " -> "[T] "; anything
// that only looks like one stays as it is.
inline std::string without_time_prefixes(const std::string &s) {
    static const char kShape[] = "[dddd-dd-dd dd:dd:dd.ddd] ";
    const size_t n = sizeof(kShape) - 1;
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool match = i + n <= s.size();
        for (size_t k = 0; match && k < n; ++k)
            match = kShape[k] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i + k])) != 0 : s[i + k] == kShape[k];
        if (match) {
            out += "[T] ";
            i += n;
        } else {
            out += s[i++];
        }
    }
    return out;
}

inline std::string thread_name() {
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// Whether the thread with this id still has a task entry; a joined or ended
// thread's entry may take a moment to go (longer under qemu).
inline bool thread_alive(pid_t tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

inline bool thread_gone(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (thread_alive(tid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace runtime_test
