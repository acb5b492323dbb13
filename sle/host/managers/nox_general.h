/* The general-command modules: channel sounding (module 8), the factory RF
 * test (module 9) and glp (module 10). Commands arrive as nox_general_cmd_t
 * records through the stack manager; the controller's answers leave as
 * nox_general_evt_t records through confirmation 42. Scheduler thread only. */
#ifndef NOX_GENERAL_H
#define NOX_GENERAL_H

#include <stdint.h>

#include "access/nox_aa_general.h"
#include "sched/fsm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Processors registered with the stack manager; the record stays the
 * caller's. */
void nox_hadm_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record);
void nox_factory_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record);
void nox_glp_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record);

void nox_hadm_general_cmdevt_reg(void);
void nox_factory_general_cmdevt_reg(void);
void nox_glp_general_cmdevt_reg(void);

#ifdef __cplusplus
}
#endif

#endif
