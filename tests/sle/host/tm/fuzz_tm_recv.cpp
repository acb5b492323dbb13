// Received records of a link that has its logical link, through the
// transmission manager's frame check and on into the channel handlers, on
// this thread (as the scheduler runs it). Handlers: the capability
// signalling on channel 2 (the real request and response handlers, with the
// link's device record), the SSAP stand-in on channel 10, a reader on
// channel 7, and a ready dynamic channel (0x0300) whose receive handler reads
// too.
//
// Input: byte 0 bit 0 picks the record's connection handle (the link's, or
// one without a logical link); bit 1 says whether the link's own capability
// request is outstanding (bit 0 of its request-status word) when the record
// arrives. The rest is the record's data. Every input starts from a link that
// has no device type and no peer version yet.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>

#include "os/bt_log.h"
#include "os/btos.h"
#include "data/buff.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "tm/nox_tm.h"

namespace {

constexpr uint16_t kLink = 1;

int quiet(uint32_t, const char *, ...) { return 0; }

// The payload alone, whole: every byte readable, the channel field set.
void reader(uint8_t event, nox_acb_data_t *r) {
    if (event != NOX_TM_EVT_DATA_IND || r == nullptr || r->buf == nullptr || r->conn_handle != kLink) abort();
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < buff_len(r->buf); ++i) sum = uint8_t(sum + buff_data(r->buf)[i]);
    (void)sum;
}

void start() {
    h_logger_register(quiet);
    nox_dm_trans_mgt_init();
    nox_tm_reg_fixed_tcid_cbk(NOX_TM_TCID_SSAP, ssap_recv_tm_data_cbk);
    nox_tm_reg_fixed_tcid_cbk(NOX_TM_TCID_SIGNAL, nox_tm_recv_signal_data_cbk);
    nox_tm_reg_fixed_tcid_cbk(7, reader);
    const sle_addr_t peer{0, {1, 2, 3, 4, 5, 6}};
    if (nox_tm_default_tcid_activate(kLink, &peer, nullptr) != 0) abort();
    const uint16_t t = nox_tm_dynamic_tcid_activate(nullptr, 0, nullptr, nullptr, NOX_TM_TCID_READY, 0);
    nox_tm_tcid_t *ch = nox_tm_unicast_connect_req(t, kLink);
    if (ch == nullptr) abort();
    ch->recv = reader;
    const uint8_t address[6] = {1, 2, 3, 4, 5, 6};
    nox_device_link_t *l = nox_device_link_add(address);
    if (l == nullptr) abort();
    l->conn_handle = kLink;
}

// The link's device record as the input wants it: the outstanding bit set
// or clear, the device type and the peer's version not yet known.
void prepare_link(bool outstanding) {
    nox_device_link_t *l = nox_device_link_get_by_handle(kLink);
    if (l == nullptr) abort();
    l->dev_type = 0;
    l->tm_version = 0xFFFF;
    if (outstanding)
        nox_device_link_req_set_status(kLink, NOX_TM_REQ_STATUS_CAP);
    else
        nox_device_link_req_status_reset(kLink, NOX_TM_REQ_STATUS_CAP);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        start();
    }
    if (size == 0 || size - 1 > NOX_ACB_RECORD_MAX) return 0;
    buff_t *b = _buff_new_s(uint16_t(size - 1), 0);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (b == nullptr || r == nullptr) {
        btos_free(b);
        btos_free(r);
        return 0;
    }
    if (size > 1) memcpy(buff_data(b), data + 1, size - 1);
    prepare_link((data[0] & 2) != 0);
    *r = nox_acb_data_t{uint16_t((data[0] & 1) != 0 ? kLink : 2), 0, 0, 0, b};
    nox_tm_data_recv_core(nullptr, 1, r);  // frees the record and its buffer
    // A device type, once stored, is one of the three the handlers give.
    const nox_device_link_t *l = nox_device_link_get_by_handle(kLink);
    if (l == nullptr || (l->dev_type != 0 && (l->dev_type < 3 || l->dev_type > 5))) abort();
    return 0;
}
