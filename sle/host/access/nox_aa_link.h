/* Access adapter, link part: the controller commands of the connection
 * manager, the blocks they exchange with it and the connection-manager event
 * table. Everything runs on the scheduler thread. */
#ifndef NOX_AA_LINK_H
#define NOX_AA_LINK_H

#include <assert.h>
#include <stdint.h>

#include "hci/nox_hci_link.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint16_t local_index;
    uint8_t zero[3];
    sle_addr_t peer;
    uint8_t *param; /* never read: create connection always uses the default block */
} nox_link_establish_req_t;

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint16_t local_index;
    uint8_t zero;
    uint16_t conn_handle;
} nox_link_release_t;

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint16_t local_index;
    uint8_t peer_type;
    uint8_t peer_addr[6];
    uint8_t status;
    uint16_t conn_handle;
    uint16_t interval;
    uint16_t latency;
    uint16_t supervision_timeout;
} nox_link_rsp_t;

/* Parameter block of create connection. */
#define NOX_HCI_CONNECT_PARAM_LEN 27u

/* What the link part asks the connection manager, which registers it at its
 * init: the default parameter block of create connection
 * (NOX_HCI_CONNECT_PARAM_LEN bytes) and the own address of the last announce
 * request (6 bytes, the local address of links made in role 1; null when
 * there is none). The table must outlive the host. */
typedef struct {
    const uint8_t *(*connect_param)(void);
    const uint8_t *(*own_adv_addr)(void);
} nox_aa_link_upper_t;
void nox_aa_link_reg_upper(const nox_aa_link_upper_t *upper);

/* Caller tag: version | (local index << 16). */
uint32_t version_local_index_pack(uint8_t version, uint16_t local_index);
uint8_t version_unpack(uintptr_t word);
uint16_t local_index_unpack(uintptr_t word);

uint32_t nox_access_link_establish_request(const nox_link_establish_req_t *req);
uint32_t nox_access_link_release_request(const nox_link_release_t *block);
uint32_t nox_access_link_establish_cancel(void);
void nox_access_link_connect_param_update(const uint8_t req[23]);
void nox_access_set_acb_low_latency(const uint8_t req[12]);
void nox_access_read_low_latency_param(void);
void nox_access_read_remote_rssi(const uint8_t req[2]);
void nox_access_clear_accept_filter_list(void);
void nox_access_add_device_to_accept_filter_list(const sle_addr_t *entry);
void nox_access_remove_device_from_accept_filter_list(const sle_addr_t *entry);
void nox_access_set_phy(const uint8_t req[10]);
void nox_access_set_mcs(const uint8_t req[3]);
void nox_aa_set_acb_evt_param(const uint8_t req[5]);
void nox_aa_cmd_set_data_len(const uint8_t req[4]);
uint32_t nox_access_link_status_report(uintptr_t arg, uint8_t cfm_type, const void *params, uint16_t length,
                                       uint8_t status);
/* Ends the link's connection on the host's side, as its disconnection would
 * (reason NOX_DISC_REASON_HOST_ENDED), for a connection whose end the
 * controller will not report to this link. With the connection manager's
 * confirmation registered the link is removed and freed on return. */
void nox_access_link_end_connection(nox_device_link_t *link);
void nox_cm_reg_cbk(void);
void nox_cm_unreg_cbk(void);

/* Event handlers of the connection-manager table (each gets a
 * nox_hci_evt_arg_t *). */
void nox_cm_data_length_change_cbk(void *arg);
void nox_cm_connection_cbk(void *arg);
void nox_cm_disconnection_cbk(void *arg);
void nox_cm_read_remote_features_cbk(void *arg);
void nox_cm_read_remote_version_cbk(void *arg);
void nox_cm_connection_update_cbk(void *arg);
void nox_cm_connection_update_replay_cbk(void *arg);
void nox_cm_low_latency_replay_cbk(void *arg);
void nox_cm_read_remote_rssi_cbk(void *arg);
void nox_aa_set_phy_cbk(void *arg);
void nox_cm_set_acb_evt_param_cbk(void *arg);
void nox_cm_command_error_cbk(void *arg);
void nox_cm_own_cancel_cbk(void *arg);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(nox_link_establish_req_t) == 17, "establish request is 17 bytes on 32-bit builds");
#else
static_assert(sizeof(nox_link_establish_req_t) == 21, "establish request is 21 bytes on 64-bit builds");
#endif
static_assert(sizeof(nox_link_release_t) == 6, "release block is 6 packed bytes");
static_assert(sizeof(nox_link_rsp_t) == 19, "nox_link_rsp_t is 19 packed bytes");

#endif
