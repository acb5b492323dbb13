/* The device manager's stores: device links, security-link records and the
 * transmission-channel store. Only the scheduler thread changes them. */
#ifndef NOX_DM_H
#define NOX_DM_H

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

#include "data/bt_list.h"
#include "hci/nox_hci_link.h"
#include "nox_hci_data_api.h"
#include "nox_protocol.h"
#include "nox_types.h"
#include "os/osal_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOX_DM_SECU_LINK_MAX 15u

/* States of a security record. 2 to 4 are the authentication steps. */
#define NOX_SM_STATE_IDLE 0u
#define NOX_SM_STATE_PAIRING 1u
#define NOX_SM_STATE_AUTH 2u
#define NOX_SM_STATE_PAIRED 5u
#define NOX_SM_STATE_ENCRYPTED 6u

typedef struct {
    uint8_t public_key[64];
    uint8_t random[16];
    uint8_t *confirm;
    uint8_t *work;
    uint8_t io_ability;
    uint8_t psk_flag;
} nox_sm_node_t;

typedef struct {
    uint8_t dhkey[32];
    uint8_t link_key[16];
    uint8_t private_key[32];
    sle_addr_t peer_addr;
    nox_device_link_t *device_link;
    nox_sm_node_t gnode;
    nox_sm_node_t tnode;
    uint8_t reserved;
    uint8_t method; /* authentication method, 0 to 5 */
    uint8_t bond;
    uint8_t key_size;
    uint8_t opt0;
    uint8_t opt1;
    uint8_t algo[4];
    uint8_t ext_req;
    uint8_t integr_chk;
    uint8_t status;
    uint8_t wait;
    /* 1 once a pairing completed on the current connection: only then does
     * state 5 count as authenticated (a reconnecting peer proves its key by
     * encrypting). Cleared whenever the record is bound or unbound. */
    uint8_t auth_this_link;
    /* 1 from the posting of an enable-encryption command for the bound link
     * until its encryption change; cleared when the record is bound or
     * unbound. */
    uint8_t encrypt_pending;
    osal_timer_t *timer;
} nox_secu_link_t;

/* The optional link-option block of a logical link: 6 bytes and further
 * data, both owned by the link record. */
typedef struct {
    uint8_t head[6];
    void *data;
} nox_tm_lcid_opt_t;

/* A logical link, one per connection; a zero-filled list node. */
typedef struct {
    sle_addr_t peer;
    uint16_t lcid; /* the connection handle of the link */
    nox_tm_lcid_opt_t *option;
} nox_tm_lcid_t;

/* How a dynamic channel's creator configures its transmission mode. */
typedef struct __attribute__((packed)) {
    uint8_t mode; /* 0 to 3 */
    uint16_t param1;
    uint16_t param2;
    const void *data; /* 10 bytes for mode 1, 6 for mode 3 */
} nox_tm_trans_mode_cfg_t;

/* A creator's extension block; the channel keeps a copy of it and of the
 * one byte it points at. */
typedef struct {
    uint32_t value;
    uint8_t *byte;
} nox_tm_tcid_ext_t;

/* Receive handler of a channel (fixed or dynamic): event 7 with a record
 * whose buffer holds the payload; the record is freed when it returns. */
typedef void (*nox_tm_recv_handler_t)(uint8_t event, nox_acb_data_t *data);

#define NOX_TM_TCID_READY 9u

/* A dynamic channel; a zero-filled list node. */
typedef struct {
    uint16_t ids[2];     /* the creator's identifiers, kept */
    uint16_t local_tcid; /* the number allocated here */
    uint16_t peer_tcid;  /* the number written into frames sent on it */
    uint8_t attribute;
    uint8_t mode;
    uint16_t mode_param1;
    uint16_t mode_param2;
    void *mode_data;
    nox_tm_tcid_ext_t *ext;
    nox_tm_lcid_t *lcid; /* the bound link, null until bound */
    list_t pending;      /* nodes of one nox_acb_data_t * each, oldest first */
    uint8_t state;       /* NOX_TM_TCID_READY: ready to send */
    nox_tm_recv_handler_t recv;
} nox_tm_tcid_t;

typedef nox_tm_recv_handler_t nox_fixed_tcid_handler_t;

typedef struct {
    uint16_t tcid;
    nox_fixed_tcid_handler_t handler;
} nox_fixed_tcid_cbk_t;

typedef struct {
    list_t tcids;
    list_t lcids;
    list_t fixed_cbks;
    list_t released_tcids;
    uint16_t unicast_last;
    uint16_t multicast_last;
    uint16_t broadcast_last;
} nox_trans_mgt_t;

extern list_t nox_link_managet_list;
extern list_t *nox_secu_mgt;
extern nox_trans_mgt_t *nox_trans_mgt;

/* Device links. */
/* Registers the lookups below with the HCI layer, through which the layers
 * under the managers reach the store. */
void nox_dm_link_store_reg(void);
nox_device_link_t *nox_device_link_get_by_rmt_addr(const uint8_t address[6]);
nox_device_link_t *nox_device_link_get_by_handle(uint16_t handle);
nox_device_link_t *nox_device_link_get_by_status(uint8_t status);
nox_device_link_t *nox_device_link_add(const uint8_t address[6]);
void nox_device_link_remove(nox_device_link_t *link);
/* Frees a removed link's request-status word and node. */
void nox_device_link_free(nox_device_link_t *link);
void nox_device_link_remove_all(void);
void nox_dm_cleanup(void);
uint32_t nox_device_link_get_count(void);
void nox_device_link_set_tm_version(uint16_t handle, uint16_t version);
void nox_device_link_set_exchange_version(uint16_t handle, uint16_t version);
uint8_t nox_device_link_get_dev_type(uint16_t handle);
/* True when the link's device type no longer changes: stored, or decided by
 * a company identifier outside the known ones. */
bool nox_device_link_dev_type_stored(uint16_t handle);
void nox_device_link_set_dev_type(uint16_t handle, uint8_t hint);
void nox_device_link_req_set_status(uint16_t handle, uint16_t bits);
void nox_device_link_req_status_reset(uint16_t handle, uint16_t bits);
uint16_t nox_device_link_req_status_get(uint16_t handle);

/* Security links. */
void nox_dm_secu_mgt_init(void);
void nox_dm_secu_mgt_done(void);
nox_secu_link_t *nox_dm_secu_link_find_by_rmt_addr(const uint8_t address[6]);
nox_secu_link_t *nox_dm_secu_link_find_by_device_link(const nox_device_link_t *link);
nox_secu_link_t *nox_dm_secu_link_find_by_handle(uint16_t handle);
void nox_dm_secu_link_add_tail(nox_secu_link_t *record);
/* Takes the record out of the store and frees it (nox_dm_secu_link_free). */
void nox_dm_secu_link_remove_node(nox_secu_link_t *record);
/* The one way a record's memory ends: its link timer deleted, its work
 * values freed, its keys wiped, the node freed. The record must not be in
 * the store. */
void nox_dm_secu_link_free(nox_secu_link_t *record);
void nox_dm_secu_link_remove_all(void);
void nox_dm_secu_callback_link_move_tail(nox_device_link_t *link, const nox_secu_link_t *record);
void nox_dm_secu_link_set_all_unpaired(void);
/* Asks the connection manager to release the record's peer and unbinds the
 * record (its link timer deleted, its work values freed, its authentication
 * of this link cleared). */
void nox_dm_secu_link_disconnect_remote(nox_secu_link_t *record);
/* Posts the connection manager's release of the peer: 0, 9 null peer, 22 no
 * memory, 21 copy failure. */
uint32_t nox_dm_secu_link_request_release(const sle_addr_t *peer);
void nox_dm_secu_link_disconnect_all_remote(void);
uint32_t nox_dm_secu_link_count(void);

/* Transmission store. */
void nox_dm_trans_mgt_init(void);
void nox_dm_trans_mgt_done(void);
/* The same in steps, for an owner that guards the store with a lock of its
 * own and logs nothing while it holds it: a new store (logged; null when
 * memory is short), the store put in place of the current one (returned),
 * and a store freed (logged). */
nox_trans_mgt_t *nox_dm_trans_mgt_new(void);
nox_trans_mgt_t *nox_dm_trans_mgt_exchange(nox_trans_mgt_t *store);
void nox_dm_trans_mgt_free(nox_trans_mgt_t *store);
uint16_t nox_dm_trans_get_unicast_tcid_local_last(void);
void nox_dm_trans_set_unicast_tcid_local_last(uint16_t v);
uint16_t nox_dm_trans_get_multicast_tcid_local_last(void);
void nox_dm_trans_set_multicast_tcid_local_last(uint16_t v);
uint16_t nox_dm_trans_get_broadcast_tcid_local_last(void);
void nox_dm_trans_set_broadcast_tcid_local_last(uint16_t v);
nox_tm_tcid_t *nox_dm_trans_find_tcid_node_by_tcid(uint16_t key, uint8_t field);
void nox_dm_trans_add_tcid_tail_node(nox_tm_tcid_t *record);
void nox_dm_trans_remove_tcid_node(nox_tm_tcid_t *record);
nox_tm_lcid_t *nox_dm_trans_find_lcid_node_by_lcid(uint16_t lcid);
void nox_dm_trans_add_lcid_tail_node(nox_tm_lcid_t *record);
void nox_dm_trans_remove_lcid_node(nox_tm_lcid_t *record);
nox_tm_lcid_t *nox_dm_trans_remove_lcid_head_node(void);
void *nox_dm_trans_get_first_released_tcid(void);
void nox_dm_trans_add_released_tcid_tail_node(void *node);
void nox_dm_trans_remove_released_tcid_node(void *node);
void *nox_dm_trans_remove_released_tcid_head_node(void);
void nox_dm_trans_lcid_dispatch_tcids(uint16_t lcid, void (*fn)(nox_tm_tcid_t *tcid, uint16_t arg), uint16_t arg);
nox_fixed_tcid_handler_t nox_dm_trans_get_fixed_tcid_cbk_func(uint16_t tcid);
void nox_dm_trans_add_fixed_tcid_cbk_tail_node(nox_fixed_tcid_cbk_t *node);
void nox_dm_trans_clear_fixed_tcid_cbk_tail_list(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_tm_trans_mode_cfg_t) == 5 + sizeof(void *),
              "mode configuration is 5 packed bytes and a pointer");

#endif
