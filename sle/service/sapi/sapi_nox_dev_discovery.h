/* Service API of discovery: forwards each request to the host core, which
 * copies what it keeps, and registers the tables of modules 1 to 3. Caller's
 * thread. */
#ifndef SAPI_NOX_DEV_DISCOVERY_H
#define SAPI_NOX_DEV_DISCOVERY_H

#include <stdint.h>

#include "nox_dd_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sapi_nox_set_adv(const nox_adv_param_t *req);
uint32_t sapi_nox_enable_adv(const uint8_t *req);
uint32_t sapi_nox_remove_adv(uint8_t handle);
uint32_t sapi_nox_set_scan(const uint8_t *req);
uint32_t sapi_nox_enable_scan(const uint8_t *req);
uint32_t sapi_nox_set_public_address(const uint8_t addr[6]);
uint32_t sapi_nox_get_public_address(sle_addr_t *addr);
uint32_t sapi_nox_adv_register_cbks(const nox_adv_cbks_t *table);
uint32_t sapi_nox_scan_register_cbks(const nox_scan_cbks_t *table);
uint32_t sapi_nox_basic_register_cbks(const nox_basic_cbks_t *table);

#ifdef __cplusplus
}
#endif

#endif
