// Remote-device records: every layer finds a peer by address here. At most
// kHciRemoteMax records are kept while an unused one can be evicted; bonded,
// held and linked records are never evicted.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

inline constexpr uint32_t kHciRemoteMax = 8;

// Capability flags of hci_remote_new_cap_addr (bits 0-5 are kept in caps).
inline constexpr uint8_t kCapLe = 0x01;
inline constexpr uint8_t kCapBredr = 0x02;
inline constexpr uint8_t kCapIdentity = 0x04;
inline constexpr uint8_t kCapKeep = 0x40;     // clears the collection mark
inline constexpr uint8_t kCapCurrent = 0x80;  // always take as current address

inline constexpr uint16_t kRemoteStateNew = 0x200;
inline constexpr uint16_t kRemoteStateKeep = 0x1000;
inline constexpr uint16_t kRemoteDie = 0x20;

enum HciRemoteReport : uint8_t {
    kRemoteNonConnectableAdv = 3,
    kRemoteDirectedOrScanResponse = 4,
    kRemoteChanged = 255,
};

// Out-of-band pairing data of a peer, as SMP reads it.
inline constexpr uint32_t kOobBlockSize = 112;  // value at 0, public key at 32, TK at 96

// A list payload of hci_context_t::remotes; zero-filled.
typedef struct {
    smp_key_base_t *le_keys;  // bonded peer's key block, null when not bonded
    void *bredr_key;          // freed with the record
    uint8_t hold;             // non-zero keeps the record from collection
    uint16_t state_bits;      // 0x200 at creation; 0x1000 keeps from collection
    bt_addr_t id_addr;        // identity address
    bt_addr_t cur_addr;       // address last seen on the air
    uint16_t conn_interval_min, conn_interval_max;
    uint8_t caps;       // 0x01 LE, 0x02 BR/EDR, 0x04 identity known
    uint8_t dev_class;  // 2 at creation
    uint16_t die;       // 0x20: collect when no longer needed
    uint8_t page0_feature;
    uint8_t oob_flag;   // two-bit out-of-band indication
    uint8_t *oob_data;  // kOobBlockSize bytes, or null
} hci_remote_t;

// Dispatched under key 0x59, no padding: 15 + n bytes.
typedef struct {
    bt_addr_t addr;  // identity address when known, else cur_addr; flags = caps & 3
    uint8_t kind;    // HciRemoteReport
    uint8_t cls[3];
    uint8_t dev_class;
    int8_t rssi;
    uint8_t n;
    uint8_t data[];
} hci_remote_changed_t;
static_assert(sizeof(hci_remote_changed_t) == 15, "hci_remote_changed_t has a 15-byte head");

// Connection defaults read by new records.
extern uint16_t g_hci_tgap_initial_conn_interval_min;  // 24
extern uint16_t g_hci_tgap_initial_conn_interval_max;  // 40

hci_remote_t *hci_remote_find_create(const uint8_t addr[6], uint8_t type, uint8_t caps);
hci_remote_t *hci_remote_find_by_addr(const bt_addr_t *addr);
void hci_remote_new_cap_addr(hci_remote_t *remote, const bt_addr_t *addr, uint8_t flags);
void hci_remote_get_addr(const hci_remote_t *remote, bt_addr_t *out);
void hci_remote_change_notify(uint8_t kind, hci_remote_t *remote, const uint8_t *cls, int8_t rssi, const uint8_t *data,
                              uint8_t length);
void hci_remote_set_to_die(uint8_t caps_mask);
void hci_remote_remove_unuse(hci_remote_t *remote);
void hci_remote_remove(hci_remote_t *remote);
void hci_remote_remove_all(hci_context_t *ctx);

uint8_t hci_page0feature_find_by_remote_addr(const uint8_t addr[6]);
uint8_t hci_available_addr_cap(const bt_addr_t *addr);
uint8_t hci_available_addr_cap2(const hci_remote_t *remote);
uint8_t hci_get_remote_addr_by_acl_hdl(uint16_t handle, bt_addr_t *out);
uint16_t hci_get_mobile_connection_handle(const uint8_t addr[6]);

// Wipes and frees a peer's key block (null does nothing).
void hci_le_keys_free(smp_key_base_t *keys);

bool hci_compare_addr(const bt_addr_t *a, const bt_addr_t *b);
bool hci_compare_addr_non_0(const bt_addr_t *a, const bt_addr_t *b);
bool hci_compare_bd(const bt_addr_t *a, const uint8_t addr[6]);
uint8_t hci_compare_all_num(const void *buffer, uint8_t value, uint32_t length);
uint8_t hci_check_bit(const uint8_t *bytes, uint8_t bit);

}  // namespace le
