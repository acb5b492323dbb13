/* Connections through the SLE service layer: connect and disconnect peers,
 * connection parameters, PHY, MCS, data length, RSSI, ACB event parameters,
 * pairing, pair states, bonded peers and stored keys, and the application's
 * connection callback tables.
 *
 * Results: 0, or one of sle_errcode.h; a lower result n is SLE_ERR_BASE + n.
 * Every slot of a table runs on the service task ("btsrv_task"), one message
 * at a time, table after table in registration order; an empty slot is
 * skipped. Records handed to a slot live until it returns. */
#ifndef SLE_CONNECTION_MANAGER_H
#define SLE_CONNECTION_MANAGER_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "nox_types.h"
#include "sle_errcode.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t interval_min;
    uint16_t interval_max;
    uint16_t max_latency;
    uint16_t supervision_timeout;
} sle_connection_param_update_req_t;

typedef struct {
    uint16_t interval;
    uint16_t latency;
    uint16_t supervision_timeout;
} sle_connection_param_update_evt_t;

/* Also the application's PHY request. */
typedef struct {
    uint8_t tx_format;
    uint8_t rx_format;
    uint8_t tx_phy;
    uint8_t rx_phy;
    uint8_t tx_pilot_density;
    uint8_t rx_pilot_density;
    uint8_t g_feedback;
    uint8_t t_feedback;
} sle_set_phy_t;

typedef struct {
    uint16_t conn_id;
    uint16_t interval_min;
    uint16_t interval_max;
    uint16_t max_latency;
    uint16_t supervision_timeout;
} sle_connection_param_update_t;

/* The defaults of later connections, passed down unchecked. */
typedef struct {
    uint8_t initiator_filter_policy;
    uint8_t phy_select_2; /* the second PHY selection of create connection */
    uint8_t phy_select_1; /* the first */
    uint16_t scan_interval;
    uint16_t scan_window;
    uint16_t min_interval;
    uint16_t max_interval;
    uint16_t timeout;
} sle_default_connect_param_t;

/* The outcome of an authentication (slot 3, on success). */
typedef struct {
    uint8_t link_key[16];
    uint8_t crypto_algo;
    uint8_t key_deriv_algo;
    uint8_t integr_chk_ind;
    uint8_t bond_status;
} sle_auth_info_t;

/* One key of the application's list for sle_set_smp_keys (27 bytes). */
typedef struct __attribute__((packed)) {
    sle_addr_t addr;
    uint8_t key[16];
    uint8_t algo[3]; /* crypto, key derivation, integrity check */
    uint8_t reserved; /* not passed on */
} sle_smp_key_t;

typedef struct {
    /* conn_state 1 connected, 2 disconnected (also a failed connect);
     * pair_state 1 not paired, 2 pairing, 3 paired; disc_reason the
     * controller's status of the disconnection (0 on connect). */
    void (*connect_state_changed_cb)(uint16_t conn_id, const sle_addr_t *addr, uint8_t conn_state,
                                     uint8_t pair_state, uint8_t disc_reason);
    /* The peer asks for new parameters; status is always 0. */
    void (*connect_param_update_req_cb)(uint16_t conn_id, uint32_t status,
                                        const sle_connection_param_update_req_t *param);
    /* status: the controller's result byte. */
    void (*connect_param_update_cb)(uint16_t conn_id, uint32_t status, const sle_connection_param_update_evt_t *param);
    /* info is null on failure. */
    void (*auth_complete_cb)(uint16_t conn_id, const sle_addr_t *addr, uint32_t status, const sle_auth_info_t *info);
    void (*pair_complete_cb)(uint16_t conn_id, const sle_addr_t *addr, uint32_t status);
    /* status 0, or SLE_ERR_FAIL when the controller refused the read. */
    void (*read_rssi_cb)(uint16_t conn_id, int8_t rssi, uint32_t status);
    /* Never called in this system. */
    void (*low_latency_cb)(uint8_t id, const sle_addr_t *addr, uint8_t value);
    /* status 0, or SLE_ERR_AUTH_FAIL for a failure status of the controller. */
    void (*set_phy_cb)(uint16_t conn_id, uint32_t status, const sle_set_phy_t *param);
    void (*pair_remove_cb)(const sle_addr_t *addr, uint32_t status);
} sle_connection_callbacks_t;

/* Each of these gives SLE_ERR_NOT_ENABLED while SLE is not on, before any
 * other check. */

/* 0 without a request when that address (type and address) is connected. The
 * outcome reaches connect_state_changed_cb. */
BT_EXPORT uint32_t sle_connect_remote_device(const sle_addr_t *addr);
/* SLE_ERR_WRONG_STATE when the address has no record; 0 without a request
 * when it is disconnected. The link is found by the six address bytes. */
BT_EXPORT uint32_t sle_disconnect_remote_device(const sle_addr_t *addr);
/* Releases every record not disconnected, from the first; stops at the first
 * lower failure (SLE_ERR_BASE + n). Never checks the state. */
BT_EXPORT uint32_t sle_disconnect_all_remote_device(void);
/* Connected conn_id only (else SLE_ERR_WRONG_STATE); outcome on
 * connect_param_update_cb of both sides. */
BT_EXPORT uint32_t sle_update_connect_param(const sle_connection_param_update_t *param);
BT_EXPORT uint32_t sle_default_connection_param_set(const sle_default_connect_param_t *param);
/* These four need a connected conn_id (else SLE_ERR_WRONG_STATE). */
BT_EXPORT uint32_t sle_set_phy_param(uint16_t conn_id, const sle_set_phy_t *param);
BT_EXPORT uint32_t sle_set_mcs(uint16_t conn_id, uint8_t mcs);
BT_EXPORT uint32_t sle_set_data_len(uint16_t conn_id, uint16_t data_len);
BT_EXPORT uint32_t sle_read_remote_device_rssi(uint16_t conn_id);
/* The controller's answer is only logged. */
BT_EXPORT uint32_t sle_set_acb_evt_param(uint16_t conn_id, uint16_t evt_interval, uint8_t evt_num);
/* Always SLE_ERR_NOT_SUPPORTED. */
BT_EXPORT uint32_t sle_customize_max_pwr(uint8_t a, uint8_t b);

/* Pairing. A connection record's pair state: 1 not paired (each new
 * connection), 2 pairing, 3 paired (after encryption on this connection).
 * The outcome of a pairing reaches auth_complete_cb (the link key, on a new
 * pairing) and pair_complete_cb (the encryption); a bonded peer's key is
 * stored and handed back to the security manager at every enable. */

/* A connected address only (else SLE_ERR_WRONG_STATE, nothing asked). A
 * paired link is only encrypted again and stays paired. */
BT_EXPORT uint32_t sle_pair_remote_device(const sle_addr_t *addr);
/* The peer's pairing and stored key go, and a connected peer is
 * disconnected; the outcome reaches pair_remove_cb. */
BT_EXPORT uint32_t sle_remove_paired_remote_device(const sle_addr_t *addr);
/* Every pairing ends and every connected paired peer is disconnected; no
 * stored SLE key is left when it returns. 0 while SLE is on; pair_remove_cb
 * is not called. */
BT_EXPORT uint32_t sle_remove_all_pairs(void);
/* SLE_ERR_WRONG_STATE when the address has no record. */
BT_EXPORT uint32_t sle_get_pair_state(const sle_addr_t *addr, uint8_t *state);
/* The number of records in pair state 3. */
BT_EXPORT uint32_t sle_get_paired_devices_num(uint16_t *num);
/* *num: the capacity of addrs in, the count out. SLE_ERR_LIMIT (and *num
 * unchanged) when more peers are paired than addrs holds. */
BT_EXPORT uint32_t sle_get_paired_devices(sle_addr_t *addrs, uint16_t *num);
/* The peers with a stored key. addrs must hold four entries. A failed copy
 * gives 5, as the store gives it (not SLE_ERR_BASE + 5). */
BT_EXPORT uint32_t sle_get_bonded_devices(sle_addr_t *addrs, uint16_t *num);
/* Hands num keys to the security manager as paired peers; nothing is
 * stored. SLE_ERR_INVALID_PARAM for no keys, then SLE_ERR_NOT_ENABLED. */
BT_EXPORT uint32_t sle_set_smp_keys(const sle_smp_key_t *keys, uint8_t num);

/* Registrations never depend on SLE being on and survive disable and enable.
 * The table is copied. Application id 0: a second call replaces the table
 * and keeps its place. */
BT_EXPORT uint32_t sle_connection_register_callbacks(const sle_connection_callbacks_t *cbks);
/* A table of its own under a new application id, stored in *app_id. An id
 * is never held by two tables, and 0 is never handed out; ids start again at
 * 1 after an enable when free. SLE_ERR_NULL_POINTER for a null app_id,
 * SLE_ERR_LIMIT when every id is held, SLE_ERR_ALLOC. A table unregistered
 * while the service task is calling tables may still hear that one event. */
BT_EXPORT uint32_t sle_connection_register_multi_callbacks(const sle_connection_callbacks_t *cbks, uint16_t *app_id);
/* SLE_ERR_INVALID_PARAM when no table has that id (0 may be removed too). */
BT_EXPORT uint32_t sle_connection_unregister_multi_callbacks(uint16_t app_id);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_connection_param_update_req_t) == 8, "four u16");
static_assert(sizeof(sle_connection_param_update_evt_t) == 6, "three u16");
static_assert(sizeof(sle_set_phy_t) == 8, "eight bytes");
static_assert(sizeof(sle_connection_param_update_t) == 10, "five u16");
static_assert(sizeof(sle_default_connect_param_t) == 14, "three u8 and five aligned u16");
static_assert(sizeof(sle_auth_info_t) == 20, "key, three algorithm bytes and the bond status");
static_assert(sizeof(sle_smp_key_t) == 27, "address, key, three algorithm bytes and a spare byte, packed");
static_assert(sizeof(sle_connection_callbacks_t) == 9 * sizeof(void (*)(void)), "nine callback slots");

#endif
