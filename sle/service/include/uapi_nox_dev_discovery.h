/* User API of discovery: announce and seek requests, the local public
 * address and the discovery tables (modules 1 to 3). Results: 0, 4 a value
 * out of range (nothing sent), 9 a null pointer, or the layer below's result
 * unchanged. Requests return once posted. */
#ifndef UAPI_NOX_DEV_DISCOVERY_H
#define UAPI_NOX_DEV_DISCOVERY_H

#include <stdint.h>

#include "bt_export.h"
#include "nox_dd_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Checks the request; without an extended block the default one is sent.
 * The caller's record is never written. */
BT_EXPORT uint32_t uapi_nox_set_adv(const nox_adv_param_t *req);
/* req: {u8 enable; u8 announce handle; 3 further bytes} (nox_adv_enable_t). */
BT_EXPORT uint32_t uapi_nox_enable_adv(const uint8_t *req);
BT_EXPORT uint32_t uapi_nox_remove_adv(uint8_t handle);
/* req: a nox_scan_param_t of 3 + 6 x count bytes. */
BT_EXPORT uint32_t uapi_nox_set_scan(const uint8_t *req);
/* req: {u8 enable; u8 filter duplicates} (nox_scan_enable_t). */
BT_EXPORT uint32_t uapi_nox_enable_scan(const uint8_t *req);
/* Restores the stored keys of that address (or marks every record unpaired)
 * and sends the address to the controller. */
BT_EXPORT uint32_t uapi_nox_set_public_address(const uint8_t addr[6]);
/* Fills the six address bytes from the stack's copy; the type stays. */
BT_EXPORT uint32_t uapi_nox_get_public_address(sle_addr_t *addr);
BT_EXPORT uint32_t uapi_nox_adv_register_cbks(const nox_adv_cbks_t *table);
BT_EXPORT uint32_t uapi_nox_scan_register_cbks(const nox_scan_cbks_t *table);
BT_EXPORT uint32_t uapi_nox_basic_register_cbks(const nox_basic_cbks_t *table);

#ifdef __cplusplus
}
#endif

#endif
