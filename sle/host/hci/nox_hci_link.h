/* The device link: one record per SLE peer, known or connected, in the
 * device manager's store. Every layer from the HCI layer up reads it; the
 * ACB data path keeps its own fields in it (records queued, packets held by
 * the controller, reassembly). The layers below the managers reach the store
 * only through the lookups the device manager registers here. Scheduler
 * thread, except lookups for the synchronous sends. */
#ifndef NOX_HCI_LINK_H
#define NOX_HCI_LINK_H

#include <stdint.h>

#include "data/bt_list.h"
#include "nox_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t role;
    uint8_t status;
    uint16_t supervision_timeout;
    sle_addr_t local_addr;
    sle_addr_t peer_addr;
    uint16_t conn_handle;
    uint16_t interval;
    uint16_t conn_byte29;
    uint8_t dev_type;
    uint16_t tm_version;
    uint16_t exchange_version;
    uint16_t tx_octets;
    uint16_t rx_octets;
    uint8_t rx_boundary_flag;
    uint8_t remote_features[10];
    uint8_t remote_version;
    uint16_t company_id;
    uint16_t subversion;
    uint8_t tx_queued;
    uint8_t ctrl_held;
    list_t rx_partial;
    uint16_t *req_status;
} nox_device_link_t;

/* The store's lookups, registered by the device manager (nox_dm_link_ui). */
typedef struct {
    nox_device_link_t *(*by_rmt_addr)(const uint8_t address[6]);
    nox_device_link_t *(*by_handle)(uint16_t handle);
    nox_device_link_t *(*by_status)(uint8_t status);
    nox_device_link_t *(*add)(const uint8_t address[6]);
    uint32_t (*count)(void);
    /* The first link that match accepts (non-zero), in store order. */
    nox_device_link_t *(*find)(int (*match)(const nox_device_link_t *link, const void *ctx), const void *ctx);
} nox_link_store_t;

/* The table must outlive the host; null unregisters. Without a store every
 * lookup finds nothing and nothing can be added. */
void nox_hci_reg_link_store(const nox_link_store_t *store);
nox_device_link_t *nox_link_by_rmt_addr(const uint8_t address[6]);
nox_device_link_t *nox_link_by_handle(uint16_t handle);
nox_device_link_t *nox_link_by_status(uint8_t status);
nox_device_link_t *nox_link_add(const uint8_t address[6]);
uint32_t nox_link_count(void);
nox_device_link_t *nox_link_find(int (*match)(const nox_device_link_t *link, const void *ctx), const void *ctx);

#ifdef __cplusplus
}
#endif

#endif
