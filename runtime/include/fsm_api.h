/* State/event tables of the scheduler and its random source: the exported part. */
#ifndef FSM_API_H
#define FSM_API_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fsm_inst fsm_inst_t;

/* Runs on the scheduler thread; called with a null instance it only
 * releases (or passes on) data. */
typedef void (*fsm_handler_t)(fsm_inst_t *inst, uint8_t event, void *data);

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

BT_EXPORT void fsm_rand(uint8_t *buffer, uint8_t bits);
BT_EXPORT fsm_table_t *fsm_new_func(const fsm_row_t *rows, fsm_handler_t default_func, uint8_t row_count,
                                    uint8_t state_count);
BT_EXPORT fsm_table_t *fsm_dup(fsm_table_t *table);
BT_EXPORT fsm_handler_t fsm_get_func_by_st_ev(const uint8_t *index, const fsm_pair_t *pairs, fsm_handler_t const *funcs,
                                              uint8_t state, uint8_t event);

#ifdef __cplusplus
}
#endif

#endif
