// Hooks between the scheduler, the table compiler and the stack timers.
#pragma once

#include "sched/fsm.h"
#include "os/osal.h"

// Critical sections created by init_schedule and freed when the loop ends.
extern "C" {
extern osal_mutex *g_timer_lock;
extern osal_mutex *g_timer_destory_lock;
}

namespace runtime::sched {

// True while the scheduler thread serves posts.
bool is_running();

// Events waiting in the external ring (not counting one being dispatched);
// for tests and benchmarks that must see a post arrive.
unsigned queued_external();

// Drops one reference of a compiled table; frees it at 0. Caller holds the
// scheduler lock.
void table_release(fsm_table_t *table);

}  // namespace runtime::sched

namespace runtime::timer {

// Called by the scheduler thread after its final drain: stops and joins the
// watcher thread of every live stack timer, so none can run once the timer
// locks are freed. Later deletions still release their timers.
void stop_all_for_teardown();

}  // namespace runtime::timer
