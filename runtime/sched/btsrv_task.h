/* The service task "btsrv_task": the one thread on which the service layers
 * run application callbacks. Lower layers post btsrv_msg_t records naming the
 * receiving module; the task pops them in order and calls the handler that
 * module registered. Sending never waits: a full queue is an error. */
#ifndef RUNTIME_BTSRV_TASK_H
#define RUNTIME_BTSRV_TASK_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BTSRV_MSG_ID_MAX 23u
#define BTSRV_MSG_NOT_REGISTERED 0x80008010u
#if defined(BT_LE_BUILD)
#define BTSRV_MSG_QUEUE_DEPTH 256u
#else
#define BTSRV_MSG_QUEUE_DEPTH 512u
#endif

/* The receiving module: the row of the handler table. */
typedef enum {
    BTSRV_MSG_LE_LOCAL_MANAGER = 0,
    BTSRV_MSG_LE_GATT_SERVER = 8,
    BTSRV_MSG_LE_GATT_CLIENT = 9,
    BTSRV_MSG_SLE_ANNOUNCE_SEEK = 11,
    BTSRV_MSG_SLE_CONNECTION = 12,
    BTSRV_MSG_SLE_SSAP_SERVER = 13,
    BTSRV_MSG_SLE_SSAP_CLIENT = 14,
    BTSRV_MSG_SLE_CHANNEL_SOUNDING = 15,
    BTSRV_MSG_SLE_RF_TEST = 16,
    BTSRV_MSG_SLE_GLP = 18,
    BTSRV_MSG_SLE_TRANSMISSION = 20,
} btsrv_msg_id_t;

/* Five machine words. Each parameter is a value or a pointer to a heap copy
 * that the receiving handler frees. */
typedef struct {
    uint32_t msg_id;
    uintptr_t param0; /* message type within the module */
    uintptr_t param1;
    uintptr_t param2;
    uintptr_t param3;
} btsrv_msg_t;

typedef void (*btsrv_msg_handler_t)(btsrv_msg_t *msg);

void btsrv_task_init(void);
/* Ids of 23 and above are ignored. */
void btsrv_register_msg_handle_func(uint32_t msg_id, btsrv_msg_handler_t handler);
/* 0 when queued; BTSRV_MSG_NOT_REGISTERED for an id without handler; -1
 * (as a u32) when the queue is full. A message not queued leaves the records
 * its parameters point to with the sender. */
uint32_t btsrv_send_simple_msg(uint32_t msg_id, uintptr_t param0, uintptr_t param1, uintptr_t param2, uintptr_t param3);
void btsrv_handle_task_msg(btsrv_msg_t *msg);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(btsrv_msg_t) == 5 * sizeof(void *), "btsrv_msg_t is five machine words");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(btsrv_msg_t) == 20, "btsrv_msg_t is 20 bytes on 32-bit builds");
#else
static_assert(sizeof(btsrv_msg_t) == 40, "btsrv_msg_t is 40 bytes on 64-bit builds");
#endif

#endif
