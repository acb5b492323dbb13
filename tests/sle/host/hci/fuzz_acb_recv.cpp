// Sequences of received ACB packets through the header check and the per-link
// reassembly, on the scheduler's own thread of control: two links (one
// connected, one not), every whole record handed up is checked against the
// 8192-byte bound and freed.
//
// Input: byte 0 picks the second link's status; then packets, each
// [u16 length][bytes] with the bytes behind the indicator (handle word,
// length field, data), as many as fit.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "transport/nox_adapter.h"
#include "managers/nox_dm.h"
#include "hci/nox_hci_data.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

void on_record(nox_acb_data_t *r) {
    if (r->buf == nullptr || buff_len(r->buf) > NOX_ACB_RECORD_MAX) abort();
    // Touch every byte: a record must be wholly readable.
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < buff_len(r->buf); ++i) sum = uint8_t(sum + buff_data(r->buf)[i]);
    (void)sum;
    btos_free(r->buf);
    btos_free(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        h_logger_register(quiet);
        nox_hci_reg_acb_data_handler(on_record);
        nox_dm_link_store_reg();
    }
    if (size == 0) return 0;
    // Any non-null instance: the handler only tells delivery from fallback.
    static int token;
    fsm_inst_t *inst = reinterpret_cast<fsm_inst_t *>(&token);
    const uint8_t a1[6] = {1, 1, 1, 1, 1, 1}, a2[6] = {2, 2, 2, 2, 2, 2};
    nox_device_link_t *l1 = nox_device_link_add(a1);
    nox_device_link_t *l2 = nox_device_link_add(a2);
    if (l1 == nullptr || l2 == nullptr) return 0;
    l1->conn_handle = 1;
    l1->status = NOX_LINK_CONNECTED;
    l2->conn_handle = 2;
    l2->status = uint8_t(data[0] % 3);
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t n = size_t(data[pos] | (data[pos + 1] << 8)) % (SLE_MAX_PACKET + 1);
        pos += 2;
        if (n > size - pos) n = size - pos;
        auto *buf = static_cast<nox_hci_rx_buf_t *>(btos_new(uint32_t(sizeof(nox_hci_rx_buf_t) + n + 1)));
        if (buf == nullptr) break;
        if (n != 0) memcpy_s(buf->data, n, data + pos, n);
        buf->end = uint16_t(n);
        buf->offset = 0;
        hci_tl_nox_recv_acb_data_proc(inst, 0xA3, buf);
        pos += n;
    }
    nox_device_link_remove_all();
    return 0;
}
