// Helpers of the in-process SLE host tests: the one fixture that brings a
// host up against the simulated controller and down again (HostTest), the
// step on the scheduler thread (on_stack), the recorders of the module-0
// table and of confirmations, a log capture for the cases where the log line
// is itself the behaviour, and thread and descriptor counts.
#pragma once

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/bt_log.h"
#include "access/nox_aa.h"
#include "hci/nox_hci.h"
#include "managers/nox_manager.h"
#include "nox_on_stack.h"
#include "proc_counts.h"
#include "sched/stack_timer.h"
#include "sle_sim_server.h"
#include "transport/nox_adapter.h"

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

// n bytes in which neighbours differ: a byte lost, repeated or moved shows.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

// Runs fn on the scheduler thread as a handler of inst and waits for it. A
// step that no scheduler could run is a failure of the test.
inline bool on_scheduler(fsm_inst_t *inst, const std::function<void()> &fn) {
    const bool ran = run_on_scheduler(inst, fn);
    if (!ran) ADD_FAILURE() << "no scheduler ran the step";
    return ran;
}

// The same on the host's stack instance, where the host's state lives.
inline bool on_stack(const std::function<void()> &fn) { return on_scheduler(g_nox_fsminst, fn); }

// Log lines, for checks where the line is itself the behaviour (a malformed
// packet is logged and dropped, a refusal is only logged).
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

    // Never destroyed: the scheduler thread may still report while the
    // process exits.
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
    size_t cleanups() {
        std::lock_guard<std::mutex> l(mu);
        return cleanup_threads.size();
    }
};

// One confirmation as it reached its handler: copied during the call.
struct Cfm {
    uint32_t op_index = 0;
    uint32_t status = 0;
    uintptr_t arg = 0;
    uint32_t param_len = 0;
    std::vector<uint8_t> params;
};

// The recorder of confirmations: takes the place of the owning layer's
// handler for the types a test chooses.
class CfmRecorder {
 public:
    // Never destroyed: the scheduler thread may still record while the
    // test process exits.
    static CfmRecorder &get() {
        static CfmRecorder *r = new CfmRecorder;
        return *r;
    }
    // From any thread, once the layers have registered theirs (a step on the
    // scheduler runs after the init the host posted).
    template <uint8_t Type>
    void take() {
        static_assert(Type < NOX_CFM_TYPES, "a confirmation type");
        on_stack([] { nox_aa_reg_cfm_cbk(Type, &CfmRecorder::record<Type>); });
    }
    std::vector<Cfm> of(uint8_t type) {
        std::lock_guard<std::mutex> l(mu_);
        return seen_[type];
    }
    bool wait(uint8_t type, size_t n = 1, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, timeout, [&] { return seen_[type].size() >= n; });
    }
    // What type has received once n have come (fewer after the time-out).
    std::vector<Cfm> wait_of(uint8_t type, size_t n) {
        wait(type, n);
        return of(type);
    }

 private:
    template <uint8_t Type>
    static void record(const nox_aa_cfm_t *cfm) {
        Cfm c{cfm->op_index, cfm->status, cfm->arg, cfm->param_len, {}};
        if (cfm->params != nullptr) c.params.assign(cfm->params, cfm->params + cfm->param_len);
        auto &r = get();
        std::lock_guard<std::mutex> l(r.mu_);
        r.seen_[Type].push_back(std::move(c));
        r.cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::array<std::vector<Cfm>, NOX_CFM_TYPES> seen_;
};

// True once the host has acknowledged (taken the Command Status of) the
// written command with this opcode.
inline bool acknowledged(uint16_t opcode) {
    bool ack = false;
    on_stack([&] {
        const nox_hci_cmd_t *c = nox_hci_command_find_by_op_code(opcode);
        ack = c != nullptr && c->status_received != 0;
    });
    return ack;
}

using test_support::fd_count;
using test_support::thread_count;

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
    const std::string &path() const { return path_; }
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

// How a test wants its host: HostOptions().settings(s).rules(r) ...
class HostOptions {
 public:
    HostOptions &settings(const sle::sim::Settings &s) {
        settings_ = s;
        return *this;
    }
    // Rules of the controller, in place before the host's first packet.
    HostOptions &rules(std::function<void(sle::sim::Controller &)> r) {
        rules_ = std::move(r);
        return *this;
    }
    HostOptions &time_scale(uint32_t scale) {
        time_scale_ = scale;
        return *this;
    }
    // Registrations between init and enable (module tables, handlers).
    HostOptions &before_enable(std::function<void()> f) {
        before_enable_ = std::move(f);
        return *this;
    }
    // The host is initialised only; the case enables it, or not.
    HostOptions &init_only() {
        enable_ = false;
        return *this;
    }

 private:
    friend class HostTest;
    sle::sim::Settings settings_{};
    std::function<void(sle::sim::Controller &)> rules_;
    uint32_t time_scale_ = 1;
    std::function<void()> before_enable_;
    bool enable_ = true;
};

// The one fixture of the in-process host tests. start() brings a host up
// against a simulator on a fresh socket: init, the module-0 recorder, the
// test's registrations, enable, and every enable read answered. The host
// goes down after each case (TearDown) whatever the case did to it: no
// thread of it outlives the case.
class HostTest : public ::testing::Test {
 protected:
    void SetUp() override {
        LogCapture::get().install();
        // Real command timers where the controller answers; a case that
        // waits for a time-out speeds them up.
        stack_timer_set_time_scale(1);
    }
    void TearDown() override { stop(); }

    void start(const HostOptions &o = {}) {
        options_ = o;
        stack_timer_set_time_scale(o.time_scale_);
        sim_ = std::make_unique<SimHost>(o.settings_);
        if (o.rules_) sim_->server().on_connect([r = o.rules_](sle::sim::Controller &c, size_t) { r(c); });
        ASSERT_TRUE(sim_->start());
        up();
    }

    // Down, then up again on the same controller, as start() brought it up.
    void restart() {
        stop();
        up();
    }

    // Down: a host the fixture enabled through disable (reset, then the
    // cleanup on the scheduler), any other live host by cleanup at once.
    // Either way the module-0 table hears the cleanup.
    void stop() {
        if (sle_adapter_get_file_handle() < 0) return;
        const size_t before = ManagerRecorder::get().cleanups();
        if (enabled_ && nox_get_sle_stack_enable() != 0) {
            ctrl().set_silent(false);
            nox_disable();
        } else {
            nox_cleanup();
        }
        EXPECT_TRUE(ManagerRecorder::get().wait_cleanups(before + 1)) << "the host did not come down";
        // The cleanup reports to module 0 before it ends: let it end.
        run_on_stack([] {});
        enabled_ = false;
    }

    sle::sim::Controller &ctrl() { return sim_->controller(); }
    // Commands the host had written once its enable reads were answered.
    size_t enable_commands() const { return enable_commands_; }

    std::unique_ptr<SimHost> sim_;

 private:
    void up() {
        ASSERT_EQ(nox_init(), 0u);
        ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
        if (options_.before_enable_) options_.before_enable_();
        if (!options_.enable_) return;
        ASSERT_EQ(nox_enable(), 0u);
        enabled_ = true;
        // The enable returns at read buffer size; the number of announce
        // sets and the crypto algorithms are read behind it.
        ASSERT_TRUE(eventually([] {
            bool idle = false;
            on_stack([&] { idle = nox_hci_get_command_list_head() == nullptr; });
            return idle;
        })) << "enable reads still outstanding";
        enable_commands_ = ctrl().commands().size();
    }

    HostOptions options_;
    bool enabled_ = false;
    size_t enable_commands_ = 0;
};

}  // namespace nox_test
