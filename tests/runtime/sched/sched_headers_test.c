/* The scheduler, timer and wait-handle headers compile as C11 and their
 * functions link from C. */
#include <stddef.h>

#include "sched/fsm.h"
#include "sched/fsm_ram.h"
#include "os/osal_timer.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"

/* Makes a few calls from C and returns a different non-zero code for the first check that fails.
   The -1 is a value no uint8_t event can have. */
static int g_fallback_event = -1;

static void fallback(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)data;
    if (inst == NULL) g_fallback_event = event;
}

int main(void) {
    /* The result is read right after the call, so the fallback must run before it returns. */
    fsm_event_func_external(NULL, NULL, fallback, NULL, 1);
    if (g_fallback_event != FSM_EVENT_NO_SCHEDULER) return 1;
    fsm_inst_t *inst = fsm_inst_new_fun(NULL);
    if (inst == NULL || inst->table != NULL || inst->state != 0) return 2;
    fsm_inst_free(inst);
    /* 29 February 2000: months count from 0 and years from 1900. */
    osal_rtc_time tm = {0, 0, 0, 29, 1, 100, 0, 0, 0};
    if (osal_rtc_valid_tm(&tm) != 0) return 3;
    uint8_t bits[2] = {0, 0};
    fsm_rand(bits, 0);
    if (bits[0] != 0 || bits[1] != 0) return 4;
    return sizeof(stack_timer_t) >= 7 * sizeof(void *) ? 0 : 5;
}
