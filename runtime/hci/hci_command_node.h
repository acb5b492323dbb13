/* One queued LE HCI command: the LE HCI core's list payload, zero-filled
 * when made. The command encoder reads opcode, params and plen; the rest
 * belongs to the core's command queue, on the scheduler thread. */
#ifndef RUNTIME_HCI_COMMAND_NODE_H
#define RUNTIME_HCI_COMMAND_NODE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "os/osal_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Completion of a queue of commands, called on the scheduler thread as
 * done(NULL, owner, error record, record length); the record lives only for
 * the call. */
typedef void (*hci_command_done_t)(void *reserved, void *owner, void *record, uint32_t length);

typedef struct {
    osal_timer_t *timer;     /* stack timer while the command is outstanding, else null */
    void *params;            /* parameter structure, naturally aligned; owned by the node */
    void *owner;             /* context, link or record that issued the command */
    hci_command_done_t done; /* set only on the last node of a queue */
    uint16_t opcode;
    uint8_t ev_index; /* event index that completes the command */
    uint8_t flags;    /* bit 0: send the parameters as given */
    uint8_t plen;     /* size in bytes of *params (0 without a structure) */
    uint8_t status_seen;
    uint8_t controller;
} hci_command_node_t;

#ifdef __cplusplus
}
#endif

/* The byte fields follow the opcode without gaps on every target. */
static_assert(offsetof(hci_command_node_t, controller) == offsetof(hci_command_node_t, opcode) + 6,
              "hci_command_node_t byte fields follow the opcode");

#endif
