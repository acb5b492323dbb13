/* Service API of the security manager: copies what must be copied and calls
 * the security manager's entry points. Caller's thread. */
#ifndef SAPI_NOX_SM_H
#define SAPI_NOX_SM_H

#include <stdint.h>

#include "nox_database.h"
#include "nox_sm_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sapi_nox_set_security_params(const nox_sm_security_params_t *params);
uint32_t sapi_nox_start_pairing(const sle_addr_t *peer);
uint32_t sapi_nox_remove_pairing(const sle_addr_t *peer);
uint32_t sapi_nox_remove_all_pairing(void);
uint32_t sapi_nox_set_all_unpaired(void);
uint32_t sapi_nox_recover_key(const nox_sm_key_t *keys, uint8_t count);
/* Module 5, five pointers. */
uint32_t sapi_nox_sm_register_cbks(const nox_sm_cbks_t *table);

#ifdef __cplusplus
}
#endif

#endif
