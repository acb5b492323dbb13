/* The exported headers of the SLE service layer compile as C on their own,
 * their records keep their places, and the application functions and the
 * user API link from C. */
#include <stddef.h>
#include <stdio.h>

#include "sle_connection_list.h"
#include "sle_device_discovery.h"
#include "sle_errcode.h"
#include "sle_factory.h"
#include "sle_glp.h"
#include "sle_hadm.h"
#include "uapi_nox_dev_discovery.h"
#include "uapi_nox_dfx_config.h"
#include "uapi_nox_manager.h"
#include "uapi_nox_sm.h"

int main(void) {
    if (offsetof(sle_conn_node_t, link_key) != 11) return 1;
    if (offsetof(sle_announce_seek_callbacks_t, dfr_cb) != 9 * sizeof(void (*)(void))) return 2;
    if (btsrv_is_sle_enable()) return 3;
    if (sle_set_local_name((const uint8_t *)"x", 1) != SLE_ERR_NOT_ENABLED) return 4;
    if (uapi_nox_set_adv(NULL) != 9 || uapi_nox_set_secu_params(NULL) != 9) return 5;
    if (nox_dfx_config(0) != 0) return 6;
    uint32_t (*application[])(void) = {enable_sle, disable_sle};
    (void)application;
    (void)uapi_nox_general_evt_register_cbks;
    (void)uapi_nox_recover_key;
    (void)uapi_nox_get_public_address;
    (void)sle_announce_seek_register_callbacks;
    if (offsetof(sle_rf_tx_param_t, interval) != 10 || sizeof(sle_rf_rx_param_t) != 6) return 7;
    if (offsetof(sle_glp_evt_t, value) != 4 || sizeof(sle_channel_sounding_param_t) != 12) return 8;
    if (sle_hadm_register_callbacks(NULL) != SLE_ERR_COPY || sle_rf_tx_start(NULL) != SLE_ERR_NULL_POINTER) return 9;
    (void)sle_glp_register_callbacks;
    (void)sle_factory_register_callbacks;
    (void)sle_rf_reset;
    (void)sle_set_channel_sounding_param_ex;
    puts("service public headers ok");
    return 0;
}
