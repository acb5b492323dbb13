// The GAP entry points of the SDK and the service layer. They run on the
// caller's thread: each answers from the state GAP keeps (under
// g_localinfo_lock) or carries its arguments in a context to gap_fsminst.
//
// Synchronous forms block their caller until the scheduler completes the
// operation. Called on the scheduler thread (a GAP indication or SMP
// callback runs there) they log one line and return 256 without posting.
// Asynchronous forms return once posted (0) and call back on the scheduler
// thread with (caller context, status, result); without GAP, or when the
// request cannot be made, the callback is called at once with 256.
#pragma once

#include <cstdint>

#include "gap/gap_core.h"
#include "gap/gap_link.h"

namespace le {

// g_gap_group_vendor_specific (0xFC00) is one of the exported switches (stack/ble_conf.h).
extern uint32_t g_gap_ops_set_local_br_addr;   // 0x4C06FC32

void gap_init(void);
// On the caller's thread, only when the scheduler no longer serves GAP.
void gap_cleanup(void);
void gap_done(void);

// Registration and removal run on the scheduler thread (the caller waits
// when called elsewhere). The same (context, event, function) is kept once.
gap_ind_cbk_t *gap_register_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn);
void gap_unregister_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn);

// result: 2 bytes {change kind, 0} of the transport's report, or null.
uint16_t gap_register_transport_layer(uint32_t tl_id, const hci_tl_ops_t *ops, uint8_t *result);
uint16_t gap_unregister_transport_layer(uint32_t tl_id);
uint16_t gap_reset_hardware(void);
uint16_t gap_reset_hardwarea(void *context, gap_async_cbk_t cbk);

// At most result_size bytes of the return parameters reach result (a longer
// answer keeps its status and is cut, with one line). The parameters must
// hold the word's structure length (bits 16-23), else 261.
uint16_t gap_execute_command(hci_command_word_t word, const void *params, uint32_t length, void *result,
                             uint32_t result_size);
// The callback's result is a gap_execute_result_t.
uint16_t gap_execute_commanda(void *context, hci_command_word_t word, const void *params, uint32_t length,
                              gap_async_cbk_t cbk);

// The controller's answer rebuilt as a raw event (0E ... or FF ...), at most
// result_size bytes of it. length at most 255, else 261.
uint16_t gap_vendor_command(uint8_t ev_index, uint16_t opcode, const void *params, uint32_t length, void *result,
                            uint32_t result_size);
uint16_t gap_vendor_commanda(void *context, uint8_t ev_index, uint16_t opcode, const void *params, uint32_t length,
                             gap_async_cbk_t cbk);
// The vendor command word: (length << 16) & 0xFFFFFF | opcode | ev_index << 24,
// the opcode in the vendor group unless it already has one of its bits.
uint32_t gap_vendor_word(uint8_t ev_index, uint16_t opcode, uint32_t length);
// The event index from bits 24-31 of the word, the opcode from its low 16.
uint16_t gap_service_vendor_command(void *context, uint32_t word, const void *params, uint32_t length,
                                    gap_async_cbk_t cbk);
// Sets the controller's address (6 bytes, least significant first), then
// reads it back into GAP.
void gap_service_set_local_addr(const uint8_t *addr);
void gap_set_local_addr_cbk(void *context, uint16_t status, void *result);

// 0 and the 6 address bytes when the address is known, 256 when not, 261
// for a null buffer or a size below 6.
uint16_t gap_get_local_device_address(uint8_t *buffer, uint32_t size);
uint16_t gap_set_io_capability(uint8_t io);
uint16_t gap_set_bondable(uint8_t bondable);

// ---- links ----

// Returns when the link is ready (0), or with the failure: 12 for the BR/EDR
// transport, 257 when no link can be made, the controller's status, 258
// when the controller never answered. 261 for a null request.
uint16_t gap_create_connection(const gap_conn_req_t *req);
// Connects to the accept list; 0 once posted (the request ends only at
// clean-up or shut-down).
uint16_t gap_create_connection_whitelist(const gap_conn_req_t *req);
// Without completion: 0 once posted, 256 when GAP is down.
uint16_t gap_disconnect(uint16_t handle);
uint16_t gap_kill(uint16_t handle);
uint16_t gap_disconnect_by_addr(const bt_addr_t *addr, uint8_t transport);
uint16_t gap_kill_by_addr(const bt_addr_t *addr, uint8_t transport);

// Pairing and encryption; the callback gets the status and no result.
uint16_t gap_pair_devicea(void *context, const gap_conn_req_t *req, gap_async_cbk_t cbk);
uint16_t gap_encrypt_linka(void *context, const gap_conn_req_t *req, gap_async_cbk_t cbk);

// ---- local information ----

// length counts the final zero (1..248).
uint16_t gap_set_local_name(const char *name, uint32_t length);
// size in: the buffer's bytes; out: as stated in the header of gap_api.cpp.
uint16_t gap_get_local_name(char *buffer, uint16_t *size);
uint16_t gap_le_set_local_appearance(void *context, uint16_t value, gap_async_cbk_t cbk);
uint16_t gap_le_get_local_appearance(uint16_t *out);
// The peer's Appearance through GATT (0xFFFF when none was read).
uint16_t gap_get_le_device_appearance(const bt_addr_t *peer, uint16_t *out);

// ---- answers about links ----

uint16_t gap_get_conn_handle(const bt_addr_t *addr, uint8_t transport, uint16_t *out);
uint16_t gap_get_br_page0features(const bt_addr_t *addr, uint8_t transport, uint8_t *out);
uint8_t gap_is_link_encrypted(const bt_addr_t *addr, uint8_t transport);

// ---- legacy requests (0 once posted, 256 GAP down, 261 null) ----

uint16_t gap_le_set_advertising_parameters(const uint8_t *params4);
uint16_t gap_le_set_scan_parameters(const uint8_t *params3, void *scan_cbk);
uint16_t gap_le_white_list_add_device(const bt_addr_t *addr);
uint16_t gap_le_white_list_remove_device(const bt_addr_t *addr);
uint16_t gap_le_white_list_clear(void);
// The host's accept list: out->count nodes at out->nodes (the caller frees
// them); 256 for a null out.
uint16_t gap_le_get_white_list(void *out);
uint16_t gap_le_connection_parameter_update(const void *params16);
// The advertising-data filter (a gap_adv_data_filter_t the caller made with
// btos_new; GAP owns it from then on), without testing GAP.
void gap_le_set_adv_data_filter(void *filter);
void gap_le_clean_scan_adv_data_filter(void);

// ---- not supported: 12 ----

uint16_t gap_set_visual_mode(uint8_t mode);
uint16_t gap_set_local_device_class(uint32_t cls);
uint16_t gap_get_local_device_class(uint32_t *cls);
uint16_t gap_link_key_reply(const void *reply);
uint16_t gap_get_link_mode(const bt_addr_t *addr, uint8_t *mode);
uint16_t gap_set_fixed_pin_code(const uint8_t *pin, uint8_t length);
uint16_t gap_get_fixed_pin_code(uint8_t *pin, uint8_t *length);

}  // namespace le
