// Default parameter block of create connection.
#include "bounds_checked.h"
#include "managers/nox_cm.h"

namespace {

uint8_t g_hci_connect_param[NOX_HCI_CONNECT_PARAM_LEN];

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace

extern "C" {

void nox_hci_connect_param_init(void) {
    memset_s(g_hci_connect_param, sizeof g_hci_connect_param, 0, sizeof g_hci_connect_param);
    g_hci_connect_param[9] = 1;
    g_hci_connect_param[10] = 1;
    put16(g_hci_connect_param + 11, 0x0020);
    put16(g_hci_connect_param + 13, 0x0020);
    put16(g_hci_connect_param + 15, 0x0064);
    put16(g_hci_connect_param + 17, 0x0064);
    put16(g_hci_connect_param + 21, 0x01FC);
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
