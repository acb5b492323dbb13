// Forwarders of the scheduler and stack-timer names the layers call.
#include "sched/fsm_ram.h"

extern "C" {

fsm_inst_t *fsm_inst_new_fun(void *owner) { return fsm_inst_new_(owner); }

void fsm_evt_func_ex(fsm_inst_t *inst, fsm_handler_t function, void *data) {
    // The function is also the fallback, so it must accept a null instance and still release the
    // data. It then sees event 1 if the instance is null or freed, 204 in a drain, 221 if nothing
    // was queued.
    fsm_event_func_external(inst, function, function, data, 1);
}

void fsm_event_func_internal_func(fsm_inst_t *inst, fsm_handler_t function, void *data) {
    // If the instance is freed first, fsm_inst_free itself calls the function, on the freeing
    // thread.
    fsm_event_func_internal(inst, function, function, data, 1);
}

// The zero test prevents a division by zero; otherwise a random word of 23 with n = 10 gives 3.
uint32_t fsm_random_fun(uint32_t n) { return n == 0 ? 0 : fsm_get_random(0) % n; }

osal_timer_t *fsm_add_timer_func(fsm_inst_t *inst, uint32_t ms, uint8_t event, fsm_handler_t handler, void *data,
                                 const char *label, uintptr_t tag) {
    return timer_add_lite(inst, ms, event, handler, data, label, tag);
}

osal_timer_t *fsm_add_timer_lite(fsm_inst_t *inst, uint32_t ms, uint8_t event, void *data, const char *label,
                                 stack_timer_cb_t callback) {
    // The callback travels in the tag word, with the handler left null.
    return timer_add_lite(inst, ms, event, nullptr, data, label, reinterpret_cast<uintptr_t>(callback));
}

osal_timer_t *fsm_restart_timer(osal_timer_t *old_handle, fsm_inst_t *inst, uint32_t ms, uint8_t event,
                                fsm_handler_t handler, void *data, const char *label, uintptr_t tag) {
    return timer_restart_lite(old_handle, inst, ms, event, handler, data, label, tag);
}

void fsm_del_timer(osal_timer_t **handle) { timer_del_free_lite(handle); }

void *fsm_del_timer2func(osal_timer_t *handle) { return timer_del_lite(handle); }

}  // extern "C"
