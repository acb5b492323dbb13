/* The SLE HCI layer: the command queue (credits, time-outs, completion) and
 * the event decoding with its event tables. Everything here runs on the
 * scheduler thread unless a function says it only posts. */
#ifndef NOX_HCI_H
#define NOX_HCI_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "data/bt_list.h"
#include "sched/fsm.h"
#include "os/osal.h"
#include "os/osal_timer.h"
#include "nox_protocol.h"
#include "transport/nox_adapter.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOX_HCI_CMD_FLAGS_PROC 0x10000100u /* queued through nox_hci_cmd_send_proc */
#define NOX_HCI_REASON_TIMEOUT 258u

/* One queued controller command; the payload of a list_t node. */
typedef struct {
    uint32_t flags;
    uint32_t op_index;
    uint16_t opcode;
    uint8_t expected_event;
    uint8_t status_received;
    uint16_t param_len;
    uint8_t *params;
    osal_timer_t *timer;
    uintptr_t arg;
    uint8_t cfm_type;
} nox_hci_cmd_t;

/* Record handed to mode-2 table handlers. */
typedef struct {
    uintptr_t op_ev;  /* low 16 bits: event code or opcode; NOX_HCI_EVT_ERROR_FLAG marks an error completion */
    uintptr_t length; /* parameter length << 16 */
    void *params;     /* event parameters, or the error record {u16 status; u16 opcode} */
    uintptr_t arg;    /* callback argument of the completed command, 0 for other events */
} nox_hci_evt_arg_t;

/* Set in op_ev of a nox_hci_evt_arg_t when the record is not a received
 * event but the end of a failed command (refused, timed out or its parameters
 * rewritten for op_ev 0x11): params then hold the error record. Rows are
 * matched on the low 16 bits only. */
#define NOX_HCI_EVT_ERROR_FLAG 0x80000000u

typedef void (*nox_hci_evt_handler_t)(void *arg);

typedef struct {
    uintptr_t op_ev;
    nox_hci_evt_handler_t handler;
} nox_hci_evt_cbk_t;

/* Removal callback: (node, params, length, status). */
typedef void (*nox_hci_cmd_rmv_cbk_t)(nox_hci_cmd_t *node, const void *params, uint16_t length, uint16_t status);

/* Command queue. */
nox_hci_cmd_t *pack_hci_nox_par(uint32_t op_index, uint8_t cfm_type);
void nox_hci_command_send(nox_hci_cmd_t *node);
void nox_hci_internal_command_send(fsm_inst_t *inst, uint8_t event, void *node);
void nox_hci_command_check_send(void);
void nox_hci_command_remove(nox_hci_cmd_t *node, void *params, uint16_t length, uint16_t reason);
void nox_hci_command_rtx(fsm_inst_t *inst, uint8_t event, void *timer_data);
void nox_hci_ev_command_status_restart_ertx(nox_hci_cmd_t *node);
uint32_t nox_hci_ev_cmd_status_restart_event_rtx(const nox_hci_cmd_t *node);
void *nox_hci_command_error_new(const nox_hci_cmd_t *node, uint16_t status);
void *nox_hci_error_command_argument_modify(void *params, uint16_t op_ev);
void nox_hci_command_clear(void);
nox_hci_cmd_t *nox_hci_command_find_by_op_code(uint16_t opcode);
uint8_t nox_hci_get_event_code_by_opscode(uint32_t op_index);
void nox_hci_reg_cmd_rmv_cbk(nox_hci_cmd_rmv_cbk_t cbk);
void nox_hci_unreg_cmd_rmv_cbk(void);
nox_hci_cmd_rmv_cbk_t nox_hci_get_cmd_rmv_cbk(void);
nox_hci_cmd_t *nox_hci_get_pend_command(void);
nox_hci_cmd_t **nox_hci_get_p_pend_command(void);
list_t *nox_hci_get_command_list(void);
nox_hci_cmd_t *nox_hci_get_command_list_head(void);
uint8_t nox_hci_get_command_number(void);
void nox_hci_set_command_number(uint8_t n);
void nox_hci_decrease_command_number(void);
uint8_t nox_hci_command_check_block(void);
osal_mutex *nox_hci_get_cmd_list_lock(void);
/* Encodes the command into *out (5 + parameter length bytes, allocated here,
 * freed by the caller) and returns the parameter length; *out stays null on
 * failure. */
uint16_t nox_hci_struct_to_stream(const nox_hci_cmd_t *node, uint8_t **out);
void nox_hci_command_encode_send_tl(const nox_hci_cmd_t *node);
void nox_hci_init(void);
void nox_hci_cleanup(void);

/* Event decoding and tables. */

typedef struct {
    uint16_t code;
    uint16_t length;
    uint16_t opcode;
    uint8_t *params;
} nox_hci_evt_t;

void hci_tl_nox_recv_event_proc(fsm_inst_t *inst, uint8_t event, void *block);
uint8_t nox_hci_evt_decode(const nox_hci_evt_block_t *block, nox_hci_evt_t *out);
nox_hci_cmd_t *nox_hci_command_find_by_ev(uint16_t code, uint16_t opcode);
void nox_hci_cbk(uintptr_t arg, void *params, uint16_t length, uint32_t op_ev);
void nox_hci_event_reg_cbks(const nox_hci_evt_cbk_t *rows, uint32_t count);
void nox_hci_event_unreg_cbks(const nox_hci_evt_cbk_t *rows);
void nox_hci_reg_cbk(void);
void nox_hci_unreg_cbk(void);
nox_hci_cmd_t *nox_hci_cmd_find_by_cmd_status_evt(uint16_t opcode);
void nox_hci_ev_command_status(void *params);
void nox_hci_ev_command_error(void *params);
void nox_hci_ev_number_of_completed_packets(void *params);
void nox_hci_ev_dfr_handle(void *params);
/* Smallest parameter length a received event of this code may carry (1 for
 * codes without a stated minimum). */
uint16_t nox_hci_evt_min_len(uint16_t code);
/* 1 when a mode-2 record is an error completion rather than a received event. */
static inline int nox_hci_evt_is_error(const nox_hci_evt_arg_t *arg) {
    return arg != NULL && (arg->op_ev & NOX_HCI_EVT_ERROR_FLAG) != 0;
}
static inline uint16_t nox_hci_evt_arg_len(const nox_hci_evt_arg_t *arg) { return (uint16_t)(arg->length >> 16); }

/* Registers the receive handlers of events and data with the transport
 * adapter; the stack manager calls it before the node is opened. */
void nox_hci_reg_transport(void);

/* What the HCI layer hands upward outside the command results: the DFR
 * report (event 0xFCAA) and, after completed packets, the room a waiting
 * SSAP sender may use (the link's records still queued). The stack manager
 * registers it; the table must outlive the host. */
typedef struct {
    uint32_t (*dfr)(uint8_t code);
    void (*send_window)(uint8_t queued, uint8_t state);
} nox_hci_upper_t;
void nox_hci_reg_upper(const nox_hci_upper_t *upper);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_hci_evt_arg_t) == 4 * sizeof(void *), "nox_hci_evt_arg_t is four pointer-sized words");
static_assert(sizeof(nox_hci_evt_cbk_t) == 2 * sizeof(void *), "nox_hci_evt_cbk_t is two pointer-sized words");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(nox_hci_cmd_t) == 32, "nox_hci_cmd_t is 32 bytes on 32-bit builds");
#else
static_assert(sizeof(nox_hci_cmd_t) == 48, "nox_hci_cmd_t is 48 bytes on 64-bit builds");
#endif

#endif
