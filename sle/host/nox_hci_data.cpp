// ACB data path: the controller buffer configuration and the entries the
// event handlers call. The transmit queues and reassembly arrive with the
// data path itself; until then nothing is ever queued.
#include "nox_hci_data.h"

#include "bt_log.h"
#include "btos.h"
#include "byte_io.h"
#include "nox_adapter.h"
#include "nox_layers.h"

nox_tx_data_config_t g_nox_tx_data_config;

extern "C" {

void nox_tx_rx_data_buffer_len_set(uint16_t acb_len, uint8_t acb_num, uint16_t icb_len, uint8_t icb_num) {
    g_nox_tx_data_config.acb_data_len = acb_len;
    g_nox_tx_data_config.acb_total = acb_num;
    g_nox_tx_data_config.acb_free = acb_num;
    g_nox_tx_data_config.icb_data_len = icb_len;
    g_nox_tx_data_config.icb_num = icb_num;
}

uint16_t nox_tx_acb_data_len_get(void) { return g_nox_tx_data_config.acb_data_len; }
uint8_t nox_tx_acb_data_num_get(void) { return g_nox_tx_data_config.acb_free; }
void nox_tx_acb_num_add(uint8_t n) { g_nox_tx_data_config.acb_free = uint8_t(g_nox_tx_data_config.acb_free + n); }
void nox_tx_acb_num_sub(uint8_t n) {
    const uint8_t f = g_nox_tx_data_config.acb_free;
    g_nox_tx_data_config.acb_free = f > n ? uint8_t(f - n) : 0;
}
uint8_t nox_tx_acb_data_num_compare(void) {
    return g_nox_tx_data_config.acb_free == g_nox_tx_data_config.acb_total ? 1 : 0;
}
void nox_tx_acb_num_set(uint8_t n) { g_nox_tx_data_config.acb_free = n; }
void nox_tx_acb_data_len_set(uint16_t len) { g_nox_tx_data_config.acb_data_len = len; }

void nox_qos_link_hci_buffer_data_num_sub(uint8_t n, nox_device_link_t *link) {
    if (link == nullptr) return;
    link->ctrl_held = link->ctrl_held > n ? uint8_t(link->ctrl_held - n) : 0;
}

void nox_hci_acb_data_buffer_idle(void) { nox_tm_data_buffer_idle(); }

void nox_hci_acb_data_send_pending(void) {
    // No record is queued before the data path exists.
}

void nox_hci_clear_recv_buffer(nox_device_link_t *link) {
    if (link == nullptr) return;
    if (link->rx_partial.first != nullptr) BT_LOGI("[NOX HCI] clear all uncertain or uncomplete nodes.\n");
    while (void *n = list_remove_head(&link->rx_partial)) {
        btos_free(*static_cast<void **>(n));
        list_node_free(n);
    }
}

void nox_qos_list_remove_by_hdl(nox_device_link_t *link) { (void)link; }

void hci_tl_nox_recv_acb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer) {
    (void)inst;
    (void)event;
    // No link carries data yet: a header check and the drop.
    auto *b = static_cast<nox_hci_rx_buf_t *>(buffer);
    if (b != nullptr && b->end > b->offset) {
        runtime::ByteReader r(std::span<const uint8_t>(b->data + b->offset, size_t(b->end - b->offset)));
        uint16_t word = 0;
        uint16_t len = 0;
        if (!r.u16le(word) || !r.u16le(len) || len != r.left()) BT_LOGI("[NOX HCI] hci data parse failed\n");
    }
    btos_free(buffer);
}

void hci_tl_nox_recv_icb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer) {
    (void)inst;
    (void)event;
    btos_free(buffer);
}

}  // extern "C"
