// RF test service (service-task module 16): the requests as general commands
// of module 9, the converter of module-9 general events (scheduler thread,
// copies and posts) and the module-16 handler that calls the application's
// table on the service task.
#include "sle_factory.h"

#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "srv/sle_srv_general.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_manager.h"

namespace {

// Starts and ends radio tests by sending small packed commands, and returns the results to the
// application as callbacks. A request function checks its pointer, lets a fill function write the
// fields in order and hands the command over. The stack's answer enters through
// sle_factory_evt_proc, is matched against kRoutes, and reaches btsrv_handle_sle_factory_msg on
// the service task, which calls the matching slot of g_btsrv_sle_factory_cbks.
// btsrv_sle_factory_init connects both ends and has to run first.
constexpr uint16_t kCmdTxStart = 0;
constexpr uint16_t kCmdRxStart = 1;
constexpr uint16_t kCmdTrxEnd = 2;
constexpr uint16_t kCmdReset = 3;

constexpr uint32_t kMsgTxStart = 0;
constexpr uint32_t kMsgRxStart = 1;
constexpr uint32_t kMsgTrxEnd = 2;
// Has to stay the highest message id: the handler's range check uses it as the limit, and its
// default case stands for this message.
constexpr uint32_t kMsgReset = 3;

// Module-9 records are built whole by the stack at fixed sizes: the test-end
// record is 13 bytes under a length word of 7, so the length word is not
// compared here.
constexpr sle_srv::EventRoute kRoutes[] = {
    {4, 1, kMsgTxStart},
    {5, 1, kMsgRxStart},
    {6, 7, kMsgTrxEnd},  // bytes 0-2 unused, 3 status, 4-5 packets, 6 RSSI
    {7, 1, kMsgReset},
};

constexpr sle_srv::ConverterLines kConverterLines = {
    "[nox factory evt proc] param NULL.\n",
    "[nox factory evt proc] type invalid. cmd/evt(%d)\n",
    "[nox factory evt proc] malloc fail. cmd/evt(%d)\n",
    "[nox factory evt proc] seng bt_service fail ret %d evt %d\n",
};

sle_srv::AtomicTable<sle_factory_callbacks_t> g_btsrv_sle_factory_cbks;

// Field by field, so that padding in the struct never reaches the payload. The sum must match the
// 12 given by sle_rf_tx_start: 2 single bytes, a word, 6 single bytes and a word, 2 + 2 + 6 + 2.
bool fill_tx(runtime::ByteWriter &w, const void *ctx) {
    const auto &p = *static_cast<const sle_rf_tx_param_t *>(ctx);
    return w.u8(p.channel) && w.u8(p.tx_power) && w.u16le(p.data_len) && w.u8(p.payload_type) && w.u8(p.phy) &&
           w.u8(p.format) && w.u8(p.rate) && w.u8(p.pilot_ratio) && w.u8(p.polar) && w.u16le(p.interval);
}

// Four single bytes and one word make the 6 that sle_rf_rx_start passes as length; a field added
// here needs that number raised too.
bool fill_rx(runtime::ByteWriter &w, const void *ctx) {
    const auto &p = *static_cast<const sle_rf_rx_param_t *>(ctx);
    return w.u8(p.channel) && w.u8(p.phy) && w.u8(p.format) && w.u8(p.pilot_ratio) && w.u16le(p.interval);
}

}  // namespace

extern "C" {

uint32_t sle_rf_tx_start(const sle_rf_tx_param_t *param) {
    if (param == nullptr) {
        BT_LOGE("radio frequency tx start param is null\n");
        return SLE_ERR_NULL_POINTER;
    }
    // The caller's struct itself is the fill context, so it has to stay unchanged until this call
    // returns.
    return sle_srv::send_general_command(
        NOX_MODULE_FACTORY, kCmdTxStart, 12,
        {"radio frequency tx start malloc failed\n", "radio frequency tx start failed, failed, ret = 0x%x\n"}, fill_tx,
        param);
}

uint32_t sle_rf_rx_start(const sle_rf_rx_param_t *param) {
    if (param == nullptr) {
        BT_LOGE("radio frequency rx start param is null\n");
        return SLE_ERR_NULL_POINTER;
    }
    return sle_srv::send_general_command(
        NOX_MODULE_FACTORY, kCmdRxStart, 6,
        {"radio frequency rx start malloc failed\n", "radio frequency rx start failed, failed, ret = 0x%x\n"}, fill_rx,
        param);
}

uint32_t sle_rf_trx_end(void) {
    return sle_srv::send_general_command(
        NOX_MODULE_FACTORY, kCmdTrxEnd, 0,
        {"radio frequency tx|rx end malloc failed\n", "radio frequency tx|rx end failed, failed, ret = 0x%x\n"},
        nullptr, nullptr);
}

uint32_t sle_rf_reset(void) {
    return sle_srv::send_general_command(
        NOX_MODULE_FACTORY, kCmdReset, 0,
        {"radio frequency reset malloc failed\n", "radio frequency reset failed, failed, ret = 0x%x\n"}, nullptr,
        nullptr);
}

uint32_t sle_factory_register_callbacks(const sle_factory_callbacks_t *cbks) {
    if (!g_btsrv_sle_factory_cbks.store(cbks)) {
        BT_LOGE("memcpy factory callback fail\n");
        return SLE_ERR_COPY;
    }
    return 0;
}

void sle_factory_evt_proc(const nox_general_evt_t *evt) {
    // The false goes with the length word not being compared for these records; with a comparison
    // against kRoutes, a record whose length word differs from its table size would be lost.
    sle_srv::post_general_event(evt, BTSRV_MSG_SLE_RF_TEST, kRoutes, false, kConverterLines);
}

void btsrv_handle_sle_factory_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    if (msg->param0 > kMsgReset) {
        BT_LOGI("unhandled msg id %x\n", unsigned(msg->param0));
        return;
    }
    // The converter's copy, freed after the slot (also when it is empty).
    const runtime::BtosPtr<uint8_t> owned(reinterpret_cast<uint8_t *>(msg->param1));
    const uint8_t *p = owned.get();
    // A message without a copy has nothing to report, and each case below reads at least p[0], so
    // it ends here without a callback.
    if (p == nullptr) return;
    switch (msg->param0) {
        case kMsgTxStart:
            if (auto cb = g_btsrv_sle_factory_cbks.get(&sle_factory_callbacks_t::tx_start_cb)) cb(p[0]);
            break;
        case kMsgRxStart:
            if (auto cb = g_btsrv_sle_factory_cbks.get(&sle_factory_callbacks_t::rx_start_cb)) cb(p[0]);
            break;
        case kMsgTrxEnd: {
            // The 7 bytes of the route just cover index 6. The packet count is low byte first:
            // p[4] = 0x2C and p[5] = 0x01 give 300. The result lives on this stack, so the
            // application must copy what it wants to keep.
            const sle_rf_trx_end_result_t result{p[3], uint16_t(p[4] | (p[5] << 8)), p[6]};
            if (auto cb = g_btsrv_sle_factory_cbks.get(&sle_factory_callbacks_t::trx_end_cb)) cb(&result);
            break;
        }
        // Only kMsgReset gets here, since larger ids were turned away before the switch.
        default:
            if (auto cb = g_btsrv_sle_factory_cbks.get(&sle_factory_callbacks_t::reset_cb)) cb(p[0]);
            break;
    }
}

void btsrv_sle_factory_init(void) {
    // Registered ahead of the stack's converter, so that an event arriving at once is not posted
    // to a module without a handler.
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_RF_TEST, btsrv_handle_sle_factory_msg);
    // A failure is only logged, as this init returns nothing; the requests can still be called
    // then, but their answers do not arrive through this converter.
    if (uapi_nox_general_evt_register_cbks(NOX_MODULE_FACTORY, sle_factory_evt_proc) != 0) {
        BT_LOGE("sle factory init failed.\n");
    }
}

}  // extern "C"
