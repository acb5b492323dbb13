/* Connection manager: the request and state records, the default parameter
 * block of create connection, and the confirmations that enable and disable
 * need (accept-filter-list size, reset). */
#ifndef NOX_CM_H
#define NOX_CM_H

#include <assert.h>
#include <stdint.h>

#include "nox_types.h"
#include "nox_cm_api.h"
#include "access/nox_aa_link.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nox_aa_cfm;
void nox_cm_init(void);
void nox_cm_cleanup(void);
void nox_cm_reg_cbk_cfm(void);
void nox_hci_connect_param_init(void);
const uint8_t *nox_get_hci_connect_param(void);
uint8_t nox_get_initiator_filter_policy(void);
void nox_set_hci_default_connect_param(const uint8_t record[13]);
uint32_t nox_read_accept_filter_list_size(uint8_t *out);
void nox_read_access_filter_list_size_cfm(const struct nox_aa_cfm *cfm);
void nox_reset_cfm(const struct nox_aa_cfm *cfm);

void nox_cm_exter_cbk(uint8_t event, void *record);

#ifdef __cplusplus
}
#endif

#endif
