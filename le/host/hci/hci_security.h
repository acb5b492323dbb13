// The local security settings SMP consults (IO capability, bondable) and
// the LE key blocks of bonded peers, kept in their remote records. Setters
// and key operations post to the scheduler; getters read on the scheduler
// thread and wait.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

void hci_security_set_local_io(uint8_t io);
uint8_t hci_security_get_local_io(void);
void hci_security_set_bondable(uint8_t bondable);
// 1 or 0 from the first controller's flags; 0 without a controller. Never
// call it from another thread while holding a lock a scheduler handler takes.
uint8_t hci_security_get_bondable(void);
// list: a heap list_t of hci_le_keys_t nodes; head and nodes become the core's.
void hci_security_le_keys_recover(list_t *list);
// addr: a heap bt_addr_t; the core frees it.
void hci_security_le_keys_remove(bt_addr_t *addr);

// Handlers on the scheduler (a null instance only frees the data).
void hcic_security_set_local_io(fsm_inst_t *inst, uint8_t io, void *data);
void hcic_security_set_bondable(fsm_inst_t *inst, uint8_t bondable, void *data);
void hcic_security_le_keys_recover(fsm_inst_t *inst, uint8_t event, void *data);
void hcic_secu_le_keys_recover_rom(list_t *list);
void hcic_security_le_keys_remove(fsm_inst_t *inst, uint8_t event, void *data);

}  // namespace le
