/* The transmission manager's side of the access adapter's transmission part:
 * busy and idle reports toward module 11, and controller data (the
 * security manager's PDUs) in both directions. Scheduler thread only. */
#ifndef NOX_TM_H
#define NOX_TM_H

#include <assert.h>
#include <stdint.h>

#include "access/nox_aa_secu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    uint8_t state; /* 0 idle, 1 busy, 2 full */
} nox_tm_busy_t;

struct nox_aa_cfm;
/* Module-11 slot 0 with {handle, state}; returns 0. */
uint32_t nox_tm_data_send_busy(uint16_t conn_handle, uint8_t state);
/* Hands a security PDU to the access adapter, which frees it; returns 0. */
uint32_t nox_tm_controller_data_send(nox_sm_packet_t *packet);
void nox_tm_send_controller_data_cfm(const struct nox_aa_cfm *cfm);
void nox_tm_recv_controller_data_cfm(const struct nox_aa_cfm *cfm);
void nox_tm_reg_cbk_cfm(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_tm_busy_t) == 3, "busy record is 3 bytes");

#endif
