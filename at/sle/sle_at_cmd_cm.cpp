// The connection table: connect and release links, their parameters, PHY,
// MCS, data length and RSSI.
#include "os/bt_log.h"
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"
#include "sle_connection_manager.h"

namespace sle_at {
namespace {

// Turns the connection commands typed at the console into calls of the SLE connection manager. For
// a set command the engine checks the typed values against the command's descriptor rows and
// stores them in an argument block; the handler reads that block into its own struct, narrows the
// values to the service's types and passes the service result, with a failure text, to the shared
// logging helper. A handler's return value becomes the reply: 0 gives "OK", anything else "ERROR".
// Nothing here keeps state between commands, and the table must be registered before any of them
// can be reached.
uint32_t sle_at_conn_remote(const void *block) {
    return with_addr<sle_connect_remote_device>(block, "[Error] sle connect remote device fail! ret = %d \r\n");
}

uint32_t sle_at_disconn_remote(const void *block) {
    return with_addr<sle_disconnect_remote_device>(block, "[Error] sle disconnect remote device fail! ret = %d \r\n");
}

// Layout of the argument block: the engine's presence mask comes first, then one 32-bit slot per
// typed value. The rows below store by byte offset (conn_id at 4, supervision_timeout at 20), so
// members have to stay int32_t even where the service takes 16 bits.
struct ParamUpdateArgs {
    uint32_t mask;
    int32_t conn_id;
    int32_t interval_min;
    int32_t interval_max;
    int32_t max_latency;
    int32_t supervision_timeout;
};
// Rows stand in the order the values are typed. The command table holds only a pointer to them and
// no count, so the closing row passes true to mark the end; a row appended later has to take that
// flag over.
const at_para_syntax_t sle_at_conn_param_update_syntax[] = {
    int_row(offsetof(ParamUpdateArgs, conn_id), 0, 255),
    int_row(offsetof(ParamUpdateArgs, interval_min), 2, 32000),
    int_row(offsetof(ParamUpdateArgs, interval_max), 2, 32000),
    int_row(offsetof(ParamUpdateArgs, max_latency), 0, 65535),
    int_row(offsetof(ParamUpdateArgs, supervision_timeout), 0, 65535, true),
};

// The casts to uint16_t lose nothing because the rows cap every value at 65535 or less; widening a
// range there would make values wrap here.
uint32_t sle_at_conn_param_update(const void *block) {
    const ParamUpdateArgs a = read_args<ParamUpdateArgs>(block);
    sle_connection_param_update_t param = {};
    param.conn_id = static_cast<uint16_t>(a.conn_id);
    param.interval_min = static_cast<uint16_t>(a.interval_min);
    param.interval_max = static_cast<uint16_t>(a.interval_max);
    param.max_latency = static_cast<uint16_t>(a.max_latency);
    param.supervision_timeout = static_cast<uint16_t>(a.supervision_timeout);
    return logged(sle_update_connect_param(&param), "[Error] sle update connect param fail! ret = %d \r\n");
}

struct ConnIdArgs {
    uint32_t mask;
    int32_t conn_id;
};
// Accepts the full 16-bit connection id, whereas the parameter, data length and MCS commands stop
// at 255.
const at_para_syntax_t sle_at_read_remote_rssi_syntax[] = {
    int_row(offsetof(ConnIdArgs, conn_id), 0, 65535, true),
};

uint32_t sle_at_read_remote_rssi(const void *block) {
    const ConnIdArgs a = read_args<ConnIdArgs>(block);
    return logged(sle_read_remote_device_rssi(static_cast<uint16_t>(a.conn_id)),
                  "[Error] sle read remote device rssi fail! ret = %d \r\n");
}

struct PhyArgs {
    uint32_t mask;
    int32_t conn_id;
    int32_t tx_phy;
    int32_t rx_phy;
};
const at_para_syntax_t sle_at_set_phy_syntax[] = {
    int_row(offsetof(PhyArgs, conn_id), 0, 65535),
    int_row(offsetof(PhyArgs, tx_phy), 0, 255),
    int_row(offsetof(PhyArgs, rx_phy), 0, 255, true),
};

uint32_t sle_at_set_phy(const void *block) {
    const PhyArgs a = read_args<PhyArgs>(block);
    sle_set_phy_t phy = {};
    // Both formats are fixed at 0; the command offers no value for them.
    phy.tx_format = 0;
    phy.rx_format = 0;
    phy.tx_phy = static_cast<uint8_t>(a.tx_phy);
    phy.rx_phy = static_cast<uint8_t>(a.rx_phy);
    return logged(sle_set_phy_param(static_cast<uint16_t>(a.conn_id), &phy), "[Error] sle set phy fail! ret = %d \r\n");
}

// Members follow the typed order, which differs from the service struct: the maximum interval
// comes before the minimum.
struct DefaultParamArgs {
    uint32_t mask;
    int32_t filter_policy;
    int32_t option_2;
    int32_t option_3;
    int32_t scan_interval;
    int32_t scan_window;
    int32_t interval_max;
    int32_t interval_min;
    int32_t timeout;
};
const at_para_syntax_t sle_at_default_connect_param_syntax[] = {
    int_row(offsetof(DefaultParamArgs, filter_policy), 0, 255),
    int_row(offsetof(DefaultParamArgs, option_2), 0, 255),
    int_row(offsetof(DefaultParamArgs, option_3), 0, 255),
    int_row(offsetof(DefaultParamArgs, scan_interval), 20, 65535),
    int_row(offsetof(DefaultParamArgs, scan_window), 20, 65535),
    int_row(offsetof(DefaultParamArgs, interval_max), 16, 32000),
    int_row(offsetof(DefaultParamArgs, interval_min), 16, 32000),
    int_row(offsetof(DefaultParamArgs, timeout), 10, 3200, true),
};

// Fields are matched by hand, not by position: the second typed value goes to phy_select_2 and the
// third to phy_select_1.
uint32_t sle_at_default_connection_param_set(const void *block) {
    const DefaultParamArgs a = read_args<DefaultParamArgs>(block);
    sle_default_connect_param_t param = {};
    param.initiator_filter_policy = static_cast<uint8_t>(a.filter_policy);
    param.phy_select_2 = static_cast<uint8_t>(a.option_2);
    param.phy_select_1 = static_cast<uint8_t>(a.option_3);
    param.scan_interval = static_cast<uint16_t>(a.scan_interval);
    param.scan_window = static_cast<uint16_t>(a.scan_window);
    param.min_interval = static_cast<uint16_t>(a.interval_min);
    param.max_interval = static_cast<uint16_t>(a.interval_max);
    param.timeout = static_cast<uint16_t>(a.timeout);
    // The rows can only check each value alone, so relations between values are tested here. A
    // scan interval of 100 with a window of 200 is refused, as is a minimum of 40 with a maximum
    // of 20; equal values pass. A refusal returns before the service is called.
    if (param.scan_interval < param.scan_window || param.min_interval > param.max_interval) {
        return kCheckFailed;
    }
    return logged(sle_default_connection_param_set(&param),
                  "[Error] sle set default connection param fail! ret = %d \r\n");
}

// Takes no block because it is installed as the exec handler, for the form without values.
uint32_t sle_at_disconnect_all_remote_device() {
    return logged(sle_disconnect_all_remote_device(), "[Error] sle disconnect all remote device fail! ret = %d \r\n");
}

struct DataLenArgs {
    uint32_t mask;
    int32_t conn_id;
    int32_t len;
};
const at_para_syntax_t sle_at_set_data_len_stru[] = {
    int_row(offsetof(DataLenArgs, conn_id), 0, 255),
    int_row(offsetof(DataLenArgs, len), 0, 65535, true),
};

uint32_t sle_at_set_data_len(const void *block) {
    const DataLenArgs a = read_args<DataLenArgs>(block);
    return logged(sle_set_data_len(static_cast<uint16_t>(a.conn_id), static_cast<uint16_t>(a.len)),
                  "[Error] sle set data len fail! ret = %d \r\n");
}

struct McsArgs {
    uint32_t mask;
    int32_t conn_id;
    int32_t mcs;
};
// 13 to 15 pass this range and reach sle_set_mcs, whose result then decides, while the failure
// text speaks of 0~12.
const at_para_syntax_t sle_at_set_mcs_stru[] = {
    int_row(offsetof(McsArgs, conn_id), 0, 255),
    int_row(offsetof(McsArgs, mcs), 0, 15, true),
};

uint32_t sle_at_set_mcs(const void *block) {
    const McsArgs a = read_args<McsArgs>(block);
    return logged(sle_set_mcs(static_cast<uint16_t>(a.conn_id), static_cast<uint8_t>(a.mcs)),
                  "[Error] sle set mcs fail! mcs 0~12 ret = %d \r\n");
}

}  // namespace
}  // namespace sle_at

extern "C" {

// Columns after the id are syntax, exec, set, query and test; a null handler makes the engine
// answer that form with "ERROR". Keep SLE_AT_CM_ROWS equal to the rows written: too small does not
// compile, too large leaves zeroed rows with a null name.
const at_cmd_entry_t at_bt_cmd_cm_table[SLE_AT_CM_ROWS] = {
    {"SLECONN", 1, sle_at::sle_at_addr_syntax, nullptr, sle_at::sle_at_conn_remote, nullptr, nullptr},
    {"SLEDISCONN", 2, sle_at::sle_at_addr_syntax, nullptr, sle_at::sle_at_disconn_remote, nullptr, nullptr},
    {"SLECONNPARUPD", 3, sle_at::sle_at_conn_param_update_syntax, nullptr, sle_at::sle_at_conn_param_update, nullptr,
     nullptr},
    {"SLEREADPEERRSSI", 4, sle_at::sle_at_read_remote_rssi_syntax, nullptr, sle_at::sle_at_read_remote_rssi, nullptr,
     nullptr},
    {"SLESETPHY", 5, sle_at::sle_at_set_phy_syntax, nullptr, sle_at::sle_at_set_phy, nullptr, nullptr},
    {"SLESETDEFAULTCONNP", 6, sle_at::sle_at_default_connect_param_syntax, nullptr,
     sle_at::sle_at_default_connection_param_set, nullptr, nullptr},
    {"SLEDISCONNALL", 7, nullptr, sle_at::sle_at_disconnect_all_remote_device, nullptr, nullptr, nullptr},
    {"SLESETDATALEN", 8, sle_at::sle_at_set_data_len_stru, nullptr, sle_at::sle_at_set_data_len, nullptr, nullptr},
    {"SLESETMCS", 9, sle_at::sle_at_set_mcs_stru, nullptr, sle_at::sle_at_set_mcs, nullptr, nullptr},
};

// On failure the wrapper also writes a notice to channel 0, which matters because
// sle_at_register_all ignores this result.
uint32_t sle_at_cm_register(void) { return uapi_at_bt_register_cmd(at_bt_cmd_cm_table, SLE_AT_CM_ROWS); }

}  // extern "C"
