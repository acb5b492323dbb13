// The controller initialisation queue. One queue, posted as a unit: every
// command carries the caller's owner and the last one the completion. A
// failed or refused command does not stop the queue; the start fails only
// when a command the host cannot run without fails or answers without its
// values, or when the controller goes away mid-start, with the first such
// outcome.
#include "hci/hci_controller.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "data/global_ram.h"
#include "hci/hci_conf.h"
#include "os/bt_log.h"

namespace le {

uint8_t g_hci_le_event_mask[8] = {};
uint8_t g_hci_le_event_mask_isset = 1;
// Host Buffer Size carries the synchronous length in one byte and the queue takes the low byte, so
// 255 is the largest value that survives; 256 would be announced as 0.
uint32_t g_hci_sync_data_packet_len = 255;
uint32_t g_hci_sync_data_packet_num = 20;
// hcic_tl_reg copies this into a controller's record at registration, so a later change does not
// reach controllers that are already registered.
uint32_t g_hci_max_adv_data_len = 31;

namespace {

constexpr uint16_t kHostAclLen = 512;
constexpr uint16_t kHostAclNum = 8;

// Queues one command with its parameter structure (copied).
void add(hci_command_queue_t *queue, uint16_t opcode, std::initializer_list<uint8_t> params = {}) {
    const auto plen = uint8_t(params.size());
    hci_command_node_t *node = hci_commandl2_new_node(queue, uint32_t(opcode) | (uint32_t(plen) << 16));
    if (node == nullptr) return;
    node->flags |= kNodeInitQueue;
    if (hci_init_command_required(opcode)) node->flags |= kNodeInitRequired;
    if (plen == 0) return;
    auto *p = static_cast<uint8_t *>(mem_news(plen));
    if (p == nullptr) {
        // The node is already in the queue, so its length is cut to 0 to match the missing
        // parameters.
        node->plen = 0;
        return;
    }
    std::copy(params.begin(), params.end(), p);
    node->params = p;
}

uint8_t lo(uint32_t v) { return uint8_t(v & 0xFF); }
uint8_t hi(uint32_t v) { return uint8_t((v >> 8) & 0xFF); }

}  // namespace

namespace {

const HciInitRequired *required_row(uint16_t opcode) {
    const auto *row = std::find_if(kHciInitRequired.begin(), kHciInitRequired.end(),
                                   [&](const HciInitRequired &r) { return r.opcode == opcode; });
    return row != kHciInitRequired.end() ? row : nullptr;
}

}  // namespace

bool hci_init_command_required(uint16_t opcode) { return required_row(opcode) != nullptr; }

// Runs from hci_command_remove for a node that is ending, before the node is freed. The first
// outcome wins: once init_error is set, later ends return at once, until hci_command_remove hands
// the record to the completion and clears it.
void hci_controller_note_end(hci_local_t *local, const hci_command_node_t *node, uint16_t status, uint32_t length) {
    if (local == nullptr || node == nullptr || local->init_error != nullptr) return;
    if ((node->flags & kNodeInitQueue) == 0) return;
    uint16_t outcome = 0;
    if (status == kHciHardwareError || status == kHciQueueRefused || status == kHciRemovedLocally) {
        outcome = status;
    } else if ((node->flags & kNodeInitRequired) != 0) {
        const HciInitRequired *row = required_row(node->opcode);
        if (status != 0) {
            // A success can still be too short: Read BD_ADDR needs 7 bytes, the status and six of
            // address, so a record of 1 byte is noted as an answer without values.
            outcome = status;
        } else if (row != nullptr && length < row->answer_len) {
            outcome = kHciNoReturnParameters;
        }
    }
    if (outcome != 0) local->init_error = hci_command_error_new(node, outcome, local->init_error_len);
}

void hci_le_set_event_mask(uint8_t isset, const uint8_t mask[8]) {
    g_hci_le_event_mask_isset = isset;
    if (mask != nullptr) std::memcpy(g_hci_le_event_mask, mask, sizeof g_hci_le_event_mask);
}

// With the defaults the configured mask is zero, so ORing adds just bit 17 and the result is BF 11
// 02 followed by five zeros. With the switch at 0 and a mask of eight FF bytes the whole mask is
// cleared, then bits 1 and 12 return, giving 02 10 and zeros.
std::array<uint8_t, 8> hci_le_event_mask_queued() {
    std::array<uint8_t, 8> m = {0xBF, 0x01, 0, 0, 0, 0, 0, 0};
    std::array<uint8_t, 8> conf{};
    std::memcpy(conf.data(), g_hci_le_event_mask, conf.size());
    conf[2] |= 0x02;  // bit 17
    for (size_t i = 0; i < m.size(); ++i) m[i] = g_hci_le_event_mask_isset == 1 ? m[i] | conf[i] : m[i] & ~conf[i];
    // Set after the configured mask is applied, so no configuration can remove these two bits.
    m[0] |= 0x02;  // bit 1
    m[1] |= 0x10;  // bit 12
    return m;
}

void hci_controller_config_create_le_nodes_one(hci_command_queue_t *queue) {
    add(queue, kOpReadLocalSupportedCommands);
    add(queue, kOpReadBdAddr);
    add(queue, kOpReadLocalVersion);
    add(queue, kOpReadLocalSupportedFeatures);
    add(queue, kOpReadLocalExtendedFeatures, {1});
    add(queue, kOpLeReadLocalSupportedFeatures);
    // These bytes do not reach the controller as written: hci_command_modify_before_send clears
    // them and builds the mask from the LMP features.
    add(queue, kOpSetEventMask, {0xFF, 0x9F, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D});
    add(queue, kOpSetEventMaskPage2, {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00});
}

void hci_controller_config_create_le_nodes_two(hci_command_queue_t *queue) {
    const std::array<uint8_t, 8> m = hci_le_event_mask_queued();
    add(queue, kOpLeSetEventMask, {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
    add(queue, kOpLeReadBufferSize);
    add(queue, kOpReadBufferSize);
}

void hci_controller_config_create_le_nodes_three(hci_command_queue_t *) {}

void hci_controller_config_create_le_nodes_four(hci_command_queue_t *queue) {
    add(queue, kOpLeReadWhiteListSize);
    add(queue, kOpLeReadSupportedStates);
    add(queue, kOpLeRand);
    add(queue, kOpWriteLeHostSupport, {1, 0});
    add(queue, kOpLeReadResolvingListSize);
    // 2120 microseconds is the air time of a 251-byte payload at 1 Mbit/s: (251 + 14) * 8. Both
    // values are lowered on sending when the controller lacks longer data packets.
    add(queue, kOpLeWriteSuggestedDefaultDataLength, {lo(251), hi(251), lo(2120), hi(2120)});
    add(queue, kOpLeReadMaximumAdvertisingDataLength);
    add(queue, kOpLeReadNumberOfSupportedAdvertisingSets);
    add(queue, kOpLeReadPeriodicAdvertiserListSize);
    add(queue, kOpLeSetDefaultPhy, {3, 7, 7});
    // With the default sizes Host Buffer Size carries 00 02, FF, 00, 08 00, 14 00. The fourth byte
    // is the structure's gap, which success_hook skips when it reads the same bytes back.
    if (g_config_hc2host_fc_enable != 0) {
        add(queue, kOpSetControllerToHostFlowControl, {1});
        // {u16 ACL length; u8 synchronous length; gap; u16 ACL count; u16 synchronous count}
        add(queue, kOpHostBufferSize,
            {lo(kHostAclLen), hi(kHostAclLen), lo(g_hci_sync_data_packet_len), 0, lo(kHostAclNum), hi(kHostAclNum),
             lo(g_hci_sync_data_packet_num), hi(g_hci_sync_data_packet_num)});
    }
}

void hci_controller_init(hci_command_done_t done, void *owner, uint8_t controller) {
    hci_command_queue_t *queue = hci_commandl2_new_queue(done, owner, controller);
    if (queue == nullptr) {
        BT_LOGE("[HCI] controller init: no memory, controller %u\n", unsigned(controller));
        return;
    }
    // Reset goes first because hci_command_check_block holds back the queued commands behind it
    // until it has ended.
    add(queue, kOpReset);
    hci_controller_config_create_le_nodes_one(queue);
    hci_controller_config_create_le_nodes_two(queue);
    hci_controller_config_create_le_nodes_three(queue);
    hci_controller_config_create_le_nodes_four(queue);
    // Gives the queue away: the scheduler side frees it, so it must not be touched after this
    // call.
    hci_commandl2_send_queue(queue);
}

}  // namespace le
