/* One-shot stack timers: an OS timer whose expiry is posted to the
 * scheduler and run there under g_timer_lock.
 *
 * Layers keep only the handle (the osal_timer_t pointer) and delete the
 * timer themselves; deleting returns the data, which the caller then owns.
 * A deletion may come from any thread, including from inside the timer's own
 * expiry; an expiry still queued for a deleted timer runs nothing.
 * An expired timer holds no thread and no descriptor: from its expiry on,
 * only the record its delete needs is left. */
#ifndef STACK_TIMER_H
#define STACK_TIMER_H

#include <stdint.h>

#include "sched/fsm.h"
#include "os/osal_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Plain callback of a timer created without an instance. */
typedef void (*stack_timer_cb_t)(void *data);

typedef struct {
    uintptr_t check; /* bitwise NOT of the record's own address */
    void *self;
    uintptr_t tag; /* last argument of timer_add_lite, unchanged */
    fsm_inst_t *inst;
    void *function; /* fsm_handler_t when inst is set, else stack_timer_cb_t */
    void *data;
    osal_timer_t *timer;
    uint8_t event;
} stack_timer_t;

osal_timer_t *timer_add_lite(fsm_inst_t *inst, uint32_t ms, uint8_t event, fsm_handler_t handler, void *data,
                             const char *label, uintptr_t tag);
void *timer_del_lite(osal_timer_t *handle);
void timer_del_free_lite(osal_timer_t **handle);
osal_timer_t *timer_restart_lite(osal_timer_t *old_handle, fsm_inst_t *inst, uint32_t ms, uint8_t event,
                                 fsm_handler_t handler, void *data, const char *label, uintptr_t tag);
void timer_expire_lite(void *record);
void timer_expire_in_sch_lite(fsm_inst_t *inst, uint8_t event, void *record);

/* Test-only: stack timers run `divisor` times faster (1, the default, is
 * real time; production never changes it). The OS timers are not scaled. */
void stack_timer_set_time_scale(uint32_t divisor);

/* Test-only: timers started while manual is set get no OS timer and no
 * watcher thread, and expire only when stack_timer_expire_all is called, so
 * a test (or a fuzz input) decides when time passes, whatever the duration.
 * stack_timer_expire_all posts the expiry of every manual timer that is
 * running and has not expired yet, in the order they were started; each runs
 * on the scheduler thread as a real expiry does, once, and not at all when
 * the timer is deleted before it runs. */
void stack_timer_set_manual(int manual);
void stack_timer_expire_all(void);

#ifdef __cplusplus
}
#endif

#endif
