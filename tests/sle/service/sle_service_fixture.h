// Helpers of the service-layer tests: one host brought up only through
// enable_sle against the simulated controller, a recorder of the
// application's announce/seek table, and steps on the service task (run
// code there, or hold it until released) through a test handler on a free
// module id.
#pragma once

#include <stdlib.h>
#include <string.h>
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
#include "sle_errcode.h"
#include "transport/nox_adapter.h"
#include "uapi_nox_manager.h"

namespace sle_test {

using namespace nox_test;

inline std::string current_thread() {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    return name;
}

// One seek result as slot 8 saw it.
struct SeekResult {
    std::string thread;
    uint8_t event_type = 0;
    sle_addr_t addr{};
    sle_addr_t direct_addr{};
    uint8_t rssi = 0;
    uint8_t data_status = 0;
    uint8_t data_length = 0;
    bool data_null = true;
    std::vector<uint8_t> data;
};

// The application's announce/seek table: every call, its thread, and what
// the service layer looked like then.
struct AppRecorder {
    struct Call {
        char slot;  // 'E' enable, 'D' disable, 'F' DFR, '2'..'7' announce and seek slots, 'R' seek result
        uint32_t status;
        std::string thread;
        bool list_empty;  // no connection record at the call
        bool enabled;     // btsrv_is_sle_enable() at the call
        uint8_t id = 0;   // announce id of slots 2-5
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    std::vector<SeekResult> results;
    std::function<void()> inside_enable;  // runs inside sle_enable_cb
    // Runs inside seek_result_cb before the result is recorded (set it before
    // the results come).
    std::function<void(const sle_seek_result_t *)> inside_result;

    // Never destroyed: the service task may still call while the process exits.
    static AppRecorder &get() {
        static AppRecorder *r = new AppRecorder;
        return *r;
    }
    static void record(char slot, uint32_t status, uint8_t id = 0) {
        auto &r = get();
        Call c{slot, status, current_thread(), get_conn_node_list() == nullptr, btsrv_is_sle_enable(), id};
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
    static void on_announce_enable(uint8_t id, uint32_t status) { record('2', status, id); }
    static void on_announce_disable(uint8_t id, uint32_t status) { record('3', status, id); }
    static void on_announce_terminal(uint8_t id) { record('4', 0, id); }
    static void on_announce_remove(uint8_t id, uint32_t status) { record('5', status, id); }
    static void on_seek_enable(uint32_t status) { record('6', status); }
    static void on_seek_disable(uint32_t status) { record('7', status); }
    static void on_result(const sle_seek_result_t *r) {
        auto &rec = get();
        if (rec.inside_result) rec.inside_result(r);
        SeekResult s{current_thread(), r->event_type, r->addr, r->direct_addr, r->rssi, r->data_status,
                     r->data_length, r->data == nullptr, {}};
        if (r->data != nullptr) s.data.assign(r->data, r->data + r->data_length);
        {
            std::lock_guard<std::mutex> l(rec.mu);
            rec.results.push_back(std::move(s));
        }
        record('R', 0);
    }
    static sle_announce_seek_callbacks_t table() {
        sle_announce_seek_callbacks_t t{};
        t.sle_enable_cb = on_enable;
        t.sle_disable_cb = on_disable;
        t.announce_enable_cb = on_announce_enable;
        t.announce_disable_cb = on_announce_disable;
        t.announce_terminal_cb = on_announce_terminal;
        t.announce_remove_cb = on_announce_remove;
        t.seek_enable_cb = on_seek_enable;
        t.seek_disable_cb = on_seek_disable;
        t.seek_result_cb = on_result;
        t.dfr_cb = on_dfr;
        return t;
    }
    std::vector<SeekResult> seek_results() {
        std::lock_guard<std::mutex> l(mu);
        return results;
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

// The parameters of an announce report (0x180B) as the controller sends
// it: event type and data status in byte 0, address type and address,
// direct address type and address, six reserved bytes, RSSI, data length,
// the data.
inline std::vector<uint8_t> report_event(uint8_t event_type, uint8_t data_status, const sle_addr_t &addr,
                                         const sle_addr_t &direct, int8_t rssi, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> e{uint8_t(event_type | (data_status << 5)), addr.type};
    e.insert(e.end(), addr.addr, addr.addr + 6);
    e.push_back(direct.type);
    e.insert(e.end(), direct.addr, direct.addr + 6);
    e.insert(e.end(), 6, 0);
    e.push_back(uint8_t(rssi));
    e.push_back(uint8_t(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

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
    // A seek with mask 1, passive, 0x60/0x60, and slot 6 with status 0.
    void start_seek() {
        auto &app = AppRecorder::get();
        const size_t before = app.count('6');
        sle_seek_param_t p{};
        p.seek_phys = 1;
        p.seek_interval[0] = 0x60;
        p.seek_window[0] = 0x60;
        ASSERT_EQ(sle_set_seek_param(&p), 0u);
        ASSERT_EQ(sle_start_seek(), 0u);
        ASSERT_TRUE(app.wait('6', before + 1));
        ASSERT_EQ(app.of('6').back().status, 0u);
    }
    // Two injected reports, one with data and one without, reach slot 8 on
    // that thread with every field of their own.
    void expect_reports_reach_slot_eight_on(const std::string &thread) {
        start_sim();
        enable();
        start_seek();
        const sle_addr_t a{1, {1, 2, 3, 4, 5, 6}}, d{2, {9, 8, 7, 6, 5, 4}};
        const auto data = pattern(31, 7);
        ASSERT_TRUE(ctrl().inject_event(0x180B, report_event(0x0B, 1, a, d, -60, data)));
        ASSERT_TRUE(ctrl().inject_event(0x180B, report_event(0x01, 0, a, sle_addr_t{}, -61, {})));
        ASSERT_TRUE(AppRecorder::get().wait('R', 2));
        const auto rs = AppRecorder::get().seek_results();
        ASSERT_EQ(rs.size(), 2u);
        for (const auto &r : rs) {
            EXPECT_EQ(r.thread, thread);
            EXPECT_EQ(memcmp(&r.addr, &a, sizeof a), 0);
        }
        EXPECT_EQ(rs[0].event_type, 0x0B);
        EXPECT_EQ(rs[0].data_status, 1);
        EXPECT_EQ(memcmp(&rs[0].direct_addr, &d, sizeof d), 0);
        EXPECT_EQ(rs[0].rssi, uint8_t(-60));
        EXPECT_EQ(rs[0].data_length, 31);
        EXPECT_FALSE(rs[0].data_null);
        EXPECT_EQ(rs[0].data, data);
        EXPECT_EQ(rs[1].event_type, 0x01);
        EXPECT_EQ(rs[1].data_status, 0);
        EXPECT_EQ(rs[1].rssi, uint8_t(-61));
        EXPECT_EQ(rs[1].data_length, 0);
        EXPECT_TRUE(rs[1].data_null);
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
