// What the command core needs of the controller records: the local-changed
// report (key 0x58), removal of a local controller (soft and full), and the
// rows of the core tables that store what the controller reports.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hci/hci_core.h"

namespace le {

enum HciLocalChange : uint8_t {
    kLocalAdded = 0,
    kLocalRemoved = 1,
    kLocalBuffersKnown = 2,
    kLocalArbiterReported = 3,
    kLocalFeaturesKnown = 4,
};

// Dispatched under key 0x58; zero-filled.
typedef struct {
    uint32_t tl_id;
    bt_addr_t public_addr;
    uint16_t buffer_capacity;  // acl_len x credits_acl
    uint8_t kind;              // HciLocalChange
    uint8_t arbiter_state;     // the arbiter's state for kind 3, else 1
    uint8_t tl_caps;
} hci_local_changed_t;
static_assert(offsetof(hci_local_changed_t, kind) == 14, "the change kind is at offset 14");
static_assert(sizeof(hci_local_changed_t) == 20, "hci_local_changed_t is 20 bytes");

// Raises 0x58. A null local (failed or missing controller) carries only the
// transport id and the kind.
void hci_local_changed_notify(hci_local_t *local, uint32_t tl_id, uint8_t kind);

// Removes one local controller. keep set: soft reset (outstanding commands
// end with 260, unsent ones stay, flags keep 0x80 and 0x400, the record
// stays). keep clear: every command ends with 260, the transport is shut
// down (when the record still has its operations), 0x58 kind 1 is raised and
// the record is freed.
void hci_local_remove_one(hci_local_t *local, bool keep);
// Null removes every record (full removal).
void hci_local_remove(hci_local_t *local);

// Rows of the core tables (completions of the controller's answers).
void hci_op_reset(hci_local_t *local, void *data, uint32_t length);
void hci_op_read_local_version_information(hci_local_t *local, void *data, uint32_t length);
void hci_op_read_local_supported_commands(hci_local_t *local, void *data, uint32_t length);
void hci_op_read_local_supported_features(hci_local_t *local, void *data, uint32_t length);
void hci_op_read_buffer_size(hci_local_t *local, void *data, uint32_t length);
void hci_op_read_bd_addr(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_local_supported_features(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_buffer_size(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_white_list_size(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_supported_states(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_resolving_list_size(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_rand(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_maximum_advertising_data_length(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_number_of_supported_advertising_sets(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_read_periodic_avertiser_list_size(hci_local_t *local, void *data, uint32_t length);

// Local timer slots: slot 0 "LESCAD" (kinds 1-4), slot 1 "RADDRC"/"NADDRC"
// (kinds 5, 6), slot 2 "?ACLData" (kind 7). The timer's event id is the kind.
enum HciLocalTimerKind : uint8_t {
    kTimerLimitedAdvEnd = 1,
    kTimerLimitedScanEnd = 2,
    kTimerTimedAdvEnd = 3,
    kTimerTimedScanEnd = 4,
    kTimerResolvableAddr = 5,
    kTimerNonResolvableAddr = 6,
    kTimerOrphanAcl = 7,
};

// The period of a kind's timer in ms (the resolvable own address renews
// every 1000 ms in qualification-test mode); 0 for an unknown kind.
uint32_t hci_local_timer_period(uint8_t kind);
// Starts the slot's timer, or leaves a running one alone unless restart is 1
// (then it is replaced).
void hci_local_start_timer(hci_local_t *local, const char *name, uint32_t period, uint8_t restart, uint8_t kind,
                           uint8_t slot);
// Expiry of a local timer (data: {local, slot}); the slot clears first.
void hcic_local_timer_expire(fsm_inst_t *inst, uint8_t kind, void *data);

// The local record whose public or own address equals addr, or null.
hci_local_t *hci_local_find_by_addr(const bt_addr_t *addr);

// The sizes the controller reported.
typedef struct {
    uint8_t accept_size;
    uint8_t resolving_size;
    uint16_t max_adv_data_len;
    uint8_t adv_sets;
    uint8_t periodic_list_size;
} hci_le_size_number_t;
// All zero without a controller.
void hci_info_read_le_size_number(hci_le_size_number_t *out, uint8_t controller);

}  // namespace le
