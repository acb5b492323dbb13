/* The controller's glp reports, handed to the application's callback on the
 * service task ("btsrv_task"). */
#ifndef SLE_GLP_H
#define SLE_GLP_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_export.h"
#include "sle_errcode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One report (natural alignment); lives until the callback returns. */
typedef struct {
    uint8_t status;
    uint16_t conn_id;
    uint32_t value;
} sle_glp_evt_t;

typedef struct {
    void (*glp_report_cb)(uint16_t conn_id, const sle_glp_evt_t *evt);
} sle_glp_callbacks_t;

/* Replaces the table; null clears it and gives SLE_ERR_COPY. Any time, any
 * thread. */
BT_EXPORT uint32_t sle_glp_register_callbacks(const sle_glp_callbacks_t *cbks);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_glp_evt_t) == 8, "glp report record is 8 bytes");
static_assert(offsetof(sle_glp_evt_t, value) == 4, "value at 4");
static_assert(sizeof(sle_glp_callbacks_t) == sizeof(void (*)(void)), "one callback slot");

#endif
