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

/* The module-11 handler (service task) and the stack-side callbacks of the
 * module-0 table, which only post. */
void btsrv_handle_sle_device_discovery_msg(btsrv_msg_t *msg);
void sle_enable_cmp_cbk(void *status);
void sle_disable_cmp_cbk(void *status);
void btsrv_sle_dfr_cbk(void *code);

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
