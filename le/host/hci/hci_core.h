// The LE host's HCI command core: the binding to one controller transport,
// the local-controller record, the command queue with its credits and
// time-outs, and the receive entry. Everything here runs on the scheduler
// thread as handlers of hci_fsminst, except the public entry points, which
// only allocate and post (and hci_cleanup and the read accessors, as
// noted; hci_info_read_local reads on the scheduler thread and waits).
//
// The core's names live in namespace le: the SLE host, linked into the same
// programs, defines some of the same names with C linkage.
#pragma once

#include <cstdint>

#include "le_hci_api.h"
#include "data/bt_list.h"
#include "hci/hci_command_node.h"
#include "os/osal_timer.h"
#include "sched/fsm.h"

namespace le {

// Statuses with which the core itself completes commands.
enum HciCoreStatus : uint16_t {
    kHciUnsupported = 1,
    kHciHardwareError = 3,
    kHciConnectionExists = 11,  // counts as success when data comes with it
    kHciNoReturnParameters = 30,
    kHciTimeout = 258,
    kHciQueueRefused = 259,
    kHciRemovedLocally = 260,
};

// Opcodes the core itself treats specially.
enum HciCoreOpcode : uint16_t {
    kOpDisconnect = 0x0406,
    kOpSetEventMask = 0x0C01,
    kOpReset = 0x0C03,
    kOpSetControllerToHostFlowControl = 0x0C31,
    kOpHostBufferSize = 0x0C33,
    kOpHostNumberOfCompletedPackets = 0x0C35,
    kOpSetEventMaskPage2 = 0x0C63,
    kOpWriteLeHostSupport = 0x0C6D,
    kOpReadLocalVersion = 0x1001,
    kOpReadLocalSupportedCommands = 0x1002,
    kOpReadLocalSupportedFeatures = 0x1003,
    kOpReadLocalExtendedFeatures = 0x1004,
    kOpReadBufferSize = 0x1005,
    kOpReadBdAddr = 0x1009,
    kOpLeSetEventMask = 0x2001,
    kOpLeReadBufferSize = 0x2002,
    kOpLeReadLocalSupportedFeatures = 0x2003,
    kOpLeSetAdvertisingData = 0x2008,
    kOpLeReadWhiteListSize = 0x200F,
    kOpLeRand = 0x2018,
    kOpLeReadSupportedStates = 0x201C,
    kOpLeReadResolvingListSize = 0x202A,
    kOpLeReadMaximumAdvertisingDataLength = 0x203A,
    kOpLeReadNumberOfSupportedAdvertisingSets = 0x203B,
    kOpLeReadPeriodicAdvertiserListSize = 0x204A,
    kOpLeSetAdvertisingEnable = 0x200A,
    kOpLeSetScanEnable = 0x200C,
    kOpLeCreateConnection = 0x200D,
    kOpLeCreateConnectionCancel = 0x200E,
    kOpLeEncrypt = 0x2017,
    kOpLeEnableEncryption = 0x2019,
    kOpLeLtkRequestReply = 0x201A,
    kOpLeSetDataLength = 0x2022,
    kOpLeWriteSuggestedDefaultDataLength = 0x2024,
    kOpLeAddDeviceToResolvingList = 0x2027,
    kOpLeSetDefaultPhy = 0x2031,
    kOpLeSetPhy = 0x2032,
    kOpLeSetExtendedScanEnable = 0x2042,
    kOpLeExtendedCreateConnection = 0x2043,
    kOpLePeriodicAdvertisingCreateSync = 0x2044,
    kOpLePeriodicAdvertisingCreateSyncCancel = 0x2045,
    kOpVendorFirst = 0xFC00,
};

// Dense event indices and internal keys of the callback tables.
enum HciKey : uint8_t {
    kEvDisconnectionComplete = 0x04,
    kEvEncryptionChange = 0x07,
    kEvCommandComplete = 0x0D,
    kEvCommandStatus = 0x0E,
    kEvHardwareError = 0x0F,
    kEvRoleChange = 0x11,
    kEvNumberOfCompletedPackets = 0x12,
    kEvIndex47 = 0x2F,
    kEvLeMeta = 0x33,
    kEvVendor = 0x40,
    kEvFirstPrivate = 0x41,  // indices from here on are not controller events
    kKeyLeSubEventBase = 0x40,
    kKeyAdvertisingReport = 0x42,
    kKeyDirectedAdvertisingReport = 0x4B,
    kKeyExtendedAdvertisingReport = 0x4D,
    kKeyPeriodicAdvertisingReport = 0x4F,
    kKeyLocalChanged = 0x58,
    kKeyRemoteChanged = 0x59,
    kKeyScoData = 0x5D,
    kKeyCommandError = 0x5E,
    kKeyCommandComplete = 0x65,
    kKeyFlowControlWritten = 0x69,
};

inline constexpr uint32_t kHciCommandTimeoutMs = 2000;  // "HCICRTX"
inline constexpr uint32_t kHciCreateConnectionMs = 10000;
inline constexpr uint32_t kHciStatusTimeoutMs = 10500;  // "HCIERTX" by default
inline constexpr uint32_t kHciAfterStatusExtraMs = 500;
inline constexpr uint8_t kHciTimerEvent = 1;

// Bits of the command word (hci_command_word_t).
inline constexpr uint32_t kWordOwnEvent = 0x8000;
inline constexpr uint8_t kNodeSendAsGiven = 0x01;
// A command of the controller initialisation queue; its completion function
// reports the first failure of a required command, if any.
inline constexpr uint8_t kNodeInitQueue = 0x02;
// A command the host cannot run without: its failure fails the start.
inline constexpr uint8_t kNodeInitRequired = 0x04;
inline constexpr uint8_t kNoEventIndex = 0xFF;  // vendor flow-control commands

// Flags of hci_local_t.
inline constexpr uint32_t kLocalStaticAddrMade = 0x20;
inline constexpr uint32_t kLocalBondable = 0x80;
inline constexpr uint32_t kLocalQosCongested = 0x400;
inline constexpr uint32_t kLocalHostFlowControl = 0x800;
inline constexpr uint32_t kLocalLeSharesAcl = 0x1000;

typedef uint32_t hci_command_word_t;

// Several commands sent as one unit; zero-filled.
typedef struct {
    list_t nodes;  // hci_command_node_t payloads
    hci_command_done_t done;
    void *owner;
    uint8_t controller;
} hci_command_queue_t;

// A failed or cancelled command: status, opcode, then a copy of the
// command's plen-byte parameter structure. Length plen + 4.
typedef struct {
    uint16_t status;
    uint16_t opcode;
    uint8_t params[];
} hci_command_error_t;
static_assert(sizeof(hci_command_error_t) == 4, "hci_command_error_t has a 4-byte head");

// The local-controller record: a list payload of hci_context_t::locals,
// zero-filled, the first argument of every core handler.
typedef struct {
    uint32_t tl_id;
    const hci_tl_ops_t *ops;  // cleared before an unregistration removes the record
    osal_timer_t *timers[4];
    list_t qos[2];  // ACL transmit queues of pool 0 (ACL) and pool 1 (LE ACL)
    list_t qos_listeners;
    list_t commands;              // sent commands first, then the unsent ones
    list_t addr_nodes;            // host copy of the accept and resolving lists
    hci_command_node_t *pending;  // first unsent command, null when all were sent
    bt_addr_t public_addr;
    bt_addr_t own_addr;
    uint8_t bd_addr[6];
    uint8_t static_addr[6];
    uint64_t byte_counters[2];
    uint32_t flags;
    uint16_t acl_len, le_len;
    uint16_t host_acl_len;
    uint16_t credits_acl, credits_le;
    uint16_t host_acl_num;
    uint8_t hci_version;
    uint8_t sup_cmds[64];
    uint8_t lmp_features[24];
    uint8_t le_features[8];
    uint8_t le_states[8];
    uint8_t accept_size, resolving_size;
    uint16_t max_adv_data_len;
    uint8_t adv_sets, periodic_list_size;
    uint8_t le_arbiter[13];
    void *adv_params_pending;
    void *scan_params_pending;
    uint8_t scan_enable_params[6];
    uint8_t tl_caps;
    uint8_t credits;  // HCI command credits
    // The Num_HCI_Command_Packets of the controller's last Command Complete
    // or Status: credits the core gives back on its own never go above it.
    uint8_t credits_granted;
    // The first failure of a required command of the running controller
    // initialisation (kNodeInitRequired), handed to its completion.
    hci_command_error_t *init_error;
    uint32_t init_error_len;
    // Received ACL buffers whose handle has no link yet (hci_acl_held_t
    // payloads, at most 7), freed when "?ACLData" expires.
    list_t unknown_acl;
    // The buffer counts the controller reported for pool 0 (ACL) and pool 1
    // (LE): credits given back never exceed them.
    uint16_t acl_num, le_num;
    // The host buffer count announced with Host Buffer Size: the free count
    // under controller-to-host flow control never exceeds it.
    uint16_t host_acl_announced;
} hci_local_t;

// The context of hci_fsminst; zero-filled.
typedef struct {
    list_t locals;
    list_t remotes;
    list_t links;
    list_t callbacks;
    list_t prime_callbacks;
    hci_receive_block_t *receive;
    uint8_t local_io;
    uint8_t chan_class[11];
} hci_context_t;

// The record hci_info_read_local hands out.
typedef struct {
    bt_addr_t public_addr;
    bt_addr_t own_addr;
    uint64_t byte_counters[2];
    uint8_t hci_version;
} hci_local_info_t;

// A run of the Supported_Commands mask: opcodes from first_opcode on take
// the bits from first_bit on, up to the next row's first bit.
typedef struct {
    uint16_t first_bit;
    uint16_t first_opcode;
} hci_support_run_t;

typedef struct {
    uint16_t opcode;
    uint16_t ev_index;
} hci_evop_row_t;

extern fsm_inst_t *hci_fsminst;
extern const hci_evop_row_t g_hci_table_evop[7];
extern const hci_support_run_t hci_table_supportcmdgap[];
extern const uint32_t hci_table_supportcmdgap_size;

// The context of hci_fsminst (null before hcih_init and after hci_done).
hci_context_t *hci_context();

// Public entry points: post to hci_fsminst and return.
void hcih_init(void);
void hci_tl_reg(uint32_t tl_id, const hci_tl_ops_t *ops);
void hci_tl_un_reg(uint32_t tl_id);
void hci_command_send_amp(void *owner, void *params, hci_command_word_t word, uint8_t controller);
void hci_cmd_send_func(void *owner, void *params, hci_command_word_t word);
void hci_command_send_vendor(void *owner, void *params, uint16_t opcode, uint8_t ev_index, uint8_t plen,
                             uint8_t controller);
hci_command_queue_t *hci_commandl2_new_queue(hci_command_done_t done, void *owner, uint8_t controller);
hci_command_node_t *hci_commandl2_new_node(hci_command_queue_t *queue, hci_command_word_t word);
void hci_commandl2_send_queue(hci_command_queue_t *queue);
uint8_t hci_command_get_len(void *any, hci_command_word_t word);
hci_local_info_t *hci_info_read_local(uint8_t controller);
uint32_t hci_tl_recv_data_buff(uint32_t tl_id, ble_hci_rx_buf_t *buf);
void hci_cleanup(void);
void hci_done(void);

// On the scheduler thread.
hci_command_node_t *hci_command_create_node(void *params, void *owner, hci_command_word_t word);
void hci_command_send_core(hci_local_t *local, hci_command_node_t *node);
void hci_cmd_send_internal_func(hci_local_t *local, void *params, void *owner, hci_command_word_t word);
void hci_command_send_emergency(hci_local_t *local, void *params, hci_command_word_t word);
void hci_command_remove(hci_local_t *local, hci_command_node_t *node, void *data, uint32_t length, uint16_t status,
                        uint8_t key);
void hci_cmd_rmv_err_func(hci_local_t *local, hci_command_node_t *node, uint16_t status);
// The "HCIERTX" time-out of the outstanding LE Enable Encryption of the
// handle starts again (a connection update delays the encryption).
void hci_command_restart_enc_timer(hci_local_t *local, uint16_t handle);
// A new error record of the node with the status and a copy of its
// parameters; null (length 0) when memory is short.
hci_command_error_t *hci_command_error_new(const hci_command_node_t *node, uint16_t status, uint32_t &length);
void hci_command_remove_by_context(hci_local_t *local, void *owner, uint16_t status);
hci_command_node_t *hci_command_find_by_op_code(hci_local_t *local, uint16_t opcode);
hci_command_node_t *hci_command_find_by_context(hci_local_t *local, void *owner);
hci_command_node_t *hci_command_find_by_ev_index(hci_local_t *local, void *key, uint8_t index, uint16_t opcode);
void hci_command_check_send(hci_local_t *local);
uint8_t hci_command_check_block(hci_local_t *local);
void hci_command_modify_before_send(hci_local_t *local, hci_command_node_t *node);
void hci_command_encode_send_tl(hci_local_t *local, hci_command_node_t *node);
bool hci_command_supported(const hci_local_t *local, uint16_t opcode);
uint16_t hci_support_bit(uint16_t opcode);  // 511 outside every run
uint32_t hci_tl_send_data(hci_local_t *local, uint8_t *packet, uint32_t length, void *extra);
hci_local_t *hci_local_find_by_id(uint8_t controller);
hci_local_t *hci_local_find_by_tlhdl(uint32_t tl_id);

// Handlers of hci_fsminst.
void hcic_command_rtx(fsm_inst_t *inst, uint8_t event, void *data);
void hcic_tl_recv_event(fsm_inst_t *inst, uint8_t event, void *data);

// Rows of the core's own table (Command Status, Command Complete).
void hci_ev_command_status(hci_local_t *local, void *data, uint32_t length);
void hci_ev_command_complete(hci_local_t *local, void *data, uint32_t length);

// Gives one credit back, never above the controller's last count.
void hci_credit_give_back(hci_local_t *local);

// Accessors kept for extensions; no caller in the host.
hci_command_node_t *hci_get_pend_command_core(void);
hci_command_node_t **hci_get_p_pend_command_core(void);
list_t *hci_get_command_list_core(void);
hci_command_node_t *hci_get_command_list_head_core(void);
uint8_t *hci_get_command_number_core(void);
uint32_t hci_data_send_core(uint8_t *packet, uint32_t length, void *extra);
void hci_data_mp_add_core(uint32_t n);
void hci_link_send_num_increase_core(uint16_t handle);
void *pack_hci_par(uint32_t a, uint32_t b);

// Posts to hci_fsminst: internally on the scheduler thread, externally
// from any other. The fallback releases data when nothing can run it. The
// one way other threads reach hci_fsminst, which the tear-down clears.
void hci_post(fsm_handler_t handler, fsm_handler_t fallback, void *data, uint8_t event = 0);

// Runs step(arg) on the scheduler thread as a handler of hci_fsminst and
// waits until it has run (at once when called there): how readers on other
// threads reach the records, which only that thread changes and frees.
// False when nothing could run it (no core, or the scheduler has stopped):
// then the step did not run.
bool hci_run_and_wait(void (*step)(void *arg), void *arg);

}  // namespace le
