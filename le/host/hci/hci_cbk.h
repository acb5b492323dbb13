// HCI callback tables: registration, the dispatcher hci_cbk, the dense event
// index, the LE Meta row and the core's generic event rows (command error,
// hardware error, vendor event), and the received-packet log. Runs on the
// scheduler thread as part of hci_fsminst, except where noted.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

// A registrant's row: called as fn(length << 16, owner, private copy of the
// data or null, key); the callee owns and frees (mem_frees) the copy.
typedef void (*hci_cbk_func_t)(uint32_t length_shifted, void *owner, void *data, uint32_t key);
typedef struct {
    uint32_t key;
    hci_cbk_func_t fn;
} hci_cbk_row_t;

// A row of the core's own tables: called as fn(local, data, length) with
// data the dispatcher's; it reads only length bytes of it. Never called
// without data.
typedef void (*hci_core_func_t)(hci_local_t *local, void *data, uint32_t length);
typedef struct {
    uint32_t key;
    hci_core_func_t fn;
} hci_core_row_t;

// One table registration (list payload).
typedef struct {
    const void *rows;  // hci_core_row_t when core is set, else hci_cbk_row_t
    uint32_t count;
    uint8_t core;
} hci_cbk_reg_t;

extern const hci_core_row_t g_hci_evcbk[13];
extern const hci_core_row_t g_hci_evcbk_ble[21];
extern const hci_core_row_t g_hci_evcbk_ble_prime[3];

const hci_core_row_t *get_hci_ev_cbk(void);
const hci_core_row_t *get_hci_ev_cbk_ble(void);
const hci_core_row_t *get_hci_ev_cbk_ble_prime(void);
uint32_t get_hci_ev_cbk_size(void);
uint32_t get_hci_ev_cbk_ble_size(void);
uint32_t get_hci_ev_cbk_ble_prime_size(void);
const uint16_t *get_hci_opcode_whitelist(void);
uint32_t get_hci_opcode_whitelist_size(void);

// From any thread: posted, processed in posting order.
void hci_cbk_reg(const hci_cbk_row_t *rows, uint32_t count);
void hci_cbk_prime_reg(const hci_cbk_row_t *rows, uint32_t count);
void hci_cbk_un_reg(const hci_cbk_row_t *rows);
// At once on the calling thread, for tear-down when the scheduler no longer
// runs HCI work.
void hci_cbk_un_reg_sync(const hci_cbk_row_t *rows);
void hci_internal_cbk_reg(void);
void hcic_cbk_un_reg(const void *rows);
// Empties both lists.
void hci_cbk_remove_all(void);

// Dispatches data (length bytes, from mem_news, or null) under key and
// frees it.
void hci_cbk(hci_local_t *local, void *owner, void *data, uint32_t length, uint32_t key);
bool hci_cbk_traverse(hci_cbk_reg_t *first, hci_local_t *local, void *owner, void *data, uint32_t length, uint32_t key,
                      bool &abort);

uint8_t hci_dt_get_ev_index(uint8_t code);

// Rows of the core tables.
void hci_ev_le_meta(hci_local_t *local, void *data, uint32_t length);
void hci_ev_command_error(hci_local_t *local, void *data, uint32_t length);
void hci_ev_hardware_error(hci_local_t *local, void *data, uint32_t length);
void hci_ev_vendor_command(hci_local_t *local, void *data, uint32_t length);

// Events whose index is 65 or more: whether they are private ones (none are).
bool hci_private_event_hook(const uint8_t *event, uint32_t length);

// Received-packet log; bytes counted from the H4 type byte.
void hci_tl_recv_data_buff_print(uint8_t type, const uint8_t *bytes, uint32_t length);
void hci_tl_print_specific_event(const uint8_t *bytes, uint32_t length);
void hci_tl_print_acl_rx_data(const uint8_t *bytes, uint32_t length);

}  // namespace le
