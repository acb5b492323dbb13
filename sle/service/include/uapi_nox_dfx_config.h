/* Diagnostics of the SLE host by a 16-bit mask: bit i drives diagnostic
 * function i (bit 0: the security manager's debug mode); bits without a
 * function are skipped. */
#ifndef UAPI_NOX_DFX_CONFIG_H
#define UAPI_NOX_DFX_CONFIG_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* User API: 0. */
BT_EXPORT uint32_t uapi_nox_dfx_config(uint16_t mask);
/* Application function: 0, or SLE_ERR_FAIL when the user API refuses. Never
 * depends on SLE being on. */
BT_EXPORT uint32_t nox_dfx_config(uint16_t mask);

#ifdef __cplusplus
}
#endif

#endif
