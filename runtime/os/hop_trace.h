/* Test-only hop trace: the places where work crosses from one thread or
 * layer to the next mark themselves here, and a benchmark that registers a
 * hook learns when each was passed (the hook reads the clock). Without a
 * hook a mark costs one relaxed load; production never registers one. The
 * hook runs on the marking thread, inside whatever that thread holds, so it
 * only records. */
#ifndef HOP_TRACE_H
#define HOP_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HOP_POST_EXTERNAL = 1, /* an event enters the scheduler's external ring */
    HOP_POST_INTERNAL,     /* an event enters the scheduler's internal list */
    HOP_SCHED_RUN,         /* the scheduler thread takes an event */
    HOP_NODE_WRITE,        /* a packet is written to the controller node */
    HOP_NODE_READ,         /* the receive thread has read a packet */
    HOP_PROC_TAKE,         /* the processing thread takes a packet */
    HOP_TM_SEND,           /* the transmission manager sends a frame */
    HOP_TM_RECV,           /* the transmission manager takes a received frame */
    HOP_SSAP_RECV,         /* an SSAP PDU reaches its dispatch */
    HOP_SSAP_SLOT,         /* an SSAP result reaches an application slot */
    HOP_TIMER_ADD,         /* a stack timer is created and started */
    HOP_TIMER_DEL,         /* a stack timer has been deleted */
    HOP_SIM_RELAY,         /* the simulated air hands a record to the peer */
    HOP_APP = 32           /* the first of the benchmark's own marks */
};

typedef void (*hop_trace_hook_t)(uint8_t hop);

/* Registers the hook (null: none). */
void hop_trace_set_hook(hop_trace_hook_t hook);
void hop_trace_mark(uint8_t hop);

#ifdef __cplusplus
}
#endif

#endif
