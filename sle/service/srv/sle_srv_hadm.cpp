// Channel-sounding service (service-task module 15): the requests as general
// commands of module 8, the converter of module-8 general events (scheduler
// thread, copies and posts) and the module-15 handler that calls the
// application's table on the service task.
#include "sle_hadm.h"

#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "srv/sle_srv_general.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_manager.h"

namespace {

// The requests are written byte by byte by the fill functions into a payload whose exact length is
// passed along with the command id. Answers come back later as general events, which
// sle_hadm_evt_proc matches against kRoutes and posts to the service task. There
// btsrv_handle_sle_hadm_msg looks up the application's callback in g_hadm_callbacks, the state
// shared between registration and delivery. btsrv_sle_hadm_init has to run before an event can
// reach the application, and an event whose callback slot is empty is dropped.
constexpr uint16_t kCmdReadLocalCaps = 0;
constexpr uint16_t kCmdReadRemoteCaps = 1;
// kRoutes has no entry for an answer to this command, so the application learns its outcome from
// the return value of sle_set_channel_sounding_param_ex alone.
constexpr uint16_t kCmdSetParam = 2;
constexpr uint16_t kCmdEnable = 3;
// Must equal what fill_set_param writes: 2 for the connection id, 4 zeros, 8 words (16), 7 bytes,
// 10 map bytes, 6 bytes and 2 words (4), which is 49.
constexpr uint16_t kSetParamLen = 49;

constexpr uint32_t kMsgLocalCaps = 0;
constexpr uint32_t kMsgRemoteCaps = 1;
constexpr uint32_t kMsgEnable = 2;
// Has to stay the highest message id, because the handler refuses everything above it and treats
// its default case as this message.
constexpr uint32_t kMsgIqReport = 3;

// Event type -> the payload taken and the message posted.
constexpr sle_srv::EventRoute kRoutes[] = {
    {4, 1 + SLE_CS_CAPS_LEN, kMsgLocalCaps},
    {5, 1 + 2 + SLE_CS_CAPS_LEN, kMsgRemoteCaps},
    {7, 1, kMsgEnable},
    {8, 1 + 2 + SLE_CS_IQ_REPORT_LEN, kMsgIqReport},
};

constexpr sle_srv::ConverterLines kConverterLines = {
    "[nox hadm evt proc] param NULL.\r\n",
    "[nox hadm evt proc] type invalid. cmd/evt(%d)\r\n",
    "[nox hadm evt proc] malloc fail. cmd/evt(%d)\r\n",
    "[nox hadm evt proc] send bt_service fail ret %d evt(%d)\r\n",
};

sle_srv::AtomicTable<sle_hadm_callbacks_t> g_hadm_callbacks;

// The fixed values of the parameter set around the caller's ones.
constexpr uint8_t kOddChannels[10] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x2A};
constexpr uint8_t kAllChannels[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};

// Borrows the caller's parameter struct for the length of the request, so the fill has to run
// before the request function returns.
struct SetParam {
    uint16_t conn_id;
    const sle_channel_sounding_param_t *param;
};

bool fill_set_param(runtime::ByteWriter &w, const void *ctx) {
    const auto *c = static_cast<const SetParam *>(ctx);
    const sle_channel_sounding_param_t &p = *c->param;
    bool ok = w.u16le(c->conn_id) && w.zeros(4);
    // The and-chain stops at the first failed write, so a payload that runs out of room is
    // reported as false and not sent half filled as if complete.
    for (uint16_t v : {10, 2, 0, 120, 100, 100, 120, 120}) ok = ok && w.u16le(v);
    for (uint8_t v : {10, 100, 0, 2, 0, 2, 1}) ok = ok && w.u8(v);
    // Only map_select 2 picks the first table; every other value, 0 included, falls back to the
    // second one.
    ok = ok && w.bytes(p.map_select == 2 ? kOddChannels : kAllChannels);
    ok = ok && w.u8(p.b10) && w.u8(0) && w.u8(p.b0) && w.u8(p.b1) && w.u8(p.b2) && w.u8(p.b3);
    return ok && w.u16le(p.w4) && w.u16le(p.w6);
}

bool fill_conn_id(runtime::ByteWriter &w, const void *ctx) { return w.u16le(*static_cast<const uint16_t *>(ctx)); }

struct Enable {
    uint16_t conn_id;
    uint8_t enable;
};

bool fill_enable(runtime::ByteWriter &w, const void *ctx) {
    const auto *e = static_cast<const Enable *>(ctx);
    return w.u16le(e->conn_id) && w.u8(e->enable);
}

uint32_t set_enable(uint16_t conn_id, uint8_t enable, const sle_srv::RequestLines &lines) {
    // The command takes this local by address, so it must be consumed before the return; 3 payload
    // bytes are the 16-bit id plus the flag.
    const Enable e{conn_id, enable};
    return sle_srv::send_general_command(NOX_MODULE_HADM, kCmdEnable, 3, lines, fill_enable, &e);
}

// Low byte first, for any alignment: the bytes 0x34 0x12 give 0x1234.
uint16_t u16_at(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" {

uint32_t sle_read_local_channel_sounding_caps(void) {
    return sle_srv::send_general_command(
        NOX_MODULE_HADM, kCmdReadLocalCaps, 0,
        {"read local channel sounding malloc failed\r\n", "read local channel sounding failed, failed, ret = 0x%x\r\n"},
        nullptr, nullptr);
}

uint32_t sle_read_remote_channel_sounding_caps(uint16_t conn_id) {
    return sle_srv::send_general_command(NOX_MODULE_HADM, kCmdReadRemoteCaps, 2,
                                         {"read remote channel sounding malloc failed\r\n",
                                          "read remote channel sounding failed, failed, ret = 0x%x\r\n"},
                                         fill_conn_id, &conn_id);
}

uint32_t sle_set_channel_sounding_param_ex(uint16_t conn_id, const sle_channel_sounding_param_t *param) {
    if (param == nullptr) {
        BT_LOGE("set channel sounding param is null\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    const SetParam ctx{conn_id, param};
    return sle_srv::send_general_command(
        NOX_MODULE_HADM, kCmdSetParam, kSetParamLen,
        {"set channel sounding param malloc failed\r\n", "set channel sounding param failed, failed, ret = 0x%x\r\n"},
        fill_set_param, &ctx);
}

uint32_t sle_set_channel_sounding_enable(uint16_t conn_id) {
    return set_enable(conn_id, 1,
                      {"set channel sounding enable malloc failed\r\n",
                       "set channel sounding enable failed, failed, ret = 0x%x\r\n"});
}

uint32_t sle_set_channel_sounding_disable(uint16_t conn_id) {
    return set_enable(conn_id, 0,
                      {"set channel sounding disable malloc failed\r\n",
                       "set channel sounding disable failed, failed, ret = 0x%x\r\n"});
}

uint32_t sle_hadm_register_callbacks(const sle_hadm_callbacks_t *cbks) {
    if (!g_hadm_callbacks.store(cbks)) {
        BT_LOGE("memcpy hadm callback fail\r\n");
        return SLE_ERR_COPY;
    }
    return 0;
}

void sle_hadm_evt_proc(const nox_general_evt_t *evt) {
    sle_srv::post_general_event(evt, BTSRV_MSG_SLE_CHANNEL_SOUNDING, kRoutes, true, kConverterLines);
}

void btsrv_handle_sle_hadm_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    // Checked before the switch, so that the default case below can only mean kMsgIqReport.
    if (msg->param0 > kMsgIqReport) {
        BT_LOGI("unhandled msg id %x\n", unsigned(msg->param0));
        return;
    }
    // The converter's copy, freed after the slot (also when it is empty).
    const runtime::BtosPtr<uint8_t> owned(reinterpret_cast<uint8_t *>(msg->param1));
    const uint8_t *p = owned.get();
    if (p == nullptr) return;
    // The application is handed this stack copy and not the message's buffer; it is valid during
    // the callback, so data to be kept must be copied there.
    uint8_t caps[SLE_CS_CAPS_LEN] = {};
    switch (msg->param0) {
        case kMsgLocalCaps:
            memcpy_s(caps, sizeof caps, p + 1, SLE_CS_CAPS_LEN);
            if (auto cb = g_hadm_callbacks.get(&sle_hadm_callbacks_t::read_local_cs_caps_cb)) cb(caps, p[0]);
            break;
        case kMsgRemoteCaps:
            // In this record byte 0 is the status and bytes 1 and 2 the connection id, so the
            // capabilities start at 3 and not at 1 as in the local one.
            memcpy_s(caps, sizeof caps, p + 3, SLE_CS_CAPS_LEN);
            if (auto cb = g_hadm_callbacks.get(&sle_hadm_callbacks_t::read_remote_cs_caps_cb)) {
                cb(u16_at(p + 1), caps, p[0]);
            }
            break;
        case kMsgEnable:
            if (auto cb = g_hadm_callbacks.get(&sle_hadm_callbacks_t::set_cs_enable_cb)) cb(p[0]);
            break;
        default: {
            uint8_t report[SLE_CS_IQ_REPORT_LEN] = {};
            memcpy_s(report, sizeof report, p + 3, SLE_CS_IQ_REPORT_LEN);
            if (auto cb = g_hadm_callbacks.get(&sle_hadm_callbacks_t::cs_iq_report_cb)) cb(u16_at(p + 1), report);
            break;
        }
    }
}

uint32_t btsrv_sle_hadm_init(void) {
    // The handler is in place before the stack may deliver events, so that a message posted by the
    // very first one finds its receiver.
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_CHANNEL_SOUNDING, btsrv_handle_sle_hadm_msg);
    return uapi_nox_general_evt_register_cbks(NOX_MODULE_HADM, sle_hadm_evt_proc);
}

}  // extern "C"
