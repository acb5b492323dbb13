// Start, stop and clean-up of the LE protocol layers between HCI and GAP
// (L2CAP, SMP, GATT). Stand-ins until those layers land: each init logs,
// each done posts an empty tear-down to the scheduler, each cleanup logs.
// GAP's own are in gap/gap_api.h.
#pragma once

#include <cstdint>

#include "buff_api.h"

namespace le {

void l2cap_init(void);
void l2cap_done(void);
void l2cap_cleanup(void);
void smp_init(void);
void smp_done(void);
void smp_cleanup(void);
void gatt_init(void);
void gatt_done(void);
void gatt_cleanup(void);

// L2CAP's check of a frame's basic header (its first 4 bytes) against the
// frame's total length: 0 complete (total = length + 4), 2 shorter (more
// fragments due), 1 longer, or a channel of 0x40 or above (no channel is
// open yet).
uint8_t l2cap_header_check(const uint8_t *header, uint32_t total);
// A whole received frame for L2CAP (event 92 LE, 90 BR/EDR): the frame's
// bytes carry the connection handle in header bytes 6-7. Handed to
// l2cap_acl_data_hook when one is set, else logged and freed.
void l2cap_acl_data_ind(void *, void *, buff_t *frame, uint8_t event);
// Test seam: takes every frame l2cap_acl_data_ind is given (and frees it).
extern void (*l2cap_acl_data_hook)(buff_t *frame, uint8_t event);

// Test seam: sees every step of the stand-ins ("l2cap_init", "gap_done", ...;
// a done step when its tear-down runs on the scheduler). Null by default.
extern void (*bt_layer_step_hook)(const char *step);
// Reports a step to the log and the seam.
void bt_layer_step(const char *step);

}  // namespace le
