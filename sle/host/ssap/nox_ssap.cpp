// SSAP: layer init and cleanup and the entries the HCI layer and the device
// manager call.
#include "os/bt_log.h"
#include "os/btos.h"
#include "managers/nox_layers.h"

osal_mutex *g_ssap_lock;

extern "C" {

void nox_ssap_init(void) {
    if (g_ssap_lock == nullptr) g_ssap_lock = create_critical("g_ssap_lock");
}

void nox_ssap_cleanup(void) {
    free_critical(g_ssap_lock);
    g_ssap_lock = nullptr;
}

void nox_ssap_delete_tl_link_by_addr(const uint8_t address[6], uint8_t length, uint8_t reason) {
    (void)reason;
    if (address == nullptr || length != 6) return;
    // No SSAP transport link exists before the SSAP layer makes them.
    BT_LOGI("nox ssap not found link on addr:0x%02x:**:**:**:%02x:%02x\n", address[0], address[4], address[5]);
}

// SSAP PDUs from fixed channel 10. The receive dispatch is still to come:
// a PDU is noted and dropped (the data path frees the record).
void ssap_recv_tm_data_cbk(uint8_t event, nox_acb_data_t *data) {
    if (data == nullptr || data->buf == nullptr) return;
    BT_LOGI("[NOX SSAP] recv tm data, event: %u, co_handle: 0x%04x, len: %u\n", unsigned(event),
            unsigned(data->conn_handle), unsigned(data->buf->end - data->buf->offset));
}

void nox_ssap_data_send_busy(uint16_t count, uint8_t state) {
    (void)count;
    (void)state;
}

}  // extern "C"

extern "C" {

// SSAP transport links arrive with the SSAP layer; a new link gets none yet.
void *nox_ssap_create_tl_link_by_addr(const uint8_t address[6], uint8_t length, uint16_t conn_handle) {
    (void)address;
    (void)length;
    (void)conn_handle;
    return nullptr;
}

}  // extern "C"
