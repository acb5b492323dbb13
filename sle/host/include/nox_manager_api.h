/* Bringing the SLE host up and down, the module callback tables and general commands. */
#ifndef NOX_MANAGER_API_H
#define NOX_MANAGER_API_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint16_t module_id;
    uint16_t cmd_type;
    uint16_t length;
    uint8_t payload[];
} nox_general_cmd_t;

typedef struct __attribute__((packed)) {
    uint16_t module_id;
    uint16_t evt_type;
    uint16_t total_length;
    uint8_t payload[];
} nox_general_evt_t;

/* Module-0 table: 0 enable result (u8 *status), 1 cleanup done (u8 *status),
 * 2 general event (nox_general_evt_t *), 3 DFR report (u8 *code). */
typedef struct {
    void (*enable_result)(void *status);
    void (*cleanup_done)(void *status);
    void (*general_event)(void *evt);
    void (*dfr_report)(void *code);
} nox_manager_cbks_t;

BT_EXPORT uint32_t nox_init(void);
BT_EXPORT uint32_t nox_enable(void);
BT_EXPORT uint32_t nox_disable(void);
BT_EXPORT uint32_t nox_cleanup(void);
BT_EXPORT uint32_t nox_manager_reg_exter_cbks(uint8_t module_id, const void *table, uint16_t size);
/* Takes the heap record in every case: 0 posted to the stack, 5 refused (no
 * stack enabled, or the post could not be queued; the record is freed). */
BT_EXPORT uint32_t nox_general_command_deliver(nox_general_cmd_t *record);
BT_EXPORT uint8_t nox_get_sle_stack_enable(void);
BT_EXPORT void nox_set_sle_stack_enable(uint8_t v);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_general_cmd_t) == 6, "general command head is 6 bytes");
static_assert(sizeof(nox_general_evt_t) == 6, "general event head is 6 bytes");

#endif
