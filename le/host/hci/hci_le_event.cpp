// The LE event rows: connections, advertising reports, remote features,
// connection updates and parameter requests. Records are read only as far
// as the length dispatched; a short one is logged and dropped.
#include "hci/hci_le_event.h"

#include <cstring>
#include <span>

#include "data/byte_io.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_link.h"
#include "hci/hci_remote.h"
#include "data/global_ram.h"
#include "hci/hci_addr.h"
#include "os/bt_log.h"
#include "stack/ble_conf.h"

namespace le {

namespace {

constexpr uint8_t kAdvDirectInd = 1;
constexpr uint8_t kScanRsp = 4;
constexpr uint8_t kReportMin = 10;  // event type, address type, 6 bytes, length, RSSI
constexpr uint8_t kDirectElementLen = 16;
constexpr uint16_t kOpLeRemoteConnParamReply = 0x2020;
constexpr uint16_t kOpLeRemoteConnParamNegativeReply = 0x2021;
constexpr uint8_t kUnacceptableParameters = 0x3B;

bool all_zero6(const uint8_t *b) {
    for (int i = 0; i < 6; ++i)
        if (b[i] != 0) return false;
    return true;
}

runtime::ByteReader reader_of(const void *data, uint32_t length) {
    return runtime::ByteReader(std::span<const uint8_t>(static_cast<const uint8_t *>(data), data != nullptr ? length : 0));
}

// The fields of an LE Connection Complete.
struct ConnComplete {
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t role = 0;
    bt_addr_t peer{};
};

// Algorithm of the legacy and the enhanced event alike.
void connection_complete(hci_local_t *local, const ConnComplete &c) {
    BT_LOGI("[HCI][LE_CONN_COMPLETE] STATUS=0x%x\n", unsigned(c.status));
    if (c.status != 0) {
        hci_link_remove(le_link_find_curr(local), c.status);
        le_isa_connect_complete(local);
        return;
    }
    // Controllers never reuse a live handle: a link of another peer that
    // holds it stays, and the event goes.
    hci_acl_link_t *holder = hci_link_find_by_hdl(local, c.handle);
    if (holder != nullptr && (holder->remote == nullptr || holder->remote != hci_remote_find_by_addr(&c.peer))) {
        BT_LOGW("[HCI][LE_CONN_COMPLETE] handle 0x%x held by another link, dropped\n", unsigned(c.handle));
        return;
    }
    hci_remote_t *remote = hci_remote_find_create(c.peer.addr, c.peer.type, 0x81);
    hci_acl_link_t *link = remote != nullptr ? hci_acl_link_find_by_lr(local, remote, kLinkLe) : nullptr;
    if (remote != nullptr && link == nullptr) {
        link = hci_link_create(local, remote, kLinkLe);
        if (link != nullptr) link->flags |= kLinkByPeer;
    }
    if (link != nullptr) {
        link->flags = uint8_t((link->flags & ~(kLinkLocal | kLinkByPeer)) | (c.role == 0 ? kLinkLocal : kLinkByPeer));
        link->handle = c.handle;
        hci_acl_link_ready(link);
    }
    le_isa_connect_complete(local);
}

// Starts connecting to an advertiser that addressed this device, unless a
// link to it exists.
void connect_to_advertiser(hci_local_t *local, hci_remote_t *remote) {
    if (local == nullptr || remote == nullptr || hci_acl_link_find_by_lr(local, remote, kLinkLe) != nullptr) return;
    hci_acl_link_t *link = hci_link_create(local, remote, kLinkLe);
    if (link == nullptr) return;
    link->flags |= kLinkLocal;
    link->state = kLinkWaiting;
    le_isa_check(local);
}

}  // namespace

void hci_ev_le_connection_complete(hci_local_t *local, void *data, uint32_t length) {
    // {u8 status; gap; u16 handle at 2; u8 role; u8 peer type; 6 peer bytes;
    //  interval, latency, timeout; u8 clock accuracy}
    runtime::ByteReader rd = reader_of(data, length);
    ConnComplete c;
    if (local == nullptr || !rd.u8(c.status) || !rd.skip(1) || !rd.u16le(c.handle) || !rd.u8(c.role) ||
        !rd.u8(c.peer.type) || !rd.bytes(std::span<uint8_t>(c.peer.addr))) {
        BT_LOGW("[HCI] le connection complete too short, len %u\n", unsigned(length));
        return;
    }
    connection_complete(local, c);
}

void hci_ev_le_enhanced_connection_complete(hci_local_t *local, void *data, uint32_t length) {
    // As the legacy record, then 6 bytes local and 6 bytes peer resolvable
    // address at 12 and 18.
    runtime::ByteReader rd = reader_of(data, length);
    ConnComplete c;
    uint8_t local_rpa[6] = {};
    uint8_t peer_rpa[6] = {};
    if (local == nullptr || !rd.u8(c.status) || !rd.skip(1) || !rd.u16le(c.handle) || !rd.u8(c.role) ||
        !rd.u8(c.peer.type) || !rd.bytes(std::span<uint8_t>(c.peer.addr)) || !rd.bytes(std::span<uint8_t>(local_rpa)) ||
        !rd.bytes(std::span<uint8_t>(peer_rpa))) {
        BT_LOGW("[HCI] le enhanced connection complete too short, len %u\n", unsigned(length));
        return;
    }
    if (c.status == 0 && (c.peer.type == 2 || c.peer.type == 3)) {
        // The controller resolved the peer: its identity record takes the
        // resolvable address as current address.
        hci_remote_t *remote = hci_remote_find_create(c.peer.addr, uint8_t(c.peer.type & 1), 0x41);
        c.peer.type &= 1;
        if (remote != nullptr && !all_zero6(peer_rpa)) {
            bt_addr_t rpa{};
            std::memcpy(rpa.addr, peer_rpa, 6);
            rpa.type = 1;
            hci_remote_new_cap_addr(remote, &rpa, 0x81);
            c.peer = rpa;
        }
        if (!all_zero6(local_rpa)) le_local_update_private_addr(local, local_rpa);
    }
    connection_complete(local, c);
}

void hci_ev_le_advertising_report(hci_local_t *local, void *data, uint32_t length) {
    // {u8 number of reports; u8 length of the rest; the reports}, each
    // {u8 event type, u8 address type, 6 bytes, u8 n, n bytes, i8 RSSI}.
    const auto *p = static_cast<const uint8_t *>(data);
    if (p == nullptr || length < 2) {
        BT_LOGW("[HCI] le advertising report too short, len %u\n", unsigned(length));
        return;
    }
    const uint8_t count = p[0];
    uint32_t end = 2 + uint32_t(p[1]);
    if (end > length) end = length;
    uint32_t at = 2;
    uint8_t taken = 0;
    while (taken < count && end - at >= kReportMin) {
        const uint8_t type = p[at];
        const uint8_t n = p[at + 8];
        if (uint32_t(n) + kReportMin > end - at) break;
        const auto rssi = static_cast<int8_t>(p[at + 9 + n]);
        const bool directed = type == kAdvDirectInd || type == kScanRsp;
        hci_remote_t *remote = hci_remote_find_create(p + at + 2, p[at + 1], directed ? 0xC1 : 0xC3);
        if (remote != nullptr) {
            hci_remote_change_notify(directed ? kRemoteDirectedOrScanResponse : kRemoteNonConnectableAdv, remote,
                                     nullptr, rssi, p + at + 9, n);
            remote->conn_interval_min = g_hci_tgap_initial_conn_interval_min;
            remote->conn_interval_max = g_hci_tgap_initial_conn_interval_max;
            if (type == kAdvDirectInd) connect_to_advertiser(local, remote);
        }
        at += kReportMin + n;
        ++taken;
    }
    if (taken < count) {
        BT_LOGW("[HCI] le advertising report: %u of %u reports within len %u\n", unsigned(taken), unsigned(count),
                unsigned(length));
    }
}

void hci_ev_le_direct_advertising_report(hci_local_t *local, void *data, uint32_t length) {
    // {u8 number of reports; elements of 16 bytes: u8 event type, u8 address
    //  type, 6 bytes, u8 direct address type, 6 bytes, i8 RSSI}
    const auto *p = static_cast<const uint8_t *>(data);
    if (p == nullptr || length < 1) return;
    const uint32_t whole = (length - 1) / kDirectElementLen;
    const uint32_t count = p[0] < whole ? p[0] : whole;
    if (count < p[0]) {
        BT_LOGW("[HCI] le direct advertising report: %u of %u elements within len %u\n", unsigned(count),
                unsigned(p[0]), unsigned(length));
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *e = p + 1 + i * kDirectElementLen;
        if (e[0] != kAdvDirectInd) continue;
        hci_remote_t *remote = hci_remote_find_create(e + 2, e[1], 0xC1);
        if (remote == nullptr) continue;
        hci_remote_change_notify(kRemoteChanged, remote, nullptr, static_cast<int8_t>(e[15]), nullptr, 0);
        if (local == nullptr) continue;
        bt_addr_t direct{};
        direct.type = e[8];
        std::memcpy(direct.addr, e + 9, 6);
        bool mine = false;
        if (g_config_le_master_use_privacy != 0) {
            mine = le_local_resolve_rpa(local, &direct);
            if (mine) le_local_update_private_addr(local, direct.addr);
        } else {
            bt_addr_t own = local->public_addr;
            own.type = 1;
            own.flags = 0;
            direct.flags = 0;
            mine = direct.type == 1 && std::memcmp(own.addr, direct.addr, 6) == 0;
        }
        if (mine) connect_to_advertiser(local, remote);
    }
}

void hci_ev_le_connection_update_complete(hci_local_t *local, void *data, uint32_t length) {
    // {u8 status; gap; u16 handle at 2; interval, latency, timeout}
    runtime::ByteReader rd = reader_of(data, length);
    uint8_t status = 0;
    uint16_t handle = 0;
    if (!rd.u8(status) || !rd.skip(1) || !rd.u16le(handle) || !rd.skip(6)) {
        BT_LOGW("[HCI] le connection update complete too short, len %u\n", unsigned(length));
        return;
    }
    hci_acl_link_t *link = hci_link_find_by_hdl(local, handle);
    if (link == nullptr || link->type != kLinkLe) return;
    hci_command_restart_enc_timer(local, handle);
}

void hci_ev_le_remote_connection_parameter_request(hci_local_t *local, void *data, uint32_t length) {
    // {u16 handle, u16 interval min, u16 interval max, u16 latency, u16 timeout}
    runtime::ByteReader rd = reader_of(data, length);
    uint16_t f[5] = {};
    for (uint16_t &v : f) {
        if (!rd.u16le(v)) {
            BT_LOGW("[HCI] le remote connection parameter request too short, len %u\n", unsigned(length));
            return;
        }
    }
    if (local == nullptr) return;
    hci_acl_link_t *link = hci_link_find_by_hdl(local, f[0]);
    if (link == nullptr || link->type != kLinkLe) {
        // {u16 handle; u8 reason; gap}
        auto *neg = static_cast<uint8_t *>(new0fun(4));
        if (neg == nullptr) return;
        neg[0] = uint8_t(f[0]);
        neg[1] = uint8_t(f[0] >> 8);
        neg[2] = kUnacceptableParameters;
        hci_cmd_send_internal_func(local, neg, nullptr, uint32_t(kOpLeRemoteConnParamNegativeReply) | (4u << 16));
        return;
    }
    // Accepted as asked: {handle, min, max, latency, timeout, CE min, CE max}
    auto *reply = static_cast<uint16_t *>(new0fun(14));
    if (reply == nullptr) return;
    for (int i = 0; i < 5; ++i) reply[i] = f[i];
    reply[5] = 10;
    reply[6] = 10;
    hci_cmd_send_internal_func(local, reply, link, uint32_t(kOpLeRemoteConnParamReply) | (14u << 16));
}

void hci_ev_le_extended_advertising_report(hci_local_t *, void *, uint32_t) {}

void hci_ev_le_read_remote_used_features(hci_local_t *local, void *data, uint32_t length) {
    // {u8 status; gap; u16 handle at 2; 8 feature bytes}
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t features[8] = {};
    if (!rd.u8(status) || !rd.skip(1) || !rd.u16le(handle) || !rd.bytes(std::span<uint8_t>(features))) {
        BT_LOGW("[HCI] le remote features too short, len %u\n", unsigned(length));
        return;
    }
    hci_acl_link_t *link = hci_link_find_by_hdl(local, handle);
    if (link == nullptr || link->type != kLinkLe) return;
    std::memcpy(link->le_features, features, sizeof features);
}
void hci_op_le_create_connection_cancel(hci_local_t *local, void *data, uint32_t length) {
    // A success record {u8 status}. A failure reaches this row as the error
    // record too; the command-error row, which runs first, handles it.
    if (length < 1 || static_cast<const uint8_t *>(data)[0] != 0) return;
    hci_acl_link_connection_cancel_delay_start(le_link_find_curr(local), 0);
}

}  // namespace le
