/* The SSAP client header compiles as C11 and its records keep their sizes. */
#include <stddef.h>

#include "ssap/nox_ssapc.h"

int main(void) {
    if (sizeof(ssap_exchange_info_t) != 12 || offsetof(ssap_exchange_info_t, mtu) != 8) return 1;
    if (sizeof(ssapc_read_by_uuid_req_t) != 30 || sizeof(ssapc_indication_ack_t) != 8) return 2;
    if (sizeof(ssapc_find_structure_req_t) != 31 || sizeof(ssap_service_found_t) != 26) return 3;
    if (offsetof(ssap_property_found_t, descriptors) != 27 || sizeof(ssap_discovery_complete_t) != 30) return 4;
    return 0;
}
