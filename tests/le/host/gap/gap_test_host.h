// The fixture of the GAP tests: the scheduler, the HCI core, the wait
// handles, bth_init with the real GAP, and the scripted controller (with its
// profile for the cases that start it). Synchronous GAP calls come from test
// threads; GAP's state is read on the scheduler thread.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "data/global_ram.h"
#include "gap/gap_api.h"
#include "le_ctrl_profile.h"
#include "le_test_host.h"
#include "sched/wait_handle.h"
#include "stack/bt_init.h"

namespace le_test {

// What the asynchronous callbacks and the indication callbacks saw.
struct GapSeen {
    GapSeen() = default;
    GapSeen(void *c, int32_t e, uint16_t st = 0) : context(c), event(e), status(st) {}
    void *context = nullptr;
    int32_t event = 0;
    uint16_t status = 0;
    uint32_t word = 0;
    Bytes bytes;
    bool null_data = false;
    bool gap_up = false;  // gap_fsminst set when it came
};

class GapRecorder {
 public:
    static GapRecorder &get() {
        static auto *r = new GapRecorder;  // never destroyed: callbacks may come late
        return *r;
    }
    void add(GapSeen s) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::vector<GapSeen> all() const {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    bool wait(size_t n) const {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, kWait, [&] { return seen_.size() >= n; });
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        seen_.clear();
    }

    // Asynchronous execute: result {word, length, data}.
    static void execute_done(void *context, uint16_t status, void *result) {
        GapSeen s{context, 0, status};
        s.gap_up = le::gap_fsminst != nullptr;
        if (const auto *r = static_cast<const le::gap_execute_result_t *>(result)) {
            s.word = r->word;
            s.null_data = r->data == nullptr;
            if (r->data != nullptr) s.bytes.assign(static_cast<uint8_t *>(r->data), static_cast<uint8_t *>(r->data) + r->length);
        } else {
            s.null_data = true;
        }
        get().add(std::move(s));
    }
    // Asynchronous vendor command: the rebuilt event (0E or FF, its length in
    // byte 1).
    static void vendor_done(void *context, uint16_t status, void *result) {
        GapSeen s{context, 0, status};
        s.gap_up = le::gap_fsminst != nullptr;
        s.null_data = result == nullptr;
        if (auto *p = static_cast<uint8_t *>(result)) s.bytes.assign(p, p + 2 + p[1]);
        get().add(std::move(s));
    }
    static void status_done(void *context, uint16_t status, void *result) {
        GapSeen s{context, 0, status};
        s.gap_up = le::gap_fsminst != nullptr;
        s.null_data = result == nullptr;
        get().add(std::move(s));
    }
    static uint32_t indication(void *context, int32_t event, void *data, uint32_t length) {
        GapSeen s{context, event};
        s.null_data = data == nullptr;
        if (data != nullptr) s.bytes.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + length);
        get().add(std::move(s));
        return 0;
    }

 private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<GapSeen> seen_;
};

class GapTest : public LeHostTest {
 protected:
    GapTest() { register_transport_ = false; }

    void SetUp() override {
        LeHostTest::SetUp();
        init_handle();
        GapRecorder::get().clear();
        // Every Read BD_ADDR answer sets up the static address.
        ctrl.on(0x2005).complete({0x00});
    }

    // The identity a start gives: the static address made from the BD_ADDR.
    le_sim::Bytes identity() const {
        le_sim::Bytes b(profile.bd_addr.begin(), profile.bd_addr.end());
        b[5] |= 0xC0;
        return b;
    }

    // GAP up (bth_init).
    void up() { le::bth_init(); }

    // GAP up and the transport registered through it, without a start: the
    // core then sends anything (every command listed).
    void up_registered() {
        up();
        uint8_t result[2] = {0xEE, 0xEE};
        ASSERT_EQ(le::gap_register_transport_layer(ctrl.tl_id(), ctrl.ops(), result), 0);
    }

    // GAP up over a started controller with the profile (rules made before
    // take precedence).
    void up_started() {
        profile.install(ctrl);
        up_registered();
        ASSERT_EQ(le::gap_reset_hardware(), 0);
        settle();
    }

    // A synchronous call on a thread of its own.
    template <typename Fn>
    static std::future<uint16_t> in_thread(Fn fn) {
        return std::async(std::launch::async, fn);
    }

    static Bytes gap_addr(uint16_t *status = nullptr) {
        uint8_t a[6] = {};
        const uint16_t s = le::gap_get_local_device_address(a, sizeof a);
        if (status != nullptr) *status = s;
        return s == 0 ? Bytes(a, a + 6) : Bytes{};
    }

    // Runs fn on the scheduler thread as a handler of GAP's instance.
    static bool on_gap(const std::function<void()> &fn) {
        if (le::gap_fsminst == nullptr) return false;
        return test_support::post_and_wait(le::gap_fsminst, fn);
    }

    uint16_t gap_flags() {
        uint16_t f = 0xFFFF;
        EXPECT_TRUE(on_gap([&] { f = le::gap_state() != nullptr ? le::gap_state()->flags : 0xFFFF; }));
        return f;
    }

    size_t pending_count() {
        size_t n = 0;
        EXPECT_TRUE(on_gap([&] { n = le::gap_state() != nullptr ? list_count(&le::gap_state()->pending) : 0; }));
        return n;
    }

    // Until n contexts wait for the controller.
    bool wait_pending(size_t n) {
        for (int i = 0; i < 2000; ++i) {
            if (pending_count() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    le_sim::ControllerProfile profile = le_sim::ControllerProfile::le5();
};

}  // namespace le_test
