/* Service API of the transmission manager: the host core's own copy of each
 * request. Caller's thread. */
#ifndef SAPI_NOX_TRANS_MANAGER_H
#define SAPI_NOX_TRANS_MANAGER_H

#include <stdint.h>

#include "uapi_nox_trans_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The transmission manager's result (0, 2, 5), or 22 no memory, 21 copy
 * failed. The caller keeps its record. */
uint32_t sapi_nox_send_data(const nox_tm_send_data_t *data);
uint32_t sapi_nox_tm_signal_capability_req(const nox_tm_capability_req_t *request);
uint32_t sapi_nox_tm_register_cbks(const nox_tm_cbks_t *table);

#ifdef __cplusplus
}
#endif

#endif
