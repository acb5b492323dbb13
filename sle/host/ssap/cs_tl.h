/* cs transport links and client transactions.
 *
 * Every connected peer has one transport link per protocol, a node of the
 * protocol's link list (cs_db.h). A link runs a queue of client tasks, one in
 * progress at a time, and holds at most one open transaction: the last PDU
 * sent that the peer must answer, guarded by the 12000 ms timer "CSRTX".
 * Client requests and indications share that one transaction slot.
 *
 * Scheduler thread only; nothing here takes a lock.
 *
 * Ownership: a link's open transaction and its timer belong to the link; the
 * timer's data is a heap cell holding the link pointer, freed with the timer
 * or, when the timer fires, once by its expiry. A task owns its user context
 * and frees it with itself. The event record handed to a task's callback
 * belongs to the callback. */
#ifndef CS_TL_H
#define CS_TL_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "data/bt_list.h"
#include "os/osal_timer.h"
#include "sched/fsm.h"
#include "ssap/cs_db.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Link status: new tasks start only in 0 or 2; value PDUs go only to 2. */
#define CS_TL_STATUS_READY 2u
/* Mask bit 0: the head task is in progress. */
#define CS_TL_MASK_TASK_RUNNING 0x01u

/* Transaction flags: bit 7 means the peer must answer. */
#define CS_TRANS_FLAG_ANSWER 0x80u
#define CS_TRANS_CLIENT_REQ 0x81u
#define CS_TRANS_INDICATION 0x83u
#define CS_TRANS_RESPONSE 0x02u
#define CS_TRANS_NOTIFICATION 0x05u

/* "CSRTX": the time a peer has to answer. */
#define CS_TL_TRANS_TIMEOUT_MS 12000u
#define CS_TL_TRANS_TIMER_EVENT 1u

/* Task events and error codes. */
#define CS_TASK_EVENT_STATUS 7u
#define CS_TASK_EVENT_COMPLETE 8u
#define CS_TASK_ERR_TIMER 5u      /* the transaction's timer did not start */
#define CS_TASK_ERR_TIMEOUT 0xEEu /* no answer within the transaction time */

typedef struct cs_task cs_task_t;

/* An open transaction (heap record). */
typedef struct {
    uint8_t flags;
    uint8_t op; /* the opcode the answer carries: the sent PDU's + 1 */
    void *data; /* owned by the transaction; freed with it */
} cs_trans_t;

/* A node of a protocol's link list; fields in this order. */
struct cs_tl {
    osal_timer_t *timer; /* the running "CSRTX", null when none */
    cs_trans_t *trans;   /* the open transaction, null when none */
    list_t tasks;        /* cs_task_t, head first */
    uint8_t addr[6];
    uint16_t lcid; /* the connection handle */
    uint16_t tcid;
    uint8_t protocol;
    uint16_t mtu;
    uint8_t status;
    uint8_t mask;
    /* The expected opcode of a client request's transaction that an
     * indication replaced while the task was in progress; 0 when none. The
     * indication's confirm opens it again. */
    uint8_t replaced_op;
    /* Open from the link's creation until the peer's device type is stored,
     * at most SSAPC_TYPE_WAIT_MS ("SSAPDT"): a discovery at the head of the
     * tasks waits in it (ssapc_discovery.cpp). Null when closed. */
    osal_timer_t *type_timer;
};

/* Task send function: builds and sends the task's PDU. */
typedef void (*cs_task_send_t)(cs_tl_t *link, cs_task_t *task);

/* The head every task starts with. */
typedef struct {
    uint8_t addr[6];
    void *user;               /* the request the task serves; freed with the task */
    cs_event_cbk_t event_cbk; /* (user, event, cs_task_event_t *) */
    uint32_t word;            /* 0xFFFFFFFF */
    uint8_t protocol;
} cs_task_head_t;

/* A task: a list node of the size its creator gives, zero-filled; the
 * creator's own fields follow these. */
struct cs_task {
    cs_task_head_t head;
    cs_task_send_t send;
    uint8_t status; /* kept for event 7 */
    uint8_t task_id;
};

/* The record given to a task's callback (heap, freed by the callback's
 * owner). */
typedef struct __attribute__((packed)) {
    uint8_t addr[6];
    uint8_t status;
    uint8_t task_id;
    uint8_t error;
} cs_task_event_t;

/* ---- tasks -------------------------------------------------------------- */

void cs_tl_connect_init(cs_task_head_t *head, const uint8_t peer[6], void *user, cs_event_cbk_t event_cbk,
                        uint8_t protocol);
/* A zero-filled task node of size bytes (at least sizeof(cs_task_t)) with the
 * head copied in; null on no memory. */
cs_task_t *cs_task_target(uint16_t size, const cs_task_head_t *head, uint8_t task_id, cs_task_send_t send);
/* Starts the head task when the link's status allows it. */
void cs_task_create_tl_connection(cs_tl_t *link);
/* Starts the head task when none is in progress. */
void cs_task_send(cs_tl_t *link);
/* Completes the task: event 8 to its callback, freed; then the next task
 * starts, or the link's work ends when the queue is empty. */
void cs_task_complete(cs_tl_t *link, cs_task_t *task, uint8_t error);
/* Completes the head task with the reason. */
void cs_task_error_cfm(cs_tl_t *link, uint8_t reason);
void cs_task_more_handles(cs_tl_t *link, const uint32_t *current_handle, uint16_t last_handle);
void cs_task_cbk(cs_task_t *task, uint8_t code, uint8_t event);
void cs_task_free(cs_task_t *task);

/* ---- the link's work ---------------------------------------------------- */

/* Closes the open transaction, sets status 2 and completes every queued task
 * with the error; no further task starts meanwhile. */
void cs_tl_done(cs_tl_t *link, uint8_t error);
/* Opens a transaction when flags bit 7 is set, then sends the PDU (data of a
 * cs_pdu_new buffer, which this takes). */
void cs_tl_trans_init(cs_tl_t *link, uint8_t *pdu, uint8_t flags);
/* Opens again the client request's transaction that an indication replaced,
 * when the head task is still in progress; nothing is sent. */
void cs_tl_trans_resume(cs_tl_t *link);
/* Closes the open transaction and deletes the link's timer. */
void cs_tl_trans_done(cs_tl_t *link);
/* The "CSRTX" expiry; cell is the timer's heap cell holding the link. */
void cs_tl_timeout(fsm_inst_t *inst, uint8_t event, void *cell);

/* ---- look-ups: the first link of the protocol, or null ------------------ */

cs_tl_t *cs_find_tl_by_addr(uint8_t protocol, const uint8_t peer[6]);
cs_tl_t *cs_tl_find_by_lcid(uint8_t protocol, uint16_t lcid);
cs_tl_t *cs_tl_find_by_tcid(uint8_t protocol, uint16_t tcid);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(cs_task_event_t) == 9, "task event record is 9 bytes");
static_assert(offsetof(cs_task_event_t, error) == 8, "the completion code is its last byte");

#endif
