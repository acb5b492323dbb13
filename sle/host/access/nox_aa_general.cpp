// Access adapter, general-command part: the controller commands of channel
// sounding and the factory RF test, and the event tables of modules 8, 9 and
// 10 that wrap the controller's answers into nox_general_evt_t records.
#include <iterator>
#include <span>

#include "os/bt_log.h"
#include "os/btos.h"
#include "data/byte_io.h"
#include "access/nox_aa.h"
#include "access/nox_aa_general.h"
#include "hci/nox_hci_events.h"
#include "os/osal_lock.h"

namespace {

constexpr uint16_t kEvtHead = 6;

// Parameter bytes each command takes from its payload.
constexpr uint16_t kRemoteCapsLen = 2;
constexpr uint16_t kCsParamLen = 49;
constexpr uint16_t kCsEnableLen = 3;
constexpr uint16_t kRfTxLen = 12;
constexpr uint16_t kRfRxLen = 6;

// Answers to the commands are Command Complete parameters: u16 opcode,
// u8 credits, u8 status, then the return values.
constexpr size_t kStatusByte = 3;
constexpr size_t kCsCapsLen = 21;
constexpr size_t kIqReportLen = 135;
constexpr size_t kGlpReportLen = 7;
constexpr size_t kTrxEndLen = 7;

// The general event a module's command raises when the controller refuses
// it or never answers: the one its answer would have raised, with the
// error's status and zero values.
struct ErrorEvent {
    uint16_t opcode;
    uint16_t type;
    uint16_t length_word;
    uint16_t size;
    uint8_t status_at;  // payload offset of the status
    bool handle;        // the command's connection handle follows the status
};

constexpr ErrorEvent kHadmErrorEvents[] = {
    {NOX_OP_READ_LOCAL_CS_CAPS, 4, 28, 28, 0, false},
    {NOX_OP_READ_REMOTE_CS_CAPS, 5, 30, 30, 0, true},
    {NOX_OP_SET_CS_PARAMS, 6, 7, 7, 0, false},
    {NOX_OP_SET_CS_ENABLE, 7, 7, 7, 0, false},
};
constexpr ErrorEvent kFactoryErrorEvents[] = {
    {NOX_OP_RF_TX_START, 4, 7, 7, 0, false},
    {NOX_OP_RF_RX_START, 5, 7, 7, 0, false},
    {NOX_OP_RF_TRX_END, 6, 7, kEvtHead + kTrxEndLen, kStatusByte, false},
    {NOX_OP_RESET, 7, 7, 7, 0, false},
};

const nox_hci_evt_cbk_t g_nox_hadm_cbk[] = {
    {NOX_OP_READ_LOCAL_CS_CAPS, nox_aa_evt_read_local_cs_caps},
    {NOX_OP_READ_REMOTE_CS_CAPS, nox_aa_evt_read_remote_cs_caps},
    {NOX_OP_SET_CS_PARAMS, nox_aa_evt_set_cs_config},
    {NOX_OP_SET_CS_ENABLE, nox_aa_evt_set_cs_enable},
    {NOX_EVT_IQ_REPORT, nox_aa_evt_cs_iq_report},
    {NOX_HCI_OPCODE_ERROR, nox_aa_evt_hadm_command_error},
};
const nox_hci_evt_cbk_t g_nox_factory_cbk[] = {
    {NOX_OP_RF_TX_START, nox_aa_evt_factory_rf_tx_start},
    {NOX_OP_RF_RX_START, nox_aa_evt_factory_rf_rx_start},
    {NOX_OP_RF_TRX_END, nox_aa_evt_factory_rf_trx_end},
    {NOX_OP_RESET, nox_aa_evt_factory_rf_reset},
    {NOX_HCI_OPCODE_ERROR, nox_aa_evt_factory_command_error},
};
const nox_hci_evt_cbk_t g_nox_glp_cbk[] = {
    {NOX_EVT_GLP_REPORT, nox_aa_evt_cs_glp_report},
};

bool long_enough(const uint8_t *payload, uint16_t len, uint16_t need, const char *what) {
    if (payload != nullptr && len >= need) return true;
    BT_LOGE("nox aa %s payload too short: %u < %u\n", what, unsigned(len), unsigned(need));
    return false;
}

std::span<const uint8_t> params_of(const void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (a == nullptr || a->params == nullptr) return {};
    return {static_cast<const uint8_t *>(a->params), nox_hci_evt_arg_len(a)};
}

// Builds the record {module, type, length word, fields...} of `size` bytes
// (zero beyond what fill writes), raises confirmation 42 and frees it.
template <typename Fill>
void emit(uint16_t module, uint16_t type, uint16_t length_word, uint16_t size, const char *malloc_fail, Fill fill) {
    const runtime::BtosPtr<uint8_t> rec(static_cast<uint8_t *>(btos_new(size)));
    if (!rec) {
        BT_LOGE("%s\n", malloc_fail);
        return;
    }
    runtime::ByteWriter(std::span<uint8_t>(rec.get(), size)).zeros(size);
    runtime::ByteWriter head(std::span<uint8_t>(rec.get(), size));
    const bool ok = head.u16le(module) && head.u16le(type) && head.u16le(length_word) && fill(head);
    if (ok) nox_aa_general_evt_cbk(rec.get(), size);
}

// A status-only answer: {module, type, 7, status}.
void emit_status(uint16_t module, uint16_t type, const void *arg, const char *malloc_fail, const char *status_log) {
    const auto p = params_of(arg);
    if (p.size() <= kStatusByte) return;
    const uint8_t st = p[kStatusByte];
    BT_LOGI(status_log, int(st));
    emit(module, type, kEvtHead + 1, kEvtHead + 1, malloc_fail, [&](runtime::ByteWriter &w) { return w.u8(st); });
}

// A capability answer: the status always reaches the application; the
// return values are copied only when the controller sent all of them, and a
// success without them is dropped.
bool caps_answer_usable(std::span<const uint8_t> p, size_t values, const char *what) {
    if (p.size() <= kStatusByte) return false;
    if (p.size() >= kStatusByte + 1 + values || p[kStatusByte] != 0) return true;
    BT_LOGE("nox %s len error: %u\n", what, unsigned(p.size()));
    return false;
}

// A command of this module that ended in error (op_ev 0xEE): the event its
// answer would have raised, so the application hears of the failure. Other
// modules' commands are left to their own rows.
template <size_t N>
void raise_command_error(uint16_t module, const ErrorEvent (&rows)[N], const void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    sle::hci::ErrorRecord rec;
    if (a == nullptr || !sle::hci::decode_params(params_of(a), rec)) return;
    for (const ErrorEvent &row : rows) {
        if (row.opcode != rec.opcode) continue;
        BT_LOGE("nox general module %u command 0x%04x failed, status: 0x%x\n", unsigned(module), unsigned(rec.opcode),
                unsigned(rec.status));
        emit(module, row.type, row.length_word, row.size, "nox general command error malloc fail",
             [&](runtime::ByteWriter &w) {
                 if (!w.zeros(row.status_at) || !w.u8(uint8_t(rec.status))) return false;
                 return !row.handle || w.u16le(rec.handle);
             });
        return;
    }
}

}  // namespace

extern "C" {

void nox_aa_evt_hadm_command_error(void *arg) { raise_command_error(NOX_MODULE_HADM, kHadmErrorEvents, arg); }
void nox_aa_evt_factory_command_error(void *arg) {
    raise_command_error(NOX_MODULE_FACTORY, kFactoryErrorEvents, arg);
}

void nox_aa_general_evt_cbk(const void *record, uint16_t length) {
    nox_aa_cfm_t cfm{};
    cfm.param_len = length;
    cfm.params = static_cast<const uint8_t *>(record);
    nox_aa_get_cfm_cbk_proc(NOX_CFM_GENERAL_EVENT, &cfm);
}

// Channel sounding.

void nox_aa_cmd_read_local_channel_sounding_caps(void) {
    BT_LOGI("nox aa read local channel sounding caps\n");
    nox_aa_queue_cmd(NOX_OP_READ_LOCAL_CS_CAPS, NOX_CFM_NONE, nullptr, 0, 0);
}

void nox_aa_cmd_read_remote_channel_sounding_caps(const uint8_t *payload, uint16_t len) {
    if (!long_enough(payload, len, kRemoteCapsLen, "read remote channel sounding caps")) return;
    nox_aa_queue_cmd(NOX_OP_READ_REMOTE_CS_CAPS, NOX_CFM_NONE, payload, kRemoteCapsLen, 0);
}

void nox_aa_cmd_set_channel_sounding_param(const uint8_t *payload, uint16_t len) {
    if (!long_enough(payload, len, kCsParamLen, "set channel sounding param")) return;
    uint16_t conn = 0;
    runtime::ByteReader(std::span<const uint8_t>(payload, len)).u16le(conn);
    BT_LOGI("nox aa set channel sounding param, conn id(%d)\n", int(conn));
    nox_aa_queue_cmd(NOX_OP_SET_CS_PARAMS, NOX_CFM_NONE, payload, kCsParamLen, 0);
}

void nox_aa_cmd_set_channel_sounding_enable(const uint8_t *payload, uint16_t len) {
    if (!long_enough(payload, len, kCsEnableLen, "set channel sounding enable")) return;
    nox_aa_queue_cmd(NOX_OP_SET_CS_ENABLE, NOX_CFM_NONE, payload, kCsEnableLen, 0);
}

void nox_aa_evt_read_local_cs_caps(void *arg) {
    const auto p = params_of(arg);
    if (!caps_answer_usable(p, kCsCapsLen, "read local cs caps")) return;
    emit(NOX_MODULE_HADM, 4, 28, 28, "nox read local cs caps malloc fail", [&](runtime::ByteWriter &w) {
        if (!w.u8(p[kStatusByte])) return false;
        return p.size() < kStatusByte + 1 + kCsCapsLen || w.bytes(p.subspan(kStatusByte + 1, kCsCapsLen));
    });
}

// The controller answers read remote channel-sounding capabilities with a
// Command Complete like every other command of this module: u16 opcode,
// u8 credits, u8 status, then u16 connection handle and the 21 capability
// bytes. The record carries {status, handle, capabilities}.
void nox_aa_evt_read_remote_cs_caps(void *arg) {
    const auto p = params_of(arg);
    if (!caps_answer_usable(p, 2 + kCsCapsLen, "read remote cs caps")) return;
    emit(NOX_MODULE_HADM, 5, 30, 30, "nox read remote cs caps malloc fail", [&](runtime::ByteWriter &w) {
        if (!w.u8(p[kStatusByte])) return false;
        return p.size() < kStatusByte + 1 + 2 + kCsCapsLen || w.bytes(p.subspan(kStatusByte + 1, 2 + kCsCapsLen));
    });
}

void nox_aa_evt_set_cs_config(void *arg) {
    emit_status(NOX_MODULE_HADM, 6, arg, "nox set cs config malloc fail", "nox set cs config status(%d)\n");
}

void nox_aa_evt_set_cs_enable(void *arg) {
    emit_status(NOX_MODULE_HADM, 7, arg, "nox set cs enable malloc fail", "nox set cs enable status(%d)\n");
}

void nox_aa_evt_cs_iq_report(void *arg) {
    const auto p = params_of(arg);
    if (p.size() < kIqReportLen) {
        BT_LOGE("nox cs iq report len error: %u\n", unsigned(p.size()));
        return;
    }
    BT_LOGI("nox cs iq report status(%d)\n", int(p[0]));
    emit(NOX_MODULE_HADM, 8, 141, 141, "nox cs iq report malloc fail",
         [&](runtime::ByteWriter &w) { return w.bytes(p.first(kIqReportLen)); });
}

// Factory RF test.

void nox_aa_cmd_factory_rf_tx_start(const uint8_t *payload, uint16_t len) {
    if (!long_enough(payload, len, kRfTxLen, "rf tx start")) return;
    BT_LOGI("nox aa rf tx start\n");
    nox_aa_queue_cmd(NOX_OP_RF_TX_START, NOX_CFM_NONE, payload, kRfTxLen, 0);
}

void nox_aa_cmd_factory_rf_rx_start(const uint8_t *payload, uint16_t len) {
    if (!long_enough(payload, len, kRfRxLen, "rf rx start")) return;
    BT_LOGI("nox aa rf rx start\n");
    nox_aa_queue_cmd(NOX_OP_RF_RX_START, NOX_CFM_NONE, payload, kRfRxLen, 0);
}

void nox_aa_cmd_factory_rf_trx_end(void) {
    BT_LOGI("nox aa rf tx|rx end\n");
    nox_aa_queue_cmd(NOX_OP_RF_TRX_END, NOX_CFM_NONE, nullptr, 0, 0);
}

void nox_aa_cmd_factory_rf_reset(void) {
    BT_LOGI("nox aa rf reset\n");
    nox_aa_queue_cmd(NOX_OP_RESET, NOX_CFM_NONE, nullptr, 0, 0);
}

void nox_aa_evt_factory_rf_tx_start(void *arg) {
    emit_status(NOX_MODULE_FACTORY, 4, arg, "nox factory rf tx start malloc fail",
                "nox factory rf tx start status(%d)\n");
}

void nox_aa_evt_factory_rf_rx_start(void *arg) {
    emit_status(NOX_MODULE_FACTORY, 5, arg, "nox factory rf rx start malloc fail",
                "nox factory rf rx start status(%d)\n");
}

void nox_aa_evt_factory_rf_trx_end(void *arg) {
    const auto p = params_of(arg);
    if (p.size() < kTrxEndLen) {
        BT_LOGE("nox factory rf tx|rx memcpy fail\n");
        return;
    }
    BT_LOGI("nox factory rf tx|rx end status(%d)\n", int(p[kStatusByte]));
    // Length word 7, record of 13 bytes: the whole answer head rides along.
    emit(NOX_MODULE_FACTORY, 6, 7, kEvtHead + kTrxEndLen, "nox factory rf tx|rx malloc fail",
         [&](runtime::ByteWriter &w) { return w.bytes(p.first(kTrxEndLen)); });
}

void nox_aa_evt_factory_rf_reset(void *arg) {
    emit_status(NOX_MODULE_FACTORY, 7, arg, "nox factory rf reset malloc fail", "nox factory rf reset status(%d)\n");
}

// glp.

void nox_aa_evt_cs_glp_report(void *arg) {
    const auto p = params_of(arg);
    if (p.size() < kGlpReportLen) {
        BT_LOGE("nox cs glp report len error: %u\n", unsigned(p.size()));
        return;
    }
    BT_LOGI("nox cs glp report status(%d)\n", int(p[0]));
    emit(NOX_MODULE_GLP, 0, 13, 13, "nox cs glp report malloc fail",
         [&](runtime::ByteWriter &w) { return w.bytes(p.first(kGlpReportLen)); });
}

void nox_hadm_reg_cbk(void) { nox_aa_reg_hci_cbks(g_nox_hadm_cbk, uint32_t(std::size(g_nox_hadm_cbk))); }
void nox_hadm_unreg_cbk(void) { nox_aa_unreg_hci_cbks(g_nox_hadm_cbk); }
void nox_factory_reg_cbk(void) { nox_aa_reg_hci_cbks(g_nox_factory_cbk, uint32_t(std::size(g_nox_factory_cbk))); }
void nox_factory_unreg_cbk(void) { nox_aa_unreg_hci_cbks(g_nox_factory_cbk); }
void nox_glp_reg_cbk(void) { nox_aa_reg_hci_cbks(g_nox_glp_cbk, uint32_t(std::size(g_nox_glp_cbk))); }
void nox_glp_unreg_cbk(void) { nox_aa_unreg_hci_cbks(g_nox_glp_cbk); }

}  // extern "C"
