// The GAP core: the instance gap_fsminst and its state, the operation
// context that carries a GAP request from its caller's thread to the
// scheduler thread and back, generic and vendor HCI command execution, the
// indication registry and its fan-out, the HCI callback tables, transport
// registration and the controller start. Every handler here runs on the
// scheduler thread; the entry points of gap_api.h post to it.
#pragma once

#include <array>
#include <cstdint>

#include "data/bt_list.h"
#include "data/global_ram.h"
#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "sched/fsm.h"
#include "sched/wait_handle.h"

namespace le {

// Statuses of the GAP layer (other values are HCI statuses).
enum GapStatus : uint16_t {
    kGapOk = 0,
    kGapNotUp = 256,  // GAP not up, or the operation cancelled by clean-up or shut-down
    kGapNotPossible = 257,
    kGapTransportStopped = 260,
    kGapInvalidParameter = 261,
};

// Operation word: bit 28 asynchronous, bits 8-15 the operation code.
inline constexpr uint32_t kGapOpAsync = 0x10000000;
inline uint8_t gap_op_code(uint32_t op) { return uint8_t(op >> 8); }
inline bool gap_op_async(uint32_t op) { return (op & kGapOpAsync) != 0; }

enum GapOpCode : uint8_t {
    kGapOpRegisterTl = 0x01,
    kGapOpUnregisterTl = 0x02,
    kGapOpResetHardware = 0x03,
    kGapOpExecute = 0x04,
    kGapOpPair = 0x06,
    kGapOpSetLocalName = 0x07,
    kGapOpVendor = 0x08,
    kGapOpLegacyAdvParams = 0x09,
    kGapOpConnect = 0x0A,
    kGapOpReadAppearance = 0x0B,
    kGapOpEncrypt = 0x0C,
    kGapOpDisconnect = 0x0D,
    kGapOpLegacyScanParams = 0x20,
    kGapOpWhiteListAdd = 0x30,
    kGapOpWhiteListRemove = 0x40,
    kGapOpWhiteListClear = 0x50,
    kGapOpConnParamUpdate = 0x60,
    kGapOpSetAppearance = 0x70,
    kGapOpConnectWhiteList = 0x80,
};

// The operations and the forms they are called in.
struct GapOperation {
    uint8_t code;
    bool sync;
    bool async;
    const char *name;
};
inline constexpr std::array<GapOperation, 19> kGapOperations = {{
    {kGapOpRegisterTl, true, false, "register transport"},
    {kGapOpUnregisterTl, true, false, "unregister transport"},
    {kGapOpResetHardware, true, true, "reset hardware"},
    {kGapOpExecute, true, true, "execute HCI command"},
    {kGapOpPair, false, true, "pair"},
    {kGapOpSetLocalName, true, false, "set local name"},
    {kGapOpVendor, true, true, "vendor command"},
    {kGapOpLegacyAdvParams, false, true, "legacy advertising parameters"},
    {kGapOpConnect, true, false, "connect"},
    {kGapOpReadAppearance, true, false, "read appearance"},
    {kGapOpEncrypt, false, true, "encrypt link"},
    {kGapOpDisconnect, false, true, "disconnect or kill"},
    {kGapOpLegacyScanParams, false, true, "legacy scan parameters"},
    {kGapOpWhiteListAdd, false, true, "white list add"},
    {kGapOpWhiteListRemove, false, true, "white list remove"},
    {kGapOpWhiteListClear, false, true, "white list clear"},
    {kGapOpConnParamUpdate, false, true, "connection parameter update"},
    {kGapOpSetAppearance, false, true, "set appearance"},
    {kGapOpConnectWhiteList, true, false, "connect from the white list"},
}};
const GapOperation *gap_operation(uint8_t code);

// Flags of gap_state_t.
inline constexpr uint16_t kGapFlagNameKnown = 0x0002;
inline constexpr uint16_t kGapFlagAddrKnown = 0x0008;
inline constexpr uint16_t kGapFlagLegacyScan = 0x0100;
inline constexpr uint16_t kGapFlagLegacyScanZero = 0x0200;
// What a removed transport leaves of the flags (bits 1, 2, 3, 8, 9 cleared).
inline constexpr uint16_t kGapFlagsKeptOnRemoval = 0xFCF1;

// Indications GAP raises itself.
enum GapIndication : int32_t {
    kGapIndAll = -1,
    kGapIndVendorEvent = 64,
    kGapIndQosBuffer = 103,
    kGapIndDfr = 199,
};

inline constexpr uint16_t kGapWaitId = 4096;
inline constexpr uint32_t kGapReadBdAddrWord = 0x38001009;
inline constexpr uint16_t kGapVendorErrorOk = 0x0100;  // a vendor error record that counts as success
inline constexpr uint8_t kGapDfrByte = 0xC7;

// An indication callback: fn(context, event, data, length); data lives for
// the call only.
typedef uint32_t (*gap_ind_fn_t)(void *context, int32_t event, void *data, uint32_t length);

// One indication registration, a list payload of gap_state_t::indications.
typedef struct {
    void *context;
    int32_t event;  // kGapIndAll: every event
    gap_ind_fn_t fn;
    uint8_t removed;  // unregistered during a fan-out; freed after the walk
} gap_ind_cbk_t;

// Asynchronous completion: fn(caller context, status, result).
typedef void (*gap_async_cbk_t)(void *context, uint16_t status, void *result);

// The result an execute completion hands its asynchronous caller.
typedef struct {
    uint32_t word;
    uint32_t length;
    void *data;
} gap_execute_result_t;

// The context of one GAP operation (list payload of gap_state_t::pending).
typedef struct {
    uint32_t op;
    void *waiter;  // synchronous: the wait handle; asynchronous: the caller's context
    hci_cbk_row_t *cbk_row;  // allocated with the context; null once freed
    void *params;            // heap copy of the caller's parameters, or null
    uint32_t word;
    void *data;  // asynchronous: the completion callback; synchronous: the caller's result buffer
    uint32_t data_size;  // synchronous: the result buffer's size in bytes
    osal_timer_t *timer;
    uint8_t row_registered;
} gap_context_t;

// The block a transport operation carries: {transport id, operations}.
typedef struct {
    uint32_t tl_id;
    const hci_tl_ops_t *ops;
} gap_tl_params_t;

// The state record of gap_fsminst, zero-filled at creation. The local name,
// address, appearance, flags and links are read on other threads: every
// access to them is made under g_localinfo_lock, held only for the copy.
typedef struct {
    list_t links;
    list_t indications;  // gap_ind_cbk_t, registration order
    list_t pending;      // gap_context_t
    char *local_name;
    uint8_t local_addr[6];
    uint16_t appearance;
    uint16_t appearance_handle;
    uint16_t name_handle;
    uint16_t flags;
    list_t manager_requests;
    list_t adv_sets;
    void *scan_cbk;
    uint8_t scan_state;
    uint32_t scan_duration;
    uint32_t scan_period;
    void *scan_params;
    void *scan_params_pending;
    osal_timer_t *scan_duration_timer;
    osal_timer_t *scan_period_timer;
    uint32_t fanout_depth;  // nested indication walks running
} gap_state_t;

// The capability record handed to SMP: {max key size, min key size, 2
// bytes, report callback}.
typedef void (*gap_smp_report_t)(uint8_t type, void *record);
typedef struct {
    uint8_t max_key_size;
    uint8_t min_key_size;
    uint8_t reserved[2];
    gap_smp_report_t report;
} gap_local_cap_t;

extern fsm_inst_t *gap_fsminst;
extern const hci_cbk_row_t g_gap_hcicbk_comm[4];
extern const hci_cbk_row_t g_gap_hcicbk_le[14];
extern const hci_cbk_row_t g_gap_hcicbk_le_prime[2];

const hci_cbk_row_t *get_gap_hci_cbk_comm(void);
const hci_cbk_row_t *get_gap_hci_cbk_le(void);
const hci_cbk_row_t *get_gap_hci_cbk_le_prime(void);
uint32_t get_gap_hci_cbk_comm_size(void);
uint32_t get_gap_hci_cbk_le_size(void);
uint32_t get_gap_hci_cbk_le_prime_size(void);

// The state of gap_fsminst; on the scheduler thread (null while GAP is down).
gap_state_t *gap_state();

// Posts to gap_fsminst: internally on the scheduler thread, externally from
// any other, under the lock that guards gap_fsminst. Without GAP the
// fallback runs at once with a null instance.
void gap_post(fsm_handler_t handler, fsm_handler_t fallback, void *data, uint8_t event = 0);
// Whether GAP is up, read under that lock.
bool gap_is_up();

// Contexts. A synchronous context (op without kGapOpAsync) waits on a
// handle keyed (kGapWaitId, the context pointer) whose result is the
// caller's u16 status (result_or_caller); data is the caller's buffer of
// data_size bytes. An asynchronous one carries the caller's context and its
// callback (data).
gap_context_t *gaph_create_context(void *result_or_caller, uint32_t op, const void *params, uint32_t length,
                                   void *data, uint32_t data_size = 0);
void gaph_complete_task(gap_context_t *ctx, bool unlink, void *result, uint16_t status);
// Fallback of every posted context: frees its row and parameters; a
// synchronous caller is released with its preset 256 and frees the context
// itself, an asynchronous one is called back with 256.
void gaph_fsm_free_context_arg(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_free_hci_cbk_node(fsm_inst_t *inst, uint8_t event, void *data);
bool gaph_context_pending(const gap_context_t *ctx);

// g_localinfo_lock for a scope.
struct GapInfoLock {
    GapInfoLock() { enter_local_info_lock(); }
    ~GapInfoLock() { leave_local_info_lock(); }
    GapInfoLock(const GapInfoLock &) = delete;
    GapInfoLock &operator=(const GapInfoLock &) = delete;
};

// A handler's context, appended to pending, when GAP and the HCI core can
// take it; otherwise it completes at once with 256 and null is returned.
gap_context_t *gaph_take_context(fsm_inst_t *inst, void *data);
// Frees a context's row that was never registered.
void gaph_drop_row(gap_context_t *ctx);

// Indications (on the scheduler thread).
gap_ind_cbk_t *gaph_register_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn);
void gaph_unregister_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn);
uint32_t gaph_cbk(int32_t event, void *data, uint32_t length, uint8_t stop);

// Handlers of gap_fsminst, with the context as data.
void gaph_execute_command(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_vendor_command(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_reset_hardware(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_register_tl(fsm_inst_t *inst, uint8_t event, void *data);

// HCI rows and completions.
void gaph_execute_command_cbk(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_execute_command_cfm_cbk(gap_context_t *ctx, void *data, uint32_t length, uint16_t status);
void gaph_vendor_command_cbk(uint32_t length_shifted, void *owner, void *data, uint32_t key);
// Writes the caller's view of a vendor completion into out (out_size bytes,
// or none) and returns the status it completes with.
uint16_t gaph_vendor_command_cbk_by_evo(gap_context_t *ctx, uint8_t *out, uint32_t out_size, const uint8_t *data,
                                        uint32_t length, uint32_t key);
void gaph_reset_hardware_cbk(void *reserved, void *owner, void *record, uint32_t length);
void gaph_tl_changed_ev_cbk(const void *record, uint32_t length);
void gaph_hci_command_error_cbk(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_internal_cbk(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_internal_cbk_link(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_internal_cbk_security(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_internal_cbk_cmd_error(uint32_t length_shifted, void *owner, void *data, uint32_t key);

void gaph_internal_cbk_reg_comm(void);
void gaph_internal_cbk_reg_le(void);
void gaph_internal_cbk_un_reg_le(void);

// Lifetime.
void gaph_init(void);
void gaph_cleanup(fsm_inst_t *inst);
void gaph_done(fsm_inst_t *inst, uint8_t event, void *data);

}  // namespace le
