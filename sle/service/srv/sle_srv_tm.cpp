// Transmission service (service-task module 20): the module-11 table whose
// busy report sets a connection's link QoS state (scheduler thread, under
// the connection list's lock) and whose idle report reaches the
// application's data_send_idle_cb on the service task, and the capability
// request.
#include "sle_transmission_manager.h"

#include "os/bt_log.h"
#include "srv/sle_srv_cm.h"
#include "srv/sle_srv_general.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_trans_manager.h"

namespace {

constexpr uint32_t kMsgIdle = 0;

sle_srv::AtomicTable<sle_transmission_callbacks_t> g_btsrv_sle_tm_callbacks;

void btsrv_sle_trans_data_send_idle_callback() {
    if (auto cb = g_btsrv_sle_tm_callbacks.get(&sle_transmission_callbacks_t::data_send_idle_cb)) cb();
}

}  // namespace

extern "C" {

void btsrv_sle_data_send_busy_cbk(const nox_tm_busy_t *busy) {
    if (busy == nullptr) return;
    // Found and written in one locked step: the service task may delete the
    // record meanwhile.
    if (!sle_conn_qos_state_set(busy->conn_handle, busy->state)) {
        BT_LOGE("sle data send busy cbk, lcid is invalid.\r\n");
    }
}

void btsrv_sle_data_send_idle_cbk(void) { (void)btsrv_send_simple_msg(BTSRV_MSG_SLE_TRANSMISSION, kMsgIdle, 0, 0, 0); }

void btsrv_handle_sle_transmission_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    if (msg->param0 == kMsgIdle) {
        btsrv_sle_trans_data_send_idle_callback();
        return;
    }
    BT_LOGI("unhandled msg id %x\n", unsigned(msg->param0));
}

void btsrv_sle_transmission_init(void) {
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_TRANSMISSION, btsrv_handle_sle_transmission_msg);
    const nox_tm_cbks_t table{btsrv_sle_data_send_busy_cbk, btsrv_sle_data_send_idle_cbk};
    const uint32_t ret = uapi_nox_tm_register_cbks(&table);
    if (ret != 0) BT_LOGE("sle transmission init, register cbks failed, ret = 0x%x\r\n", ret);
}

uint32_t sle_transmission_register_callbacks(const sle_transmission_callbacks_t *callbacks) {
    if (!g_btsrv_sle_tm_callbacks.store(callbacks)) {
        BT_LOGE("memcpy tm callback fail\r\n");
        return SLE_ERR_COPY;
    }
    return 0;
}

uint32_t sle_transmission_signal_capability_req(uint16_t conn_id, const uint32_t *mask) {
    // A record pointer is valid only on the service task: the look-up copies.
    sle_conn_node_t node{};
    if (!sle_conn_node_copy_by_conn_id(conn_id, &node)) {
        BT_LOGE("tm signal capability failed, conn id is invalid.\r\n");
        return SLE_ERR_WRONG_STATE;
    }
    nox_tm_capability_req_t req{};
    req.lcid = conn_id;
    uint32_t m = 0;
    if (mask == nullptr || memcpy_s(&m, sizeof m, mask, sizeof *mask) != 0) {
        BT_LOGE("tm signal capability memcpy failed.\r\n");
        return SLE_ERR_COPY;
    }
    req.mask = m;
    const uint32_t ret = uapi_nox_tm_signal_capability_req(&req);
    if (ret != 0) {
        BT_LOGE("[tm_signal_capability_req]failed, conn(%d) failed, ret = 0x%x\r\n", int(conn_id), ret);
        return SLE_ERR_BASE + ret;
    }
    return 0;
}

}  // extern "C"
