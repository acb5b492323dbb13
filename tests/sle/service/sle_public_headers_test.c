/* The exported headers of the SLE service layer compile as C on their own,
 * their records keep their places, and the application functions and the
 * user API link from C. */
#include <stddef.h>
#include <stdio.h>

#include "sle_connection_list.h"
#include "sle_connection_manager.h"
#include "sle_device_discovery.h"
#include "sle_errcode.h"
#include "sle_ota.h"
#include "sle_ssap_server.h"
#include "sle_factory.h"
#include "sle_glp.h"
#include "sle_hadm.h"
#include "sle_transmission_manager.h"
#include "uapi_nox_con_manager.h"
#include "uapi_nox_trans_manager.h"
#include "uapi_nox_dev_discovery.h"
#include "uapi_nox_dfx_config.h"
#include "uapi_nox_manager.h"
#include "uapi_nox_sm.h"
#include "uapi_nox_ssap_server.h"

/* Checks from C, in one process that never enables the service layer, that structure offsets and
   sizes, error codes and function declarations match fixed expectations. The checks run in order
   and the first mismatch ends the program with a nonzero status, so later ones are not reached.
   Functions that are only named, not called, still have to be declared by the headers. */
int main(void) {
    if (offsetof(sle_conn_node_t, link_key) != 11) return 1;
    /* The offset is counted in pointers, so it holds for any pointer width: nine slots come first,
       which is 72 bytes with 8-byte pointers and 36 with 4-byte ones. */
    if (offsetof(sle_announce_seek_callbacks_t, dfr_cb) != 9 * sizeof(void (*)(void))) return 2;
    /* The SLE_ERR_NOT_ENABLED results expected further down depend on this state. */
    if (btsrv_is_sle_enable()) return 3;
    if (sle_set_local_name((const uint8_t *)"x", 1) != SLE_ERR_NOT_ENABLED) return 4;
    if (uapi_nox_set_adv(NULL) != 9 || uapi_nox_set_secu_params(NULL) != 9) return 5;
    if (nox_dfx_config(0) != 0) return 6;
    if (offsetof(sle_connection_callbacks_t, pair_remove_cb) != 8 * sizeof(void (*)(void))) return 7;
    if (offsetof(sle_default_connect_param_t, scan_interval) != 4 || offsetof(sle_auth_info_t, bond_status) != 19) return 8;
    /* The null address still gives SLE_ERR_NOT_ENABLED: the disabled state decides the result
       here, not the argument. */
    if (sle_connect_remote_device(NULL) != SLE_ERR_NOT_ENABLED || sle_customize_max_pwr(0, 0) != SLE_ERR_NOT_SUPPORTED) return 9;
    if (uapi_nox_connection_request(NULL) != 4 || uapi_nox_set_phy(NULL) != 9) return 10;
    (void)sle_connection_register_multi_callbacks;
    (void)sle_connection_unregister_multi_callbacks;
    /* The initialiser ties both functions to the signature uint32_t (void). They must not be
       called here, since enabling would change the results expected below. */
    uint32_t (*application[])(void) = {enable_sle, disable_sle};
    (void)application;
    (void)uapi_nox_general_evt_register_cbks;
    (void)uapi_nox_recover_key;
    (void)uapi_nox_get_public_address;
    (void)sle_announce_seek_register_callbacks;
    if (offsetof(ssaps_callbacks_t, indicate_cfm_cb) != 9 * sizeof(void (*)(void))) return 7;
    if (sizeof(ssaps_service_added_t) != 12 || sizeof(ssaps_descriptor_added_t) != 14) return 8;
    if (sizeof(ssaps_mtu_req_t) != 4 || sizeof(nox_ssaps_cbks_t) != 10 * sizeof(void (*)(void))) return 9;
    if (ssaps_register_callbacks(NULL) != SLE_ERR_FAIL || ssaps_start_service(1, 16) != SLE_ERR_NOT_ENABLED) return 10;
    if (uapi_ssaps_register_cbks(NULL) != 9 || uapi_ssaps_set_mtu(NULL) != 4) return 11;
    ssap_mtu_info_t mtu = {251, 0x0101};
    /* Positional initialisers depend on member order: the pointer comes first, then the length. */
    ssaps_value_t value = {NULL, 0};
    (void)mtu;
    (void)value;
    (void)ssaps_add_service_sync;
    (void)uapi_ssaps_add_property_ex;
    if (offsetof(sle_rf_tx_param_t, interval) != 10 || sizeof(sle_rf_rx_param_t) != 6) return 12;
    if (offsetof(sle_glp_evt_t, value) != 4 || sizeof(sle_channel_sounding_param_t) != 12) return 13;
    /* These two report the null argument even though the layer is disabled, each with its own
       code. */
    if (sle_hadm_register_callbacks(NULL) != SLE_ERR_COPY || sle_rf_tx_start(NULL) != SLE_ERR_NULL_POINTER) return 14;
    if (uapi_nox_send_data(NULL) != 9 || sle_transmission_register_callbacks(NULL) != SLE_ERR_COPY) return 15;
    if (offsetof(nox_tm_send_data_t, data_offset) != 8) return 16;
    (void)sle_transmission_signal_capability_req;
    (void)uapi_nox_tm_register_cbks;
    (void)sle_glp_register_callbacks;
    (void)sle_factory_register_callbacks;
    (void)sle_rf_reset;
    (void)sle_set_channel_sounding_param_ex;
    ssaps_ntf_ind_t ntf = {16, 0, 0, NULL};
    if (ssaps_notify_indicate(1, 0xFFFF, &ntf) != SLE_ERR_NOT_ENABLED || ssaps_set_info(1, NULL) != SLE_ERR_NOT_ENABLED) return 17;
    if (sle_ota_data_ack(0, NULL) != SLE_ERR_INVALID_PARAM) return 18;
    (void)ssaps_notify_indicate_by_uuid;
    (void)ssaps_send_response;
    (void)sle_ota_service_init;
    /* This returns nothing to compare; the check is that a null callback is accepted and the
       program goes on to print its success line. */
    sle_ota_reg_chan_data_report_cbk(NULL);
    puts("service public headers ok");
    return 0;
}
