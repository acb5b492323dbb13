/* Turning SLE on and off for the process, the announce/seek callback table
 * and the local device (public address and name). */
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
 * slot runs on the service task ("btsrv_task"); an empty slot is skipped.
 * Statuses are the stack's status bytes (0 success). */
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
/* True once SLE is on (sle_enable_cb has been called with status 0) until
 * disable_sle. */
BT_EXPORT bool btsrv_is_sle_enable(void);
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
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(sle_seek_result_t) == 24, "sle_seek_result_t is 24 bytes on 32-bit builds");
#else
static_assert(sizeof(sle_seek_result_t) == 32, "sle_seek_result_t is 32 bytes on 64-bit builds");
#endif

#endif
