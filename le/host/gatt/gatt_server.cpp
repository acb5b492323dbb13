// Stand-ins for the GATT calls of GAP.
#include "gatt/gatt_server.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

namespace {
// Answers GAP's attribute calls without any attribute database: each call bumps its own counter
// and logs, and two of them also copy their arguments into one shared record. The mutex guards
// that record, and gatt_stand_in_seen returns it by value, so a reader holds a consistent
// snapshot.
std::mutex g_seen_mu;
GattStandInSeen g_seen{};
}  // namespace

uint32_t gatt_server_modify_value(uint16_t handle, uint16_t length, const uint8_t *value) {
    std::lock_guard<std::mutex> l(g_seen_mu);
    ++g_seen.modifies;
    g_seen.handle = handle;
    g_seen.length = length;
    std::memset(g_seen.value, 0, sizeof g_seen.value);
    // At most the 256 bytes of the record are copied, while length keeps the caller's full figure;
    // a null value leaves zeros.
    if (value != nullptr) std::memcpy(g_seen.value, value, std::min<size_t>(length, sizeof g_seen.value));
    BT_LOGI("[GATT] value of attribute 0x%x (%u bytes) not kept yet\n", unsigned(handle), unsigned(length));
    return 0;
}

void gatt_server_pend_ind_response(void *data) {
    std::lock_guard<std::mutex> l(g_seen_mu);
    ++g_seen.pend_responses;
    BT_LOGI("[GATT] pending response %p answered\n", data);
}

void gatt_read_using_characteristic_uuid(gatt_read_by_uuid_t *request) {
    if (request == nullptr) return;
    {
        std::lock_guard<std::mutex> l(g_seen_mu);
        ++g_seen.reads;
        // The copy must precede btos_free below, which ends the request's life.
        g_seen.read = *request;
    }
    BT_LOGI("[GATT] read of uuid 0x%x kept, no client yet\n", unsigned(request->uuid));
    btos_free(request);
}

GattStandInSeen gatt_stand_in_seen(void) {
    std::lock_guard<std::mutex> l(g_seen_mu);
    return g_seen;
}

void gatt_stand_in_reset(void) {
    std::lock_guard<std::mutex> l(g_seen_mu);
    g_seen = GattStandInSeen{};
}

}  // namespace le
