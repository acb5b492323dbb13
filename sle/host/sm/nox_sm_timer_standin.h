/* Stand-in for the security manager's link timer until its own unit exists:
 * the one-shot "NOX_SM_Link" of 30000 ms per record. Scheduler thread. */
#ifndef NOX_SM_TIMER_STANDIN_H
#define NOX_SM_TIMER_STANDIN_H

#include "managers/nox_dm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* (Re)starts the record's link timer. Expiry: wait back to its first row,
 * the timer deleted, and a link release requested unless the record is
 * paired. */
void nox_sm_timer_link_restart(nox_secu_link_t *record);

#ifdef __cplusplus
}
#endif

#endif
