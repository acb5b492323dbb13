/* The access adapter: confirmation table and dispatch, the reading of a
 * command result, and the controller commands that enable and disable need.
 * Handlers run on the scheduler thread. */
#ifndef NOX_AA_H
#define NOX_AA_H

#include <assert.h>
#include <stdint.h>

#include "sched/fsm.h"
#include "hci/nox_hci.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Valid only during the handler call; the parameters belong to the raiser. */
typedef struct nox_aa_cfm {
    uint32_t op_index;
    uint32_t status;
    uintptr_t arg;
    uint32_t param_len;
    const uint8_t *params;
} nox_aa_cfm_t;

typedef void (*nox_aa_cfm_cbk_t)(const nox_aa_cfm_t *cfm);

void nox_aa_reg_cfm_cbk(uint8_t type, nox_aa_cfm_cbk_t cbk);
nox_aa_cfm_cbk_t nox_aa_get_cfm_cbk(uint8_t type);
void nox_aa_get_cfm_cbk_proc(uint8_t type, const nox_aa_cfm_t *cfm);
/* The stack manager's command entry (nox_hci_cmd_send_proc), through which
 * every command of the access adapter enters the HCI queue with its
 * confirmation type; registered at the stack manager's init. */
typedef void (*nox_aa_cmd_entry_t)(nox_hci_cmd_t *node, const void *param, uint16_t length, uintptr_t arg);
void nox_aa_reg_cmd_entry(nox_aa_cmd_entry_t entry);
/* Packs and queues one controller command; nothing when no node is free.
 * Before any entry is registered there is no stack to queue it in: the
 * confirmation comes at once with status 18. */
void nox_aa_queue_cmd(uint32_t op_index, uint8_t cfm_type, const void *params, uint16_t len, uintptr_t arg);
/* The command's result byte; *return_values (when given) points at the first
 * return value when there is one. */
uint8_t nox_aa_get_cmd_result(const nox_aa_cfm_t *cfm, const uint8_t **return_values);
/* Number of return-value bytes behind the 4-byte head of a Command Complete
 * confirmation (0 when there are none). Handlers check it before reading. */
uint32_t nox_aa_cmd_return_len(const nox_aa_cfm_t *cfm);
void nox_aa_reg_hci_cbks(const nox_hci_evt_cbk_t *rows, uint32_t count);
void nox_aa_unreg_hci_cbks(const nox_hci_evt_cbk_t *rows);
uint16_t nox_aa_get_tx_acb_data_len(void);

void nox_aa_cmd_reset(void);
void nox_aa_cmd_read_buffer_size(void);
void nox_aa_cmd_get_public_address(void);
void nox_aa_cmd_read_remote_features(uint16_t handle);
void nox_aa_cmd_read_remote_version(uint16_t handle);
void nox_aa_cmd_set_public_address(fsm_inst_t *inst, uint8_t event, void *address);

/* Link part (enable reads). */
void nox_access_read_accept_filter_list_size(void);
/* Security part (enable reads). */
void nox_aa_read_support_crypto_algo(void);
/* Discovery part (enable reads). */
void nox_aa_cmd_read_maximum_adv_data_len(void);
void nox_aa_cmd_read_adv_data_sets_num(void);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(nox_aa_cfm_t) == 20, "nox_aa_cfm_t is 20 bytes on 32-bit builds");
#else
static_assert(sizeof(nox_aa_cfm_t) == 32, "nox_aa_cfm_t is 32 bytes on 64-bit builds");
#endif

#endif
