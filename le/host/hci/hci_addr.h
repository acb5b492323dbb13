// LE addresses: classes and comparison for every layer, the local own
// address (static, resolvable, non-resolvable) and its renewal, resolution
// of peers' private addresses, and the host copy of the controller's accept
// and resolving lists. Runs on the scheduler thread of hci_fsminst.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"
#include "hci/hci_remote.h"

namespace le {

// Address classes of le_addr_type_get.
enum LeAddrClass : uint8_t { kClassPublic = 0, kClassRandom = 1, kClassResolvable = 2 };

// Own-address kinds of le_local_set_own_addr.
enum LeOwnAddrKind : uint8_t {
    kOwnStatic = 1,
    kOwnPrivate = 2,  // resolvable, by privacy mode
    kOwnNonResolvable = 3,
    kOwnConfigured = 4,
};
// Privacy modes of le_privacy.
enum LePrivacyMode : uint8_t { kPrivacyOff = 0, kPrivacyHost = 1, kPrivacyController = 2 };

// List bits of an address node.
inline constexpr uint8_t kListAccept = 0x01;
inline constexpr uint8_t kListResolving = 0x02;
// Flags of hci_local_t.
inline constexpr uint32_t kLocalResolvableOwn = 0x80000;
inline constexpr uint32_t kLocalNonResolvableOwn = 0x100000;
// The most nodes a copy-out takes.
inline constexpr uint8_t kAddrListCopyMax = 16;
inline constexpr uint8_t kPeerIrkKnown = 0x80;  // key flags bit of a peer IRK

// A payload of hci_local_t::addr_nodes, and the 9-byte element of the
// copy-outs.
typedef struct {
    bt_addr_t addr;
    uint8_t lists;  // kListAccept | kListResolving
} hci_addr_node_t;
static_assert(sizeof(hci_addr_node_t) == 9, "address nodes pack to 9 bytes");

// le_get_white_list's result: count nodes at nodes (null when count is 0);
// the caller frees nodes.
typedef struct {
    uint8_t count;
    hci_addr_node_t *nodes;
} le_white_list_t;

uint8_t le_addr_type_get(const uint8_t *addr, uint8_t type);
uint8_t smp_compare_addr(const bt_addr_t *a, const bt_addr_t *b);
// The remote record that links rpa to identity (one resolvable address), or
// whose IRK resolves both rpa and second_rpa; exactly one of second_rpa and
// identity is given.
hci_remote_t *smp_compare_addr_find_remote(const bt_addr_t *rpa, const bt_addr_t *second_rpa,
                                           const bt_addr_t *identity);
hci_remote_t *le_remote_resolve_rpa(const bt_addr_t *addr, hci_remote_t *remote);
uint32_t le_bond_count(void);

uint8_t le_local_set_own_addr(hci_local_t *local, uint8_t kind, uint8_t mode, uint8_t renew);
uint8_t le_privacy(const hci_local_t *local);
uint8_t le_local_get_own_addr(uint8_t *out);
uint8_t le_local_get_own_addr_by_type(uint8_t *out, uint8_t use_private);
void le_local_set_own_addr_by_type(uint32_t addr_type);
void le_local_get_public_static_addr(bt_addr_t *out);
void le_local_get_device_addr(uint8_t *out, uint32_t length);
void le_local_update_private_addr(hci_local_t *local, const uint8_t *addr);
uint32_t le_get_private_addr_timeout(void);
bool le_local_resolve_rpa(const hci_local_t *local, const bt_addr_t *addr);
// The kind-5 and kind-6 timer expiries: a renewed own address.
void le_local_own_addr_expired(hci_local_t *local, uint8_t timer_kind);

void le_white_list_add(const bt_addr_t *addr);
void le_white_list_remove(const bt_addr_t *addr);
void le_white_list_clear(uint8_t at_once);
void le_get_white_list(le_white_list_t *out);
void le_resolving_list_add(const bt_addr_t *peer, const uint8_t *peer_irk, uint32_t peer_irk_len,
                           const uint8_t *local_irk, uint32_t local_irk_len);
void le_resolving_list_remove(const bt_addr_t *addr);
void le_resolving_list_clear(uint8_t at_once);
// A failed LE Add Device To White List or To Resolving List (the command
// core's failure record): the bit its add set is cleared.
void le_addr_list_add_failed(hci_local_t *local, const hci_command_error_t *err, uint32_t length);

hci_addr_node_t *le_controller_addr_node_list_find(hci_local_t *local, const bt_addr_t *addr);
uint8_t le_controller_addr_node_list_add(hci_local_t *local, const bt_addr_t *addr, uint8_t lists);
void le_controller_addr_node_list_remove(hci_local_t *local, const bt_addr_t *addr, uint8_t lists);
void le_controller_addr_node_list_clear_type(hci_local_t *local, uint8_t lists);
uint32_t le_controller_addr_node_list_count(const hci_local_t *local, uint8_t lists);
// Copies up to kAddrListCopyMax nodes carrying any of lists; the count copied.
uint8_t le_get_controller_addr_node_list(const hci_local_t *local, uint8_t lists, hci_addr_node_t *out);

uint8_t le_feature_check(uint8_t bit);
uint8_t le_state_check(uint8_t bit);

}  // namespace le
