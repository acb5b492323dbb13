/* The user API's registry of general-event callbacks, for the user API's own
 * units and the tests. One lock, created once for the process and never
 * destroyed, guards the list and the dispatcher flag; it is never held while
 * a callback, a registration one layer down or the log hook runs. */
#ifndef UAPI_NOX_MANAGER_INTERNAL_H
#define UAPI_NOX_MANAGER_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "data/bt_list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t module_id;
    void *table; /* heap copy of the registered table, or null */
} nox_general_cbk_node_t;

extern list_t g_general_cmd_evt_cbk_tables;

/* The node of module_id in list, or null; the caller holds the registry
 * lock. */
nox_general_cbk_node_t *nox_manager_find_cbks_table_by_module_id_ex(list_t *list, uint8_t module_id);
/* Keeps a copy of table under module_id, replacing an earlier one: 0, 9 node
 * not created, 21 copy failed, 22 no memory. Takes the registry lock. */
uint32_t nox_manager_reg_exter_cbks_ex(list_t *list, uint8_t module_id, const void *table, uint16_t size);
/* Slot 2 of the device-manager table: hands a general event to the callback
 * of its module id (scheduler thread). */
void nox_mgr_general_evt_handle(void *evt);
/* Whether a device-manager table with the dispatcher has been registered. */
bool nox_mgr_general_init(void);

#ifdef __cplusplus
}
#endif

#endif
