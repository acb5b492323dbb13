// Linked into the demo with -Wl,--wrap=ssaps_add_property_sync: the call whose
// number (from 1) SLE_DEMO_FAIL_PROPERTY names answers SLE_ERR_ALLOC without
// reaching the service layer; every other call goes through. An allocation
// failure is the one thing the real layer cannot be made to give on demand.
#include <atomic>
#include <cstdlib>

#include "sle_errcode.h"
#include "sle_ssap_server.h"

extern "C" {

uint32_t __real_ssaps_add_property_sync(uint8_t server_id, uint16_t service_handle,
                                        const ssaps_property_info_t *property, uint16_t *handle);

uint32_t __wrap_ssaps_add_property_sync(uint8_t server_id, uint16_t service_handle,
                                        const ssaps_property_info_t *property, uint16_t *handle) {
    static std::atomic<unsigned long> calls{0};
    const unsigned long call = ++calls;
    const char *chosen = std::getenv("SLE_DEMO_FAIL_PROPERTY");
    if (chosen != nullptr && std::strtoul(chosen, nullptr, 10) == call) {
        return SLE_ERR_ALLOC;
    }
    return __real_ssaps_add_property_sync(server_id, service_handle, property, handle);
}

}  // extern "C"
