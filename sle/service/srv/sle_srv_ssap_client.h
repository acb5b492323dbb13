/* The SSAP client service's own functions beside the exported ssapc_ ones
 * (service-layer internal). */
#ifndef SLE_SRV_SSAP_CLIENT_H
#define SLE_SRV_SSAP_CLIENT_H

#include <stdint.h>

#include "sched/btsrv_task.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The word of a module-14 message: conn_id << 16 | client_id << 8. */
uint32_t ssapc_get_inst_id(uint8_t client_id, uint16_t conn_id);
uint16_t ssapc_get_conn_id(uint32_t inst_id);
uint8_t ssapc_get_client_id(uint32_t inst_id);

/* The module-14 handler (service task): messages 0-5 and 7-9. */
void btsrv_handle_sle_ssap_client_msg(btsrv_msg_t *msg);

#ifdef __cplusplus
}
#endif

#endif
