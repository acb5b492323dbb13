/* The service modules that enable_sle brings up and disable_sle takes down,
 * beside the announce/seek module (sle_srv_dd). Service-layer internal. */
#ifndef SLE_SRV_MODULES_H
#define SLE_SRV_MODULES_H

#include <stdint.h>

#include "nox_manager_api.h"
#include "nox_tm_api.h"
#include "sched/btsrv_task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each registers its service-task handler and its tables one layer down. */
void btsrv_sle_device_discovery_init(void);
void btsrv_sle_connection_init(void);
void btsrv_sle_transmission_init(void);
void btsrv_sle_ssapc_init(void);
void btsrv_sle_ssaps_init(void);
uint32_t btsrv_sle_hadm_init(void);
void btsrv_sle_factory_init(void);
uint32_t btsrv_sle_glp_init(void);

void btsrv_sle_ssapc_deinit(void);
void btsrv_sle_ssaps_deinit(void);
/* Stops every announce and forgets every announce entry. */
void btsrv_sle_stop_adv(void);
/* Stops seeking: 0, or SLE_ERR_WRONG_STATE when no seek runs. */
uint32_t btsrv_sle_stop_scan(void);

/* The module-11 handler (service task, and the seek-result task for seek
 * results) and the stack-side callbacks of the module-0 table, which only
 * post. */
void btsrv_handle_sle_device_discovery_msg(btsrv_msg_t *msg);
void sle_enable_cmp_cbk(void *status);
void sle_disable_cmp_cbk(void *status);
void btsrv_sle_dfr_cbk(void *code);

/* The module-1 and module-2 slots (scheduler thread): announce events
 * (result: nox_adv_result_t *), seek events, and one seek report
 * (nox_adv_report_info_t *, valid during the call). */
void btsrv_sle_adv_cbk(uint8_t event, void *result);
void btsrv_sle_scan_cbk(uint8_t event, uint8_t status);
void btsrv_sle_adv_report_cbk(void *report);
/* Asks the stack to enable the announce of the id; the outcome is event 3. */
void btsrv_sle_enable_adv(uint8_t announce_id);
/* Asks the stack to enable seeking with the kept filter; the outcome is
 * event 9 (or 10 for a refusal). */
void btsrv_sle_enable_scan(void);
/* Frees a seek result and its data (null is ignored). */
struct sle_seek_result;
void btsrv_sle_free_seek_result(struct sle_seek_result *result);

/* The general-command services: each converter runs on the scheduler
 * thread and only copies and posts; each handler runs on the service task
 * and frees the converter's copy after the application's slot. */
void sle_hadm_evt_proc(const nox_general_evt_t *evt);
void btsrv_handle_sle_hadm_msg(btsrv_msg_t *msg);
void sle_factory_evt_proc(const nox_general_evt_t *evt);
void btsrv_handle_sle_factory_msg(btsrv_msg_t *msg);
void sle_glp_evt_proc(const nox_general_evt_t *evt);
void btsrv_handle_sle_glp_msg(btsrv_msg_t *msg);

/* The transmission service: module-11 slots (scheduler thread) and the
 * module-20 handler (service task). */
void btsrv_sle_data_send_busy_cbk(const nox_tm_busy_t *busy);
void btsrv_sle_data_send_idle_cbk(void);
void btsrv_handle_sle_transmission_msg(btsrv_msg_t *msg);

#ifdef __cplusplus
}
#endif

#endif
