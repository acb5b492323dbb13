/* Discovery: announce sets, seeking and the local public address.
 *
 * The nox_dd_ request functions run on any application thread: they copy the
 * caller's record into one heap block and post it to the stack instance,
 * so a result of 0 means only "posted". Everything else here runs on the
 * scheduler thread. Events climb through nox_dd_exter_cbk to the tables of
 * modules 1 (announce), 2 (seek) and 3 (basic). */
#ifndef NOX_DD_H
#define NOX_DD_H

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

#include "access/nox_aa_dd.h"
#include "sched/fsm.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nox_aa_cfm;

/* One announce set, the payload of a node of the stack context's list. */
typedef struct {
    uint8_t adv_handle;
    uint8_t status;     /* NOX_DD_ITEM_* */
    uint8_t adv_status; /* 1 while announcing */
    uint8_t data_op;    /* operation of the fragment in flight */
    uint16_t adv_data_offset;
    uint16_t adv_frag_len;
    uint16_t scan_rsp_data_offset;
    uint16_t rsp_frag_len;
    nox_adv_param_t *active;  /* last request the controller accepted */
    nox_adv_param_t *pending; /* request being applied */
} nox_dd_mgr_adv_item_t;

#define NOX_DD_ITEM_NEW 0u
#define NOX_DD_ITEM_IDLE 1u
#define NOX_DD_ITEM_SET_PARAMS 4u
#define NOX_DD_ITEM_ADV_DATA 5u
#define NOX_DD_ITEM_RSP_DATA 6u
#define NOX_DD_ITEM_DISABLE 7u
#define NOX_DD_ITEM_ENABLE 8u
#define NOX_DD_ITEM_REMOVE 9u

/* Fragment operations. */
#define NOX_DD_FRAG_MIDDLE 0u
#define NOX_DD_FRAG_FIRST 1u
#define NOX_DD_FRAG_LAST 2u
#define NOX_DD_FRAG_COMPLETE 3u

/* Seek request state: the seek request whose answer is awaited. There is one
 * at a time; a seek request that arrives before that answer is dropped. */
#define NOX_DD_SEEK_IDLE 2u
#define NOX_DD_SEEK_SET_PARAMS 11u
#define NOX_DD_SEEK_DISABLE 12u
#define NOX_DD_SEEK_ENABLE 13u

/* Discovery events. */
typedef uint8_t nox_dd_ind_type_t;
#define NOX_DD_ADV_PARAMS_SET 0u
#define NOX_DD_ADV_DATA_SET 1u
#define NOX_DD_SCAN_RSP_DATA_SET 2u
#define NOX_DD_ADV_ENABLED 3u
#define NOX_DD_ADV_DISABLED 4u
#define NOX_DD_ADV_REMOVED 5u
#define NOX_DD_ADV_CLEARED 6u
#define NOX_DD_ADV_TERMINATED 7u
#define NOX_DD_SCAN_PARAMS_SET 8u
#define NOX_DD_SCAN_STARTED 9u
#define NOX_DD_SCAN_STOPPED 10u
#define NOX_DD_SCAN_REPORT 11u
#define NOX_DD_BASIC 12u
#define NOX_DD_NO_EVENT 13u

/* Requests (any thread): 0 posted, 9 null argument, 12 no memory, 21 copy failed. */
uint32_t nox_dd_set_advertising(const nox_adv_param_t *param);
uint32_t nox_dd_enable_advertising(const nox_adv_enable_t *enable);
uint32_t nox_dd_remove_advertising(uint8_t adv_handle);
void nox_dd_clear_advertising(void);
uint32_t nox_dd_set_scanning(const nox_scan_param_t *param);
uint32_t nox_dd_enable_scanning(const nox_scan_enable_t *enable);
uint32_t nox_dd_set_public_address(const uint8_t address[6]);
uint32_t nox_dd_get_public_address(sle_addr_t *addr);

/* Layer start and stop, and the enable reads. */
uint32_t nox_dd_init(void);
void nox_dd_cleanup(void);
void nox_dd_mgr_read_maximum_adv_data_len(void);
void nox_dd_mgr_read_adv_data_sets_num(void);

/* Manager handlers (scheduler thread; they own their data argument). */
void nox_dd_mgr_set_adv(fsm_inst_t *inst, uint8_t event, void *data);
void nox_dd_mgr_enable_adv(fsm_inst_t *inst, uint8_t event, void *data);
void nox_dd_mgr_remove_adv(fsm_inst_t *inst, uint8_t event, void *data);
void nox_dd_mgr_clear_adv(fsm_inst_t *inst, uint8_t event, void *data);
void nox_dd_mgr_set_scan(fsm_inst_t *inst, uint8_t event, void *data);
void nox_dd_mgr_enable_scan(fsm_inst_t *inst, uint8_t event, void *data);

/* Item operations. */
nox_dd_mgr_adv_item_t *nox_dd_mgr_create_adv_item(nox_adv_param_t *request, uint8_t sets_supported);
nox_dd_mgr_adv_item_t *nox_dd_mgr_get_adv_item(nox_adv_param_t *request);
nox_dd_mgr_adv_item_t *nox_dd_mgr_find_adv_item(uint8_t adv_handle);
void nox_dd_mgr_set_adv_params(nox_dd_mgr_adv_item_t *item);
void nox_dd_mgr_set_data_param(uint16_t total, uint16_t offset, uint16_t *fragment_length, uint8_t *operation);
void nox_dd_mgr_set_adv_data(nox_dd_mgr_adv_item_t *item);
void nox_dd_mgr_disable_adv(nox_dd_mgr_adv_item_t *item);
nox_dd_mgr_adv_item_t *nox_dd_mgr_find_adv_set_to_disable(void);
void nox_dd_mgr_free_adv_item(nox_dd_mgr_adv_item_t *item, bool unlink);
uint32_t nox_dd_mgr_init(void);
void nox_dd_mgr_cleanup(void);
void nox_dd_mgr_item_cleanup(void);

void nox_dd_exter_cbk(uint8_t event, void *arg);

/* Confirmations (types 0-9 and 32). */
void nox_dd_cfm_init(void);
void nox_dd_reg_cfm_cbk(void);
void nox_dd_set_adv_params_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_set_adv_data_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_set_adv_enable_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_read_adv_data_len_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_read_adv_sets_num_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_remove_adv_set_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_clear_adv_set_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_adv_terminated_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_set_scan_params_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_set_scan_enable_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_adv_report_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_updata_adv_params(uint16_t result, nox_dd_mgr_adv_item_t *item);
uint8_t nox_dd_get_adv_data_status(uint32_t op_index, uint16_t result, nox_dd_mgr_adv_item_t *item,
                                   uint8_t *current_status, uint8_t *event);
void nox_dd_set_adv_data_cfm_do(nox_dd_mgr_adv_item_t *item, uint16_t result, const struct nox_aa_cfm *cfm);

#ifdef __cplusplus
}
#endif

#endif
