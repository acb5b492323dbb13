/* The controller buffer configuration of the ACB data path and its entry
 * points used by the event handlers. */
#ifndef NOX_HCI_DATA_H
#define NOX_HCI_DATA_H

#include <assert.h>
#include <stdint.h>

#include "fsm.h"
#include "nox_dm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packing puts the fields at offsets 0, 2, 3, 5 and 6, so the size is 2 + 1 + 2 + 1 + 1 = 7 where
   natural alignment would give 8. icb_data_len lies at an odd offset: access it through the
   struct, not through a uint16_t pointer. */
typedef struct __attribute__((packed)) {
    uint16_t acb_data_len;
    uint8_t acb_free;
    uint16_t icb_data_len;
    uint8_t icb_num;
    uint8_t acb_total;
} nox_tx_data_config_t;

extern nox_tx_data_config_t g_nox_tx_data_config;

void nox_tx_rx_data_buffer_len_set(uint16_t acb_len, uint8_t acb_num, uint16_t icb_len, uint8_t icb_num);
uint16_t nox_tx_acb_data_len_get(void);
uint8_t nox_tx_acb_data_num_get(void);
void nox_tx_acb_num_add(uint8_t n);
void nox_tx_acb_num_sub(uint8_t n);
uint8_t nox_tx_acb_data_num_compare(void);
void nox_tx_acb_num_set(uint8_t n);
void nox_tx_acb_data_len_set(uint16_t len);
void nox_qos_link_hci_buffer_data_num_sub(uint8_t n, nox_device_link_t *link);
void nox_hci_acb_data_buffer_idle(void);
void nox_hci_acb_data_send_pending(void);
void nox_hci_clear_recv_buffer(nox_device_link_t *link);
void nox_qos_list_remove_by_hdl(nox_device_link_t *link);
/* Shaped like the handlers nox_cm.cpp posts as fsm_handler_t: instance, event number and an
   untyped buffer whose type the compiler cannot check. */
void hci_tl_nox_recv_acb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer);
void hci_tl_nox_recv_icb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_tx_data_config_t) == 7, "buffer configuration is 7 packed bytes");

#endif
