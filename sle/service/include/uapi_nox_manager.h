/* User API of the stack manager: bringing the host up and down, the
 * device-manager table, general commands and the general-event callbacks
 * by module id. Results: 0, 4 a value out of range, 9 a null pointer, or the
 * layer below's result unchanged. */
#ifndef UAPI_NOX_MANAGER_H
#define UAPI_NOX_MANAGER_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "nox_manager_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A general-event callback; the event lives for the call and runs on the
 * scheduler thread. */
typedef void (*nox_general_evt_cbk_t)(const nox_general_evt_t *evt);
typedef struct {
    nox_general_evt_cbk_t general_evt_cbk;
} nox_general_evt_cbks_t;

BT_EXPORT uint32_t uapi_nox_init(void);
/* Loads the stored local record and keys, then enables the stack. */
BT_EXPORT uint32_t uapi_nox_enable(void);
BT_EXPORT uint32_t uapi_nox_disable(void);
BT_EXPORT uint32_t uapi_nox_cleanup(void);
/* The caller keeps its record; the stack gets a copy of 6 + length bytes. */
BT_EXPORT uint32_t uapi_nox_general_command_deliver(const nox_general_cmd_t *cmd);
/* Writes the general-event dispatcher into slot 2 of the caller's table,
 * then registers the table as module 0. */
BT_EXPORT uint32_t uapi_nox_dev_register_cbks(nox_manager_cbks_t *table);
/* Keeps callback for general events of module_id (a later registration
 * replaces it). Callable at any time, from any thread. */
BT_EXPORT uint32_t uapi_nox_general_evt_register_cbks(uint8_t module_id, nox_general_evt_cbk_t callback);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_general_evt_cbks_t) == sizeof(void (*)(void)), "one-slot table");

#endif
