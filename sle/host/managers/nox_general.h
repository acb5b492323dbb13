/* The general-command modules: channel sounding (module 8), the factory RF
 * test (module 9) and glp (module 10). Commands arrive as nox_general_cmd_t
 * records through the stack manager; the controller's answers leave as
 * nox_general_evt_t records through confirmation 42. Scheduler thread only. */
#ifndef NOX_GENERAL_H
#define NOX_GENERAL_H

#include <stdint.h>

#include "sched/fsm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Processors registered with the stack manager; the record stays the
 * caller's. */
void nox_hadm_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record);
void nox_factory_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record);
void nox_glp_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record);

/* Command builders: each takes the command's payload and its length, and
 * queues nothing when the payload is shorter than the command needs. */
void nox_aa_cmd_read_local_channel_sounding_caps(void);
void nox_aa_cmd_read_remote_channel_sounding_caps(const uint8_t *payload, uint16_t len);
void nox_aa_cmd_set_channel_sounding_param(const uint8_t *payload, uint16_t len);
void nox_aa_cmd_set_channel_sounding_enable(const uint8_t *payload, uint16_t len);
void nox_aa_cmd_factory_rf_tx_start(const uint8_t *payload, uint16_t len);
void nox_aa_cmd_factory_rf_rx_start(const uint8_t *payload, uint16_t len);
void nox_aa_cmd_factory_rf_trx_end(void);
void nox_aa_cmd_factory_rf_reset(void);

/* Event-table rows (mode 2). */
void nox_aa_evt_read_local_cs_caps(void *arg);
void nox_aa_evt_read_remote_cs_caps(void *arg);
void nox_aa_evt_set_cs_config(void *arg);
void nox_aa_evt_set_cs_enable(void *arg);
void nox_aa_evt_cs_iq_report(void *arg);
void nox_aa_evt_factory_rf_tx_start(void *arg);
void nox_aa_evt_factory_rf_rx_start(void *arg);
void nox_aa_evt_factory_rf_trx_end(void *arg);
void nox_aa_evt_factory_rf_reset(void *arg);
void nox_aa_evt_cs_glp_report(void *arg);

void nox_hadm_reg_cbk(void);
void nox_hadm_unreg_cbk(void);
void nox_factory_reg_cbk(void);
void nox_factory_unreg_cbk(void);
void nox_glp_reg_cbk(void);
void nox_glp_unreg_cbk(void);
void nox_hadm_general_cmdevt_reg(void);
void nox_factory_general_cmdevt_reg(void);
void nox_glp_general_cmdevt_reg(void);

/* Raises confirmation 42 with the record (length = its size). */
void nox_aa_general_evt_cbk(const void *record, uint16_t length);

#ifdef __cplusplus
}
#endif

#endif
