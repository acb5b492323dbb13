/* The SLE AT command set: the seven command tables of the SLE AT server, the
 * conversion functions their handlers share, and the announce/seek printers.
 *
 * Compiles as C11 and as C++: the command units also ship as objects for
 * products' own programs. Handlers run on the thread that serves the console
 * (the main thread of sle_at_server); the announce printers run on the
 * service task and the seek printer on the seek-result task. */
#ifndef SLE_AT_CMD_H
#define SLE_AT_CMD_H

#include <assert.h>
#include <stdint.h>

#include "at_engine.h"
#include "bt_export.h"
#include "bt_uuid_api.h"
#include "sle_device_discovery.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Row counts of the seven tables, in registration order. */
#define SLE_AT_ENABLE_ROWS 2u
#define SLE_AT_DD_ROWS 13u
#define SLE_AT_PAIR_ROWS 7u
#define SLE_AT_CM_ROWS 9u
#define SLE_AT_SSAPC_ROWS 8u
#define SLE_AT_SSAPS_ROWS 14u
#define SLE_AT_PERFORMANCE_ROWS 6u

/* Seek-report counters: one per event type 0..11, and one that every type of
 * 12 or more shares. */
#define SLE_AT_SEEK_COUNTERS 13u

extern BT_EXPORT const at_cmd_entry_t at_bt_cmd_enable_table[SLE_AT_ENABLE_ROWS];
extern BT_EXPORT const at_cmd_entry_t at_bt_cmd_dd_table[SLE_AT_DD_ROWS];
extern BT_EXPORT const at_cmd_entry_t at_bt_cmd_pair_table[SLE_AT_PAIR_ROWS];
extern BT_EXPORT const at_cmd_entry_t at_bt_cmd_cm_table[SLE_AT_CM_ROWS];
extern BT_EXPORT const at_cmd_entry_t at_bt_cmd_ssapc_table[SLE_AT_SSAPC_ROWS];
extern BT_EXPORT const at_cmd_entry_t at_bt_cmd_ssaps_table[SLE_AT_SSAPS_ROWS];
extern BT_EXPORT const at_cmd_entry_t at_bt_cmd_performance_table[SLE_AT_PERFORMANCE_ROWS];

/* The SSAP server id of this program: written by AT+SSAPSADDSRV, passed by
 * every other SSAP server command, left in place by unregistering; 0 before
 * any registration. Main thread only. */
extern BT_EXPORT uint8_t g_at_ssaps_server_id;

/* Each registers its table through uapi_at_bt_register_cmd and returns its
 * result. */
BT_EXPORT uint32_t sle_at_enable_register(void);
BT_EXPORT uint32_t sle_at_dd_register(void);
BT_EXPORT uint32_t sle_at_pair_register(void);
BT_EXPORT uint32_t sle_at_cm_register(void);
BT_EXPORT uint32_t sle_at_ssapc_register(void);
BT_EXPORT uint32_t sle_at_ssaps_register(void);
BT_EXPORT uint32_t sle_at_performance_register(void);
/* The six tables after the enable table, in the order dd, pair, cm, ssapc,
 * ssaps, performance; their results are ignored. Returns 0. */
BT_EXPORT uint32_t sle_at_register_all(void);

/* The SLE base UUID with length 2; the bounded copy's result. */
BT_EXPORT uint32_t sle_at_set_uuid_base(bt_uuid_t *uuid);
/* "1234", "0x1234" (16-bit, into bytes 14 and 15 of the base) or 32 digits
 * with or without "0x" (16 bytes in text order). 0, or 1 for a null argument,
 * another length or a character that is not a hex digit. */
BT_EXPORT uint32_t sle_at_str_to_uuid(const char *text, bt_uuid_t *uuid);
/* The number of set bits of the word. */
BT_EXPORT uint8_t map_count_bit(uint32_t word);

/* AT+SLEATCOMMONREGCBK: registers the three printers below as the service
 * layer's announce/seek table (replacing any earlier table). 0, or 1. */
BT_EXPORT uint32_t sle_at_announce_seek_register_callbacks(void);
BT_EXPORT void sle_at_announce_enable_callback(uint8_t announce_id, uint32_t status);
BT_EXPORT void sle_at_announce_disable_callback(uint8_t announce_id, uint32_t status);
/* Prints the 1st, 91st and 181st report of every 256 of each event type,
 * counted over the life of the process. */
BT_EXPORT void sle_at_seek_result_callback(const sle_seek_result_t *result);

#ifdef __cplusplus
}
#endif

#endif
