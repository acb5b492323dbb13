// Bringing a registered controller into service: the initialisation queue
// (Reset, the reads of what the controller offers, the event masks and the
// LE defaults) and the configured LE event mask.
#pragma once

#include <array>
#include <cstdint>

#include "hci/hci_core.h"

namespace le {

// Configured LE event mask (all zero) and whether it is ORed into LE Set
// Event Mask (1, the default) or cleared from it (0).
extern uint8_t g_hci_le_event_mask[8];
extern uint8_t g_hci_le_event_mask_isset;
extern uint32_t g_hci_sync_data_packet_len;  // 255
extern uint32_t g_hci_sync_data_packet_num;  // 20
extern uint32_t g_hci_max_adv_data_len;      // 31

// Replaces the configured LE event mask and its switch.
void hci_le_set_event_mask(uint8_t isset, const uint8_t mask[8]);

// Builds and posts the initialisation queue. done(0, owner, error record,
// length) comes when the last command completes: the start's first failure
// (hci_controller_note_end), else status 0 in the last command's record.
void hci_controller_init(hci_command_done_t done, void *owner, uint8_t controller);

// The groups of the queue, in order (Reset is queued before them).
void hci_controller_config_create_le_nodes_one(hci_command_queue_t *queue);
void hci_controller_config_create_le_nodes_two(hci_command_queue_t *queue);
void hci_controller_config_create_le_nodes_three(hci_command_queue_t *queue);
void hci_controller_config_create_le_nodes_four(hci_command_queue_t *queue);

// A command the host cannot run without: its failure, or a success record
// shorter than answer_len bytes (status included), fails the start.
struct HciInitRequired {
    uint16_t opcode;
    uint8_t answer_len;
};
// In queue order.
inline constexpr std::array<HciInitRequired, 7> kHciInitRequired = {{
    {kOpReset, 1},                          // the controller's state is unknown without it
    {kOpReadLocalSupportedCommands, 65},    // the support check would let everything through
    {kOpReadBdAddr, 7},                     // no address
    {kOpReadLocalSupportedFeatures, 9},     // LE support and the event mask unknown
    {kOpLeReadLocalSupportedFeatures, 9},   // LE features unknown
    {kOpSetEventMask, 1},                   // no LE Meta event enabled
    {kOpLeReadBufferSize, 5},               // no LE buffers
}};
bool hci_init_command_required(uint16_t opcode);

// Notes how a command of the initialisation queue ended (status after the
// success mapping; length of its success record), on the scheduler thread.
// The start fails with the first of: a required command's failure, a
// required command's short success (status 30, as a command answered
// without its values), or a command the core itself ended because the
// controller went away mid-start (hardware error 3, queue refused 259,
// removed locally 260), whatever command that was.
void hci_controller_note_end(hci_local_t *local, const hci_command_node_t *node, uint16_t status, uint32_t length);

// The LE event mask command 0x2001 carries before the sending step.
std::array<uint8_t, 8> hci_le_event_mask_queued();

}  // namespace le
