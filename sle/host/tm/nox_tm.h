/* The transmission manager: one logical link per connection (its LCID is
 * the connection handle), dynamic channels numbered by cast type, the frames
 * {u16 TCID; u16 payload length; payload} between the fixed and dynamic
 * channels and the ACB data path, the busy and idle reports toward module
 * 11, and controller data (the security manager's PDUs) in both directions.
 *
 * Threads: everything runs on the scheduler thread except the send
 * (nox_tm_data_send) and nox_tm_find_tcid_by_local_tcid, which application
 * threads call too. One TM lock, alive for the whole process, guards the TM
 * records and the transmission store on every thread; it is never held while
 * a handler, a module-11 slot, the HCI layer or the log is called. */
#ifndef NOX_TM_H
#define NOX_TM_H

#include <assert.h>
#include <stdint.h>

#include "access/nox_aa_secu.h"
#include "managers/nox_dm.h"
#include "nox_tm_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOX_TM_TCID_SIGNAL 0x0002u
#define NOX_TM_TCID_SSAP 0x000Au
#define NOX_TM_TCID_FIXED_END 0x0100u /* below: fixed channels */
#define NOX_TM_FRAME_HEAD 4u
#define NOX_TM_CAST_UNICAST 0u
#define NOX_TM_CAST_MULTICAST 1u
#define NOX_TM_CAST_BROADCAST 2u
#define NOX_TM_EVT_DATA_IND 7u

/* The frame head on the air, little-endian. */
typedef struct __attribute__((packed)) {
    uint16_t tcid;
    uint16_t length;
} nox_tm_frame_header_t;

/* Results: 0 success, 2 queued, 5 exists or failure, 12 no memory, 21 copy
 * failed. */
#define NOX_TM_QUEUED 2u

/* Manager start and stop (scheduler thread). */
void nox_tm_init(void);
void nox_tm_cleanup(void);
/* Appends a handler for a fixed channel; the first one registered for a
 * number is the one used. */
void nox_tm_reg_fixed_tcid_cbk(uint16_t tcid, nox_fixed_tcid_handler_t handler);

/* Logical links. Activation: 0, 5 (already there), 12 (no memory or no
 * store), 21. */
uint16_t nox_tm_default_tcid_activate(uint16_t lcid, const sle_addr_t *peer, const nox_tm_lcid_opt_t *option);
void nox_tm_default_tcid_release(uint16_t lcid, uint16_t reason);

/* Dynamic channels: the new local TCID, or 0. */
uint16_t nox_tm_dynamic_tcid_activate(const uint16_t ids[2], uint8_t attribute, const nox_tm_trans_mode_cfg_t *mode_cfg,
                                      const nox_tm_tcid_ext_t *ext, uint8_t state, uint8_t cast_type);
void nox_tm_dynamic_tcid_release(uint16_t local_tcid, uint16_t reason);
/* Binds the channel to the link (null link when there is no such LCID);
 * null when there is no such channel. */
nox_tm_tcid_t *nox_tm_unicast_connect_req(uint16_t local_tcid, uint16_t lcid);
void nox_tm_unicast_connect_rsp(void);
/* The channel with that local TCID, or null. The record is valid only on
 * the scheduler thread (where channels are freed). */
nox_tm_tcid_t *nox_tm_find_tcid_by_local_tcid(uint16_t tcid);
void nox_tm_lcid_dispatch_tcids(const nox_tm_lcid_t *link, void (*fn)(nox_tm_tcid_t *tcid, uint16_t arg), uint16_t arg);

/* Data path. The send takes the record and its buffer in every case and
 * returns 0 (sent, or dropped by transmission mode), 2 (queued on a channel
 * that is not ready) or 5; any thread. The buffer's data offset must leave
 * the 4 header bytes (9 or more spares the data path a copy). */
uint32_t nox_tm_data_send(nox_acb_data_t *record);
/* The receiver of whole ACB records: posts the frame to the scheduler. */
void nox_tm_data_recv(nox_acb_data_t *record);
void nox_tm_data_recv_core(fsm_inst_t *inst, uint8_t event, void *record);
uint32_t nox_tm_data_send_busy(uint16_t lcid, uint8_t state);
uint32_t nox_tm_data_buffer_idle(void);
void nox_tm_exter_cbk(uint8_t event, void *arg);

/* Controller data for the security manager. */
/* Hands a security PDU to the access adapter, which frees it; returns 0. */
uint32_t nox_tm_controller_data_send(nox_sm_packet_t *packet);
struct nox_aa_cfm;
void nox_tm_send_controller_data_cfm(const struct nox_aa_cfm *cfm);
void nox_tm_recv_controller_data_cfm(const struct nox_aa_cfm *cfm);
void nox_tm_reg_cbk_cfm(void);

/* Signalling on channel 2: the capability request and response.
 * PDU {u8 code; u8 identifier; u16 length; data}, little-endian. */
#define NOX_TM_SIGNAL_HEAD 4u
#define NOX_TM_SIGNAL_CODE_ERROR 0u
#define NOX_TM_SIGNAL_CODE_CAP_REQ 1u
#define NOX_TM_SIGNAL_CODE_CAP_RSP 2u
#define NOX_TM_REQ_STATUS_CAP 0x0001u /* own capability request outstanding */
#define NOX_TM_SIGNAL_RECV_MAX_END 1024u

typedef void (*nox_tm_signal_handler_t)(uint16_t pdu_len, uint16_t lcid, const uint8_t *pdu);
typedef struct {
    nox_tm_signal_handler_t handler;
} nox_tm_signal_table_t;

extern const uint8_t g_capability_signal_byte_len[32];
extern const uint32_t g_tm_support_capability;
extern const uint16_t g_tm_version_default;
extern uint8_t g_tm_signal_capability_count;
extern const nox_tm_signal_table_t g_nox_tm_signal_table[];
extern const uint8_t g_nox_tm_signal_table_size;

/* Any thread: copies the order and posts it to the scheduler. */
void nox_tm_signal_capability_req(const nox_tm_capability_req_t *req);
/* Scheduler thread from here on. */
void nox_tm_signal_capability_req_handle(fsm_inst_t *inst, uint8_t event, void *req);
void nox_tm_signal_capability_rsp(uint16_t lcid, uint8_t identifier, uint32_t requested);
void nox_tm_recv_signal_data_cbk(uint8_t event, nox_acb_data_t *data);
void tm_recv_data_ind_cbk(nox_acb_data_t *copy);
void tm_recv_data_ind_dispatch(uint16_t lcid, buff_t *pdu);
const nox_tm_signal_table_t *nox_tm_get_signal_table(uint8_t code);
uint8_t get_index_in_table(uint8_t code);
uint16_t get_capability_data_len(uint32_t mask);
void get_capability_info(uint8_t bit, uint8_t *out);
void nox_tm_signal_capability_ind(uint16_t pdu_len, uint16_t lcid, const uint8_t *pdu);
void nox_tm_signal_capability_cfm(uint16_t pdu_len, uint16_t lcid, const uint8_t *pdu);
void nox_tm_signal_error_cfm(uint16_t pdu_len, uint16_t lcid, const uint8_t *pdu);
void nox_tm_signal_recv(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_tm_frame_header_t) == NOX_TM_FRAME_HEAD, "frame head is 4 bytes");

#endif
