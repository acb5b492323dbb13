/* User API of the transmission manager: raw data on a link's channel, the
 * capability request, and the module-11 table. Results: 0, 2 queued on a
 * channel that is not ready, 4 a priority above 2, 5 refused by the
 * transmission manager, 9 a null pointer, 21 copy failed, 22 no memory. */
#ifndef UAPI_NOX_TRANS_MANAGER_H
#define UAPI_NOX_TRANS_MANAGER_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_export.h"
#include "nox_tm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The application's send record (packed). Its tail has the shape of a
 * packet buffer: the payload lies in storage[data_offset] up to
 * storage[end]. data_offset 4 or more leaves the frame header its room; 9 or
 * more also the packet header, which spares the data path a copy. */
typedef struct __attribute__((packed)) {
    uint16_t lcid; /* the connection handle, the service layer's conn_id */
    uint16_t tcid; /* a fixed channel, or the local TCID of a dynamic one */
    uint8_t reserved;
    uint8_t priority; /* 0 to 2 */
    uint16_t end;
    uint16_t data_offset;
    uint8_t storage[];
} nox_tm_send_data_t;

/* Sends a copy of the payload on the caller's thread; the caller keeps its
 * record in every case. 0 sent, 2 queued on a dynamic channel that is not
 * ready (the copy waits there), 4, 5, 9, 21 or 22. */
BT_EXPORT uint32_t uapi_nox_send_data(const nox_tm_send_data_t *data);
/* Copies the order and posts it to the stack: 0. */
BT_EXPORT uint32_t uapi_nox_tm_signal_capability_req(const nox_tm_capability_req_t *request);
/* Registers a copy of the module-11 table (a later registration, by anyone,
 * replaces it): 0, 9, 21 or 22. */
BT_EXPORT uint32_t uapi_nox_tm_register_cbks(const nox_tm_cbks_t *table);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_tm_send_data_t) == 10, "send record head is 10 bytes");
static_assert(offsetof(nox_tm_send_data_t, priority) == 5, "priority at 5");
static_assert(offsetof(nox_tm_send_data_t, end) == 6, "end at 6");
static_assert(offsetof(nox_tm_send_data_t, data_offset) == 8, "data offset at 8");

#endif
