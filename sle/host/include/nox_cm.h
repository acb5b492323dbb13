/* Connection manager: the request and state records, the default parameter
 * block of create connection, and the confirmations that enable and disable
 * need (accept-filter-list size, reset). */
#ifndef NOX_CM_H
#define NOX_CM_H

#include <assert.h>
#include <stdint.h>

#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint16_t local_index;
    sle_addr_t peer;
    uint8_t *param;  /* optional 8-byte caller block */
} nox_conn_req_t;

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint16_t local_index;
    uint8_t state;
    uint8_t status;
    uint16_t conn_handle;
    sle_addr_t peer;
} nox_conn_state_t;

#define NOX_HCI_CONNECT_PARAM_LEN 27u

struct nox_aa_cfm;
void nox_cm_init(void);
void nox_cm_cleanup(void);
void nox_cm_reg_cbk_cfm(void);
void nox_hci_connect_param_init(void);
const uint8_t *nox_get_hci_connect_param(void);
uint8_t nox_get_initiator_filter_policy(void);
void nox_set_hci_default_connect_param(const uint8_t record[13]);
uint32_t nox_read_accept_filter_list_size(uint8_t *out);
void nox_read_access_filter_list_size_cfm(const struct nox_aa_cfm *cfm);
void nox_reset_cfm(const struct nox_aa_cfm *cfm);
/* Posts the release of a connection; the stack owns req (and its block). */
uint32_t nox_connection_release_request(nox_conn_req_t *req);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(nox_conn_req_t) == 14, "nox_conn_req_t is 14 bytes on 32-bit builds");
#else
static_assert(sizeof(nox_conn_req_t) == 18, "nox_conn_req_t is 18 bytes on 64-bit builds");
#endif
static_assert(sizeof(nox_conn_state_t) == 14, "nox_conn_state_t is 14 packed bytes");

#endif
