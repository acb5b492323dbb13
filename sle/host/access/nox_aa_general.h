/* Access adapter, general-command part: the controller commands of channel
 * sounding (module 8) and the factory RF test (module 9), and the event
 * tables of modules 8, 9 and 10, whose rows wrap the controller's answers
 * into nox_general_evt_t records and raise confirmation 42. Scheduler thread
 * only. */
#ifndef NOX_AA_GENERAL_H
#define NOX_AA_GENERAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
/* The op_ev 0xEE rows of modules 8 and 9: a command of the module that the
 * controller refused or did not answer raises the event its answer would
 * have, with the error's status. */
void nox_aa_evt_hadm_command_error(void *arg);
void nox_aa_evt_factory_command_error(void *arg);

/* Event tables, registered and removed by the modules' init and cleanup. */
void nox_hadm_reg_cbk(void);
void nox_hadm_unreg_cbk(void);
void nox_factory_reg_cbk(void);
void nox_factory_unreg_cbk(void);
void nox_glp_reg_cbk(void);
void nox_glp_unreg_cbk(void);
/* Raises confirmation 42 with the record (length = its size). */
void nox_aa_general_evt_cbk(const void *record, uint16_t length);

#ifdef __cplusplus
}
#endif

#endif
