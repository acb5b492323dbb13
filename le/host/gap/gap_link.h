// GAP's links, security requests and local information: the link records
// GAP keeps, connect, disconnect and kill, the link report (indication 90),
// pairing and encryption through the Security Manager and the relay of its
// reports, the local name and the local and peer Appearance. Every handler
// runs on the scheduler thread; the records are read elsewhere under
// g_localinfo_lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hci/hci_link.h"
#include "le_hci_api.h"
#include "sched/fsm.h"

namespace le {

// Transport bits of gap_link_t::flags (bits 8-11) and the transport bytes.
inline constexpr uint8_t kGapTransportLe = 1;
inline constexpr uint8_t kGapTransportBredr = 2;
inline constexpr uint16_t kGapLinkEncrypted = 0x0004;
inline constexpr uint16_t kGapLinkTransportMask = 0x0F00;
inline constexpr uint16_t kGapNoHandle = 0xFFFF;
inline uint16_t gap_link_transport_bits(uint8_t transport) { return uint16_t((transport & 0x0F) << 8); }

// Indications of links and security.
enum GapLinkIndication : int32_t {
    kGapIndKeyMissing = 5,
    kGapIndLink = 90,
    kGapIndPasskeyDisplay = 513,
    kGapIndPasskeyEntry = 514,
    kGapIndPairingOver = 515,
    kGapIndKeys = 516,
    kGapIndNumericComparison = 518,
};

// Statuses of this area.
inline constexpr uint16_t kGapNoConnection = 2;
inline constexpr uint16_t kGapSecurityFailed = 5;
inline constexpr uint16_t kGapUnsupported = 12;
inline constexpr uint16_t kGapBredrPairing = 17;
inline constexpr uint16_t kGapUnspecified = 31;
inline constexpr uint16_t kGapPairingBusy = 56;
inline constexpr uint16_t kGapNoSuchAttribute = 62;
inline constexpr uint16_t kGapTimeout = 258;
inline constexpr uint16_t kGapGattBusy = 259;

// One link GAP knows (list payload of gap_state_t::links, zero-filled). The
// disconnect request has the same shape: handle 0xFFFF means "by address".
typedef struct {
    hci_acl_link_t *hci_link;
    bt_addr_t peer;
    uint16_t handle;  // 0xFFFF while not connected
    uint16_t flags;   // kGapLinkEncrypted, transport in bits 8-11
    uint8_t features;
} gap_link_t;

// The connect, pairing and encryption request: the peer and a transport byte.
typedef struct {
    bt_addr_t peer;
    uint8_t transport;
} gap_conn_req_t;
static_assert(sizeof(gap_conn_req_t) == 9, "the connect request is 9 bytes");

// Indication 90.
typedef struct {
    bt_addr_t peer;
    uint16_t handle;
    uint8_t connected;
    uint8_t reason;
    uint8_t transport;
    uint8_t spare;
} gap_link_report_t;
static_assert(sizeof(gap_link_report_t) == 14, "the link report is 14 bytes");

// Indication 5.
typedef struct {
    bt_addr_t peer;
    uint16_t cause;  // 6
    uint8_t one;     // 1
    uint8_t spare;
} gap_key_missing_t;
static_assert(sizeof(gap_key_missing_t) == 12, "the key-missing record is 12 bytes");

// Indications 513, 515 and 518: the peer and 6 ASCII digits (zero for 515).
typedef struct {
    bt_addr_t peer;
    uint8_t digits[6];
} gap_passkey_t;
static_assert(sizeof(gap_passkey_t) == 14, "the passkey record is 14 bytes");

// The answer to a passkey entry; length 0 refuses it.
typedef struct {
    bt_addr_t peer;
    uint8_t length;
    uint8_t key[16];
} gap_tk_answer_t;
static_assert(sizeof(gap_tk_answer_t) == 25, "the TK answer is 25 bytes");

// The answer to a numeric comparison.
typedef struct {
    bt_addr_t peer;
    uint8_t accept;
} gap_va_answer_t;
static_assert(sizeof(gap_va_answer_t) == 9, "the comparison answer is 9 bytes");

// The pairing request handed to the Security Manager (heap, its owner then).
typedef void (*gap_smp_result_fn_t)(uint8_t result, void *user);
typedef struct {
    bt_addr_t peer;
    gap_smp_result_fn_t fn;
    void *user;
    uint8_t level;
} gap_pairing_req_t;

// Security Manager report types.
enum GapSmpReport : uint8_t {
    kSmpPasskeyDisplay = 1,
    kSmpPasskeyEntry = 2,
    kSmpPairingOver = 3,
    kSmpKeys = 4,
    kSmpKeyMissing = 5,
    kSmpNumericComparison = 6,
};

// Look-ups (scheduler thread, or another under g_localinfo_lock with
// addresses that are not resolvable).
gap_link_t *gaph_find_link_by_address(const bt_addr_t *addr, uint8_t transport);
gap_link_t *gaph_find_link_by_handle(uint16_t handle);
gap_link_t *gaph_acl_link_ref(const bt_addr_t *addr, uint16_t kind);
// Whether addr is a resolvable private address.
bool gap_addr_resolvable(const bt_addr_t *addr);

// Handlers of gap_fsminst (data: the context).
void gaph_create_connection(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_create_connection_white_list(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_disconnect(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_kill(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_pair_device(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_encrypt_link(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_set_local_name(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_set_local_appearance(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_get_le_device_appearance(fsm_inst_t *inst, uint8_t event, void *data);

// Link event (index 0x56) of the given transport (1: LE); record from mem_news.
void gaph_acl_link_ev_cbk(void *record, uint32_t length, uint8_t transport);
void gaph_linkcbk_process(const hci_acl_link_report_t *report, uint8_t transport, gap_link_t *link);
// Completes the connect contexts of the peer with a status.
void gaph_acl_link_cfm4create_connection(const bt_addr_t *peer, uint16_t handle, uint8_t transport, uint16_t status);
// Encryption Change (index 7); record from mem_news.
void gaph_encryption_change_ev_cbk(void *record, uint32_t length);
// Security Manager report of a type; record from mem_news, or null.
void gaph_smp_cbk(uint8_t type, void *record);
void gaph_smp_cfm_cbk(uint8_t result, void *user);
void gaph_tk_passkey_entry_ev_cbk(const gap_passkey_t *record);
void gaph_tk_va_confirm_ev_cbk(const gap_passkey_t *record);
// The GATT client's results of the Appearance read (kind 6 value, 8 end).
void gaph_le_device_appearance(uint8_t kind, const void *record, uint32_t length, void *user);
void gaph_le_gap_service_cbk(void *context, uint8_t event, void *data);

// A failed LE (Extended) Create Connection: the connect context of its peer.
void gaph_connect_failed(uint16_t opcode, uint16_t status, const uint8_t *params, uint32_t length);

uint16_t gap_get_link_params(const gap_conn_req_t *req, void *out);
void gap_update_page0features(uint8_t transport, gap_link_t *link);
void gaph_save_local_name(const char *name, uint32_t length);

// Clean-up and shut-down: every record goes (lock taken inside).
void gaph_links_free_all(void);

}  // namespace le
