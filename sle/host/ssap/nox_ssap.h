/* The SSAP manager: start and stop with the stack, SSAP's registration as
 * protocol 1 of the cs layer with its PDU sender on channel 10, one
 * transport link per connection, the receive dispatch of channel 10, and the
 * flow control that lets application threads wait for room to send.
 *
 * Threads: everything runs on the scheduler thread except the flow-control
 * settings and ssap_waitfor_single_time / nox_ssap_qos_is_busy, which
 * application threads call. The settings and the waiter's handle are atomics;
 * g_ssap_lock, created at the first start and kept for the whole process,
 * lets one application thread wait at a time. */
#ifndef NOX_SSAP_H
#define NOX_SSAP_H

#include <stdint.h>

#include "data/bt_list.h"
#include "data/buff.h"
#include "hci/nox_hci_data.h"
#include "sched/fsm.h"
#include "ssap/cs_tl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSAP_TCID 10u
#define SSAP_RECV_MAX 1500u
#define SSAP_WAIT_HANDLE_ID 28u
#define SSAP_WAITFOR_OFF 0xFFFFu
/* ssap_waitfor_single_time results. */
#define SSAP_WAIT_FREE 0u
#define SSAP_WAIT_OFF 4u
#define SSAP_WAIT_BUSY 17u

/* SSAP's lists, registered with the cs layer as protocol 1. */
extern list_t g_ssap_service_range_list;
extern list_t g_ssap_item_list;
extern list_t g_ssap_tl_list;
/* The MTU of new transport links. */
extern uint16_t g_ssaps_mtu_default;

/* ---- start and stop (scheduler thread) ---------------------------------- */

void nox_ssap_init(void);
void nox_ssap_cleanup(void);
void nox_ssaps_init(void);
void nox_ssaps_deinit(void);
/* Registers protocol 1 and logs "nox ssap init  ok". */
void ssaps_init(void);
void ssaps_deinit(void);
/* Protocol 1's sender: the buffer on channel 10 to the link's peer through
 * the transmission manager, which owns it from then on. 0 sent, 2 queued,
 * 5 no device link or refused, 22 no memory (the buffer freed). */
uint32_t ssaps_pdu_data_send(buff_t *buffer, cs_tl_t *link);

/* ---- transport links (scheduler thread) --------------------------------- */

/* A new link in status 2 on channel 10 with the connection handle and the
 * default MTU, appended to the SSAP link list; null for a length other than
 * 6 or no memory. */
cs_tl_t *nox_ssap_create_tl_link_by_addr(const uint8_t address[6], uint8_t length, uint16_t conn_handle);
/* Unlinks the peer's link, ends its work with the reason and frees it. */
void nox_ssap_delete_tl_link_by_addr(const uint8_t address[6], uint8_t length, uint8_t reason);
/* The device type of the link of conn_handle may now be stored (remote
 * version event, capability answer): a discovery waiting for it goes. */
void ssapc_dev_type_settled(uint16_t conn_handle);

/* ---- receive (scheduler thread) ----------------------------------------- */

/* The handler of fixed channel 10: copies the record and its buffer and
 * posts the copy for the dispatch; the record stays the caller's. */
void ssap_recv_tm_data_cbk(uint8_t event, nox_acb_data_t *data);
/* The posted handler: dispatches on the peer's link and frees the copy. */
void ssap_recv_data_ind_cbk(fsm_inst_t *inst, uint8_t event, void *copy);
void ssap_recv_data_ind_dispatch(cs_tl_t *link, buff_t *buffer);
/* 0 request, 1 response. */
uint8_t ssap_check_type_by_opcode(uint8_t opcode, const cs_trans_t *trans);
void ssap_recv_data_ind_req(cs_tl_t *link, uint8_t opcode, const uint8_t *pdu, uint16_t length);
void ssap_recv_data_ind_rsp(cs_tl_t *link, const uint8_t *pdu, uint16_t length, uint8_t opcode);

/* Test-only: sees every PDU the dispatch hands to a handler, just before the
 * handler runs (null: none). Scheduler thread. */
typedef void (*ssap_recv_observer_t)(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssap_set_recv_observer_for_test(ssap_recv_observer_t observer);

/* The handlers of the dispatch: (link, PDU from its opcode, PDU length). */
void ssaps_exchange_info_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssaps_read_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssaps_read_by_uuid_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssaps_write_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssaps_write_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssaps_indicate_cfm_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssapc_discovery_services_req(cs_tl_t *link, uint8_t opcode, const uint8_t *pdu, uint16_t length);
void ssapc_value_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssapc_exchange_info_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssapc_discovery_services_cfm(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssapc_read_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssapc_read_by_uuid_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssapc_write_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length);

/* ---- flow control --------------------------------------------------------- */

/* Any thread. Budget in packets; busy at 70 %, free again at 50 %. */
void sle_set_ssap_max_buff_size(uint8_t packets);
/* Any thread. The longest wait in ms; 0xFFFF switches waiting off. */
void sle_set_ssap_waitfor_time(uint16_t ms);
uint16_t sle_get_ssap_busy_num(void);
uint16_t sle_get_ssap_recover_num(void);
/* Application thread, before it sends SSAP data: 0 free (or freed while
 * waiting), 4 waiting off, 17 still busy. On the scheduler thread it never
 * waits: 17 when busy. */
uint32_t ssap_waitfor_single_time(uint16_t conn_handle);
/* 1 when the connection's queued packets plus the waiting data events reach
 * the busy threshold; the device link is read on the scheduler thread. */
uint8_t nox_ssap_qos_is_busy(uint16_t conn_handle);
uint8_t nox_ssap_data_send_is_busy_recover(uint16_t queued);
/* Scheduler thread, at every completed-packets event: wakes the waiter once
 * the connection's queue is below the recover threshold. */
void nox_ssap_data_send_busy(uint8_t queued, uint8_t state);
/* True while an application thread waits (test and diagnostics). */
int nox_ssap_has_waiter(void);

#ifdef __cplusplus
}
#endif

#endif
