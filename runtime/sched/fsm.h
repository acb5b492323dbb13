/* The scheduler thread and state-machine instances.
 *
 * One thread runs every protocol handler. Work reaches it as events posted
 * from any thread into an external ring or an internal list; the internal
 * list is always emptied first. A posted event's data belongs to the event
 * until its handler or its fallback takes it: the fallback is called with a
 * null instance and must release (or pass on) the data.
 *
 * Event ids with a meaning here: FSM_EVENT_DATA (counted while queued in the
 * ring), FSM_EVENT_TEARDOWN (fallbacks during a drain) and
 * FSM_EVENT_NO_SCHEDULER (fallbacks when no scheduler runs). */
#ifndef FSM_H
#define FSM_H

#include <assert.h>
#include <stdint.h>

#include "fsm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FSM_EVENT_DATA 0xA3
#define FSM_EVENT_TEARDOWN 204
#define FSM_EVENT_NO_SCHEDULER 221

typedef struct {
    fsm_inst_t *inst;
    void *data;
    fsm_handler_t handler;
    fsm_handler_t fallback;
    uint8_t event;
} fsm_event_t;

struct fsm_inst {
    void *owner;
    fsm_table_t *table;
    uint8_t state;
};

void init_schedule(void);
void fsm_event_func_external(fsm_inst_t *inst, fsm_handler_t handler, fsm_handler_t fallback, void *data,
                             uint8_t event);
void fsm_event_func_internal(fsm_inst_t *inst, fsm_handler_t handler, fsm_handler_t fallback, void *data,
                             uint8_t event);
void fsm_direct_event(fsm_inst_t *inst, uint8_t event, void *data);
void fsm_free(fsm_inst_t *inst, uint8_t event, void *data);
fsm_inst_t *fsm_inst_new_(void *owner);
void fsm_inst_free(fsm_inst_t *inst);
fsm_handler_t fsm_get_func(fsm_inst_t *inst, uint8_t event);
uint16_t fsm_event_func_external_data_num(void);
void schedule_loop_cleanup(void);
void fsm_set_random(uint32_t v);
uint32_t fsm_get_random(uint32_t v);
/* Registers an event (from create_event) that the scheduler raises once its
 * loop has ended and its tear-down is done. Returns 1 when registered, 0
 * when no loop runs (then nothing will raise it). The event replaces any
 * earlier one; null unregisters. */
int schedule_set_end_event(void *ev);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace runtime::sched {
// True on the scheduler thread: a layer's public function posts internally
// there (an external post from the loop itself would wait behind the ring)
// and externally from any other thread.
bool on_scheduler_thread();
}  // namespace runtime::sched
#endif

static_assert(sizeof(fsm_event_t) == 5 * sizeof(void *), "fsm_event_t is five machine words");

#endif
