// The legacy LE Create Connection and its parameters.
#include "hci/hci_le_connect.h"

#include <algorithm>
#include <span>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_addr.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_link.h"
#include "hci/hci_remote.h"
#include "os/bt_log.h"
#include "stack/ble_conf.h"

namespace le {

namespace {

constexpr uint8_t kCreateConnectionLen = 26;  // the structure, with the gap at 13

}  // namespace

uint16_t le_connect_supervision_timeout(uint16_t interval_max, uint16_t latency) {
    // Within the controller's range: a value above the largest it takes is
    // lowered to it, not wrapped.
    const uint32_t wanted = std::max<uint32_t>(
        500, uint32_t(interval_max) * 2 * (uint32_t(latency) + 1) + g_hci_create_conn_supervision_timeout_delta);
    return uint16_t(std::clamp<uint32_t>(wanted, g_hci_tgap_supervision_to_min, g_hci_tgap_supervision_to_max));
}

void le_connect(hci_local_t *local, hci_acl_link_t *link) {
    if (local == nullptr) return;
    const hci_remote_t *remote = link != nullptr ? link->remote : nullptr;
    le_local_set_own_addr_by_type(g_config_gap_use_static_addr);
    const uint8_t own_type = le_local_set_own_addr(
        local, g_config_le_master_use_privacy != 0 ? kOwnPrivate : kOwnConfigured, le_privacy(local), 0);
    const uint16_t imin = remote != nullptr ? remote->conn_interval_min : g_hci_tgap_initial_conn_interval_min;
    const uint16_t imax = remote != nullptr ? remote->conn_interval_max : g_hci_tgap_initial_conn_interval_max;
    auto *p = static_cast<uint8_t *>(new0fun(kCreateConnectionLen));
    if (p == nullptr) return;
    runtime::ByteWriter w(std::span<uint8_t>(p, kCreateConnectionLen));
    w.u16le(g_hci_tgap_scan_fast_interval_min);
    w.u16le(g_hci_tgap_scan_fast_window);
    w.u8(remote != nullptr ? 0 : 1);
    w.u8(remote != nullptr ? remote->cur_addr.type : 0);
    w.bytes(std::span<const uint8_t>(remote != nullptr ? remote->cur_addr.addr : p + 6, 6));
    w.u8(own_type);
    w.u8(0);  // gap
    w.u16le(imin);
    w.u16le(imax);
    w.u16le(g_hci_tgap_slave_latency);
    w.u16le(le_connect_supervision_timeout(imax, g_hci_tgap_slave_latency));
    w.u16le(g_hci_gtap_min_ce_len);
    w.u16le(g_hci_gtap_max_ce_len);
    local->le_arbiter[kArbCurrent] = kArbInitiating;
    const hci_command_word_t word = uint32_t(kOpLeCreateConnection) | kWordOwnEvent |
                                    (uint32_t(kCreateConnectionLen) << 16) | (uint32_t(0x41) << 24);
    hci_cmd_send_internal_func(local, p, nullptr, word);
}

}  // namespace le
