/* The OTA data-transfer service's side towards the SSAP server service
 * (service-layer internal). */
#ifndef SLE_SRV_OTA_H
#define SLE_SRV_OTA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when handle is the data-transfer property of a service that exists
 * (built, its server registered and its services not deleted); else
 * SLE_ERR_FAIL. Any thread. */
uint32_t sle_ota_handle_check(uint16_t handle);
/* Scheduler thread: a peer's accepted write to the property. Remembers the
 * writer for the answers and hands the bytes to the data-report callback. */
void sle_ota_receive_data(uint16_t conn_id, uint16_t length, const uint8_t *data);
/* The SSAP server service deleted every service of the server, or the
 * server is gone: the service's handles no longer count. */
void sle_ota_server_services_gone(uint8_t server_id);
/* Test-only: the property handle of a service built elsewhere (fuzzing the
 * write path without a server). */
void sle_ota_set_property_for_test(uint16_t handle);

#ifdef __cplusplus
}
#endif

#endif
