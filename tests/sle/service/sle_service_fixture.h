// Helpers of the service-layer tests: one host brought up only through
// enable_sle against the simulated controller, a recorder of the
// application's announce/seek table, and steps on the service task (run
// code there, or hold it until released) through a test handler on a free
// module id.
#pragma once

#include <stdlib.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nox_test_host.h"
#include "sched/btsrv_task.h"
#include "sle_connection_list.h"
#include "sle_device_discovery.h"
#include "transport/nox_adapter.h"
#include "uapi_nox_manager.h"

namespace sle_test {

using namespace nox_test;

inline std::string current_thread() {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

// The application's announce/seek table: every call, its thread, and what
// the service layer looked like then.
struct AppRecorder {
    struct Call {
        char slot;  // 'E' enable, 'D' disable, 'F' DFR
        uint32_t status;
        std::string thread;
        bool list_empty;  // no connection record at the call
        bool enabled;     // btsrv_is_sle_enable() at the call
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    std::function<void()> inside_enable;  // runs inside sle_enable_cb

    // Never destroyed: the service task may still call while the process exits.
    static AppRecorder &get() {
        static AppRecorder *r = new AppRecorder;
        return *r;
    }
    static void record(char slot, uint32_t status) {
        auto &r = get();
        Call c{slot, status, current_thread(), get_conn_node_list() == nullptr, btsrv_is_sle_enable()};
        std::lock_guard<std::mutex> l(r.mu);
        r.calls.push_back(c);
        r.cv.notify_all();
    }
    static void on_enable(uint32_t status) {
        if (get().inside_enable) get().inside_enable();
        record('E', status);
    }
    static void on_disable(uint32_t status) { record('D', status); }
    static void on_dfr(void) { record('F', 0); }
    static sle_announce_seek_callbacks_t table() {
        sle_announce_seek_callbacks_t t{};
        t.sle_enable_cb = on_enable;
        t.sle_disable_cb = on_disable;
        t.dfr_cb = on_dfr;
        return t;
    }
    std::vector<Call> of(char slot) {
        std::lock_guard<std::mutex> l(mu);
        std::vector<Call> out;
        for (const auto &c : calls) {
            if (c.slot == slot) out.push_back(c);
        }
        return out;
    }
    size_t count(char slot) { return of(slot).size(); }
    bool wait(char slot, size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWait, [&] {
            size_t k = 0;
            for (const auto &c : calls) k += c.slot == slot;
            return k >= n;
        });
    }
    std::string sequence() {
        std::lock_guard<std::mutex> l(mu);
        std::string s;
        for (const auto &c : calls) s += c.slot;
        return s;
    }
};

// Module 22 of the service task is free: the tests' handler runs the
// std::function its message points at (none for a filler message).
inline constexpr uint32_t kTestModule = 22;
inline void test_handler(btsrv_msg_t *msg) {
    if (msg != nullptr && msg->param1 != 0) (*reinterpret_cast<std::function<void()> *>(msg->param1))();
}

// Runs fn on the service task and waits for it.
inline bool on_service_task(const std::function<void()> &fn) {
    std::binary_semaphore done{0};
    std::function<void()> step = [&] {
        fn();
        done.release();
    };
    btsrv_register_msg_handle_func(kTestModule, test_handler);
    // The queue may still be full of a case's filler messages.
    if (!eventually([&] { return btsrv_send_simple_msg(kTestModule, 0, reinterpret_cast<uintptr_t>(&step), 0, 0) == 0; })) {
        return false;
    }
    done.acquire();
    return true;
}

// Holds the service task until released (or destroyed).
class ServiceHold {
 public:
    ~ServiceHold() { release(); }
    bool hold() {
        btsrv_register_msg_handle_func(kTestModule, test_handler);
        if (btsrv_send_simple_msg(kTestModule, 0, reinterpret_cast<uintptr_t>(&step_), 0, 0) != 0) return false;
        entered_.acquire();
        held_ = true;
        return true;
    }
    void release() {
        if (held_) gate_.release();
        held_ = false;
    }

 private:
    std::binary_semaphore entered_{0};
    std::binary_semaphore gate_{0};
    std::function<void()> step_ = [this] {
        entered_.release();
        gate_.acquire();
    };
    bool held_ = false;
};

// The fixture: a store in a fresh directory, the recorder's table
// registered, a simulator the case starts. The host is brought down after
// each case through disable_sle (or the stack's cleanup when an enable
// failed half way).
class SleServiceTest : public ::testing::Test {
 protected:
    void SetUp() override {
        LogCapture::get().install();
        stack_timer_set_time_scale(1);
        char tmpl[] = "/tmp/sle_service_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(sle_dev_manager_register_file_path(dir_.c_str()), 0u);
        const sle_announce_seek_callbacks_t t = AppRecorder::table();
        ASSERT_EQ(sle_announce_seek_register_callbacks(&t), 0u);
    }
    void TearDown() override {
        hold_.release();
        auto &app = AppRecorder::get();
        const size_t before = app.count('D');
        if (btsrv_is_sle_enable()) {
            if (disable_sle() == 0) {
                EXPECT_TRUE(app.wait('D', before + 1)) << "no disable callback";
            }
        } else if (sle_adapter_get_file_handle() >= 0) {
            uapi_nox_cleanup();
            EXPECT_TRUE(app.wait('D', before + 1)) << "no cleanup";
        }
        std::string rm = "rm -rf " + dir_;
        (void)system(rm.c_str());
    }

    void start_sim(std::function<void(sle::sim::Controller &)> rules = {}, sle::sim::Settings s = {}) {
        sim_ = std::make_unique<SimHost>(s);
        if (rules) sim_->server().on_connect([r = std::move(rules)](sle::sim::Controller &c, size_t) { r(c); });
        ASSERT_TRUE(sim_->start());
    }
    sle::sim::Controller &ctrl() { return sim_->controller(); }

    // enable_sle, then sle_enable_cb with status 0.
    void enable() {
        auto &app = AppRecorder::get();
        const size_t before = app.count('E');
        ASSERT_EQ(enable_sle(), 0u);
        ASSERT_TRUE(app.wait('E', before + 1));
        ASSERT_EQ(app.of('E').back().status, 0u);
        ASSERT_TRUE(btsrv_is_sle_enable());
    }
    // disable_sle, then sle_disable_cb.
    void disable() {
        auto &app = AppRecorder::get();
        const size_t before = app.count('D');
        ASSERT_EQ(disable_sle(), 0u);
        ASSERT_TRUE(app.wait('D', before + 1));
    }
    size_t commands(uint16_t opcode) {
        size_t n = 0;
        for (uint16_t c : ctrl().commands()) n += c == opcode;
        return n;
    }

    std::string dir_;
    std::unique_ptr<SimHost> sim_;
    ServiceHold hold_;
};

}  // namespace sle_test
