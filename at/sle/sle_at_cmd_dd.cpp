// The enable and discovery tables: SLE on and off, the local address and
// name, announces, seeks, and the announce/seek printers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/osal.h"
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"
#include "sle_device_discovery.h"

namespace sle_at {
namespace {

using HeapBytes = std::unique_ptr<uint8_t, decltype(&std::free)>;

// The memory comes zeroed from calloc and must go back through free. As the deleter is a function
// pointer, HeapBytes has no default constructor, and an empty one is written HeapBytes(nullptr,
// &std::free).
HeapBytes heap_bytes(size_t n) { return HeapBytes(static_cast<uint8_t *>(std::calloc(n, 1)), &std::free); }

// Enable table.

uint32_t sle_at_enable() { return enable_sle() == 0 ? kOk : kServiceFailed; }

uint32_t sle_at_disable() { return disable_sle() == 0 ? kOk : kServiceFailed; }

// Local device.

uint32_t sle_at_set_addr(const void *block) {
    // Left uninitialised because addr_from_args clears the whole record before it fills it.
    sle_addr_t addr;
    uint32_t ret = addr_from_args(block, &addr);
    if (ret != kOk) {
        // A text that does not convert gives kConvertFailed before the service is called, while a
        // service refusal gives kServiceFailed, so the two can be told apart.
        return ret;
    }
    ret = sle_set_local_addr(&addr);
    if (ret != 0) {
        BT_LOGE("[Error] sle set local addr fail! ret = %d \r\n", as_logged(ret));
        return kServiceFailed;
    }
    return kOk;
}

uint32_t sle_at_get_addr() {
    sle_addr_t addr = {};
    if (sle_get_local_addr(&addr) != 0) {
        BT_LOGE("[Error] sle at cmd sdk get addr fail!\n");
        return kServiceFailed;
    }
    osal_printk("[SLE DD SDK] get addr: %02x:%02x:%02x:%02x:%02x:%02x\r\n", addr.addr[0], addr.addr[1], addr.addr[2],
                addr.addr[3], addr.addr[4], addr.addr[5]);
    return kOk;
}

// One limit serves the length row, the text row and the read buffer of sle_at_get_name; raising it
// changes all three.
constexpr uint8_t kNameMax = 31;

struct NameArgs {
    uint32_t mask;
    int32_t len;
    const char *name;
};
// The text row is optional, so a command without a name still reaches the handler, which answers
// kCheckFailed itself.
const at_para_syntax_t sle_at_set_name_param_syntax[] = {
    int_row(offsetof(NameArgs, len), 0, kNameMax),
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_KEEP_CASE |
         AT_SYNTAX_ATTR_LAST | slot(offsetof(NameArgs, name)),
     kNameMax, 0},
};

uint32_t sle_at_set_name(const void *block) {
    const NameArgs a = read_args<NameArgs>(block);
    // Without its text the name cannot match any length: the same error.
    if (a.name == nullptr || std::strlen(a.name) != static_cast<size_t>(a.len)) {
        BT_LOGE("[Error] ble at name len error\n");
        return kCheckFailed;
    }
    // The check above makes len equal to the text's real length, at most 31, so the cast keeps its
    // value. A length of 3 with "abc" passes, and 4 with "abc" does not get here.
    uint32_t ret = sle_set_local_name(reinterpret_cast<const uint8_t *>(a.name), static_cast<uint8_t>(a.len));
    if (ret != 0) {
        BT_LOGE("[Error] sle set local name fail! ret = %d \r\n", as_logged(ret));
        return kServiceFailed;
    }
    return kOk;
}

uint32_t sle_at_get_name() {
    HeapBytes name = heap_bytes(kNameMax);
    if (!name) {
        BT_LOGE("[Error] sle at cmd sdk get name malloc fail!\n");
        return kConvertFailed;
    }
    // len goes in as the size of the buffer and is read afterwards as the length of the name.
    uint8_t len = kNameMax;
    if (sle_get_local_name(name.get(), &len) != 0) {
        return kServiceFailed;
    }
    // A full-length name has no terminating zero in the buffer.
    int shown = len < kNameMax ? len : kNameMax;
    // The precision bounds the read: %.*s stops after shown characters or at an earlier zero, so
    // it stays inside the 31 bytes.
    printf("[SLE DD SDK] get name: %.*s\r\n", shown, reinterpret_cast<const char *>(name.get()));
    return kOk;
}

// Announces.

struct AdvParamArgs {
    // Nine arguments follow the mask. The first six are required and the last three are optional,
    // and the handler uses the number of bits set here to decide which optional ones to read.
    uint32_t mask;
    int32_t handle;
    int32_t mode;
    int32_t interval_min;
    int32_t interval_max;
    int32_t own_type;
    const char *own_addr;
    int32_t peer_type;
    const char *peer_addr;
    // Carried as text and parsed in the handler, because the accepted values, -127 to 20 and 127,
    // do not form one range that a min/max row could state.
    const char *tx_power;
};
// The last two fields of a row depend on its attributes: minimum and maximum for a bounded int,
// number of values and their address for a list, longest text and 0 for a string. Four characters
// are enough for "-127".
const at_para_syntax_t sle_at_set_adv_param_syntax[] = {
    int_row(offsetof(AdvParamArgs, handle), 0, 255),
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_LIST | slot(offsetof(AdvParamArgs, mode)), 5,
     reinterpret_cast<uintptr_t>(kAnnounceModes)},
    int_row(offsetof(AdvParamArgs, interval_min), 32, 16777215),
    int_row(offsetof(AdvParamArgs, interval_max), 32, 16777215),
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_LIST | slot(offsetof(AdvParamArgs, own_type)), 2,
     reinterpret_cast<uintptr_t>(kAddrTypes)},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_KEEP_CASE |
         slot(offsetof(AdvParamArgs, own_addr)),
     14, 0},
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_LIST | slot(offsetof(AdvParamArgs, peer_type)), 2,
     reinterpret_cast<uintptr_t>(kAddrTypes)},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_KEEP_CASE |
         slot(offsetof(AdvParamArgs, peer_addr)),
     14, 0},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_KEEP_CASE |
         AT_SYNTAX_ATTR_LAST | slot(offsetof(AdvParamArgs, tx_power)),
     4, 0},
};

// This goes to the service when no power is given, and a caller may also pass it explicitly.
constexpr int8_t kTxPowerUnset = 127;

uint32_t sle_at_set_adv_param(const void *block) {
    const AdvParamArgs a = read_args<AdvParamArgs>(block);
    sle_announce_param_t param = {};
    // Set before any argument is looked at, so each path that skips the power argument keeps this
    // value rather than the 0 of the cleared record.
    param.tx_power = kTxPowerUnset;
    const auto handle = static_cast<uint8_t>(a.handle);
    param.announce_handle = handle;
    param.announce_mode = static_cast<uint8_t>(a.mode);
    param.interval_min = static_cast<uint32_t>(a.interval_min);
    param.interval_max = static_cast<uint32_t>(a.interval_max);
    // The rows bound each interval on its own, so their order has to be checked here. Equal values
    // pass; a minimum of 100 with a maximum of 50 ends in kCheckFailed before any service call.
    if (param.interval_min > param.interval_max) {
        return kCheckFailed;
    }
    param.own_addr.type = static_cast<uint8_t>(a.own_type);
    uint32_t ret = addr_from_text(a.own_addr, &param.own_addr);
    if (ret != kOk) {
        return ret;
    }
    // The number of arguments given selects the optional part: 6 or 7 leave the peer record zero,
    // 8 adds the peer address and type, and 9 adds the transmit power as well.
    uint8_t given = map_count_bit(a.mask);
    if (given > 7) {
        // An empty peer address leaves its slot null: the converter refuses it.
        ret = addr_from_text(a.peer_addr, &param.peer_addr);
        if (ret != kOk) {
            return ret;
        }
        // Setting the type after the conversion is fine because addr_from_text writes only the
        // address bytes.
        param.peer_addr.type = static_cast<uint8_t>(a.peer_type);
    }
    if (given == 9) {
        int power = std::atoi(a.tx_power);
        // The range is tested on the int, before the cast to int8_t. A value such as 200 is
        // refused here, where casting first would have turned it into -56.
        if (!((power >= -127 && power <= 20) || power == kTxPowerUnset)) {
            BT_LOGE("[Error][AT] announce tx power id is error -127~20, 127\r\n");
            return kServiceFailed;
        }
        param.tx_power = static_cast<int8_t>(power);
    }
    // From here to ext_param the values are fixed: the command has no arguments for them, and
    // changing one changes each announce set up through it.
    param.announce_gt_role = 0;
    param.announce_level = 1;
    param.channel_map = 7;
    param.conn_interval_min = 100;
    param.conn_interval_max = 100;
    param.conn_max_latency = 0;
    param.conn_supervision_timeout = 500;
    param.ext_param = nullptr;
    // The handle is passed twice, as the argument and inside the record, both from the same
    // narrowed value so that they agree.
    return sle_set_announce_param(handle, &param) == 0 ? kOk : kServiceFailed;
}

struct AdvDataArgs {
    uint32_t mask;
    int32_t handle;
    // Both lengths count bytes, while the two texts are hex with two characters per byte; hence
    // the limits of 231 here and 462 on the text rows.
    int32_t adv_len;
    int32_t rsp_len;
    const char *adv_data;
    const char *rsp_data;
};
const at_para_syntax_t sle_at_set_adv_data_syntax[] = {
    int_row(offsetof(AdvDataArgs, handle), 0, 255),
    int_row(offsetof(AdvDataArgs, adv_len), 1, 231),
    int_row(offsetof(AdvDataArgs, rsp_len), 1, 231),
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_KEEP_CASE |
         slot(offsetof(AdvDataArgs, adv_data)),
     462, 0},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_KEEP_CASE | AT_SYNTAX_ATTR_LAST |
         slot(offsetof(AdvDataArgs, rsp_data)),
     462, 0},
};

// A data buffer of n bytes from hex text; an empty buffer for n = 0. False,
// with the line logged, when it cannot be made.
bool data_from_text(const char *text, uint16_t n, const char *alloc_error, HeapBytes &out) {
    // With no bytes to convert, out keeps what the caller gave it and the text is not read.
    if (n == 0) {
        return true;
    }
    out = heap_bytes(n);
    if (!out) {
        // The message goes through %s, so a percent sign in it would not be taken as a format.
        BT_LOGE("%s", alloc_error);
        return false;
    }
    if (bt_sdk_at_str_to_data(text, n, out.get()) != 0) {
        BT_LOGE("[Error][AT] string to data error!\n");
        // The buffer stays in out after a failed conversion, and the caller's HeapBytes frees it.
        return false;
    }
    return true;
}

uint32_t sle_at_set_adv_data(const void *block) {
    const AdvDataArgs a = read_args<AdvDataArgs>(block);
    sle_announce_data_t data = {};
    data.announce_data_len = static_cast<uint16_t>(a.adv_len);
    data.seek_rsp_data_len = static_cast<uint16_t>(a.rsp_len);
    // Both owners live in the handler's scope, so each return below frees whatever was allocated,
    // including the first buffer when the second conversion fails.
    HeapBytes adv(nullptr, &std::free);
    HeapBytes rsp(nullptr, &std::free);
    // The response text is converted only if the announce text succeeded. Either failure,
    // allocation or conversion, gives kServiceFailed.
    if (!data_from_text(a.adv_data, data.announce_data_len,
                        "[Error] sle at cmd sdk set dd announce data new fail!\n", adv) ||
        !data_from_text(a.rsp_data, data.seek_rsp_data_len, "[Error] sle at cmd sdk set dd scan rsp data new fail!\n",
                        rsp)) {
        return kServiceFailed;
    }
    // The record only borrows these pointers: they hold until the handler returns and its owners
    // free the buffers.
    data.announce_data = adv.get();
    data.seek_rsp_data = rsp.get();
    return sle_set_announce_data(static_cast<uint8_t>(a.handle), &data) == 0 ? kOk : kServiceFailed;
}

// The shared handle row allows 0 to 255, so the cast to one byte keeps the value. A wider row
// would make different handles collide here.
uint8_t handle_of(const void *block) { return static_cast<uint8_t>(read_args<HandleArgs>(block).handle); }

uint32_t sle_at_start_adv(const void *block) {
    return sle_start_announce(handle_of(block)) == 0 ? kOk : kServiceFailed;
}

uint32_t sle_at_stop_adv(const void *block) { return sle_stop_announce(handle_of(block)) == 0 ? kOk : kServiceFailed; }

uint32_t sle_at_remove_adv(const void *block) {
    return sle_remove_announce(handle_of(block)) == 0 ? kOk : kServiceFailed;
}

// Seeks.

struct ScanParamArgs {
    uint32_t mask;
    int32_t type;
    int32_t interval;
    int32_t window;
};
// The upper limit of 65535 matches the uint16_t casts in the handler; the two have to change
// together.
const at_para_syntax_t sle_at_set_scan_param_syntax[] = {
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_LIST | slot(offsetof(ScanParamArgs, type)), 2,
     reinterpret_cast<uintptr_t>(kSeekTypes)},
    int_row(offsetof(ScanParamArgs, interval), 20, 65535),
    int_row(offsetof(ScanParamArgs, window), 20, 65535, true),
};

uint32_t sle_at_set_scan_param(const void *block) {
    const ScanParamArgs a = read_args<ScanParamArgs>(block);
    sle_seek_param_t param = {};
    param.own_addr_type = 0;
    param.filter_duplicates = 0;
    param.seek_filter_policy = 0;
    param.seek_phys = 1;
    // Only element 0 of the three arrays is filled from the arguments. Further elements keep the
    // zeros of the cleared record.
    param.seek_type[0] = static_cast<uint8_t>(a.type);
    param.seek_interval[0] = static_cast<uint16_t>(a.interval);
    param.seek_window[0] = static_cast<uint16_t>(a.window);
    return sle_set_seek_param(&param) == 0 ? kOk : kServiceFailed;
}

uint32_t sle_at_start_scan() { return sle_start_seek() == 0 ? kOk : kServiceFailed; }

uint32_t sle_at_stop_scan() { return sle_stop_seek() == 0 ? kOk : kServiceFailed; }

// The start commands do not install the printers themselves; this command does, and the announce
// and seek events are printed through them.
uint32_t sle_at_common_reg_cbk() {
    return sle_at_announce_seek_register_callbacks() == 0 ? kOk : kServiceFailed;
}

// The seek-report counters (event types 0..11, then one for 12 and up); only
// the seek-result task touches them.
uint8_t g_at_print_adv_report_flag[SLE_AT_SEEK_COUNTERS];
// Counted separately per counter, so a frequent event type does not hold back the first print of a
// rare one.
constexpr uint8_t kReportEvery = 90;
constexpr uint8_t kDataShown = 6;

}  // namespace
}  // namespace sle_at

extern "C" {

// A command without arguments fills the fourth field with its handler. One with arguments fills
// the third with its syntax rows and the fifth with a handler that takes the block.
const at_cmd_entry_t at_bt_cmd_enable_table[SLE_AT_ENABLE_ROWS] = {
    {"SLEENABLE", 12, nullptr, sle_at::sle_at_enable, nullptr, nullptr, nullptr},
    {"SLEDISABLE", 13, nullptr, sle_at::sle_at_disable, nullptr, nullptr, nullptr},
};

// Each set handler reads the block as the struct whose offsets its syntax rows were built from, so
// rows, struct and handler must be changed as one. The array size is fixed by SLE_AT_DD_ROWS: with
// too few entries the rest would be zero-filled rows with a null name.
const at_cmd_entry_t at_bt_cmd_dd_table[SLE_AT_DD_ROWS] = {
    {"SLESETADDR", 1, sle_at::sle_at_addr_syntax, nullptr, sle_at::sle_at_set_addr, nullptr, nullptr},
    {"SLEGETADDR", 2, nullptr, sle_at::sle_at_get_addr, nullptr, nullptr, nullptr},
    {"SLESETNAME", 3, sle_at::sle_at_set_name_param_syntax, nullptr, sle_at::sle_at_set_name, nullptr, nullptr},
    {"SLEGETNAME", 4, nullptr, sle_at::sle_at_get_name, nullptr, nullptr, nullptr},
    {"SLESETADVPAR", 5, sle_at::sle_at_set_adv_param_syntax, nullptr, sle_at::sle_at_set_adv_param, nullptr, nullptr},
    {"SLESETADVDATA", 6, sle_at::sle_at_set_adv_data_syntax, nullptr, sle_at::sle_at_set_adv_data, nullptr, nullptr},
    {"SLESTARTADV", 7, sle_at::sle_at_adv_handle_syntax, nullptr, sle_at::sle_at_start_adv, nullptr, nullptr},
    {"SLESTOPADV", 8, sle_at::sle_at_adv_handle_syntax, nullptr, sle_at::sle_at_stop_adv, nullptr, nullptr},
    {"SLESETSCANPAR", 9, sle_at::sle_at_set_scan_param_syntax, nullptr, sle_at::sle_at_set_scan_param, nullptr,
     nullptr},
    {"SLESTARTSCAN", 10, nullptr, sle_at::sle_at_start_scan, nullptr, nullptr, nullptr},
    {"SLESTOPSCAN", 11, nullptr, sle_at::sle_at_stop_scan, nullptr, nullptr, nullptr},
    {"SLERMVADV", 12, sle_at::sle_at_adv_handle_syntax, nullptr, sle_at::sle_at_remove_adv, nullptr, nullptr},
    {"SLEATCOMMONREGCBK", 13, nullptr, sle_at::sle_at_common_reg_cbk, nullptr, nullptr, nullptr},
};

// Needs a call of its own, as sle_at_register_all does not make it.
uint32_t sle_at_enable_register(void) { return uapi_at_bt_register_cmd(at_bt_cmd_enable_table, SLE_AT_ENABLE_ROWS); }

uint32_t sle_at_dd_register(void) { return uapi_at_bt_register_cmd(at_bt_cmd_dd_table, SLE_AT_DD_ROWS); }

uint32_t sle_at_announce_seek_register_callbacks(void) {
    // Cleared first, so any callback not assigned below is null rather than a stray pointer.
    sle_announce_seek_callbacks_t cbks = {};
    cbks.announce_enable_cb = sle_at_announce_enable_callback;
    cbks.announce_disable_cb = sle_at_announce_disable_callback;
    cbks.seek_result_cb = sle_at_seek_result_callback;
    return sle_announce_seek_register_callbacks(&cbks) == 0 ? 0 : 1;
}

void sle_at_announce_enable_callback(uint8_t announce_id, uint32_t status) {
    printf("\r\nAnnounceEnableCallback adv_id: %d, start %s\r\n", announce_id, status == 0 ? "success" : "fail");
}

void sle_at_announce_disable_callback(uint8_t announce_id, uint32_t status) {
    printf("\r\nAnnounceDisnableCallback adv_id: %d, stop %s\r\n", announce_id, status == 0 ? "success" : "fail");
}

void sle_at_seek_result_callback(const sle_seek_result_t *result) {
    if (result == nullptr) {
        return;
    }
    using sle_at::g_at_print_adv_report_flag;
    // The clamp keeps the index inside the array for any event type: 3 uses counter 3, while 12
    // and 200 both use the last one.
    size_t counter = result->event_type < SLE_AT_SEEK_COUNTERS - 1 ? result->event_type : SLE_AT_SEEK_COUNTERS - 1;
    uint8_t seen = g_at_print_adv_report_flag[counter];
    g_at_print_adv_report_flag[counter] = static_cast<uint8_t>(seen + 1);
    // The test uses the count before the increment, so the first report prints at once. The
    // counter is one byte and wraps from 255 to 0, so on one counter reports 1, 91, 181 and then
    // 257 print.
    if (seen % sle_at::kReportEvery != 0) {
        return;
    }
    // Both lines are put together first and printed in one call: other
    // threads print too, and a line made of several calls can be split.
    char text[192];
    const uint8_t *a = result->addr.addr;
    int n = snprintf(text, sizeof(text),
                     "[adv_report] event_type: 0x%02x, addr_type: 0x%04x, addr: %02x:%02x:%02x:%02x:%02x:%02x\r\n",
                     result->event_type, result->addr.type, a[0], a[1], a[2], a[3], a[4], a[5]);
    // snprintf gives a negative value on an error, so n is checked before it serves as an offset
    // into text.
    if (result->data_length > 0 && result->data != nullptr && n > 0) {
        // Each append starts at n, on the closing zero of the text so far. The first line takes 75
        // characters with a two-digit event type and the second about 70 with six data bytes, so n
        // stays below 192 and the remaining size cannot wrap. A larger kDataShown, at five
        // characters a byte, needs a larger buffer.
        n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "[adv_report] data length: %d, data: ",
                      result->data_length);
        // The line gives the full data length but lists at most six bytes, and a shorter payload
        // is listed whole.
        uint8_t shown = result->data_length < sle_at::kDataShown ? result->data_length : sle_at::kDataShown;
        for (uint8_t i = 0; i < shown; i++) {
            n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), " 0x%02x", result->data[i]);
        }
        (void)snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "\r\n");
    }
    // fputs takes the text as it is, with no format parsing and no newline added.
    fputs(text, stdout);
}

}  // extern "C"
