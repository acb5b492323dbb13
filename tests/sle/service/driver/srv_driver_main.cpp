// The service-layer driver program: the command table, the main loop and
// the host's life (see srv_driver.h for the lines and how to add commands).
//
// Commands:  enable | disable | quit | help |
//            logwatch TEXT (from now on, every host log line that contains
//            TEXT is also printed as a LOGLINE; TEXT runs to the line's end)
// Lines out: READY; ENABLED status addr (enable_sle's result, else the
//            status of sle_enable_cb; addr from sle_get_local_addr, 12 hex
//            digits, byte 0 first); DISABLE rc; WATCHING; LOGLINE line; BYE;
//            UNKNOWN cmd
//
// Each host keeps its store in a directory of its own, made at start and
// removed at quit.
#include "srv_driver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include "os/bt_log.h"
#include "sle_device_discovery.h"

namespace srv_driver {
namespace {

std::map<std::string, Command> &table() {
    static auto *t = new std::map<std::string, Command>;
    return *t;
}

std::vector<void (*)()> &after_enable() {
    static auto *v = new std::vector<void (*)()>;
    return *v;
}

// What slots 0 and 1 reported: the main thread waits for them.
struct Life {
    std::mutex mu;
    std::condition_variable cv;
    unsigned enables = 0;
    uint32_t enable_status = 0;
    unsigned disables = 0;
};
Life &life() {
    static auto *l = new Life;  // the service task may report while the process exits
    return *l;
}

constexpr auto kWait = std::chrono::seconds(60);

// Texts whose log lines the test wants to see (logwatch).
struct Watch {
    std::mutex mu;
    std::vector<std::string> texts;
};
Watch &watch() {
    static auto *w = new Watch;  // host threads log while the process exits
    return *w;
}

// The host's log goes to standard error; standard output is the test's.
int log_to_stderr(uint32_t, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    bool seen = false;
    {
        Watch &w = watch();
        std::lock_guard<std::mutex> lock(w.mu);
        for (const auto &t : w.texts) seen = seen || line.find(t) != std::string::npos;
    }
    if (seen) say("LOGLINE %s", line.c_str());
    return n;
}

void logwatch(Args &in) {
    std::string text;
    std::getline(in >> std::ws, text);
    {
        Watch &w = watch();
        std::lock_guard<std::mutex> lock(w.mu);
        w.texts.push_back(text);
    }
    say("WATCHING");
}

unsigned g_disables_asked = 0;  // main thread only

void wait_disables() {
    Life &l = life();
    std::unique_lock<std::mutex> lock(l.mu);
    l.cv.wait_for(lock, kWait, [&] { return l.disables >= g_disables_asked; });
}

void enable(Args &) {
    Life &l = life();
    unsigned before;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        before = l.enables;
    }
    uint32_t status = enable_sle();
    if (status == 0) {
        std::unique_lock<std::mutex> lock(l.mu);
        if (l.cv.wait_for(lock, kWait, [&] { return l.enables > before; })) {
            status = l.enable_status;
        } else {
            status = 0xFFFFFFFFu;
        }
    }
    sle_addr_t addr{};
    if (status == 0) {
        for (auto fn : after_enable()) fn();
        sle_get_local_addr(&addr);
    }
    say("ENABLED %u %s", unsigned(status), hex_or_dash(addr.addr, sizeof addr.addr).c_str());
}

void disable(Args &) {
    const uint32_t rc = disable_sle();
    if (rc == 0) g_disables_asked++;
    say("DISABLE %u", unsigned(rc));
}

void help(Args &) {
    for (const auto &[name, c] : table()) say("HELP %s %s", name.c_str(), c.usage);
}

const Commands kLife{
    {"enable", "", enable},
    {"disable", "", disable},
    {"help", "", help},
    {"logwatch", "TEXT", logwatch},
};

}  // namespace

Commands::Commands(std::initializer_list<Command> commands) {
    for (const Command &c : commands) {
        if (!table().emplace(c.name, c).second) {
            fprintf(stderr, "driver command %s defined twice\n", c.name);
            abort();
        }
    }
}

AfterEnable::AfterEnable(void (*fn)()) { after_enable().push_back(fn); }

void say(const char *fmt, ...) {
    char buf[4096];
    buf[0] = '\n';
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf + 1, sizeof buf - 2, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 1 : std::min(size_t(n) + 1, sizeof buf - 2);
    buf[len++] = '\n';
    flockfile(stdout);
    fwrite(buf, 1, len, stdout);
    fflush(stdout);
    funlockfile(stdout);
}

std::string thread_name() {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

std::string hex_or_dash(const uint8_t *p, size_t n) {
    if (p == nullptr || n == 0) return "-";
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

bool read_hex(Args &in, std::string &out_bytes) {
    std::string s;
    in >> s;
    out_bytes.clear();
    if (s == "-") return true;
    if (s.empty() || s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out_bytes.push_back(char(v));
    }
    return true;
}

void enable_reported(uint32_t status) {
    Life &l = life();
    std::lock_guard<std::mutex> lock(l.mu);
    l.enables++;
    l.enable_status = status;
    l.cv.notify_all();
}

void disable_reported(uint32_t) {
    Life &l = life();
    std::lock_guard<std::mutex> lock(l.mu);
    l.disables++;
    l.cv.notify_all();
}

}  // namespace srv_driver

int main() {
    using namespace srv_driver;
    h_logger_register(log_to_stderr);
    char dir[] = "/tmp/sle_srv_driver_XXXXXX";
    if (mkdtemp(dir) == nullptr || sle_dev_manager_register_file_path(dir) != 0) {
        fprintf(stderr, "no store directory\n");
        return 1;
    }
    register_announce_seek_table();
    say("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        Args in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) continue;
        if (cmd == "quit") break;
        auto it = table().find(cmd);
        if (it == table().end()) {
            say("UNKNOWN %s", cmd.c_str());
            continue;
        }
        it->second.run(in);
    }
    if (btsrv_is_sle_enable() && disable_sle() == 0) g_disables_asked++;
    wait_disables();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    say("BYE");
    return 0;
}
