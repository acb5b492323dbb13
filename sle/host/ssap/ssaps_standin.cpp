// Stand-ins for the SSAP server's request handlers until the server comes:
// every request that wants an answer gets the error response "not
// supported" on handle 0, as the dispatch gives an opcode nothing serves; a
// write command, which never gets an answer, is dropped; an indication's
// confirm is only noted.
#include "os/bt_log.h"
#include "ssap/cs_pdu.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"

namespace {

void refuse(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    if (link == nullptr || pdu == nullptr || length == 0) return;
    cs_pdu_error_rsp(link, pdu[0], 0, SSAP_ERR_NOT_SUPPORTED);
}

}  // namespace

extern "C" {

void ssaps_exchange_info_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) { refuse(link, pdu, length); }
void ssaps_read_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) { refuse(link, pdu, length); }
void ssaps_read_by_uuid_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) { refuse(link, pdu, length); }
void ssaps_write_req_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) { refuse(link, pdu, length); }

void ssaps_write_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    (void)pdu;
    BT_LOGI("ssaps write cmd len %u dropped\n", unsigned(length));
}

void ssaps_indicate_cfm_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    (void)link;
    (void)pdu;
    BT_LOGI("ssaps indicate cfm len %u\n", unsigned(length));
}

}  // extern "C"
