/* Layer init and cleanup entries of the upper SLE layers, and the pieces of
 * discovery, security, transmission and SSAP that enable and disable use. */
#ifndef NOX_LAYERS_H
#define NOX_LAYERS_H

#include <stdint.h>

#include "sched/fsm.h"
#include "ssap/nox_ssap.h"
#include "tm/nox_tm.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nox_aa_cfm;

/* Discovery. */
uint32_t nox_dd_init(void);
void nox_dd_cleanup(void);
void nox_dd_mgr_read_maximum_adv_data_len(void);
void nox_dd_mgr_read_adv_data_sets_num(void);
void nox_dd_read_adv_data_len_cfm(const struct nox_aa_cfm *cfm);
void nox_dd_read_adv_sets_num_cfm(const struct nox_aa_cfm *cfm);

/* Security manager. */
void nox_sm_init(void);
void nox_sm_cleanup(void);
uint32_t nox_sm_read_support_crypto_algo(void);
void nox_sm_cmd_read_support_crypto_algo(fsm_inst_t *inst, uint8_t event, void *arg);
void nox_sm_read_support_crypto_algo_cbk(const struct nox_aa_cfm *cfm);
void nox_sm_reg_cfm_cbk(void);
/* The link's security record at connection and disconnection (the argument
 * is the nox_device_link_t). */
void nox_sm_link_init(void *device_link);
void nox_sm_link_release(void *device_link);

/* General-command modules. */
void nox_hadm_init(void);
void nox_hadm_cleanup(void);
void nox_factory_init(void);
void nox_factory_cleanup(void);
void nox_glp_init(void);
void nox_glp_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
