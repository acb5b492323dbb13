// The LE advertising, scanning and initiating arbiter. The layers above say
// what they want (advertise, scan, connect); the arbiter moves the
// controller there one command at a time, only in the combinations its LE
// states allow, and reports every step under key 0x6A.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

typedef struct hci_acl_link hci_acl_link_t;

// Bytes of hci_local_t::le_arbiter.
inline constexpr uint8_t kArbTarget = 0;
inline constexpr uint8_t kArbCurrent = 1;
inline constexpr uint8_t kArbExtAdv = 2;
inline constexpr uint8_t kArbAdvRequest = 3;   // {enable, type, limited, kind, filter policy}
inline constexpr uint8_t kArbScanRequest = 8;  // {enable, type, limited, kind, extra}
inline constexpr uint8_t kArbRequestLen = 5;
// Bits of the target byte.
inline constexpr uint8_t kArbWantAdv = 0x40;
inline constexpr uint8_t kArbWantScan = 0x80;
// Bits of le_isa_target.
inline constexpr uint8_t kArbDropAdv = 0x10;
inline constexpr uint8_t kArbDropScan = 0x20;
// Values of the current byte.
enum LeArbiterState : uint8_t {
    kArbIdle = 0,
    kArbInitiating = 1,
    kArbScanning = 2,
    kArbAdvertising = 3,
    kArbAdvertisingScanning = 4,
};
inline constexpr uint8_t kArbChangeAwaited = 63;  // above: a result is awaited
inline constexpr uint8_t kArbEnabling = 0x80;     // | from << 3 | to
inline constexpr uint8_t kArbDisabling = 0x40;    // | from << 3 | to
inline constexpr uint8_t kArbBothOff = 0x60;      // both disables of going idle from 4

// Flags of hci_local_t the arbiter uses.
inline constexpr uint32_t kLocalLimitedMode = 0x10;  // limited advertising or scanning
inline constexpr uint32_t kLocalAdvParamsDue = 0x40;
inline constexpr uint32_t kLocalTimedGeneral = 0x200;
inline constexpr uint32_t kLocalScanRequestChanged = 0x20000;
// Going idle from 4: one of the two disable outcomes is in.
inline constexpr uint32_t kLocalOneOffOutcome = 0x40000;

// The operation reports (key 0x6A, {operation, value}, no local record).
inline constexpr uint32_t kKeyArbiterReport = 0x6A;
enum LeArbiterReport : uint8_t {
    kArbReportAdvEnableSent = 0,
    kArbReportAdvRunning = 1,
    kArbReportAdvRefused = 2,
    kArbReportScanEnableSent = 3,
    kArbReportScanRunning = 4,
    kArbReportScanRefused = 5,
};

// LE Set Advertising Parameters (0x2006): 16 bytes, 15 on the wire.
typedef struct {
    uint16_t interval_min;
    uint16_t interval_max;
    uint8_t type;
    uint8_t own_addr_type;
    uint8_t peer_addr_type;
    uint8_t peer_addr[6];
    uint8_t channel_map;
    uint8_t filter_policy;
} le_adv_params_t;
static_assert(sizeof(le_adv_params_t) == 16, "LE Set Advertising Parameters record");

// LE Set Scan Parameters (0x200B): 8 bytes with a gap after the type.
typedef struct {
    uint8_t type;
    uint16_t interval;
    uint16_t window;
    uint8_t own_addr_type;
    uint8_t filter_policy;
} le_scan_params_t;
static_assert(sizeof(le_scan_params_t) == 8, "LE Set Scan Parameters record");

// The pending scan parameters of le_ext_set_scan (12 bytes).
typedef struct {
    uint8_t filter_policy;
    uint8_t phys;  // bit 0 1M, bit 2 Coded
    uint8_t type_1m;
    uint8_t type_coded;
    uint16_t interval_1m;
    uint16_t window_1m;
    uint16_t interval_coded;
    uint16_t window_coded;
} le_scan_params_pending_t;
static_assert(sizeof(le_scan_params_pending_t) == 12, "pending scan parameters");

// LE Set Extended Scan Enable (0x2042), also the stored scan enable
// parameters: 6 bytes.
typedef struct {
    uint8_t enable;  // in scan_enable_params: filter duplicates
    uint8_t filter_duplicates;  // in scan_enable_params: the scan request's limited flag
    uint16_t duration;
    uint16_t period;
} le_ext_scan_enable_t;
static_assert(sizeof(le_ext_scan_enable_t) == 6, "LE Set Extended Scan Enable record");

// Posted from any thread; each posts a copy, freed by its handler (also
// when no scheduler runs it).
void le_set_advertise(uint8_t enable, uint8_t type, uint8_t limited, uint8_t kind, uint8_t filter_policy);
void le_ext_set_advertise(const le_adv_params_t *params, uint8_t enable);
void le_set_scan(uint8_t enable, uint8_t type, uint8_t limited, uint8_t kind);
void le_ext_set_scan(const le_scan_params_pending_t *params, const le_ext_scan_enable_t *enable_params,
                     uint8_t enable);
// Their handlers.
void lec_set_advertise(fsm_inst_t *inst, uint8_t event, void *data);
void lec_set_scan(fsm_inst_t *inst, uint8_t event, void *data);
void lec_set_adv_parameters(fsm_inst_t *inst, uint8_t event, void *data);
void lec_set_scan_parameters(fsm_inst_t *inst, uint8_t event, void *data);
void lec_set_scan_enable_parameter(fsm_inst_t *inst, uint8_t event, void *data);

// On the scheduler thread.
void le_isa_target(hci_local_t *local, uint8_t bits);
void le_isa_check(hci_local_t *local);
// Whether the controller's LE states allow advertising of a type (0xFF:
// none) beside scanning of a type (0xFF: none) and the link (null: none).
bool le_isa_check_states(const hci_local_t *local, const hci_acl_link_t *link, uint8_t adv_type, uint8_t scan_type);
void le_isa_go_idle(hci_local_t *local);
void le_isa_enable_result(hci_local_t *local, uint8_t success);
// After a connection complete, the removal of a link being connected or a
// failed cancel.
void le_isa_connect_complete(hci_local_t *local);
void le_set_advertising_parameters(hci_local_t *local, uint8_t type, uint8_t limited, uint8_t kind,
                                   uint8_t filter_policy);
void le_set_direct_advertising_parameters(hci_local_t *local, const bt_addr_t *peer, uint8_t type, uint8_t limited,
                                          uint8_t kind, uint8_t filter_policy);
void le_set_advertising_parameters_core(hci_local_t *local, const bt_addr_t *peer, uint8_t type, uint8_t limited,
                                        uint8_t kind, uint8_t filter_policy);
void le_set_scan_parmeters(hci_local_t *local, uint8_t type, uint8_t limited, uint8_t kind);
void le_set_advertise_command(hci_local_t *local, uint8_t enable);
void le_set_scan_command(hci_local_t *local, uint8_t enable);
void le_set_scan_command_hook(hci_local_t *local, uint8_t enable);
void le_limited_scanadv(hci_local_t *local, uint8_t scanning);
void le_isa_set_op_report(hci_local_t *local, uint8_t operation, uint8_t value);
// Expiry of the "LESCAD" timer (kinds 1-4), for the mode that started it.
void le_isa_timer_expired(hci_local_t *local, uint8_t kind);
// The controller was reset: the arbiter starts over as with a new record.
void le_isa_reset(hci_local_t *local);
// Full removal: the pending records go.
void le_isa_free(hci_local_t *local);

// Core row of 0x200A, 0x200C and 0x2042: a success record ends the change.
void hci_op_le_set_scan_advertise_enable(hci_local_t *local, void *data, uint32_t length);

}  // namespace le
