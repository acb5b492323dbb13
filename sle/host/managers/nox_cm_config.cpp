// Default parameter block of create connection.
#include "bounds_checked.h"
#include "data/byte_io.h"
#include "managers/nox_cm.h"

namespace {

uint8_t g_hci_connect_param[NOX_HCI_CONNECT_PARAM_LEN];

}  // namespace

extern "C" {

void nox_hci_connect_param_init(void) {
    // Bytes 0-8 (filter policy, peer) zero; 9-10 PHY selections 1; then
    // u16 scan interval and window 0x0020, u16 connection interval min and
    // max 0x0064, u16 latency 0, u16 supervision timeout 0x01FC, the rest 0.
    runtime::ByteWriter w(g_hci_connect_param);
    w.zeros(9);
    w.u8(1);
    w.u8(1);
    w.u16le(0x0020);
    w.u16le(0x0020);
    w.u16le(0x0064);
    w.u16le(0x0064);
    w.u16le(0);
    w.u16le(0x01FC);
    w.zeros(w.room());
}

const uint8_t *nox_get_hci_connect_param(void) { return g_hci_connect_param; }

uint8_t nox_get_initiator_filter_policy(void) { return g_hci_connect_param[0]; }

void nox_set_hci_default_connect_param(const uint8_t record[13]) {
    if (record == nullptr) return;
    g_hci_connect_param[0] = record[0];
    g_hci_connect_param[9] = record[2];
    g_hci_connect_param[10] = record[1];
    memcpy_s(g_hci_connect_param + 11, 8, record + 3, 8);
    memcpy_s(g_hci_connect_param + 21, 2, record + 11, 2);
}

}  // extern "C"
