/* Service API of the stack manager: forwards to the host core, copies
 * general commands for it and registers the device-manager table (module 0).
 * Caller's thread. */
#ifndef SAPI_NOX_MANAGER_H
#define SAPI_NOX_MANAGER_H

#include <stdint.h>

#include "nox_manager_api.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sapi_nox_init(void);
uint32_t sapi_nox_enable(void);
uint32_t sapi_nox_disable(void);
uint32_t sapi_nox_cleanup(void);
uint32_t sapi_nox_manager_register_cbks(const nox_manager_cbks_t *table);
/* 9 null, 22 no memory, 21 copy failed; else the copy belongs to the core. */
uint32_t sapi_nox_general_command_deliver(const nox_general_cmd_t *cmd);

#ifdef __cplusplus
}
#endif

#endif
