// The legacy LE Create Connection and its parameters.
#include "hci/hci_le_connect.h"

#include <algorithm>
#include <bit>
#include <cstring>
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

// Builds and sends the two LE connection commands, the legacy one and the extended one. Both entry
// points follow one path: choose the own address, allocate the parameter block, fill it from the
// remote's intervals or the global defaults, mark the arbiter as initiating, run a reserve step
// and hand the block over with a packed command word. A missing link or remote turns the request
// into one for the accept list, which is how le_connect_white_list uses both. The arbiter changes
// after the allocation has succeeded, so running out of memory leaves it as it was.
constexpr uint8_t kCreateConnectionLen = 26;  // the structure, with the gap at 13
constexpr uint8_t kPhy1m = 0x01, kPhy2m = 0x02, kPhyCoded = 0x04;
constexpr uint16_t kOpLeSetAddressResolutionEnable = 0x202D;

}  // namespace

uint16_t le_connect_supervision_timeout(uint16_t interval_max, uint16_t latency) {
    // Within the controller's range: a value above the largest it takes is
    // lowered to it, not wrapped.
    const uint32_t wanted = std::max<uint32_t>(
        500, uint32_t(interval_max) * 2 * (uint32_t(latency) + 1) + g_hci_create_conn_supervision_timeout_delta);
    // Clamping happens in 32 bits before the narrowing. Interval maximum 40 with latency 4 gives
    // 40 * 2 * 5 = 400 plus the delta; if that sum is below 500, the floor of 500 (5 s) applies.
    // Interval 3200 with latency 499 gives 3,200,000, which a 16-bit value could not hold. The
    // configured minimum must not exceed the maximum, as std::clamp requires.
    return uint16_t(std::clamp<uint32_t>(wanted, g_hci_tgap_supervision_to_min, g_hci_tgap_supervision_to_max));
}

void le_connect(hci_local_t *local, hci_acl_link_t *link) {
    if (local == nullptr) return;
    const hci_remote_t *remote = link != nullptr ? link->remote : nullptr;
    le_local_set_own_addr_by_type(g_config_gap_use_static_addr);
    // The returned type goes into the command, so the address has to be chosen before the block is
    // written.
    const uint8_t own_type = le_local_set_own_addr(
        local, g_config_le_master_use_privacy != 0 ? kOwnPrivate : kOwnConfigured, le_privacy(local), 0);
    const uint16_t imin = remote != nullptr ? remote->conn_interval_min : g_hci_tgap_initial_conn_interval_min;
    const uint16_t imax = remote != nullptr ? remote->conn_interval_max : g_hci_tgap_initial_conn_interval_max;
    auto *p = static_cast<uint8_t *>(new0fun(kCreateConnectionLen));
    if (p == nullptr) return;
    runtime::ByteWriter w(std::span<uint8_t>(p, kCreateConnectionLen));
    w.u16le(g_hci_tgap_scan_fast_interval_min);
    w.u16le(g_hci_tgap_scan_fast_window);
    // Filter policy 1 makes the controller use its accept list and ignore the peer fields; 0 names
    // the one peer that follows.
    w.u8(remote != nullptr ? 0 : 1);
    w.u8(remote != nullptr ? remote->cur_addr.type : 0);
    // The writer stands at offset 6 here (2 + 2 + 1 + 1). Without a remote the source is that same
    // place, so the six bytes keep what the allocation left there.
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
    le_connect_reserve(local);
    // The word carries the opcode in its low 16 bits, the parameter length from bit 16 and, in the
    // top byte, the event index that completes the command.
    const hci_command_word_t word = uint32_t(kOpLeCreateConnection) | kWordOwnEvent |
                                    (uint32_t(kCreateConnectionLen) << 16) | (uint32_t(0x41) << 24);
    hci_cmd_send_internal_func(local, p, nullptr, word);
}

void le_connect_reserve(hci_local_t *) {}

void le_ext_connect_reserve(hci_local_t *local) {
    const uint32_t enable = bth_conf_get_le_resolution_enable();
    BT_LOGI("le ext connect reserve address_resolution_enable=%d\n", int(enable));
    auto *p = static_cast<uint8_t *>(new0fun(1));
    if (p == nullptr) return;
    // Any nonzero setting becomes 1, since the command takes one byte that is either 0 or 1.
    p[0] = uint8_t(enable != 0 ? 1 : 0);
    hci_cmd_send_internal_func(local, p, nullptr, uint32_t(kOpLeSetAddressResolutionEnable) | (1u << 16));
}

uint32_t le_ext_connect_set_param(const hci_remote_t *remote, const uint8_t *record, uint8_t *area, uint32_t length) {
    if (record == nullptr || area == nullptr) return 0;
    // The PHY mask is the last byte of the head, offset 9, so the caller must have written it
    // before this call.
    const uint8_t phys = record[kExtConnectHeadLen - 1];
    runtime::ByteWriter w(std::span<uint8_t>(area, length));
    uint32_t written = 0;
    // Blocks are packed in ascending bit order with no room left for an absent PHY: mask 0x05
    // gives the 1M block at 0 and the Coded block at 16, 32 bytes in all.
    for (uint8_t bit : {kPhy1m, kPhy2m, kPhyCoded}) {
        if ((phys & bit) == 0) continue;
        // A block is written whole or not at all; an area of 40 bytes takes two blocks and the
        // result is 32.
        if (length - written < kExtConnectPhyLen) break;
        const bool coded = bit == kPhyCoded;
        // The Coded PHY takes its own defaults even when the remote is known; the remote's
        // intervals apply to 1M and 2M.
        const uint16_t imin = coded              ? g_hci_tgap_initial_conn_interval_coded_min
                              : remote != nullptr ? remote->conn_interval_min
                                                  : g_hci_tgap_initial_conn_interval_min;
        const uint16_t imax = coded              ? g_hci_tgap_initial_conn_interval_coded_max
                              : remote != nullptr ? remote->conn_interval_max
                                                  : g_hci_tgap_initial_conn_interval_max;
        const uint16_t latency = g_hci_tgap_max_latency_min;
        const uint32_t timeout = uint32_t(imax) * 2 * (uint32_t(latency) + 1) + g_hci_tgap_supervision_to_delta;
        w.u16le(coded ? g_hci_tgap_scan_fast_interval_coded : g_hci_tgap_scan_fast_interval_min);
        w.u16le(coded ? g_hci_tgap_scan_fast_window_coded : g_hci_tgap_scan_fast_window);
        w.u16le(imin);
        w.u16le(imax);
        w.u16le(latency);
        w.u16le(uint16_t(std::clamp<uint32_t>(timeout, g_hci_tgap_supervision_to_min, g_hci_tgap_supervision_to_max)));
        w.u16le(g_hci_gtap_min_ce_len);
        w.u16le(g_hci_gtap_max_ce_len);
        written += kExtConnectPhyLen;
    }
    return written;
}

void le_ext_connect(hci_local_t *local, hci_acl_link_t *link) {
    if (local == nullptr) return;
    const hci_remote_t *remote = link != nullptr ? link->remote : nullptr;
    le_local_set_own_addr_by_type(g_config_gap_use_static_addr);
    const uint8_t own_type = le_local_set_own_addr(
        local, g_config_le_master_use_privacy != 0 ? kOwnPrivate : kOwnConfigured, le_privacy(local), 0);
    uint8_t phys = kPhy1m;
    if ((local->le_features[1] & 0x01) != 0) phys |= kPhy2m;     // feature bit 8
    if ((local->le_features[1] & 0x08) != 0) phys |= kPhyCoded;  // feature bit 11
    const uint32_t n_phys = uint32_t(std::popcount(phys));
    // One PHY gives 10 + 16 = 26 bytes, all three give 58. The count comes from the same mask that
    // is stored at offset 9, so the area passed on fits its blocks exactly.
    const uint32_t len = kExtConnectHeadLen + kExtConnectPhyLen * n_phys;
    auto *p = static_cast<uint8_t *>(new0fun(len));
    if (p == nullptr) return;
    p[0] = remote != nullptr ? 0 : 1;
    p[1] = own_type;
    if (remote != nullptr) {
        p[2] = remote->cur_addr.type;
        std::memcpy(p + 3, remote->cur_addr.addr, 6);
    }
    p[9] = phys;
    le_ext_connect_set_param(remote, p, p + kExtConnectHeadLen, len - kExtConnectHeadLen);
    local->le_arbiter[kArbCurrent] = kArbInitiating;
    // Address resolution is set before the connection command is handed over. If that step cannot
    // allocate its byte, the connection command still follows.
    le_ext_connect_reserve(local);
    const hci_command_word_t word = uint32_t(kOpLeExtendedCreateConnection) | kWordOwnEvent | (len << 16) |
                                    (uint32_t(0x4A) << 24);
    hci_cmd_send_internal_func(local, p, nullptr, word);
}

void le_connect_white_list(void) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr) return;
    // Feature bit 12, LE Extended Advertising, decides which of the two commands the controller is
    // given.
    if ((local->le_features[1] & 0x10) != 0) {
        le_ext_connect(local, nullptr);
    } else {
        le_connect(local, nullptr);
    }
}

}  // namespace le
