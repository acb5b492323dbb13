/* Channel sounding: the local and a peer's channel-sounding capabilities,
 * the channel-sounding parameters of a connection, switching it on and off,
 * and the IQ reports. Each request goes to the controller as a general
 * command; its answer comes back through the application's table on the
 * service task ("btsrv_task").
 *
 * Results of the requests: 0 handed to the stack (the answer follows through
 * the table); SLE_ERR_NULL_POINTER for a null parameter record;
 * SLE_ERR_ALLOC; SLE_ERR_BASE + 5 when no stack runs (before enable_sle,
 * after disable_sle). The requests do not test the SLE state; the values are
 * passed to the controller unchecked. A command the controller refuses or
 * does not answer in time reaches its slot with the failure status (13
 * after a time-out); the answer to a parameter set reaches no slot. */
#ifndef SLE_HADM_H
#define SLE_HADM_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_export.h"
#include "sle_errcode.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLE_CS_CAPS_LEN 21
#define SLE_CS_IQ_REPORT_LEN 132

/* The caller's parameters of sle_set_channel_sounding_param_ex (natural
 * alignment). map_select 2 sends the odd channels 1..77, any other value
 * channels 0..78. */
typedef struct {
    uint8_t b0;
    uint8_t b1;
    uint8_t b2;
    uint8_t b3;
    uint16_t w4;
    uint16_t w6;
    uint16_t map_select;
    uint8_t b10;
} sle_channel_sounding_param_t;

/* The application's table, kept slot by slot; an empty slot is skipped. The
 * byte records live until the slot returns. */
typedef struct {
    /* caps: SLE_CS_CAPS_LEN bytes */
    void (*read_local_cs_caps_cb)(const uint8_t *caps, uint8_t status);
    void (*read_remote_cs_caps_cb)(uint16_t conn_id, const uint8_t *caps, uint8_t status);
    /* the answer to enable and to disable */
    void (*set_cs_enable_cb)(uint8_t status);
    /* report: SLE_CS_IQ_REPORT_LEN bytes */
    void (*cs_iq_report_cb)(uint16_t conn_id, const uint8_t *report);
} sle_hadm_callbacks_t;

BT_EXPORT uint32_t sle_read_local_channel_sounding_caps(void);
BT_EXPORT uint32_t sle_read_remote_channel_sounding_caps(uint16_t conn_id);
BT_EXPORT uint32_t sle_set_channel_sounding_param_ex(uint16_t conn_id, const sle_channel_sounding_param_t *param);
BT_EXPORT uint32_t sle_set_channel_sounding_enable(uint16_t conn_id);
BT_EXPORT uint32_t sle_set_channel_sounding_disable(uint16_t conn_id);
/* Replaces the table; null clears it and gives SLE_ERR_COPY. Any time, any
 * thread. */
BT_EXPORT uint32_t sle_hadm_register_callbacks(const sle_hadm_callbacks_t *cbks);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_channel_sounding_param_t) == 12, "channel-sounding parameters are 12 bytes");
static_assert(offsetof(sle_channel_sounding_param_t, map_select) == 8, "map select at 8");
static_assert(offsetof(sle_channel_sounding_param_t, b10) == 10, "b10 at 10");
static_assert(sizeof(sle_hadm_callbacks_t) == 4 * sizeof(void (*)(void)), "four callback slots");

#endif
