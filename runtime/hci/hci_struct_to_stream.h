/* LE HCI command encoder: a command node's parameter structure into the H4
 * command packet
 *
 *   [0x01][opcode low][opcode high][L][L parameter bytes]
 *
 * The structure holds the command's parameters in wire order, each field at
 * its natural alignment (host order; every target is little-endian). Per
 * opcode the encoder knows where the structure has alignment gaps to drop and
 * which commands have a variable length; any other command is sent as the
 * structure's plen bytes. No state; any thread.
 *
 * A node is encoded only when every byte its rule reads lies inside its
 * plen-byte structure (a node without a structure has none) and L is at most
 * 255. Otherwise there is no packet and one log line with the opcode and
 * plen. */
#ifndef RUNTIME_HCI_STRUCT_TO_STREAM_H
#define RUNTIME_HCI_STRUCT_TO_STREAM_H

#include <stdint.h>

#include "hci/hci_command_node.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns L and stores a new packet of L + 4 bytes (from mem_news; the caller
 * sends it and frees it with mem_frees), or returns 0 and stores null when
 * the node is refused or memory is short. Callers test the packet, not L: a
 * command without parameters returns 0 with a 4-byte packet. */
uint16_t hci_struct_to_stream(const hci_command_node_t *node, uint8_t **packet);

/* L of the node's packet; 0 also for a node the encoder refuses. */
uint16_t hci_get_struct_to_stream_len(const hci_command_node_t *node);

/* Packs the node's parameters into dest[0 .. len-1]. 0 when done; -1 when the
 * node is refused or len is not its L (dest is then left as it was). */
int hci_struct_to_stream_data(const hci_command_node_t *node, uint8_t *dest, uint16_t len);

/* The steps the three functions above are made of, over one table of rules:
 * the length of any node (0 and *len set, or -1 when refused), and the
 * packing of the special rows of the link control, link policy and controller
 * commands (_data_part1) and of the LE rows and every other opcode
 * (_data_part2); each packer returns 0 when it packed, -1 when it refused and
 * 1 when the opcode is not its own. */
int hci_get_struct_to_stream_len_part(const hci_command_node_t *node, uint16_t *len);
int hci_struct_to_stream_data_part1(const hci_command_node_t *node, uint8_t *dest, uint16_t len);
int hci_struct_to_stream_data_part2(const hci_command_node_t *node, uint8_t *dest, uint16_t len);

#ifdef __cplusplus
}
#endif

#endif
