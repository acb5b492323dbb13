// The LE advertising, scanning and initiating arbiter: its connecting part.
// Advertising, scanning and going idle are stand-ins that log.
#include "hci/hci_arbiter.h"

#include "hci/hci_le_connect.h"
#include "hci/hci_link.h"
#include "os/bt_log.h"

namespace le {

namespace {

// The first LE link of the controller that waits to be connected.
hci_acl_link_t *waiting_link(hci_local_t *local) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return nullptr;
    for (auto *l = static_cast<hci_acl_link_t *>(ctx->links.first); l != nullptr;
         l = static_cast<hci_acl_link_t *>(list_next(l))) {
        if (l->local == local && l->type == kLinkLe && l->state == kLinkWaiting) return l;
    }
    return nullptr;
}

}  // namespace

void le_isa_check(hci_local_t *local) {
    if (local == nullptr) return;
    uint8_t &current = local->le_arbiter[kArbCurrent];
    if (current > kArbChangeAwaited) return;
    hci_acl_link_t *link = waiting_link(local);
    if (link != nullptr) {
        if (current != kArbIdle) {
            le_isa_go_idle(local);
            return;
        }
        link->state = kLinkCreating;
        // LE Extended Advertising (feature bit 12) asks for the extended
        // command, which is not built yet: the legacy one connects.
        static bool told = false;
        if ((local->le_features[1] & 0x10) != 0 && !told) {
            told = true;
            BT_LOGI("[HCI] arbiter: extended create connection not built, controller %u connects with 0x%x\n",
                    unsigned(local->tl_id), unsigned(kOpLeCreateConnection));
        }
        le_connect(local, link);
        return;
    }
    BT_LOGD("[HCI] arbiter: advertising and scanning steps not built, current %u\n", unsigned(current));
}

void le_isa_connect_complete(hci_local_t *local) {
    if (local == nullptr) return;
    uint8_t &current = local->le_arbiter[kArbCurrent];
    if (current == kArbInitiating || current == kArbAdvertising) {
        current = kArbIdle;
    } else if (current == kArbAdvertisingScanning) {
        current = kArbScanning;
    }
    local->le_arbiter[kArbExtAdv] = 0;
    le_isa_check(local);
}

void le_isa_go_idle(hci_local_t *local) {
    BT_LOGI("[HCI] arbiter: going idle not built, current %u\n",
            local != nullptr ? unsigned(local->le_arbiter[kArbCurrent]) : 0u);
}

void hci_arbiter_enable_failed(hci_local_t *, uint16_t opcode, uint16_t status) {
    BT_LOGI("[HCI] arbiter: enable 0x%x failed, status %u\n", unsigned(opcode), unsigned(status));
}

void hci_op_le_set_scan_advertise_enable(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] arbiter: enable answered, len %u\n", unsigned(length));
}

}  // namespace le
