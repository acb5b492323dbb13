// Service API of the SSAP client: forwards to the stack's entry points,
// which copy their record before posting it. Caller's thread.
#include "sapi/sapi_nox_ssap_client.h"

#include "nox_manager_api.h"
#include "ssap/nox_ssapc.h"

extern "C" {

uint32_t sapi_nox_ssapc_register_cbks(const nox_ssapc_cbks_t *cbks) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_SSAPC, cbks, sizeof *cbks);
}

uint32_t sapi_nox_ssapc_discovery_services(const ssapc_find_structure_req_t *req) {
    return nox_ssapc_discovery_services(req);
}

uint32_t sapi_nox_ssapc_value_ack(const ssapc_indication_ack_t *ack) { return nox_ssapc_indication_ack(ack); }

uint32_t sapi_ssapc_write_cmd(const ssap_property_value_t *value) { return nox_ssapc_write_cmd(value); }

uint32_t sapi_ssapc_read_req(const ssap_property_value_t *value) { return nox_ssapc_read_req(value); }

uint32_t sapi_ssapc_read_by_uuid_req(const ssapc_read_by_uuid_req_t *req) { return nox_ssapc_read_by_uuid_req(req); }

uint32_t sapi_ssapc_write_req(const ssap_property_value_t *value) { return nox_ssapc_write_req(value); }

uint32_t sapi_ssapc_exchange_info_req(const ssap_exchange_info_t *info) { return nox_ssapc_exchange_info_req(info); }

}  // extern "C"
