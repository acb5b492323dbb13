// The LE event rows. Built: LE Connection Complete, LE Read Remote Features
// Complete and the completion of LE Create Connection Cancel; the others
// are stand-ins that log the record they were given.
#include "hci/hci_le_event.h"

#include <cstring>
#include <span>

#include "data/byte_io.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_link.h"
#include "hci/hci_remote.h"
#include "os/bt_log.h"

namespace le {

void hci_ev_le_advertising_report(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le advertising report, len %u\n", unsigned(length));
}
void hci_ev_le_direct_advertising_report(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le direct advertising report, len %u\n", unsigned(length));
}
void hci_ev_le_connection_complete(hci_local_t *local, void *data, uint32_t length) {
    // {u8 status; gap; u16 handle at 2; u8 role; u8 peer type; 6 peer bytes;
    //  interval, latency, timeout; u8 clock accuracy}
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t role = 0;
    uint8_t peer_type = 0;
    uint8_t peer[6] = {};
    if (local == nullptr || !rd.u8(status) || !rd.skip(1) || !rd.u16le(handle) || !rd.u8(role) ||
        !rd.u8(peer_type) || !rd.bytes(std::span<uint8_t>(peer))) {
        BT_LOGW("[HCI] le connection complete too short, len %u\n", unsigned(length));
        return;
    }
    BT_LOGI("[HCI][LE_CONN_COMPLETE] STATUS=0x%x\n", unsigned(status));
    if (status != 0) {
        hci_link_remove(le_link_find_curr(local), status);
        le_isa_connect_complete(local);
        return;
    }
    hci_remote_t *remote = hci_remote_find_create(peer, peer_type, 0x81);
    hci_acl_link_t *link = remote != nullptr ? hci_acl_link_find_by_lr(local, remote, kLinkLe) : nullptr;
    if (remote != nullptr && link == nullptr) {
        link = hci_link_create(local, remote, kLinkLe);
        if (link != nullptr) link->flags |= kLinkByPeer;
    }
    if (link != nullptr) {
        link->flags = uint8_t((link->flags & ~(kLinkLocal | kLinkByPeer)) | (role == 0 ? kLinkLocal : kLinkByPeer));
        link->handle = handle;
        hci_acl_link_ready(link);
    }
    le_isa_connect_complete(local);
}
void hci_ev_le_enhanced_connection_complete(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le enhanced connection complete, len %u\n", unsigned(length));
}
void hci_ev_le_connection_update_complete(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le connection update complete, len %u\n", unsigned(length));
}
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
void hci_ev_le_remote_connection_parameter_request(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le remote connection parameter request, len %u\n", unsigned(length));
}
void hci_op_le_create_connection_cancel(hci_local_t *local, void *data, uint32_t length) {
    // A success record {u8 status}. A failure reaches this row as the error
    // record too; the command-error row, which runs first, handles it.
    if (length < 1 || static_cast<const uint8_t *>(data)[0] != 0) return;
    hci_acl_link_connection_cancel_delay_start(le_link_find_curr(local), 0);
}

}  // namespace le
