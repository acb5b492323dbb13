/* Connection data into the SLE host from any thread. */
#ifndef NOX_HCI_DATA_API_H
#define NOX_HCI_DATA_API_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "buff_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A record of connection data, both directions. An outgoing buffer should
 * have 5 bytes of head room in front of its data (the data is copied once
 * when it has not). Whoever receives a record frees it and its buffer. */
typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    uint16_t channel;
    uint8_t boundary; /* 0 whole, 1 first, 2 continuing, 3 last */
    uint8_t priority; /* 0, 1 or 2; higher is taken as 0 */
    buff_t *buf;
} nox_acb_data_t;

/* Callable from any thread: posts the record to the HCI instance, which owns
 * it from then on. */
BT_EXPORT uint32_t nox_hci_async_data_send(nox_acb_data_t *record);
BT_EXPORT uint32_t nox_hci_sync_data_send(nox_acb_data_t *record);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_acb_data_t) == 6 + sizeof(void *), "nox_acb_data_t is 6 packed bytes and a pointer");

#endif
