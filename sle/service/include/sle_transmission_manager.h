/* Transmission service: when the controller's data buffers are free again
 * the application hears data_send_idle_cb on the service task
 * ("btsrv_task"), and it may ask a peer for its transmission capabilities.
 * Raw data is sent with uapi_nox_send_data (uapi_nox_trans_manager.h). The
 * busy reports of the transmission manager set the link QoS state of the
 * connection record (0 normal, 1 busy, 2 full). */
#ifndef SLE_TRANSMISSION_MANAGER_H
#define SLE_TRANSMISSION_MANAGER_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "sle_errcode.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void (*data_send_idle_cb)(void);
} sle_transmission_callbacks_t;

/* Replaces the table; null clears it and gives SLE_ERR_COPY. Any time, any
 * thread. */
BT_EXPORT uint32_t sle_transmission_register_callbacks(const sle_transmission_callbacks_t *callbacks);
/* Asks the peer of conn_id for the capabilities in *mask: 0 (also when the
 * stack could not take the request), SLE_ERR_WRONG_STATE for a conn_id
 * without a connection record, SLE_ERR_COPY for a null mask. The answer
 * reaches the host core's link record only. */
BT_EXPORT uint32_t sle_transmission_signal_capability_req(uint16_t conn_id, const uint32_t *mask);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_transmission_callbacks_t) == sizeof(void (*)(void)), "one callback slot");

#endif
