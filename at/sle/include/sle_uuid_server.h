/* The sample SLE mouse: an HID mouse service and a device-information service
 * on one SSAP server, published under announce 1. sle_uuid_server_init brings
 * it all up; the other functions are its steps and helpers, for programs that
 * build the same services in their own order.
 *
 * Compiles as C11 and as C++. The functions run on the caller's thread (the
 * thread that enables SLE); the sample's callbacks run on the service task and
 * only print. Nothing in sle_at_server calls the sample. */
#ifndef SLE_UUID_SERVER_H
#define SLE_UUID_SERVER_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A property as the sample keeps it: its service's handle and its own. */
typedef struct {
    uint16_t service_handle;
    uint16_t property_handle;
} sle_sample_handle_pair_t;

/* Registers the sample's announce/seek table, turns SLE on and waits (up to
 * 5 s) for its enable report, registers the connection and SSAP server
 * tables, builds the mouse and device-information services, sets the local
 * address and starts announce 1. Every failure is logged and ends only its
 * own step. Returns 0. */
BT_EXPORT uint32_t sle_uuid_server_init(void);
/* Registers the server and builds and starts the mouse service. 0, or
 * 0x80006004 (a failed service or property unregisters the server). */
BT_EXPORT uint32_t sle_mouse_server_add(void);
/* Sets the local name and builds and starts the device-information service on
 * the mouse's server id. 0, or 0x80006004 (a failed property unregisters the
 * server). */
BT_EXPORT uint32_t sle_dis_server_add(void);
/* Sets the local address 33:22:22:66:11:22 and the parameters and data of
 * announce 1, and starts it. Returns 0. */
BT_EXPORT uint32_t sle_uuid_server_adv_init(void);

/* Adds a property (permissions 3) whose UUID is the SLE base with uuid[0] and
 * uuid[1] in bytes 14 and 15, to the server registered by
 * sle_mouse_server_add, under pair->service_handle; its handle goes to
 * pair->property_handle. The service layer's result, or 0x80006004 for a null
 * UUID, value or pair or a failed UUID copy. */
BT_EXPORT uint32_t sle_sample_add_property(uint32_t operate_indication, const uint8_t uuid[2], uint16_t value_len,
                                           const uint8_t *value, sle_sample_handle_pair_t *pair);
/* Adds a descriptor of type 2 (permissions 3, no UUID) under the property.
 * The service layer's result, or 0x80006004 for a null value. */
BT_EXPORT uint32_t sle_sample_add_descriptor(uint32_t operate_indication, uint16_t service_handle,
                                             uint16_t property_handle, uint16_t value_len, const uint8_t *value);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_sample_handle_pair_t) == 4, "a handle pair is two 16-bit handles");

#endif
