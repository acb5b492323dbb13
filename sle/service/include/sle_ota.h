/* The built-in OTA data-transfer service: one SSAP service (UUID 0xFF01 on
 * the SLE base) with one property (0xFF02) through which a peer streams
 * bytes to the application. Every value a peer writes to the property goes
 * to the data-report callback, on the stack's scheduler thread: it must
 * copy what it keeps and return without blocking. The application answers
 * the peer that wrote last with sle_ota_data_ack, a notification on the
 * same property; the property carries a configuration descriptor set to
 * notify, so the writer hears the answers unless it switches them off.
 *
 * Results: 0 or an SLE_ERR_ code (sle_errcode.h). */
#ifndef SLE_OTA_H
#define SLE_OTA_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*sle_ota_chan_data_report_callback)(const uint8_t *data, uint16_t length);

/* Builds and starts the service on a registered server. SLE_ERR_FAIL when
 * the server cannot take it (nothing is changed then) or when a later step
 * fails (the server is unregistered; a refused start leaves it registered
 * with the service not started). */
BT_EXPORT uint32_t sle_ota_service_init(uint8_t server_id);
/* Null removes the callback; writes are then lost. */
BT_EXPORT void sle_ota_reg_chan_data_report_cbk(sle_ota_chan_data_report_callback callback);
/* Notifies the bytes to the last writer: SLE_ERR_INVALID_PARAM for no
 * bytes, SLE_ERR_FAIL before a known peer wrote or when the notification
 * is refused. May wait for room on the link as ssaps_notify_indicate. */
BT_EXPORT uint32_t sle_ota_data_ack(uint16_t length, const uint8_t *data);

#ifdef __cplusplus
}
#endif

#endif
