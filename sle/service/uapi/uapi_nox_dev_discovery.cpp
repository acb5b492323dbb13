// User API of discovery: range checks of the announce and seek requests,
// key restoring before an address change, and the discovery tables.
#include "uapi_nox_dev_discovery.h"

#include <array>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "nox_database.h"
#include "os/bt_log.h"
#include "sapi/sapi_nox_dev_discovery.h"
#include "sapi/sapi_nox_sm.h"

namespace {

// Bounds the entry count in a seek request, which also sizes the span that is read after the head.
constexpr uint8_t kMaxSeekPhys = 3;
constexpr uint8_t kMaxAddrType = 6;
// Both limits are inclusive and apply to the minimum and the maximum interval alike; the upper one
// is the largest 24-bit value.
constexpr uint32_t kAdvIntervalMin = 32;
constexpr uint32_t kAdvIntervalMax = 0xFFFFFF;
// With this role an announce request needs no connection block.
constexpr uint8_t kRoleNoConnection = 2;

// Covers only the fields held in the head itself; the two blocks it points to have their own
// checks. A transmit power of 127 is accepted as a single value outside the normal range: 20 and
// 127 pass, 21 and 126 fail.
bool adv_fixed_fields_ok(const nox_adv_param_t &p) {
    const uint32_t interval_min = p.interval_min;
    const uint32_t interval_max = p.interval_max;
    const int tx_power = p.tx_power;
    return p.version <= 3 && p.adv_level <= 4 && p.adv_mode <= 7 && p.adv_gt_role <= 3 &&
           interval_min >= kAdvIntervalMin && interval_min <= kAdvIntervalMax && interval_max >= kAdvIntervalMin &&
           interval_max <= kAdvIntervalMax && p.channel_map <= 7 &&
           (tx_power == 127 || (tx_power >= -127 && tx_power <= 20)) && p.own_addr.type <= kMaxAddrType &&
           p.peer_addr.type <= kMaxAddrType;
}

// The caller must pass a non-null block of at least nine bytes; bytes from 9 on are not examined.
bool adv_ext_ok(const uint8_t *ext) {
    // Upper bounds of bytes 0 to 8; bytes 1 and 7 are carried as they are.
    constexpr std::array<int, 9> kMax{3, -1, 2, 1, 2, 3, 13, -1, 1};
    for (size_t i = 0; i < kMax.size(); ++i) {
        // A negative bound marks a byte to skip, which is why the table holds int and not uint8_t.
        // For byte 6 the bound is 13, so 13 passes and 14 fails.
        if (kMax[i] >= 0 && ext[i] > kMax[i]) return false;
    }
    return true;
}

// Decodes the first eight bytes as four little-endian 16-bit values, so 06 00 reads as 6, the
// lowest interval accepted. Latency ends at 499, while the timeout limits 10 and 3200 are
// themselves allowed.
bool adv_conn_ok(const uint8_t *conn) {
    runtime::ByteReader r(std::span<const uint8_t>(conn, NOX_ADV_CONN_PARAM_LEN));
    uint16_t interval_min = 0, interval_max = 0, latency = 0, timeout = 0;
    r.u16le(interval_min);
    r.u16le(interval_max);
    r.u16le(latency);
    r.u16le(timeout);
    auto interval_ok = [](uint16_t v) { return v >= 6 && v <= 16000; };
    return interval_ok(interval_min) && interval_ok(interval_max) && latency < 500 && timeout >= 10 &&
           timeout <= 3200;
}

// Sent in place of an absent extended block.
constexpr std::array<uint8_t, NOX_ADV_EXT_PARAM_LEN> kDefaultExtParam{0, 0, 0, 0, 0, 0, 6, 0, 0, 1, 0, 0};

// Table is deduced from both arguments, so pairing a table with the registration call of another
// kind does not compile.
template <typename Table>
uint32_t register_checked(const Table *table, uint32_t (*registration)(const Table *)) {
    if (table == nullptr) {
        BT_LOGE("nox dev discovery register cbks pointer null\r\n");
        return NOX_ERR_NULL;
    }
    return registration(table);
}

}  // namespace

extern "C" {

uint32_t uapi_nox_set_adv(const nox_adv_param_t *req) {
    if (req == nullptr) {
        BT_LOGE("adv_params is null\r\n");
        return NOX_ERR_NULL;
    }
    // The checks and the request use a copy of the head: the caller's record
    // keeps its own pointers whatever is sent.
    nox_adv_param_t head;
    // Only the head is copied. The extended and connection blocks still lie in the caller's memory
    // and must stay valid for the whole call.
    memcpy_s(&head, sizeof head, req, sizeof *req);
    if (!adv_fixed_fields_ok(head)) {
        BT_LOGE("nox set adv param check failed\r\n");
        BT_LOGE("nox set adv check adv params fail\r\n");
        return 4;
    }
    // A local copy keeps the shared constant out of the request. Its address ends up in head, so
    // it has to outlive the service call below, which is why it is declared at function scope.
    std::array<uint8_t, NOX_ADV_EXT_PARAM_LEN> default_ext = kDefaultExtParam;
    if (head.ext_param == nullptr) {
        head.ext_param = default_ext.data();
        return sapi_nox_set_adv(&head);
    }
    if (!adv_ext_ok(head.ext_param)) {
        BT_LOGE("nox set adv ext param check failed\r\n");
        BT_LOGE("nox set adv check adv params fail\r\n");
        return 4;
    }
    // Roles 0, 1 and 3 must bring a connection block, and a missing one gives NOX_ERR_NULL while a
    // bad value gives 4. For role 2 the pointer is passed on without being read.
    if (head.adv_gt_role != kRoleNoConnection) {
        if (head.conn_param == nullptr) {
            BT_LOGE("check conn_param null error\r\n");
            return NOX_ERR_NULL;
        }
        if (!adv_conn_ok(head.conn_param)) {
            BT_LOGE("nox check conn param failed\r\n");
            BT_LOGE("nox set adv check adv params fail\r\n");
            return 4;
        }
    }
    return sapi_nox_set_adv(&head);
}

uint32_t uapi_nox_enable_adv(const uint8_t *req) {
    if (req == nullptr) {
        BT_LOGE("adv_enable is null\r\n");
        return NOX_ERR_NULL;
    }
    return sapi_nox_enable_adv(req);
}

uint32_t uapi_nox_remove_adv(uint8_t handle) {
    BT_LOGI("adv_handle = 0x%x\r\n", handle);
    return sapi_nox_remove_adv(handle);
}

// The request is a head followed directly by head.num entries, so the caller's buffer must be long
// enough for the count it states.
uint32_t uapi_nox_set_scan(const uint8_t *req) {
    if (req == nullptr) {
        BT_LOGE("set scan param pointer is null\r\n");
        return NOX_ERR_NULL;
    }
    nox_scan_param_t head;
    memcpy_s(&head, sizeof head, req, sizeof head);
    // The count has to be tested before the span below is built from it, since it decides how far
    // past the head the reader may go.
    if (head.num > kMaxSeekPhys || head.own_addr_type > kMaxAddrType || head.scan_filter_policy > 3) {
        BT_LOGE("set scan param check failed\r\n");
        return 4;
    }
    runtime::ByteReader r(
        std::span<const uint8_t>(req + sizeof head, size_t(head.num) * sizeof(nox_scan_phy_param_t)));
    // Each pass consumes six bytes, so the reader stays in step only while nox_scan_phy_param_t is
    // six bytes long. A count of 0 skips the loop and the request goes on.
    for (uint8_t i = 0; i < head.num; ++i) {
        uint8_t phy = 0, type = 0;
        uint16_t interval = 0, window = 0;
        r.u8(phy);
        r.u8(type);
        r.u16le(interval);
        r.u16le(window);
        // One bad entry rejects the whole request. With interval 100, a window of 100 passes and
        // 101 fails, as does any value below 20.
        if (phy > 4 || type > 1 || interval < 20 || window < 20 || window > interval) {
            BT_LOGE("[uapi nox set scan]set scan param check idx 0x%x scan_type 0x%x interval 0x%x windows 0x%x \r\n",
                    i, type, interval, window);
            return 4;
        }
    }
    // The caller's record is sent, not the local head, because the entries lie behind it.
    return sapi_nox_set_scan(req);
}

uint32_t uapi_nox_enable_scan(const uint8_t *req) {
    if (req == nullptr) {
        BT_LOGE("nox set scan enable pointer is null\r\n");
        return NOX_ERR_NULL;
    }
    return sapi_nox_enable_scan(req);
}

uint32_t uapi_nox_set_public_address(const uint8_t addr[6]) {
    if (addr == nullptr) {
        BT_LOGE("nox set public address pointer is null\r\n");
        return NOX_ERR_NULL;
    }
    // Keys and count start at zero, so a look-up that writes nothing leads to the unpaired branch.
    nox_sm_key_t keys[NOX_KEY_SLOTS] = {};
    uint8_t count = 0;
    nox_get_sm_keys(keys, &count);
    if (count > 0) {
        sapi_nox_recover_key(keys, count);
    } else {
        sapi_nox_set_all_unpaired();
    }
    // Wipes the key copies from the stack. This must come after the recover call, which takes the
    // array as its input.
    memset_s(keys, sizeof keys, 0, sizeof keys);
    return sapi_nox_set_public_address(addr);
}

uint32_t uapi_nox_get_public_address(sle_addr_t *addr) {
    if (addr == nullptr) {
        BT_LOGE("nox get public address addr is null\r\n");
        return NOX_ERR_NULL;
    }
    return sapi_nox_get_public_address(addr);
}

// The three tables are registered independently, so refusing a null one leaves the other two as
// they were.
uint32_t uapi_nox_adv_register_cbks(const nox_adv_cbks_t *table) {
    return register_checked(table, sapi_nox_adv_register_cbks);
}
uint32_t uapi_nox_scan_register_cbks(const nox_scan_cbks_t *table) {
    return register_checked(table, sapi_nox_scan_register_cbks);
}
uint32_t uapi_nox_basic_register_cbks(const nox_basic_cbks_t *table) {
    return register_checked(table, sapi_nox_basic_register_cbks);
}

}  // extern "C"
