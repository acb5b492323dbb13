/* The controller's factory RF test: transmit and receive tests, their end
 * (packets received and RSSI), and the controller reset. Each request goes
 * to the controller as a general command; its answer comes back through the
 * application's table on the service task ("btsrv_task").
 *
 * sle_rf_reset is the controller's reset (SLE command 0x0408): links and
 * announces the controller runs are dropped without the host being told.
 * The RF test is a factory procedure on a device without links.
 *
 * Results of the requests: 0 handed to the stack (the answer follows through
 * the table); SLE_ERR_NULL_POINTER for a null parameter record;
 * SLE_ERR_ALLOC; SLE_ERR_BASE + 5 when no stack runs (before enable_sle,
 * after disable_sle). The requests do not test the SLE state and pass the
 * values to the controller unchecked; nothing tracks whether a test runs. A
 * command the controller refuses or does not answer in time reaches its slot
 * with the failure status (13 after a time-out). */
#ifndef SLE_FACTORY_H
#define SLE_FACTORY_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_export.h"
#include "sle_errcode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transmit-test parameters, sent in this order (interval little-endian). */
typedef struct {
    uint8_t channel;
    uint8_t tx_power;
    uint16_t data_len;
    uint8_t payload_type;
    uint8_t phy;
    uint8_t format;
    uint8_t rate;
    uint8_t pilot_ratio;
    uint8_t polar;
    uint16_t interval;
} sle_rf_tx_param_t;

/* Receive-test parameters. */
typedef struct {
    uint8_t channel;
    uint8_t phy;
    uint8_t format;
    uint8_t pilot_ratio;
    uint16_t interval;
} sle_rf_rx_param_t;

/* The end of a test, valid during trx_end_cb. rssi is the controller's raw
 * byte, zero-extended. */
typedef struct {
    uint16_t status;
    uint16_t num_packet;
    uint16_t rssi;
} sle_rf_trx_end_result_t;

typedef struct {
    void (*tx_start_cb)(uint8_t status);
    void (*rx_start_cb)(uint8_t status);
    void (*trx_end_cb)(const sle_rf_trx_end_result_t *result);
    void (*reset_cb)(uint8_t status);
} sle_factory_callbacks_t;

BT_EXPORT uint32_t sle_rf_tx_start(const sle_rf_tx_param_t *param);
BT_EXPORT uint32_t sle_rf_rx_start(const sle_rf_rx_param_t *param);
BT_EXPORT uint32_t sle_rf_trx_end(void);
BT_EXPORT uint32_t sle_rf_reset(void);
/* Replaces the table; null clears it and gives SLE_ERR_COPY. Any time, any
 * thread. */
BT_EXPORT uint32_t sle_factory_register_callbacks(const sle_factory_callbacks_t *cbks);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_rf_tx_param_t) == 12, "transmit-test parameters are 12 bytes");
static_assert(offsetof(sle_rf_tx_param_t, interval) == 10, "interval at 10");
static_assert(sizeof(sle_rf_rx_param_t) == 6, "receive-test parameters are 6 bytes");
static_assert(sizeof(sle_rf_trx_end_result_t) == 6, "test-end result is 6 bytes");
static_assert(sizeof(sle_factory_callbacks_t) == 4 * sizeof(void (*)(void)), "four callback slots");

#endif
