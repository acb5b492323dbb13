/* The throughput sample: up to ten timed runs of SSAP write commands or
 * notifications, one task per run, numbered by a send id 0..9, and counting
 * callbacks that count and print every write request the local SSAP server
 * receives and every notification and indication the local SSAP client
 * receives.
 *
 * The start and configuration calls run on the caller's thread; each run
 * sends from a task of its own, which nobody joins (it is detached at once);
 * the counting callbacks run on the service task and print on standard
 * output.
 *
 * Compiles as C11 and as C++. */
#ifndef SLE_SAMPLE_PERFORMANCE_H
#define SLE_SAMPLE_PERFORMANCE_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "sle_ssap_client.h"
#include "sle_ssap_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of send ids (0..9). */
#define SLE_PERFORMANCE_SEND_IDS 10u

/* Results of the calls below. */
#define SLE_PERFORMANCE_OK 0u
#define SLE_PERFORMANCE_PARAM_ERROR 4u /* send id 10 or more, zero write length, copy failure of a write */
#define SLE_PERFORMANCE_BUSY 5u        /* configuration of a running id, or the task did not start */
#define SLE_PERFORMANCE_RUNNING 17u    /* a run of this send id is active */
#define SLE_PERFORMANCE_COPY_ERROR 21u /* copy failure of a notify run */
#define SLE_PERFORMANCE_NO_MEMORY 22u

/* A configuration: packets per run, milliseconds before the first packet,
 * the gap after each packet and each failed try in units of 125 us (kept as
 * whole milliseconds: interval * 125 / 1000). It stays for later runs. */
typedef struct {
    uint16_t total_num;
    uint16_t delay;
    uint16_t interval;
    uint8_t send_id;
} sle_performance_cfg_t;

/* The start of a run: id is the SSAP client id of a write run and the SSAP
 * server id of a notify run. The caller keeps data; the sample copies it. */
typedef struct {
    uint32_t id;
    uint32_t conn_id;
    uint32_t handle;
    uint32_t type;
    uint32_t data_len;
    const uint8_t *data;
    uint8_t send_id;
} sle_performance_send_req_t;

static_assert(sizeof(sle_performance_cfg_t) == 8, "configuration layout");
static_assert(sizeof(sle_performance_send_req_t) == (sizeof(void *) == 8 ? 40 : 28), "start request layout");

/* Stores the configuration of an idle send id: 0; 4 for send id 10 or more
 * (or no record); 5 while a run of that id is active. */
BT_EXPORT uint32_t sle_sample_performance_cfg(const sle_performance_cfg_t *cfg);
/* Starts a run of ssapc_write_cmd from the task "write_performance": 0; 4
 * bad send id, zero length or copy failure; 17 active; 22 no memory; 5 the
 * task did not start. */
BT_EXPORT uint32_t sle_sample_performance_ssapc_write(const sle_performance_send_req_t *req);
/* Starts a run of ssaps_notify_indicate from the task "notify_performance":
 * 0; 4 bad send id; 17 active; 22 no memory; 21 copy failure; 5 the task did
 * not start. Length 0 sends no value. */
BT_EXPORT uint32_t sle_sample_performance_ssaps_notify(const sle_performance_send_req_t *req);
/* Fill the entry of the request's send id for a write or notify run (the
 * data copied); the start calls use them. Results as above. */
BT_EXPORT uint32_t sle_sample_get_ssapc_write_param(const sle_performance_send_req_t *req);
BT_EXPORT uint32_t sle_sample_get_ssaps_notify_param(const sle_performance_send_req_t *req);
/* The task bodies; arg points to the u16 send id kept in the run's entry. */
BT_EXPORT int sle_sample_performance_ssapc_write_task(void *arg);
BT_EXPORT int sle_sample_ssaps_notify_performance_task(void *arg);

/* Zero the notification and indication counts of the local client: 0. */
BT_EXPORT uint32_t sle_sample_performance_clean_server_recv_pkt_count(void);
/* Zero the write-request count of the local server: 0. */
BT_EXPORT uint32_t sle_sample_performance_clean_client_recv_pkt_count(void);
/* Registers the counting server table (slot 7 only) and the counting client
 * table (slots 7 and 8 only), replacing the tables registered before; the
 * bitwise OR of the two results. */
BT_EXPORT uint32_t sle_sample_performance_reg_recv_cbks(void);

BT_EXPORT void sle_sample_performance_ssaps_write_request_cbk(uint8_t server_id, uint16_t conn_id,
                                                              const ssaps_req_write_t *request, uint32_t status);
BT_EXPORT void sle_sample_performance_ssapc_notification_cbk(uint8_t client_id, uint16_t conn_id,
                                                             ssapc_handle_value_t *value, uint32_t status);
BT_EXPORT void sle_sample_performance_ssapc_indication_cbk(uint8_t client_id, uint16_t conn_id,
                                                           ssapc_handle_value_t *value, uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
