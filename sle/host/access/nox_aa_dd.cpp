// Access adapter, announce and seek part: the parameter blocks of the
// discovery commands, and the discovery event table that turns announce
// reports and announce terminations into confirmations 32 and 7.
// Everything runs on the scheduler thread.
#include <array>
#include <memory>
#include <span>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "data/byte_io.h"
#include "access/nox_aa.h"
#include "access/nox_aa_dd.h"
#include "os/osal_lock.h"

namespace {

constexpr uint16_t kSetAdvParamsLen = 49;
// The fields in front take 37 bytes: 12 up to the two address types, 12 for two 6-byte addresses,
// and 13 for the extended parameters and the power. That leaves 49 - 37 = 12 bytes for the
// connection parameters.
constexpr size_t kConnParamOffset = 37;

// The row count is written out as 2 in nox_dd_reg_hci_cbks and must change with this table.
// Unregistering passes the same array address.
const nox_hci_evt_cbk_t g_nox_dd_hci_cbks[] = {
    {NOX_EVT_ADV_REPORT, nox_aa_adv_report_cbk},
    {NOX_EVT_ADV_TERMINATED, nox_aa_adv_terminated_cbk},
};

// Hands a received discovery event to its confirmation with the event's
// real parameter length, so that the confirmation can check it.
void event_to_cfm(void *arg, uint8_t type, const char *null_error) {
    const auto *ev = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (ev == nullptr || ev->params == nullptr) {
        BT_LOGE("%s", null_error);
        return;
    }
    if (nox_hci_evt_is_error(ev)) return;  // a failed command, not a received event
    // An event answers no command, so op index, status and arg are 0. The confirmation can live on
    // the stack because the dispatcher calls the handler before it returns.
    nox_aa_cfm_t cfm{0, 0, 0, nox_hci_evt_arg_len(ev), static_cast<const uint8_t *>(ev->params)};
    nox_aa_get_cfm_cbk_proc(type, &cfm);
}

}  // namespace

extern "C" {

void nox_aa_cmd_set_adv_params(const nox_adv_param_t *record) {
    if (record == nullptr) {
        BT_LOGE("adv_param is null\r\n");
        return;
    }
    nox_adv_param_t r;
    // The copy is shallow: ext_param and conn_param still point at the caller's memory, which must
    // stay valid during this call.
    memcpy_s(&r, sizeof r, record, sizeof r);
    std::array<uint8_t, kSetAdvParamsLen> p{};
    std::array<uint8_t, NOX_ADV_EXT_PARAM_LEN> e{};
    // Without extended parameters e stays zero, and the command still goes out at its full length
    // with zeros in those places.
    if (r.ext_param != nullptr && memcpy_s(e.data(), e.size(), r.ext_param, e.size()) != 0) {
        BT_LOGE("memcpy failed\r\n");
    }
    // The order of these writes is the layout of the block, so none may be moved. The extended
    // parameters do not go out in their own order: byte 0, then the power, bytes 2 to 7, byte 1,
    // and bytes 8 to 11.
    runtime::ByteWriter w(p);
    w.u8(r.adv_handle);
    w.u8(r.adv_mode);
    w.u8(r.adv_gt_role);
    // Intervals take three bytes, low byte first, and the mask drops anything above 24 bits:
    // 0x000640 goes out as 40 06 00.
    w.u24le(r.interval_min & 0xFFFFFFu);
    w.u24le(r.interval_max & 0xFFFFFFu);
    w.u8(r.channel_map);
    w.u8(r.own_addr.type);
    w.u8(r.peer_addr.type);
    w.bytes(r.own_addr.addr);
    w.bytes(r.peer_addr.addr);
    w.u8(e[0]);
    w.u8(uint8_t(r.tx_power));
    w.bytes(std::span<const uint8_t>(e).subspan(2, 6));
    w.u8(e[1]);
    w.bytes(std::span<const uint8_t>(e).subspan(8, 4));
    // For role 2, or without connection parameters, the last 12 bytes keep the zeros they were
    // created with.
    if (r.adv_gt_role != 2 && r.conn_param != nullptr &&
        memcpy_s(p.data() + kConnParamOffset, p.size() - kConnParamOffset, r.conn_param, NOX_ADV_CONN_PARAM_LEN) != 0) {
        BT_LOGE("memcpy failed\r\n");
    }
    BT_LOGI("aa set adv params in\r\n");
    // The announce handle travels as arg, giving the command a tag that names the set it concerns.
    nox_aa_queue_cmd(NOX_OP_SET_ADV_PARAMS, NOX_CFM_SET_ADV_PARAMS, p.data(), kSetAdvParamsLen, r.adv_handle);
}

// Sends one fragment of the announce data or, for any opcode other than NOX_OP_SET_ADV_DATA, of
// the scan response data. *offset is the caller's progress: it moves on only after the fragment
// has been copied, so a failed call leaves it as it was. With 300 bytes in all, offset 251 and a
// fragment of 49 just fit, and *offset becomes 300.
void nox_aa_cmd_set_adv_data(const nox_adv_param_t *record, uint16_t *offset, uint16_t fragment_length,
                             uint8_t operation, uint16_t opcode) {
    if (record == nullptr || offset == nullptr) {
        BT_LOGE("data_off point null\r\n");
        return;
    }
    const bool adv = opcode == NOX_OP_SET_ADV_DATA;
    const uint8_t *data = adv ? record->adv_data : record->scan_rsp_data;
    const uint16_t total = adv ? record->adv_data_len : record->scan_rsp_data_len;
    const uint16_t len = uint16_t(3u + fragment_length);
    runtime::BtosPtr<uint8_t> block(static_cast<uint8_t *>(btos_new(len)));
    if (!block) {
        BT_LOGE("nox aa set adv data mem new failed\r\n");
        return;
    }
    memset_s(block.get(), len, 0, len);
    block.get()[0] = record->adv_handle;
    block.get()[1] = operation;
    // The length field is a single byte, so a fragment may be at most 255 bytes long.
    block.get()[2] = uint8_t(fragment_length);
    if (fragment_length != 0 && data != nullptr) {
        // The fragment must lie inside the request's data.
        if (uint32_t(*offset) + fragment_length > total ||
            memcpy_s(block.get() + 3, fragment_length, data + *offset, fragment_length) != 0) {
            BT_LOGE("nox aa set adv data memcpy failed");
            return;
        }
    }
    *offset = uint16_t(*offset + fragment_length);
    // The block is released when this function returns, which works because the command queue
    // copies the parameters.
    nox_aa_queue_cmd(adv ? NOX_OP_SET_ADV_DATA : NOX_OP_SET_SCAN_RSP_DATA, NOX_CFM_SET_ADV_DATA, block.get(), len,
                     record->adv_handle);
}

void nox_aa_cmd_enable_adv(uint8_t adv_handle, const nox_adv_enable_t *request) {
    std::array<uint8_t, 5> p{};
    // Set ahead of the null check, so that without a request the command still names its set, with
    // enable, duration and event count all 0.
    p[1] = adv_handle;
    if (request != nullptr) {
        nox_adv_enable_t r;
        memcpy_s(&r, sizeof r, request, sizeof r);
        runtime::ByteWriter w(p);
        w.u8(r.adv_enable);
        w.u8(adv_handle);
        w.u16le(r.duration);
        w.u8(r.max_events);
    }
    nox_aa_queue_cmd(NOX_OP_SET_ADV_ENABLE, NOX_CFM_SET_ADV_ENABLE, p.data(), uint16_t(p.size()), adv_handle);
}

void nox_aa_cmd_remove_adv_set(uint8_t adv_handle) {
    BT_LOGI("adv_handle = 0x%x\r\n", adv_handle);
    nox_aa_queue_cmd(NOX_OP_REMOVE_ADV_SET, NOX_CFM_REMOVE_ADV_SET, &adv_handle, 1, adv_handle);
}

void nox_aa_cmd_clear_adv_sets(void) {
    BT_LOGI("nox aa clear adv sets\r\n");
    nox_aa_queue_cmd(NOX_OP_CLEAR_ADV_SETS, NOX_CFM_CLEAR_ADV_SETS, nullptr, 0, 0);
}

void nox_aa_cmd_set_scan_params(const nox_scan_param_t *request) {
    if (request == nullptr) {
        BT_LOGE("[NOX AA] scan_params is null\r\n");
        return;
    }
    const uint8_t n = request->num;
    // Three leading bytes, then per entry one type byte, a two-byte interval and a two-byte
    // window, grouped by field and not by entry. Two entries need 13 bytes: types at 3 and 4,
    // intervals at 5 and 7, windows at 9 and 11.
    const uint16_t len = uint16_t(3u + 5u * n);
    runtime::BtosPtr<uint8_t> block(static_cast<uint8_t *>(btos_new(len)));
    if (!block) {
        BT_LOGE("cmd mem new failed\n");
        return;
    }
    memset_s(block.get(), len, 0, len);
    uint8_t *p = block.get();
    p[0] = request->own_addr_type;
    p[1] = request->scan_filter_policy;
    for (uint8_t i = 0; i < n; ++i) {
        nox_scan_phy_param_t e;
        memcpy_s(&e, sizeof e, &request->phys[i], sizeof e);
        // The entries' PHY bits are gathered in one byte, which relies on the block being cleared
        // first: 0x01 and 0x02 give 0x03.
        p[2] |= e.scan_phy;
        p[3 + i] = e.scan_type;
        runtime::ByteWriter wi(std::span<uint8_t>(p + 3 + n + 2 * i, 2));
        wi.u16le(e.scan_interval);
        runtime::ByteWriter ww(std::span<uint8_t>(p + 3 + 3 * n + 2 * i, 2));
        ww.u16le(e.scan_window);
    }
    nox_aa_queue_cmd(NOX_OP_SET_SCAN_PARAMS, NOX_CFM_SET_SCAN_PARAMS, p, len, 0);
}

void nox_aa_cmd_enable_scan(const nox_scan_enable_t *request) {
    if (request == nullptr) {
        BT_LOGE("[NOX AA] scan_enable is null\r\n");
        return;
    }
    const uint8_t p[2] = {request->scan_enable, request->filter_duplicates};
    nox_aa_queue_cmd(NOX_OP_SET_SCAN_ENABLE, NOX_CFM_SET_SCAN_ENABLE, p, sizeof p, 0);
}

void nox_aa_cmd_read_maximum_adv_data_len(void) {
    nox_aa_queue_cmd(NOX_OP_READ_MAX_ADV_DATA_LEN, NOX_CFM_READ_ADV_DATA_LEN, nullptr, 0, 0);
}

void nox_aa_cmd_read_adv_data_sets_num(void) {
    nox_aa_queue_cmd(NOX_OP_READ_ADV_SETS_NUM, NOX_CFM_READ_ADV_SETS_NUM, nullptr, 0, 0);
}

void nox_dd_reg_hci_cbks(void) { nox_aa_reg_hci_cbks(g_nox_dd_hci_cbks, 2); }

void nox_dd_unreg_hci_cbks(void) { nox_aa_unreg_hci_cbks(g_nox_dd_hci_cbks); }

// Called through the event table with a nox_hci_evt_arg_t. A null event or null parameters are
// logged, while an error event is dropped without a log line.
void nox_aa_adv_report_cbk(void *arg) {
    event_to_cfm(arg, NOX_CFM_ADV_REPORT, "[NOX AA] adv report cbk par null error\r\n");
}

void nox_aa_adv_terminated_cbk(void *arg) {
    event_to_cfm(arg, NOX_CFM_ADV_TERMINATED, "[NOX AA] adv terminated cbk par null error\r\n");
}

}  // extern "C"
