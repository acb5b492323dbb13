// Stand-ins for the SSAP client's handlers until the client comes: a peer's
// discovery request gets the error response "not supported" on handle 0;
// values and responses are only noted and complete nothing (the test
// observer of the dispatch sees each of them).
#include "os/bt_log.h"
#include "ssap/cs_pdu.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"

namespace {

void note(const char *what, const uint8_t *pdu, uint16_t length) {
    BT_LOGI("ssapc %s op[0x%02x] len %u\n", what, pdu != nullptr && length != 0 ? unsigned(pdu[0]) : 0u,
            unsigned(length));
}

}  // namespace

extern "C" {

void ssapc_discovery_services_req(cs_tl_t *link, uint8_t opcode, const uint8_t *pdu, uint16_t length) {
    (void)pdu;
    (void)length;
    if (link != nullptr) cs_pdu_error_rsp(link, opcode, 0, SSAP_ERR_NOT_SUPPORTED);
}

void ssapc_value_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    note("value", pdu, length);
}
void ssapc_exchange_info_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    note("exchange rsp", pdu, length);
}
void ssapc_discovery_services_cfm(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    note("discovery rsp", pdu, length);
}
void ssapc_read_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    note("read rsp", pdu, length);
}
void ssapc_read_by_uuid_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    note("read by uuid rsp", pdu, length);
}
void ssapc_write_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    note("write rsp", pdu, length);
}

}  // extern "C"
