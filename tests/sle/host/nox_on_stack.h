// Runs a step on the SLE host's scheduler thread, where protocol state
// lives, and waits for it: the one way the in-process tests (through
// on_stack in nox_test_host.h) and the host driver programs reach that
// state.
#pragma once

#include <functional>

#include "post_and_wait.h"
#include "sched/fsm.h"
#include "managers/nox_manager.h"
#include "transport/nox_adapter.h"

namespace nox_test {

// The step runs as a handler of inst, and only so: when no scheduler or no
// instance can take it (before the first init, after the scheduler
// stopped) it does not run at all and the result is false, so protocol
// state is never touched from the caller's thread. On the scheduler thread
// itself the step runs at once (posting it there would wait for ever).
inline bool run_on_scheduler(fsm_inst_t *inst, const std::function<void()> &fn) {
    if (nox_on_schedule_thread() != 0) {
        fn();
        return true;
    }
    return test_support::post_and_wait(inst, fn);
}

// The same, as a handler of the SLE host's stack instance.
inline bool run_on_stack(const std::function<void()> &fn) { return run_on_scheduler(g_nox_fsminst, fn); }

}  // namespace nox_test
