// Orders what the controller sends against what the scheduler runs, for
// tests of frames that arrive around a connection's end: packets wait in the
// transport's queue while it is held, and stops hold the scheduler where a
// test needs it to stand. Received events overtake queued data on the
// scheduler, and each layer on the receive path posts the frame once more:
// with these a test puts a disconnection (and the next connection on the
// handle) between any two of those steps.
#pragma once

#include <atomic>
#include <functional>
#include <semaphore>

#include <gtest/gtest.h>

#include "nox_test_host.h"
#include "sched/fsm.h"
#include "transport/nox_adapter_internal.h"

namespace nox_test {

// An event posted to the stack that holds the scheduler from the moment it
// runs until released; `then` runs on the scheduler thread just before.
class SchedulerStop {
 public:
    SchedulerStop() = default;
    SchedulerStop(const SchedulerStop &) = delete;
    SchedulerStop &operator=(const SchedulerStop &) = delete;
    // Waits for the stop to be over: the scheduler still holds it until then.
    ~SchedulerStop() {
        release();
        eventually([this] { return !posted_.load() || done_.load(); });
    }

    // Queues the stop behind everything posted to the stack so far.
    void post() {
        posted_ = true;
        fsm_event_func_external(g_nox_fsminst, run, fallback, this, 0);
    }
    bool wait_running() {
        return eventually([this] { return running_.load(); });
    }
    void release(std::function<void()> then = {}) {
        if (released_.exchange(true)) return;
        then_ = std::move(then);
        gate_.release();
    }

 private:
    static void run(fsm_inst_t *, uint8_t, void *self) {
        auto *s = static_cast<SchedulerStop *>(self);
        s->running_ = true;
        s->gate_.acquire();
        if (s->then_) s->then_();
        s->done_ = true;
    }
    static void fallback(fsm_inst_t *, uint8_t, void *self) {
        auto *s = static_cast<SchedulerStop *>(self);
        s->running_ = true;
        s->done_ = true;
    }

    std::binary_semaphore gate_{0};
    std::atomic<bool> posted_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> released_{false};
    std::function<void()> then_;
};

// The transport's processing thread, held: what the controller sends waits
// in its queue until let through. The controller may send packets of its own
// meanwhile (completed packets of what the host sent): counts are at least.
class HeldTransport {
 public:
    HeldTransport() { sle::adapter::hold_processing(true); }
    ~HeldTransport() { sle::adapter::hold_processing(false); }
    HeldTransport(const HeldTransport &) = delete;
    HeldTransport &operator=(const HeldTransport &) = delete;

    // Waits until n or more packets wait in the queue.
    bool wait_queued(uint32_t n) {
        return eventually([n] { return sle::adapter::queued_packets() >= n; });
    }
    // Lets every queued packet through and holds the thread again once it
    // has handed the last one to the scheduler.
    bool pass_queued() {
        sle::adapter::hold_processing(false);
        const bool drained = eventually([] { return sle::adapter::queued_packets() == 0; });
        sle::adapter::hold_processing(true);  // returns once the thread is parked between packets
        return drained;
    }
};

}  // namespace nox_test
