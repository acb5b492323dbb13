// The scheduler as the fuzz targets drive it: run a function on the
// scheduler thread and wait, and wait until the scheduler has nothing left to
// run. Both post through an instance the caller names.
#pragma once

#include <semaphore>

#include "sched/fsm.h"
#include "sched/fsm_internal.h"

namespace fuzz_support {

// Runs fn on the scheduler thread (or in the fallback when no scheduler
// runs) and waits for it.
template <typename Fn>
void on_scheduler(fsm_inst_t *inst, Fn fn) {
    struct Job {
        Fn *fn;
        std::binary_semaphore done{0};
    } job{&fn};
    auto run = [](fsm_inst_t *, uint8_t, void *data) {
        auto *j = static_cast<Job *>(data);
        (*j->fn)();
        j->done.release();
    };
    fsm_event_func_external(inst, run, run, &job, 1);
    job.done.acquire();
}

// Returns once the scheduler has nothing left to run: everything posted so
// far, and everything that posted in turn, has been handled. (The internal
// list is always empty when an external event runs.)
inline void settle(fsm_inst_t *inst) {
    bool ring_was_empty = false;
    do {
        on_scheduler(inst, [&] { ring_was_empty = runtime::sched::queued_external() == 0; });
    } while (!ring_was_empty);
}

}  // namespace fuzz_support
