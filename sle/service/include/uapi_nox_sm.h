/* User API of the security manager. Results: 0, 5 refused, 9 a null
 * pointer, or the layer below's result unchanged. Pairing results arrive
 * through the module-5 table. */
#ifndef UAPI_NOX_SM_H
#define UAPI_NOX_SM_H

#include <stdint.h>

#include "bt_export.h"
#include "nox_database.h"
#include "nox_sm_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 5 for a value out of range (nothing changes) or while no stack exists. */
BT_EXPORT uint32_t uapi_nox_set_secu_params(const nox_sm_security_params_t *params);
BT_EXPORT uint32_t uapi_nox_start_pairing(const sle_addr_t *peer);
BT_EXPORT uint32_t uapi_nox_remove_pairing(const sle_addr_t *peer);
BT_EXPORT uint32_t uapi_nox_remove_all_pairing(void);
/* With keys and a count, recovers those; otherwise the stored keys of the
 * local address (5 when there are none). */
BT_EXPORT uint32_t uapi_nox_recover_key(const nox_sm_key_t *keys, uint8_t count);
BT_EXPORT uint32_t uapi_nox_sm_register_cbks(const nox_sm_cbks_t *table);

#ifdef __cplusplus
}
#endif

#endif
