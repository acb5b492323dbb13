/* Service API of the SSAP client: each function forwards its record to the
 * stack's SSAP client entry point and returns its result unchanged. No
 * state; caller's thread. */
#ifndef SAPI_NOX_SSAP_CLIENT_H
#define SAPI_NOX_SSAP_CLIENT_H

#include <stdint.h>

#include "nox_ssap_api.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sapi_nox_ssapc_register_cbks(const nox_ssapc_cbks_t *cbks);
uint32_t sapi_nox_ssapc_discovery_services(const ssapc_find_structure_req_t *req);
uint32_t sapi_nox_ssapc_value_ack(const ssapc_indication_ack_t *ack);
uint32_t sapi_ssapc_write_cmd(const ssap_property_value_t *value);
uint32_t sapi_ssapc_read_req(const ssap_property_value_t *value);
uint32_t sapi_ssapc_read_by_uuid_req(const ssapc_read_by_uuid_req_t *req);
uint32_t sapi_ssapc_write_req(const ssap_property_value_t *value);
uint32_t sapi_ssapc_exchange_info_req(const ssap_exchange_info_t *info);

#ifdef __cplusplus
}
#endif

#endif
