// The TM lock and the log lines collected under it. Application threads send
// while the scheduler thread makes and frees links and channels, so every read
// or change of the TM records and of the transmission store takes the lock.
// It lives for the whole process: a send may run across a disable. Nothing
// is called with it held that could come back into the TM (a channel
// handler, a module-11 slot, the HCI layer, a post, a log hook), so the lines
// are collected and logged once it is released.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "os/bt_log.h"

namespace nox_tm {

inline std::mutex &lock() {
    static std::mutex *m = new std::mutex;  // never destroyed: senders outlive the stack
    return *m;
}

// Log lines to write once the lock is released (at the latest when this
// goes out of scope, which must come after the lock's guard ends).
class LogLater {
 public:
    LogLater() = default;
    LogLater(const LogLater &) = delete;
    LogLater &operator=(const LogLater &) = delete;
    ~LogLater() { flush(); }

    __attribute__((format(printf, 3, 4))) void add(uint32_t level, const char *format, ...) {
        char buf[256];
        va_list ap;
        va_start(ap, format);
        vsnprintf(buf, sizeof buf, format, ap);
        va_end(ap);
        lines_.emplace_back(level, buf);
    }
    void flush() {
        for (const auto &[level, text] : lines_) BT_LOG(level, "%s", text.c_str());
        lines_.clear();
    }

 private:
    std::vector<std::pair<uint32_t, std::string>> lines_;
};

}  // namespace nox_tm
