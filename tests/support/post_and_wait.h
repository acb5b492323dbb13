// Runs a step on the scheduler thread as a handler of an instance and waits
// for it: the one way tests of every layer reach state that lives on that
// thread.
#pragma once

#include <functional>
#include <semaphore>

#include "os/btos.h"
#include "sched/fsm.h"

namespace test_support {

// Posts fn as a handler of inst and waits until it has run or has been
// refused. The step runs only as a handler: when the scheduler or the
// instance cannot take it (before the first init, after the scheduler
// stopped) it does not run at all and the result is false, so the caller's
// thread never touches that state. Never call it on the scheduler thread
// itself (the post would wait for ever): callers check that first.
inline bool post_and_wait(fsm_inst_t *inst, const std::function<void()> &fn) {
    struct Job {
        const std::function<void()> *fn;
        std::binary_semaphore done{0};
        bool ran = false;
    } job{&fn};
    auto run = [](fsm_inst_t *in, uint8_t, void *d) {
        auto *j = static_cast<Job *>(d);
        if (in != nullptr) {
            (*j->fn)();
            j->ran = true;
        }
        j->done.release();
    };
    fsm_event_func_external(inst, run, run, &job, 1);
    job.done.acquire();
    return job.ran;
}

// Ends the scheduler for good with its end record and waits until the loop
// has ended and torn down: from then on every post goes to its fallback at
// once, on the poster's own thread. False when no loop was running. The
// scheduler starts once per process, so the case that calls this is the last
// one its process runs.
inline bool end_scheduler() {
    osal_semaphore *end = create_event(nullptr);
    if (end == nullptr) return false;
    const bool running = schedule_set_end_event(end) != 0;
    if (running) {
        fsm_event_func_external(nullptr, nullptr, nullptr, nullptr, 0);
        waitfor_singleobject(end);
    }
    close_event(end);
    return running;
}

}  // namespace test_support
