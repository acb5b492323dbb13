/* The stack manager: init, enable, disable and cleanup of the SLE host core,
 * the stack state-machine instance and its context, the registry of module
 * callback tables and of general-command processors, and the entry through
 * which every controller command is queued. */
#ifndef NOX_MANAGER_H
#define NOX_MANAGER_H

#include <assert.h>
#include <stdint.h>

#include "data/bt_list.h"
#include "sched/fsm.h"
#include "hci/nox_hci.h"
#include "nox_types.h"
#include "os/osal_timer.h"
#include "nox_manager_api.h"
#include "nox_sm_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    list_t cbks;          /* nox_exter_cbks_node_t, registration order */
    list_t general_procs; /* nox_general_proc_node_t */
    uint8_t local_public_addr[6];
    uint8_t own_adv_addr[6];
    uint16_t max_adv_data_len;
    uint8_t adv_sets_supported;
    int8_t adv_tx_power;
    uint8_t accept_filter_list_size;
    uint8_t accept_filter_list_free;
    list_t adv_sets;
    uint8_t seek_req_state;
    void *seek_params_current;
    void *seek_params_pending;
    uint8_t seek_enabled;
    uint8_t seek_filter_duplicates;
    nox_sm_security_params_t sm_params;
    osal_timer_t *sm_retry_timer;
    uint32_t sm_retry_interval;
} nox_stack_ctx_t;

typedef struct __attribute__((packed)) {
    uint8_t module_id;
    void *table;
} nox_exter_cbks_node_t;

typedef void (*nox_general_proc_t)(fsm_inst_t *inst, uint8_t event, void *record);

typedef struct {
    uint8_t module_id;
    nox_general_proc_t proc;
} nox_general_proc_node_t;

extern fsm_inst_t *g_nox_fsminst;
extern uint8_t g_sle_stack_enable;

nox_stack_ctx_t *nox_stack_ctx(void);
nox_exter_cbks_node_t *nox_manager_find_cbks_by_module_id(uint8_t module_id);
#define NOX_CBKS_FOUND 0u
#define NOX_CBKS_NO_NODE 1u
#define NOX_CBKS_NO_TABLE 2u
/* The slot of the module's registered table, read under the registry lock:
 * null when the module has no table, the table was registered shorter than
 * slot + 1 pointers, or the slot is empty. *lookup (when given) tells which
 * of NOX_CBKS_*. Every dispatcher calls through this, never through a node. */
void *nox_manager_get_cbk_slot(uint8_t module_id, uint32_t slot, uint8_t *lookup);
void nox_manager_exter_cbk(uint8_t event, void *arg);
uint32_t nox_dfr(uint8_t code);
void nox_general_command_event_proc_reg(uint8_t module_id, nox_general_proc_t proc);
nox_general_proc_node_t *nox_find_general_command_proc_by_module_id(uint8_t module_id);
void nox_general_evt_reg_cbk_cfm(void);
struct nox_aa_cfm;
void nox_general_event_cfm(const struct nox_aa_cfm *cfm);
void nox_hci_cmd_send_proc(nox_hci_cmd_t *node, const void *param, uint16_t length, uintptr_t arg);
/* The confirmations of read buffer size, set and get public address
 * (types 27 to 29), and their registration. */
void nox_hci_reg_cfm_cbk(void);
void nox_hci_read_buffer_size_cfm(const struct nox_aa_cfm *cfm);
void nox_hci_set_public_address_cfm(const struct nox_aa_cfm *cfm);
void nox_hci_get_public_address_cfm(const struct nox_aa_cfm *cfm);
void nox_hci_cmd_send_proc_cbk(nox_hci_cmd_t *node, const void *params, uint16_t length, uint16_t status);
void nox_fsm_free_arg(fsm_inst_t *inst, uint8_t event, void *arg);
void nox_manager_init(void);
void nox_manager_enable(fsm_inst_t *inst, uint8_t event, void *arg);
void nox_manager_cleanup(void);
void nox_stack_init(fsm_inst_t *inst, uint8_t event, void *arg);
void nox_stack_cleanup(void);
void nox_manager_clear_exter_cbks(void);
void nox_delete_general_command_cleanup(void);
/* Posts to g_nox_fsminst as an external event with id 1 and fallback
 * nox_fsm_free_arg. */
void nox_post_stack_event(fsm_handler_t handler, void *arg);
/* Runs fn(arg) as a step of g_nox_fsminst on the scheduler thread and
 * returns once it has run: the way an application thread reads or changes
 * stack state. On the scheduler thread fn runs at once. When the step cannot
 * be delivered (no scheduler, or the scheduler ends) fn runs in its fallback,
 * on the thread that runs that, so the caller is always released and fn
 * always runs exactly once. */
void nox_stack_post_and_wait(void (*fn)(void *arg), void *arg);

/* Test-only: the enable wait in milliseconds (before the stack-timer time
 * scale); 60000 unless changed. */
void nox_manager_set_enable_timeout(uint32_t ms);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_exter_cbks_node_t) == 1 + sizeof(void *), "registry node payload is packed");

#endif
