// Glp report service (service-task module 18): the converter of module-10
// general events (scheduler thread, copies and posts) and the module-18
// handler that calls the application's callback on the service task.
#include "sle_glp.h"

#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "srv/sle_srv_general.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_manager.h"

namespace {

constexpr uint32_t kMsgReport = 0;
constexpr uint16_t kReportLen = 7;  // u8 status; u16 conn_id; u32 value

constexpr sle_srv::EventRoute kRoutes[] = {{0, kReportLen, kMsgReport}};

constexpr sle_srv::ConverterLines kConverterLines = {
    "[nox glp evt proc] param NULL.\r\n",
    "[nox glp evt proc] type invalid. cmd/evt(%d)\r\n",
    "[nox glp evt proc] malloc fail. cmd/evt(%d)\r\n",
    "[nox glp evt proc] send bt_service fail ret %d, evt %d\r\n",
};

sle_srv::AtomicTable<sle_glp_callbacks_t> g_glp_callbacks;

}  // namespace

extern "C" {

uint32_t sle_glp_register_callbacks(const sle_glp_callbacks_t *cbks) {
    if (!g_glp_callbacks.store(cbks)) {
        BT_LOGE("memcpy glp callback fail\r\n");
        return SLE_ERR_COPY;
    }
    return 0;
}

void sle_glp_evt_proc(const nox_general_evt_t *evt) {
    sle_srv::post_general_event(evt, BTSRV_MSG_SLE_GLP, kRoutes, true, kConverterLines);
}

void btsrv_handle_sle_glp_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    if (msg->param0 != kMsgReport) {
        BT_LOGI("unhandled msg id %x\n", unsigned(msg->param0));
        return;
    }
    // The converter's copy, freed after the callback (also without one).
    const runtime::BtosPtr<uint8_t> owned(reinterpret_cast<uint8_t *>(msg->param1));
    if (!owned) return;
    sle_glp_evt_t evt{};
    runtime::ByteReader r(std::span<const uint8_t>(owned.get(), kReportLen));
    r.u8(evt.status);
    r.u16le(evt.conn_id);
    r.u32le(evt.value);
    if (auto cb = g_glp_callbacks.get(&sle_glp_callbacks_t::glp_report_cb)) cb(evt.conn_id, &evt);
}

uint32_t btsrv_sle_glp_init(void) {
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_GLP, btsrv_handle_sle_glp_msg);
    return uapi_nox_general_evt_register_cbks(NOX_MODULE_GLP, sle_glp_evt_proc);
}

}  // extern "C"
