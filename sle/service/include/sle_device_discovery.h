/* Turning SLE on and off for the process, the announce/seek callback table,
 * announcing and seeking, and the local device (public address and name). */
#ifndef SLE_DEVICE_DISCOVERY_H
#define SLE_DEVICE_DISCOVERY_H

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

#include "bt_export.h"
#include "nox_types.h"
#include "sle_errcode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Announce parameters, kept per announce id (1..16) until the id is removed.
 * announce_handle must be the announce id: the stack reports the announce's
 * events by this handle and the layer finds the announce by its id, so any
 * other value leaves the announce starting for ever (until it is removed or
 * SLE is turned off). */
typedef struct {
    uint8_t announce_handle;
    uint8_t announce_mode;    /* below 2: enabled once the announce data is written; 2 or more: once the
                                 seek-response data is (0..7) */
    uint8_t announce_gt_role; /* 2: not connectable, the connection fields are ignored (0..3) */
    uint8_t announce_level;   /* 0..4 */
    uint32_t interval_min;    /* 32..0xFFFFFF */
    uint32_t interval_max;    /* 32..0xFFFFFF */
    uint8_t channel_map;      /* 0..7 */
    int8_t tx_power;          /* -127..20, or 127 */
    sle_addr_t own_addr;      /* all six address bytes 0: the local public address */
    sle_addr_t peer_addr;
    uint16_t conn_interval_min;
    uint16_t conn_interval_max;
    uint16_t conn_max_latency;
    uint16_t conn_supervision_timeout;
    uint8_t *ext_param; /* 12-byte extended block, copied; null for the default one */
} sle_announce_param_t;

/* Announce and seek-response data; both are copied. */
typedef struct {
    uint16_t announce_data_len;
    uint16_t seek_rsp_data_len;
    uint8_t *announce_data;
    uint8_t *seek_rsp_data;
} sle_announce_data_t;

/* Seek parameters, kept for the next sle_start_seek. */
typedef struct {
    uint8_t own_addr_type;
    uint8_t filter_duplicates;
    uint8_t seek_filter_policy;
    uint8_t seek_phys; /* PHY bit mask: bit 0, 1 or 2 must be set (the stack takes 1..4) */
    uint8_t seek_type[3];
    uint16_t seek_interval[3];
    uint16_t seek_window[3]; /* only index 0 is sent, with the whole PHY mask */
} sle_seek_param_t;

/* One seek result, handed to seek_result_cb and freed when it returns. */
typedef struct sle_seek_result {
    uint8_t event_type; /* bit 0 connectable, bit 1 answers seeks, bit 3 seek response */
    sle_addr_t addr;
    sle_addr_t direct_addr;
    uint8_t rssi;
    uint8_t data_status; /* 0 complete, 1 more of the same announce follows */
    uint8_t data_length;
    uint8_t *data; /* data_length bytes; null when data_length is 0 */
} sle_seek_result_t;

/* The application's announce/seek table, copied whole at registration. Every
 * slot runs on the service task ("btsrv_task"), except seek_result_cb: it
 * runs on the seek-result task ("sle_seek_result") in the builds that carry
 * that task, and on the service task in the shared library. So
 * seek_result_cb may run at the same time as seek_enable_cb, seek_disable_cb
 * or any other slot, on another thread. An empty slot is skipped; a result
 * without seek_result_cb is freed. Statuses are the stack's status bytes (0
 * success).
 * announce_enable_cb reports the enable of a started announce, or a start
 * that the controller refused (its parameters or data): then the status is
 * the refusal's and the announce is idle again. seek_enable_cb reports the
 * enable of a started seek, or the refusal of its parameters (nothing is
 * enabled then). A seek enable or disable that the controller refuses reaches
 * seek_disable_cb with the refusal's status, and the layer's seeking state
 * stays as it was: after a refused start sle_start_seek is accepted again,
 * after a refused stop the seek counts as running (sle_start_seek gives
 * SLE_ERR_WRONG_STATE) until a stop succeeds or SLE is turned off. */
typedef struct {
    void (*sle_enable_cb)(uint32_t status);
    void (*sle_disable_cb)(uint32_t status);
    void (*announce_enable_cb)(uint8_t announce_id, uint32_t status);
    void (*announce_disable_cb)(uint8_t announce_id, uint32_t status);
    void (*announce_terminal_cb)(uint8_t announce_id);
    void (*announce_remove_cb)(uint8_t announce_id, uint32_t status);
    void (*seek_enable_cb)(uint32_t status);
    void (*seek_disable_cb)(uint32_t status);
    void (*seek_result_cb)(const sle_seek_result_t *result);
    void (*dfr_cb)(void);
} sle_announce_seek_callbacks_t;

/* Turns SLE on: opens the store, brings the host up against the controller,
 * registers every service module and waits until the controller has answered
 * the enable reads. 0 when the stack is enabled; SLE counts as on only once
 * sle_enable_cb has been called (until then the functions that need SLE give
 * SLE_ERR_NOT_ENABLED). SLE_ERR_FAIL when SLE is not off, or the host failed
 * to come up. A failed enable leaves the host initialised and the modules
 * registered; the next enable_sle initialises again. After disable_sle it
 * first waits (up to 15 s) for the stack's cleanup of that disable. */
BT_EXPORT uint32_t enable_sle(void);
/* Turns SLE off: stops seeking and announcing, closes the store, marks SLE
 * off and resets the controller; sle_disable_cb follows once the stack is
 * cleaned up. 0, SLE_ERR_FAIL when SLE is not on, or the user API's own
 * non-zero result unchanged. Call it from the thread that enables SLE. */
BT_EXPORT uint32_t disable_sle(void);
/* Waits up to timeout_ms for the stack's cleanup of the last disable_sle
 * (the controller reset written and answered): true when it is done or none
 * is outstanding. For a program that exits right after disable_sle, whose
 * reset would otherwise die with the process. */
BT_EXPORT bool btsrv_sle_wait_disable_done(uint32_t timeout_ms);
/* True once SLE is on (sle_enable_cb has been called with status 0) until
 * disable_sle. */
BT_EXPORT bool btsrv_is_sle_enable(void);
/* Announcing, ids 1..16. Each function gives SLE_ERR_NOT_ENABLED while SLE is
 * not on, SLE_ERR_INVALID_PARAM for an id outside 1..16 and
 * SLE_ERR_NULL_POINTER for a null argument. */
/* Stores a copy of the data under the id (the id is created when new); lengths
 * of 0 leave it without data. SLE_ERR_ALLOC when a copy cannot be made. */
BT_EXPORT uint32_t sle_set_announce_data(uint8_t announce_id, const sle_announce_data_t *data);
/* Stores the parameters under the id (created when new). SLE_ERR_INVALID_PARAM
 * for a tx_power of -128 or 21..126; SLE_ERR_ALLOC when the extended block
 * cannot be copied (the other fields are kept). */
BT_EXPORT uint32_t sle_set_announce_param(uint8_t announce_id, const sle_announce_param_t *param);
/* Hands the id's parameters and data to the stack; announce_enable_cb follows.
 * SLE_ERR_INVALID_PARAM for an id without parameters or data,
 * SLE_ERR_WRONG_STATE while the id is starting or announcing, SLE_ERR_BASE +
 * the user API's refusal (SLE_ERR_FAIL for a value out of range: an id with
 * data but no parameters gives it).
 * What the stack refuses without a word leaves the id starting, with no
 * callback, until sle_remove_announce or disable_sle: more announces than the
 * controller has announce sets, an announce_handle that is not the id, and a
 * start of a set the stack is still busy with. */
BT_EXPORT uint32_t sle_start_announce(uint8_t announce_id);
/* Stops a running announce; announce_disable_cb follows. SLE_ERR_INVALID_PARAM
 * for an id not in use, SLE_ERR_WRONG_STATE unless it is announcing. */
BT_EXPORT uint32_t sle_stop_announce(uint8_t announce_id);
/* Removes the id's announce set; announce_remove_cb follows and the id is
 * forgotten then. SLE_ERR_WRONG_STATE while it announces (stop it first);
 * else the user API's result unchanged (0, or its small code). */
BT_EXPORT uint32_t sle_remove_announce(uint8_t announce_id);

/* Seeking, one seek at a time. SLE_ERR_NOT_ENABLED while SLE is not on. */
/* Keeps the parameters for the next start. SLE_ERR_NULL_POINTER,
 * SLE_ERR_INVALID_PARAM when none of bits 0..2 of seek_phys is set. */
BT_EXPORT uint32_t sle_set_seek_param(const sle_seek_param_t *param);
/* Hands the kept parameters down; once the stack has set them the seek is
 * enabled and seek_enable_cb follows. SLE_ERR_WRONG_STATE while seeking,
 * SLE_ERR_BASE + the user API's refusal. The stack takes one seek request at
 * a time: a start made while the controller's answer to an earlier seek
 * step is awaited returns 0 and is dropped without a word; the earlier
 * start's seek_enable_cb follows, and no slot for this one. */
BT_EXPORT uint32_t sle_start_seek(void);
/* Stops the seek; seek_disable_cb follows. SLE_ERR_WRONG_STATE when none
 * runs. */
BT_EXPORT uint32_t sle_stop_seek(void);

/* Copies the table; null clears every slot and gives SLE_ERR_COPY. Never
 * depends on SLE being on; survives disable and enable. */
BT_EXPORT uint32_t sle_announce_seek_register_callbacks(const sle_announce_seek_callbacks_t *cbks);
/* The directory of the store files, before enable_sle: the store's result
 * unchanged (0x80000001 for null or a path of 127 characters or more). */
BT_EXPORT uint32_t sle_dev_manager_register_file_path(const char *path);

/* The local device. These share the local device record with enable_sle's
 * load of the store, without a lock: call them from the thread that enables
 * SLE. Each gives SLE_ERR_NOT_ENABLED while SLE is not on, SLE_ERR_NULL_POINTER
 * for a null argument. Only public addresses (type 0) are handled. */
BT_EXPORT uint32_t sle_set_local_addr(const sle_addr_t *addr);
/* addr->type is the caller's and must be 0; the six address bytes are
 * filled. */
BT_EXPORT uint32_t sle_get_local_addr(sle_addr_t *addr);
/* 1 to 31 bytes; changes the name in memory only. */
BT_EXPORT uint32_t sle_set_local_name(const uint8_t *name, uint8_t len);
/* *len: room in name on entry (below 32), the name's length on return; no
 * NUL is written. */
BT_EXPORT uint32_t sle_get_local_name(uint8_t *name, uint8_t *len);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_announce_seek_callbacks_t) == 10 * sizeof(void (*)(void)), "ten callback slots");
static_assert(sizeof(sle_seek_param_t) == 20, "sle_seek_param_t is 20 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(sle_announce_param_t) == 40, "sle_announce_param_t is 40 bytes on 32-bit builds");
static_assert(sizeof(sle_announce_data_t) == 12, "sle_announce_data_t is 12 bytes on 32-bit builds");
static_assert(sizeof(sle_seek_result_t) == 24, "sle_seek_result_t is 24 bytes on 32-bit builds");
#else
static_assert(sizeof(sle_announce_param_t) == 48, "sle_announce_param_t is 48 bytes on 64-bit builds");
static_assert(sizeof(sle_announce_data_t) == 24, "sle_announce_data_t is 24 bytes on 64-bit builds");
static_assert(sizeof(sle_seek_result_t) == 32, "sle_seek_result_t is 32 bytes on 64-bit builds");
#endif

#endif
