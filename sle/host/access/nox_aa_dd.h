/* Access adapter, announce and seek part: the discovery requests it builds
 * commands from (copies the service API hands down; packed, pointers are
 * machine words), the discovery commands and the discovery event table,
 * whose rows raise confirmations 32 (announce report) and 7 (announce
 * terminated). Scheduler thread only; the caller keeps every record, since
 * the command queue copies the parameter block. */
#ifndef NOX_AA_DD_H
#define NOX_AA_DD_H

#include <assert.h>
#include <stdint.h>

#include "nox_dd_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

void nox_aa_cmd_set_adv_params(const nox_adv_param_t *record);
void nox_aa_cmd_set_adv_data(const nox_adv_param_t *record, uint16_t *offset, uint16_t fragment_length,
                             uint8_t operation, uint16_t opcode);
void nox_aa_cmd_enable_adv(uint8_t adv_handle, const nox_adv_enable_t *request);
void nox_aa_cmd_remove_adv_set(uint8_t adv_handle);
void nox_aa_cmd_clear_adv_sets(void);
void nox_aa_cmd_set_scan_params(const nox_scan_param_t *request);
void nox_aa_cmd_enable_scan(const nox_scan_enable_t *request);
void nox_aa_cmd_read_maximum_adv_data_len(void);
void nox_aa_cmd_read_adv_data_sets_num(void);
void nox_dd_reg_hci_cbks(void);
void nox_dd_unreg_hci_cbks(void);
void nox_aa_adv_report_cbk(void *arg);     /* const nox_hci_evt_arg_t * */
void nox_aa_adv_terminated_cbk(void *arg); /* const nox_hci_evt_arg_t * */

#ifdef __cplusplus
}
#endif

#endif
