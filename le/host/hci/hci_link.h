// ACL links of the command core: one record per link to a remote device.
// The layers above take and release references; the core connects a wanted
// link, keeps an unused one for a while, disconnects it or cancels its
// attempt, and reports every change under key 0x56 (LE) or 0x55 (BR/EDR).
// Everything runs on the scheduler thread, except the entry points that
// post (hci_acl_link_un_ref, hci_acl_link_kill, hci_disconnect).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hci/hci_core.h"
#include "hci/hci_remote.h"

namespace le {

// Link types.
inline constexpr uint8_t kLinkLe = 0xC2;
inline constexpr uint8_t kLinkBredr = 0x01;

// States.
enum HciLinkState : uint8_t {
    kLinkWaiting = 6,        // wanted, not yet asked for
    kLinkCreating = 0x41,    // LE Create Connection sent
    kLinkCancelling = 0x65,  // LE Create Connection Cancel sent
    kLinkConnected = 2,      // connected, being made ready
    kLinkReady = 0x83,       // data flows
    kLinkDisconnecting = 0xA4,
};
inline constexpr uint8_t kLinkStateConnecting = 0x40;  // bit of 0x41 and 0x65
inline constexpr uint8_t kLinkStateDataFlows = 0x80;   // bit of 0x83 and 0xA4

// Flags.
inline constexpr uint8_t kLinkLocal = 0x03;        // the local side initiated (central)
inline constexpr uint8_t kLinkPartialHeld = 0x04;  // a partial frame is held last in rx_pending
inline constexpr uint8_t kLinkByPeer = 0x08;       // made by the peer's connection (peripheral)

// Reference modes.
inline constexpr uint16_t kRefExistingLink = 0x8000;
inline constexpr uint16_t kRefLe = 0x4000;

// Report events.
enum HciLinkEvent : uint8_t {
    kLinkCreated = 0,
    kLinkRemoved = 1,
    kLinkConnectedEvent = 2,
    kLinkReadyEvent = 3,
};

// Report keys.
inline constexpr uint8_t kKeyBredrLink = 0x55;
inline constexpr uint8_t kKeyLeLink = 0x56;

// Local causes of removal.
inline constexpr uint8_t kLinkReasonCancelled = 22;
inline constexpr uint8_t kLinkReasonGone = 58;
inline constexpr uint8_t kLinkReasonTornDown = 255;

// The reason Disconnect carries on the wire, whatever the caller gave.
inline constexpr uint8_t kDisconnectWireReason = 0x13;

inline constexpr uint32_t kLinkIdleMs = 5000;   // "HCIACL"
inline constexpr uint32_t kLinkCancelMs = 100;  // "LECC"

// Release modes of hci_acl_link_disconnect_deal.
enum HciLinkRelease : uint8_t {
    kReleaseSoft = 0,
    kReleaseForced = 1,
    kReleaseDirect = 2,  // forced, written at once without the queue
};

// A list payload of hci_context_t::links; zero-filled.
typedef struct hci_acl_link {
    hci_local_t *local;    // cleared when the controller is removed
    hci_remote_t *remote;  // cleared when the remote record is removed
    uint16_t handle;       // set by the connection complete
    uint8_t type;          // kLinkLe or kLinkBredr
    uint16_t tx_outstanding;
    list_t rx_pending;  // received frames (buff_t pointers) held until ready
    uint16_t rx_unacked;
    osal_timer_t *idle_timer;    // "HCIACL"
    osal_timer_t *cancel_timer;  // "LECC"
    uint8_t refs;
    uint8_t state;
    uint8_t flags;
    uint8_t le_features[8];
} hci_acl_link_t;

// Dispatched under 0x56 (LE) or 0x55 (BR/EDR); zero-filled.
typedef struct {
    hci_acl_link_t *link;
    uint16_t handle;
    bt_addr_t local_addr;  // all zero without a controller
    bt_addr_t peer;        // hci_remote_get_addr; all zero without a remote record
    uint8_t flags;
    uint8_t event;   // HciLinkEvent
    uint8_t reason;  // for event 1
} hci_acl_link_report_t;
static_assert(offsetof(hci_acl_link_report_t, handle) == sizeof(void *), "the handle follows the link pointer");
static_assert(offsetof(hci_acl_link_report_t, flags) == sizeof(void *) + 18, "flags follow the two addresses");

// A held received buffer (rx_pending, the controller's unknown-handle list).
typedef struct {
    void *buf;
} hci_acl_held_t;

// References (Algorithm 1): peer is a bt_addr_t, or with kRefExistingLink
// a link. Null when nothing could be referenced.
hci_acl_link_t *hci_acl_link_ref(const void *peer, uint16_t mode);
// Posted: the release of one reference, a forced disconnection, and the
// forced disconnection of the link with a handle (reason is the caller's;
// the wire carries 0x13).
void hci_acl_link_un_ref(hci_acl_link_t *link);
void hci_acl_link_kill(hci_acl_link_t *link);
void hci_disconnect(uint16_t handle, uint8_t reason);
// Their handlers.
void hcic_acl_link_un_ref(fsm_inst_t *inst, uint8_t event, void *data);
void hcic_acl_link_kill(fsm_inst_t *inst, uint8_t event, void *data);

hci_acl_link_t *hci_link_create(hci_local_t *local, hci_remote_t *remote, uint8_t type);
void hci_link_remove(hci_acl_link_t *link, uint8_t reason);
// Every link whose local or remote is record (cleared first), with 58.
void hci_link_remove_by_lr(const void *record);
// Every link of the controller, which stays, with reason.
void hci_link_remove_of_local(hci_local_t *local, uint8_t reason);
// Every link with 255.
void hci_link_remove_all(void);
void hci_acl_link_ready(hci_acl_link_t *link);
// Traffic on the link: a running idle timer starts again.
void hci_acl_link_touch(hci_acl_link_t *link);
void hci_acl_link_connection_cancel_delay_start(hci_acl_link_t *link, uint16_t status);
void hci_acl_link_create_connection_cancel(hci_acl_link_t *link, uint8_t mode);
void hci_acl_link_disconnect_deal(hci_acl_link_t *link, uint8_t mode);
void hci_acl_link_cbk(hci_acl_link_t *link, uint16_t reason_event);
void hci_ev_disconnection_complete(hci_local_t *local, void *data, uint32_t length);

// Look-ups. By handle only links that have one (connected, ready or
// disconnecting) are found.
hci_acl_link_t *hci_link_find_by_hdl(hci_local_t *local, uint16_t handle);
hci_acl_link_t *hci_acl_link_find_by_lr(hci_local_t *local, const hci_remote_t *remote, uint8_t type);
hci_acl_link_t *hci_acl_link_find_by_bd_type(hci_local_t *local, const uint8_t addr[6], uint8_t which, uint8_t type);
hci_acl_link_t *hci_acl_link_find_by_ptr(const void *link);
hci_acl_link_t *le_link_find_curr(hci_local_t *local);
hci_acl_link_t *le_link_find_on_local(hci_local_t *local);
const uint8_t *hci_le_get_remote_features_by_bd_type(const uint8_t addr[6], uint8_t which);
// The BR/EDR link of an address (none are made).
hci_acl_link_t *hci_acl_link_find_by_bredr_addr(hci_local_t *local, const uint8_t addr[6]);
// Whether a link refers to the remote record.
bool hci_acl_link_refers_to(const void *remote);
// Whether a link has a connection handle.
bool hci_link_has_handle(const hci_acl_link_t *link);

}  // namespace le
