// Collects the log lines of the store, codec and UUID units through the log
// hook, formatted, with their level.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "os/bt_log.h"

namespace store_test {

struct LogLine {
    uint32_t level;
    std::string text;
};

class LogCapture {
 public:
    LogCapture() {
        clear();
        h_logger_register(&LogCapture::hook);
    }
    ~LogCapture() { h_logger_register(nullptr); }

    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    static std::vector<LogLine> snapshot() {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    // Whether some line at the level is exactly the text.
    static bool has(uint32_t level, const std::string &text) {
        for (const auto &l : snapshot())
            if (l.level == level && l.text == text) return true;
        return false;
    }
    static std::string all() {
        std::string out;
        for (const auto &l : snapshot()) out += std::to_string(l.level) + " " + l.text;
        return out;
    }

 private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine> &lines() {
        static std::vector<LogLine> v;
        return v;
    }
    static int hook(uint32_t level, const char *format, ...) {
        char buf[512];
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf, sizeof(buf), format, ap);
        va_end(ap);
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(LogLine{level, buf});
        return n;
    }
};

}  // namespace store_test
