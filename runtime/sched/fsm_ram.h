/* The names the layers call for the scheduler and the stack timers, each
 * forwarding to the operation behind it (fsm.h, stack_timer.h). */
#ifndef RUNTIME_FSM_RAM_H
#define RUNTIME_FSM_RAM_H

#include <stdint.h>

#include "sched/fsm.h"
#include "sched/stack_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

fsm_inst_t *fsm_inst_new_fun(void *owner);
/* Post with event id 1 and the function as handler and fallback. */
void fsm_evt_func_ex(fsm_inst_t *inst, fsm_handler_t function, void *data);
void fsm_event_func_internal_func(fsm_inst_t *inst, fsm_handler_t function, void *data);
/* fsm_get_random(0) mod n; 0 for n = 0. */
uint32_t fsm_random_fun(uint32_t n);

osal_timer_t *fsm_add_timer_func(fsm_inst_t *inst, uint32_t ms, uint8_t event, fsm_handler_t handler, void *data,
                                 const char *label, uintptr_t tag);
/* A timer with a plain callback when inst is null. */
osal_timer_t *fsm_add_timer_lite(fsm_inst_t *inst, uint32_t ms, uint8_t event, void *data, const char *label,
                                 stack_timer_cb_t callback);
osal_timer_t *fsm_restart_timer(osal_timer_t *old_handle, fsm_inst_t *inst, uint32_t ms, uint8_t event,
                                fsm_handler_t handler, void *data, const char *label, uintptr_t tag);
void fsm_del_timer(osal_timer_t **handle);
void *fsm_del_timer2func(osal_timer_t *handle);

#ifdef __cplusplus
}
#endif

#endif
