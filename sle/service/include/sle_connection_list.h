/* The service layer's connection records, one per peer, at most 20. They are
 * created and deleted on the service task, under the connection list's lock,
 * which each of these functions takes for its own step.
 *
 * A record pointer returned here is valid only on the service task, until
 * the message being handled there ends: another message may delete the
 * record. Other threads use the service layer's locked accessors, which copy
 * or write in one step. */
#ifndef SLE_CONNECTION_LIST_H
#define SLE_CONNECTION_LIST_H

#include <assert.h>
#include <stdint.h>

#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLE_CONN_NODE_MAX 20u
#define SLE_CONN_ID_NONE 0xFFFFu

typedef struct __attribute__((packed)) {
    uint16_t conn_id; /* SLE_CONN_ID_NONE until a connection event sets it */
    sle_addr_t addr;
    uint8_t conn_state; /* 0 created, 1 connected, 2 disconnected */
    uint8_t pair_state; /* 1 not paired, 2 pairing, 3 paired */
    uint8_t link_key[16];
    uint8_t crypto_algo;
    uint8_t key_deriv_algo;
    uint8_t integr_chk_ind;
    uint8_t qos_state; /* 0 normal, 1 busy, 2 full */
} sle_conn_node_t;

sle_conn_node_t *get_conn_node_list(void);
sle_conn_node_t *get_conn_node_by_conn_id(uint16_t conn_id);
sle_conn_node_t *get_conn_node_by_addr(const sle_addr_t *addr);
/* SLE_CONN_ID_NONE when no record has these six address bytes. */
uint16_t get_conn_id_by_addr_only(const uint8_t address[6]);
/* Appends a zero-filled record (conn_id SLE_CONN_ID_NONE, not paired);
 * null when 20 exist or on a failure. Service task only. */
sle_conn_node_t *create_conn_node_by_addr(const sle_addr_t *addr);
void sle_delete_conn_node(sle_conn_node_t *node);
/* 1 when no record is connected, else 0. */
uint8_t check_all_conn_node_disconnect(void);
void sle_delete_all_remote_device(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_conn_node_t) == 31, "sle_conn_node_t is 31 packed bytes");

#endif
