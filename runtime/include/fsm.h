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

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FSM_EVENT_DATA 0xA3
#define FSM_EVENT_TEARDOWN 204
#define FSM_EVENT_NO_SCHEDULER 221

typedef struct fsm_inst fsm_inst_t;

/* Runs on the scheduler thread; called with a null instance it only
 * releases (or passes on) data. */
typedef void (*fsm_handler_t)(fsm_inst_t *inst, uint8_t event, void *data);

typedef struct {
    fsm_inst_t *inst;
    void *data;
    fsm_handler_t handler;
    fsm_handler_t fallback;
    uint8_t event;
} fsm_event_t;

/* One row of a state/event table given to fsm_new_func. */
typedef struct {
    uint8_t state;
    uint8_t event;
    fsm_handler_t func;
} fsm_row_t;

/* (event id, function number) pair of a compiled table. */
typedef struct {
    uint8_t event;
    uint8_t func;
} fsm_pair_t;

/* A compiled, reference-counted state/event table. index holds
 * state_count * 4 + 1 entries: the pairs of (state, event & 3) are
 * pairs[index[state * 4 + b] .. index[state * 4 + b + 1]). */
typedef struct {
    uint8_t *index;
    fsm_pair_t *pairs;
    fsm_handler_t *funcs;
    fsm_handler_t default_func;
    uint8_t ref;
    uint8_t state_count;
} fsm_table_t;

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

BT_EXPORT void fsm_rand(uint8_t *buffer, uint8_t bits);
BT_EXPORT fsm_table_t *fsm_new_func(const fsm_row_t *rows, fsm_handler_t default_func, uint8_t row_count,
                                    uint8_t state_count);
BT_EXPORT fsm_table_t *fsm_dup(fsm_table_t *table);
BT_EXPORT fsm_handler_t fsm_get_func_by_st_ev(const uint8_t *index, const fsm_pair_t *pairs,
                                              fsm_handler_t const *funcs, uint8_t state, uint8_t event);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(fsm_event_t) == 5 * sizeof(void *), "fsm_event_t is five machine words");

#endif
