/* The controller buffer configuration of the ACB data path and its entry
 * points used by the event handlers. */
#ifndef NOX_HCI_DATA_H
#define NOX_HCI_DATA_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "data/buff.h"
#include "sched/fsm.h"
#include "hci/nox_hci_link.h"
#include "nox_hci_data_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint16_t acb_data_len;
    uint8_t acb_free;
    uint16_t icb_data_len;
    uint8_t icb_num;
    uint8_t acb_total;
} nox_tx_data_config_t;

extern nox_tx_data_config_t g_nox_tx_data_config;

typedef void (*nox_acb_data_handler_t)(nox_acb_data_t *record);

/* How the data path tells the transmission side about a link's transmit
 * state (0 idle, 1 busy, 2 full) and about all controller buffers being
 * free again. The access adapter's transmission part registers it; the table
 * must outlive the host. Without it the reports are dropped. */
typedef struct {
    uint32_t (*send_busy)(uint16_t conn_handle, uint8_t state);
    void (*buffer_idle)(void);
} nox_hci_data_state_t;
void nox_hci_reg_data_state(const nox_hci_data_state_t *cbks);

#define NOX_ACB_RECORD_MAX 8192u
#define NOX_QOS_BYTES_MAX 150000u
#define NOX_QOS_RECORDS_MAX 100u

void nox_hci_internal_data_send(fsm_inst_t *inst, uint8_t event, void *record);
uint8_t nox_hci_acl_data_send2tl(nox_device_link_t *link, nox_acb_data_t *record, uint8_t indicator, uint8_t broadcast);
void nox_hci_reg_acb_data_handler(nox_acb_data_handler_t handler);
void nox_hci_reg_acb_data_handler_core(nox_acb_data_handler_t handler);
uint8_t nox_hci_recv_acb_data_header_proc(buff_t *buffer, uint8_t *boundary, uint16_t *handle);
uint8_t nox_hci_acb_data_recv(nox_device_link_t *link, buff_t *buffer, uint8_t boundary);
buff_t *nox_hci_recv_acb_data_recombination(nox_device_link_t *link, buff_t *buffer, uint8_t boundary);
/* 0 queued (or nothing left to queue), 2 refused (record freed). */
uint8_t nox_qos_list_add(nox_device_link_t *link, nox_acb_data_t *record);
void nox_qos_list_free_buf(nox_acb_data_t *record);
void nox_qos_update_water_line(void);
uint8_t nox_qos_state_get_by_byte(void);
uint8_t nox_qos_state_get_by_pkts(uint8_t state, const nox_device_link_t *link);
uint8_t nox_qos_link_available_data_buffer_num_get(const nox_device_link_t *link);
void nox_qos_link_hci_buffer_data_num_add(uint8_t n, nox_device_link_t *link);
/* The per-link water lines [limit, full, busy, leave-full, leave-busy]. */
const uint8_t *nox_qos_link_water_line(void);
/* Queue totals, for tests and statistics. */
uint32_t nox_qos_bytes_queued(void);
uint32_t nox_qos_records_queued(void);

void nox_tx_rx_data_buffer_len_set(uint16_t acb_len, uint8_t acb_num, uint16_t icb_len, uint8_t icb_num);
uint16_t nox_tx_acb_data_len_get(void);
uint8_t nox_tx_acb_data_num_get(void);
void nox_tx_acb_num_add(uint8_t n);
void nox_tx_acb_num_sub(uint8_t n);
uint8_t nox_tx_acb_data_num_compare(void);
void nox_tx_acb_num_set(uint8_t n);
void nox_tx_acb_data_len_set(uint16_t len);
void nox_qos_link_hci_buffer_data_num_sub(uint8_t n, nox_device_link_t *link);
/* All ACB buffers are free again: told to the transmission side. */
void nox_qos_state_idle(void);
void nox_hci_acb_data_buffer_idle(void);
void nox_hci_acb_data_send_pending(void);
void nox_hci_clear_recv_buffer(nox_device_link_t *link);
void nox_qos_list_remove_by_hdl(nox_device_link_t *link);
void hci_tl_nox_recv_acb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer);
void hci_tl_nox_recv_icb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer);

/* Connection generations. A handle's generation counts the connections on
 * it whose disconnection event has been handled (it wraps at 256; that many
 * connections on one handle while one frame waits do not happen), so a frame
 * taken with one generation belongs to a connection that has ended once the
 * generation differs: such a frame is dropped, never handed to the next
 * connection on the handle. Received ACB data carries the generation its
 * handle had when it was read (the transport's mark); a record sent down
 * carries the generation its sender saw the connection in. */
uint8_t nox_hci_conn_generation(uint16_t handle);
/* nox_hci_async_data_send for the connection of that generation (taken by
 * the sender while it knew the connection to be up); the async send without
 * it takes the handle's generation at the call. */
uint32_t nox_hci_async_data_send_for(nox_acb_data_t *record, uint8_t generation);
/* The transport's mark (processing thread): counts the disconnections read,
 * and gives ACB data the count of its handle. */
uint8_t nox_hci_rx_mark(uint8_t type, const uint8_t *packet, size_t length);
/* The event proc's half: whether the event bytes {u16 code; u16 length;
 * parameters} are a disconnection, and of which handle; and the count of a
 * disconnection handled (or dropped unhandled: the count follows the
 * reading), raised once every table has seen it. */
int nox_hci_disconnection_of(const uint8_t *event, size_t length, uint16_t *handle);
void nox_hci_conn_ended(uint16_t handle);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_tx_data_config_t) == 7, "buffer configuration is 7 packed bytes");

#endif
