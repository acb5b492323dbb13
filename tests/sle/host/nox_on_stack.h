// Runs a step on the SLE host's scheduler thread, where protocol state
// lives, and waits for it: shared by the in-process tests and the host
// driver programs.
#pragma once

#include <functional>
#include <semaphore>

#include "sched/fsm.h"
#include "managers/nox_manager.h"

namespace nox_test {

inline void on_stack(std::function<void()> fn) {
    struct Job {
        std::function<void()> fn;
        std::binary_semaphore done{0};
    } job{std::move(fn)};
    auto run = [](fsm_inst_t *inst, uint8_t, void *d) {
        auto *j = static_cast<Job *>(d);
        if (inst != nullptr) j->fn();
        j->done.release();
    };
    fsm_event_func_external(g_nox_fsminst, run, run, &job, 1);
    job.done.acquire();
}

}  // namespace nox_test
