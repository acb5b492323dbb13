// Transmission manager, signalling on fixed channel 2: the capability
// exchange of a new link. Until the exchange runs here, a new link's request
// and a peer's signalling PDUs are only noted.
#include "os/bt_log.h"
#include "tm/nox_tm.h"

extern "C" {

void nox_tm_signal_capability_req(const nox_tm_capability_req_t *req) {
    if (req == nullptr) return;
    BT_LOGI("[NOX TM][signal] capability req, LCID = 0x%04x, mask = 0x%x\n", unsigned(req->lcid), unsigned(req->mask));
}

// The record is the data path's: it frees it when this returns.
void nox_tm_recv_signal_data_cbk(uint8_t event, nox_acb_data_t *data) {
    if (data == nullptr || data->buf == nullptr) return;
    BT_LOGI("[NOX TM][signal] recv data, event: %u, LCID = 0x%04x, len: %u\n", unsigned(event),
            unsigned(data->conn_handle), unsigned(data->buf->end - data->buf->offset));
}

}  // extern "C"
