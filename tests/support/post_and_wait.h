// Runs a step on the scheduler thread as a handler of an instance and waits
// for it: the one way tests of every layer reach state that lives on that
// thread.
#pragma once

#include <functional>
#include <semaphore>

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

}  // namespace test_support
