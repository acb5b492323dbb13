/* User API of the SSAP client: argument checks and the packed request
 * records the stack's SSAP client reads (nox_ssap_api.h), and the module-7
 * table. No state; caller's thread.
 *
 * Results: 0, 4 an invalid argument, 5 a failure, 9 a null pointer, 12 or
 * 22 no memory, 21 a copy failed, as the stack entries give them. */
#ifndef UAPI_NOX_SSAP_CLIENT_H
#define UAPI_NOX_SSAP_CLIENT_H

#include <stdint.h>

#include "bt_export.h"
#include "bt_uuid_api.h"
#include "nox_ssap_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the module's table; only the last registered table hears the
 * stack's SSAP client events. */
BT_EXPORT uint32_t uapi_nox_ssapc_register_cbks(const nox_ssapc_cbks_t *cbks);
BT_EXPORT uint32_t uapi_nox_ssapc_find_structure(const ssapc_find_structure_req_t *req);
/* As uapi_nox_ssapc_find_structure; a UUID of length 0 answers 4. */
BT_EXPORT uint32_t uapi_nox_ssapc_find_service_by_uuid(const ssapc_find_structure_req_t *req);
BT_EXPORT uint32_t uapi_ssapc_read_req_by_addr(const sle_addr_t *peer, uint8_t client_id, uint16_t handle,
                                               uint8_t type);
/* Without a peer: the all-zero address, client id 0. */
BT_EXPORT uint32_t uapi_ssapc_read_req(uint16_t handle, uint8_t type);
/* client_id, type and handles come from param; its peer and UUID are not
 * read. */
BT_EXPORT uint32_t uapi_ssapc_read_by_uuid_req(const sle_addr_t *peer, const bt_uuid_t *uuid,
                                               const ssapc_read_by_uuid_req_t *param);
BT_EXPORT uint32_t uapi_ssapc_write_cmd_req_by_addr(const sle_addr_t *peer, uint16_t handle, uint8_t type,
                                                    const uint8_t *data, uint16_t len);
BT_EXPORT uint32_t uapi_ssapc_write_cmd(uint16_t handle, uint8_t type, const uint8_t *data, uint16_t len);
BT_EXPORT uint32_t uapi_ssapc_write_req(uint16_t handle, uint8_t type, const uint8_t *data, uint16_t len);
/* peer may be null (all-zero address). */
BT_EXPORT uint32_t uapi_ssapc_exchange_info_req(const sle_addr_t *peer, uint8_t client_id, uint16_t mtu,
                                                uint16_t version);
/* value: 1 accepted, 0 not. */
BT_EXPORT uint32_t uapi_ssapc_value_ack_by_addr(const sle_addr_t *peer, uint8_t value);

#ifdef __cplusplus
}
#endif

#endif
