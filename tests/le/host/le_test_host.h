// The fixture of the LE host core tests: a scheduler, the core, a scripted
// controller registered as transport 1, and a recorder table that sees
// every completion, failure, flow-control write and local-controller change.
// Host state is read and changed only on the scheduler thread (on_stack).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "hci/hci_local.h"
#include "le_scripted_ctrl.h"
#include "post_and_wait.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"

namespace le_test {

using namespace std::chrono_literals;
using le_sim::Bytes;
inline constexpr std::chrono::milliseconds kWait{20000};  // generous: sanitizers and loaded machines

// Runs fn on the scheduler thread as a handler of the core's instance and
// waits for it; false when nothing could run it (then it did not run).
inline bool on_stack(const std::function<void()> &fn) {
    if (runtime::sched::on_scheduler_thread()) {
        fn();
        return true;
    }
    if (le::hci_fsminst == nullptr) return false;
    return test_support::post_and_wait(le::hci_fsminst, fn);
}

// Waits until the scheduler has run everything posted externally before
// (the ring is served in order), through an instance of the test's own, so
// it works whether or not the core's instance still exists.
inline bool scheduler_barrier() {
    static fsm_inst_t *own = fsm_inst_new_(nullptr);
    std::binary_semaphore done{0};
    fsm_event_func_external(
        own, [](fsm_inst_t *, uint8_t, void *d) { static_cast<std::binary_semaphore *>(d)->release(); },
        [](fsm_inst_t *, uint8_t, void *d) { static_cast<std::binary_semaphore *>(d)->release(); }, &done, 1);
    return done.try_acquire_for(kWait);
}

// One dispatch as a registrant row saw it.
struct Seen {
    int tag = 0;  // which table saw it (0: the standing recorder)
    uint32_t key = 0;
    void *owner = nullptr;
    uint32_t length = 0;
    Bytes data;
    bool null_data = false;

    uint16_t low() const { return uint16_t(key & 0xFFFF); }
    uint16_t opcode() const { return uint16_t(key >> 16); }
    // The status of a failure record (hci_command_error_t), or the first
    // byte of a success record.
    uint16_t status() const {
        if (low() == le::kKeyCommandError && data.size() >= 2) return uint16_t(data[0] | (data[1] << 8));
        return data.empty() ? 0 : data[0];
    }
};

// Records every row call of the tables it hands out; never destroyed (the
// scheduler may still dispatch while the process exits).
class Recorder {
 public:
    static Recorder &get() {
        static auto *r = new Recorder;
        return *r;
    }
    static void row(uint32_t length_shifted, void *owner, void *data, uint32_t key) {
        tagged_row<0>(length_shifted, owner, data, key);
    }
    template <int Tag>
    static void tagged_row(uint32_t length_shifted, void *owner, void *data, uint32_t key) {
        Seen s;
        s.tag = Tag;
        s.key = key;
        s.owner = owner;
        s.length = length_shifted >> 16;
        s.null_data = data == nullptr;
        if (data != nullptr) {
            auto *p = static_cast<uint8_t *>(data);
            s.data.assign(p, p + s.length);
        }
        btos_free(data);
        get().add(std::move(s));
    }
    void add(Seen s) {
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::vector<Seen> all() const {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    std::vector<Seen> with_low(uint16_t low) const {
        std::vector<Seen> out;
        for (const Seen &s : all())
            if (s.low() == low) out.push_back(s);
        return out;
    }
    std::vector<Seen> of(int tag) const {
        std::vector<Seen> out;
        for (const Seen &s : all())
            if (s.tag == tag) out.push_back(s);
        return out;
    }
    // Completions (success, failure, flow-control write) in order.
    std::vector<Seen> completions() const {
        std::vector<Seen> out;
        for (const Seen &s : all())
            if (s.key > 0xFFFF && s.tag == 0) out.push_back(s);
        return out;
    }
    bool wait(const std::function<bool(const std::vector<Seen> &)> &pred,
              std::chrono::milliseconds timeout = kWait) const {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, timeout, [&] { return pred(seen_); });
    }
    bool wait_completions(size_t n, std::chrono::milliseconds timeout = kWait) const {
        return wait(
            [&](const std::vector<Seen> &v) {
                size_t k = 0;
                for (const Seen &s : v) k += s.key > 0xFFFF && s.tag == 0;
                return k >= n;
            },
            timeout);
    }
    bool wait_low(uint16_t low, size_t n = 1, std::chrono::milliseconds timeout = kWait) const {
        return wait(
            [&](const std::vector<Seen> &v) {
                size_t k = 0;
                for (const Seen &s : v) k += s.low() == low;
                return k >= n;
            },
            timeout);
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        seen_.clear();
    }

 private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// Standard output while a step runs: for checks where the log line is itself
// the behaviour (the LE builds print their lines there).
inline std::string stdout_of(const std::function<void()> &step) {
    ::testing::internal::CaptureStdout();
    step();
    return ::testing::internal::GetCapturedStdout();
}

inline size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The recorder's standing table: successes, failures, flow-control writes,
// local-controller changes.
inline const le::hci_cbk_row_t kRecorderRows[] = {
    {le::kKeyCommandComplete, Recorder::row},
    {le::kKeyCommandError, Recorder::row},
    {le::kKeyFlowControlWritten, Recorder::row},
    {le::kKeyLocalChanged, Recorder::row},
    {0x44, Recorder::row},  // LE Read Remote Features Complete, which completes 0x2016
};

inline Bytes params(std::initializer_list<uint8_t> b) { return Bytes(b); }

// A parameter structure for the core (it takes ownership).
inline void *structure(const Bytes &b) {
    if (b.empty()) return nullptr;
    void *p = btos_new(uint32_t(b.size()));
    std::memcpy(p, b.data(), b.size());
    return p;
}

// Command word of a command completed by Command Complete with an n-byte
// structure, or by its own event index.
inline uint32_t word(uint16_t opcode, uint8_t plen = 0) { return uint32_t(opcode) | (uint32_t(plen) << 16); }
inline uint32_t word_ev(uint16_t opcode, uint8_t plen, uint8_t index) {
    return uint32_t(opcode) | 0x8000u | (uint32_t(plen) << 16) | (uint32_t(index) << 24);
}

inline void send(uint16_t opcode, const Bytes &p = {}, void *owner = nullptr) {
    le::hci_cmd_send_func(owner, structure(p), word(opcode, uint8_t(p.size())));
}

class LeHostTest : public ::testing::Test {
 protected:
    // Manual timers: a test decides when time passes (expire_timers).
    void SetUp() override {
        stack_timer_set_manual(manual_timers_ ? 1 : 0);
        init_schedule();
        le::hcih_init();
        le::hci_cbk_reg(kRecorderRows, std::size(kRecorderRows));
        if (register_transport_) register_transport();
    }

    void TearDown() override {
        auto hex = [](const Bytes &p) {
            std::string out;
            for (uint8_t b : p) out += " " + std::to_string(b);
            return out;
        };
        for (const Bytes &p : ctrl.unexpected()) ADD_FAILURE() << "unexpected packet:" << hex(p);
        for (const Bytes &p : ctrl.credit_violations()) ADD_FAILURE() << "command beyond the credits:" << hex(p);
    }

    void register_transport() {
        le::hci_tl_reg(ctrl.tl_id(), ctrl.ops());
        ASSERT_TRUE(Recorder::get().wait_low(le::kKeyLocalChanged));
    }

    // Until the host has handled everything the controller sent and the
    // controller has nothing more to send.
    void settle() {
        for (int i = 0; i < 100; ++i) {
            const size_t before = ctrl.written_count();
            ASSERT_TRUE(ctrl.wait_delivered());
            ASSERT_TRUE(on_stack([] {}));
            ASSERT_TRUE(ctrl.wait_delivered());
            ASSERT_TRUE(on_stack([] {}));
            if (ctrl.written_count() == before) return;
        }
    }

    // Every running manual timer expires now.
    void expire_timers() {
        stack_timer_expire_all();
        settle();
    }

    le::hci_local_t *local() { return le::hci_local_find_by_id(0); }

    bool register_transport_ = true;
    bool manual_timers_ = true;  // false: real stack timers (scale them down with stack_timer_set_time_scale)
    le_sim::ScriptedController ctrl{1};
};

}  // namespace le_test
