// The GATT calls GAP makes. Stand-ins until GATT lands: each logs one line
// with a value, frees what it is given and keeps a copy for tests.
#pragma once

#include <cstdint>

namespace le {

// Changes a local attribute's value (the bytes are the caller's).
uint32_t gatt_server_modify_value(uint16_t handle, uint16_t length, const uint8_t *value);
// Answers a pending request of the local GAP service at once (data: the
// service event's record, the caller's).
void gatt_server_pend_ind_response(void *data);

// The result function of a client task: (kind, record, length, user); kind 6
// a value read, kind 8 the task ended.
typedef void (*gatt_result_fn_t)(uint8_t kind, const void *record, uint32_t length, void *user);
// A read by characteristic UUID over a handle range (heap, GATT's then).
typedef struct {
    uint8_t peer[8];
    uint8_t bearer;  // 1 LE, 2 BR/EDR
    uint16_t uuid;
    uint16_t first, last;
    gatt_result_fn_t fn;
    void *user;
} gatt_read_by_uuid_t;
void gatt_read_using_characteristic_uuid(gatt_read_by_uuid_t *request);

// What the stand-ins were last given (tests).
struct GattStandInSeen {
    uint32_t modifies;
    uint16_t handle, length;
    uint8_t value[256];
    uint32_t reads;
    gatt_read_by_uuid_t read;
    uint32_t pend_responses;
};
GattStandInSeen gatt_stand_in_seen(void);
void gatt_stand_in_reset(void);

}  // namespace le
