// Announce service: up to sixteen announces under ids 1..16, each an entry
// with the layer's own copy of its parameters and data. A start builds the
// stack's request from the entry; the stack's announce events (module 1,
// scheduler thread) move the entry's state, enable the announce once the
// stack has written what the request carries, and reach the application's
// table through module-11 messages 2-5 on the service task.
//
// Threads: the application functions run on the caller's thread,
// btsrv_sle_adv_cbk on the scheduler thread, the removal event on the
// service task; all of them take the lock of sle_srv_dd_internal.h around
// the list and the entries, and nothing else while they hold it.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sle_device_discovery.h"
#include "srv/sle_srv_dd_internal.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_dev_discovery.h"

namespace {

constexpr uint8_t kRequestVersion = 2;
// An announce with this role takes no connections: sle_set_announce_param leaves its four
// connection values at 0, and build_request sends no connection block.
constexpr uint8_t kRoleNoConnection = 2;
// Compared with >=, so mode 2 and every higher mode count as having a seek-response step in
// btsrv_sle_adv_cbk.
constexpr uint8_t kModeWithSeekResponse = 2;
constexpr uint8_t kEnable = 1;
constexpr uint8_t kDisable = 0;

// Stack announce events.
constexpr uint8_t kEvtParamsSet = 0;
constexpr uint8_t kEvtDataWritten = 1;
constexpr uint8_t kEvtRspWritten = 2;
constexpr uint8_t kEvtEnabled = 3;
constexpr uint8_t kEvtDisabled = 4;
constexpr uint8_t kEvtRemoved = 5;
constexpr uint8_t kEvtTerminated = 7;

sle_discovery_scan_manager_t &mgr() { return g_btsrv_sle_discovery_scan_manager; }

bool id_ok(uint8_t id) { return id >= kAnnounceIdMin && id <= kAnnounceIdMax; }

uint32_t invalid_id() {
    BT_LOGE("discovery id is invalid.\r\n");
    return SLE_ERR_INVALID_PARAM;
}

sle_announce_entry_t *next_entry(const sle_announce_entry_t *e) {
    return static_cast<sle_announce_entry_t *>(bt_sdk_list_next(e));
}

// Under the lock.
sle_announce_entry_t *find_entry(uint8_t id) {
    // The returned pointer holds good until the lock is released. After that another thread may
    // delete the entry, so callers that unlock must look the id up again.
    for (auto *e = static_cast<sle_announce_entry_t *>(mgr().list.first); e != nullptr; e = next_entry(e)) {
        if (e->id == id) return e;
    }
    return nullptr;
}

// Under the lock: the entry of the id, or a new idle one appended (*created
// set); null when none can be made.
sle_announce_entry_t *find_or_create_entry(uint8_t id, bool *created) {
    *created = false;
    if (sle_announce_entry_t *e = find_entry(id)) return e;
    auto *e = static_cast<sle_announce_entry_t *>(bt_sdk_list_node_create(sizeof(sle_announce_entry_t)));
    if (e == nullptr) return nullptr;
    e->id = id;
    // Reached when find_entry found nothing, so an id has at most one entry. The count moves
    // together with the list, here and in delete_entry.
    bt_sdk_list_add_tail(&mgr().list, e);
    mgr().count++;
    *created = true;
    return e;
}

// Pointers and lengths are cleared together because build_request takes a non-zero length as the
// sign that a block exists. The entry itself stays usable, without data.
void free_data(sle_announce_entry_t *e) {
    bt_os_free(e->announce_data);
    bt_os_free(e->seek_rsp_data);
    e->announce_data = nullptr;
    e->seek_rsp_data = nullptr;
    e->announce_data_len = 0;
    e->seek_rsp_data_len = 0;
}

// Under the lock: the entry leaves the list and is freed with its copies.
void delete_entry(sle_announce_entry_t *e) {
    free_data(e);
    bt_os_free(e->ext_param);
    // The node is unlinked before it is freed, and the pointer passed in is dead when this
    // returns.
    bt_sdk_list_remove(&mgr().list, e);
    bt_sdk_list_node_free(e);
    mgr().count--;
}

// A heap copy of n bytes (n > 0), or null.
uint8_t *copy_of(const uint8_t *from, size_t n) {
    // Null stands for a failed allocation as well as a failed copy, so callers report both as an
    // allocation failure. The caller owns the block.
    auto *p = static_cast<uint8_t *>(bt_os_new(uint32_t(n)));
    if (p != nullptr && memcpy_s(p, n, from, n) != 0) {
        bt_os_free(p);
        return nullptr;
    }
    return p;
}

void send_enable(uint8_t id, uint8_t enable, uint32_t *result) {
    // The record goes to the stack as raw bytes, so the field order matters: switch first, then
    // the id. The result tells whether the request was taken; the outcome arrives later as an
    // enabled or disabled event.
    const nox_adv_enable_t req{enable, id, 0, 0};
    *result = uapi_nox_enable_adv(reinterpret_cast<const uint8_t *>(&req));
}

// A start request and the blocks this call made for it (the user API
// writes none of its own into the caller's record).
struct StartRequest {
    nox_adv_param_t req{};
    // Frees whatever the build got as far as making, so it serves a half-built request as well as
    // a sent one. The reset drops the freed pointers and the lengths that went with them.
    void release() {
        bt_os_free(req.conn_param);
        bt_os_free(req.ext_param);
        bt_os_free(req.adv_data);
        bt_os_free(req.scan_rsp_data);
        req = nox_adv_param_t{};
    }
};

// The build runs under the lock, where nothing may be logged, so it reports its failure as a
// value. sle_start_announce turns that into a log line and an error code after unlocking.
enum class BuildFail { kNone, kConnAlloc, kExtAlloc, kDataAlloc, kDataCopy };

// Under the lock: the request of the entry, with fresh copies of its blocks.
BuildFail build_request(const sle_announce_entry_t &e, StartRequest &s, uint32_t *failed_len) {
    // On failure the blocks made so far stay in the request, and the caller must call release() on
    // every path. The copies are separate from the entry's, so the application may replace the
    // entry's data while the stack reads the request.
    nox_adv_param_t &r = s.req;
    r.version = kRequestVersion;
    r.adv_level = e.announce_level;
    r.adv_handle = e.announce_handle;
    r.adv_mode = e.announce_mode;
    r.adv_gt_role = e.announce_gt_role;
    r.interval_min = e.interval_min;
    r.interval_max = e.interval_max;
    r.channel_map = e.channel_map;
    r.tx_power = e.tx_power;
    r.own_addr = e.own_addr;
    r.peer_addr = e.peer_addr;
    if (e.announce_gt_role != kRoleNoConnection) {
        r.conn_param = static_cast<uint8_t *>(bt_os_new(NOX_ADV_CONN_PARAM_LEN));
        if (r.conn_param == nullptr) {
            *failed_len = NOX_ADV_CONN_PARAM_LEN;
            return BuildFail::kConnAlloc;
        }
        // u16 interval min, u16 interval max, u16 latency, u16 supervision time-out, two u16 0.
        runtime::ByteWriter w(std::span<uint8_t>(r.conn_param, NOX_ADV_CONN_PARAM_LEN));
        // Each value goes out low byte first: an interval of 0x0064 becomes the bytes 64 00. The
        // six values fill 12 bytes.
        w.u16le(e.conn_interval_min);
        w.u16le(e.conn_interval_max);
        w.u16le(e.conn_max_latency);
        w.u16le(e.conn_supervision_timeout);
        w.u16le(0);
        w.u16le(0);
    }
    if (e.ext_param != nullptr) {
        r.ext_param = copy_of(e.ext_param, NOX_ADV_EXT_PARAM_LEN);
        if (r.ext_param == nullptr) {
            *failed_len = NOX_ADV_EXT_PARAM_LEN;
            return BuildFail::kExtAlloc;
        }
    }
    r.adv_data_len = e.announce_data_len;
    r.scan_rsp_data_len = e.seek_rsp_data_len;
    const std::pair<const uint8_t *, uint16_t> blocks[] = {{e.announce_data, e.announce_data_len},
                                                           {e.seek_rsp_data, e.seek_rsp_data_len}};
    for (size_t i = 0; i < 2; ++i) {
        // A length of 0 means no block: the request's pointer stays null and nothing is allocated.
        if (blocks[i].second == 0) continue;
        auto *p = static_cast<uint8_t *>(bt_os_new(blocks[i].second));
        if (p == nullptr) {
            *failed_len = blocks[i].second;
            return BuildFail::kDataAlloc;
        }
        // The block is hung on the request before it is filled, so release() frees it even when
        // the copy below fails.
        if (i == 0) {
            r.adv_data = p;
        } else {
            r.scan_rsp_data = p;
        }
        // A non-zero length with a null source is treated as a failed copy, which
        // sle_start_announce returns as SLE_ERR_COPY.
        if (blocks[i].first == nullptr || memcpy_s(p, blocks[i].second, blocks[i].first, blocks[i].second) != 0) {
            return BuildFail::kDataCopy;
        }
    }
    return BuildFail::kNone;
}

}  // namespace

// Called by the module-11 handler before the application's removal slot, so an entry that was
// listed is already gone when the application hears of it.
void sle_announce_removed(uint8_t id) {
    bool created = false;
    bool none = false;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        sle_announce_entry_t *e = find_or_create_entry(id, &created);
        none = e == nullptr;
        if (e != nullptr && !created) delete_entry(e);
    }
    if (none) BT_LOGE("sle remove announce disc info is NULL.\r\n");
}

extern "C" {

// Replaces both blocks of the id at once and creates the entry if needed, so data may be set
// before or after the parameters. An announce already started keeps what its request carried; the
// new data goes out with the next start.
uint32_t sle_set_announce_data(uint8_t announce_id, const sle_announce_data_t *data) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (data == nullptr) {
        BT_LOGE("set discovery data pointer is null.\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (!id_ok(announce_id)) return invalid_id();
    // Records what went wrong under the lock, so that the switch at the end can log it once the
    // lock is released.
    enum class Fail { kNone, kNoEntry, kAlloc, kDataCopy, kRspCopy } fail = Fail::kNone;
    uint32_t failed_len = 0;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        bool created = false;
        sle_announce_entry_t *e = find_or_create_entry(announce_id, &created);
        if (e == nullptr) {
            fail = Fail::kNoEntry;
        } else {
            // The old copies go first, and a call that passes announce data alone also drops the
            // earlier seek-response data. If a new copy then fails, the entry remains with no
            // data.
            if (!created) free_data(e);
            const std::pair<const uint8_t *, uint16_t> blocks[] = {{data->announce_data, data->announce_data_len},
                                                                   {data->seek_rsp_data, data->seek_rsp_data_len}};
            // Both copies are held here until both have succeeded, so the entry does not end up
            // with one new block, or with a length that has no block.
            uint8_t *copies[2] = {nullptr, nullptr};
            for (size_t i = 0; i < 2 && fail == Fail::kNone; ++i) {
                if (blocks[i].second == 0) continue;
                copies[i] = static_cast<uint8_t *>(bt_os_new(blocks[i].second));
                if (copies[i] == nullptr) {
                    fail = Fail::kAlloc;
                    failed_len = blocks[i].second;
                } else if (blocks[i].first == nullptr ||
                           memcpy_s(copies[i], blocks[i].second, blocks[i].first, blocks[i].second) != 0) {
                    fail = i == 0 ? Fail::kDataCopy : Fail::kRspCopy;
                }
            }
            if (fail == Fail::kNone) {
                e->announce_data = copies[0];
                e->seek_rsp_data = copies[1];
                e->announce_data_len = data->announce_data_len;
                e->seek_rsp_data_len = data->seek_rsp_data_len;
            } else {
                bt_os_free(copies[0]);
                bt_os_free(copies[1]);
                // An entry made by this call is taken back. One that was there before stays, with
                // its parameters and state.
                if (created) delete_entry(e);
            }
        }
    }
    // The failures that break out of this switch share SLE_ERR_ALLOC, including a null source with
    // a non-zero length. The log line tells them apart.
    switch (fail) {
        case Fail::kNone:
            return 0;
        case Fail::kNoEntry:
            BT_LOGE("sle set announce data disc info is NULL.\r\n");
            return SLE_ERR_NOT_FOUND;
        case Fail::kAlloc:
            BT_LOGE("set discovery data alloc failed, length:%d\n", int(failed_len));
            break;
        case Fail::kDataCopy:
            BT_LOGE("set discovery data mem copy failed");
            break;
        case Fail::kRspCopy:
            BT_LOGE("set scan rsp data mem copy failed");
            break;
    }
    return SLE_ERR_ALLOC;
}

// Stores the parameters for the next start and sends nothing to the stack. Data, state and the
// sent_ values of an existing entry are left alone, so a running announce is not disturbed.
uint32_t sle_set_announce_param(uint8_t announce_id, const sle_announce_param_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("set discovery param pointer is null.\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (!id_ok(announce_id)) return invalid_id();
    const int tx = param->tx_power;
    // Accepts -127 to 20 and the single value 127. For example 20 and 127 pass, while 21, 126 and
    // -128 are refused.
    if (tx == -128 || (tx > 20 && tx < 127)) {
        BT_LOGE("announce tx power id is error -127~20, 127\r\n");
        return SLE_ERR_INVALID_PARAM;
    }
    printf("[ACore] sle set announce param, handle:%x, mode:%x, min_interval:%x, max_interval:%x, tx_power: %d\r\n",
           param->announce_handle, param->announce_mode, unsigned(param->interval_min),
           unsigned(param->interval_max), tx);
    // Bytes 0, 4 and 5 are printed and the three between them are masked, to keep the full address
    // out of the log.
    printf("[ACore] sle set announce param, own addr:0x%02x:**:**:**:%02x:%02x\r\n", param->own_addr.addr[0],
           param->own_addr.addr[4], param->own_addr.addr[5]);
    printf("[ACore] sle set announce param, peer addr:0x%02x:**:**:**:%02x:%02x\r\n", param->peer_addr.addr[0],
           param->peer_addr.addr[4], param->peer_addr.addr[5]);
    // The local address is read before the lock: the read waits for the
    // scheduler thread, which takes the lock itself.
    static constexpr uint8_t kNoAddress[6] = {};
    // An own address of six zero bytes asks for the local address, whatever its type says.
    const bool own_is_local = memcmp(param->own_addr.addr, kNoAddress, sizeof kNoAddress) == 0;
    sle_addr_t local{};
    // A failed read is not an error here: the announce then keeps an all-zero own address.
    if (own_is_local && sle_get_local_addr(&local) != 0) local = sle_addr_t{};
    bool no_entry = false;
    bool ext_failed = false;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        bool created = false;
        sle_announce_entry_t *e = find_or_create_entry(announce_id, &created);
        if (e == nullptr) {
            no_entry = true;
        } else {
            // Cleared first because some fields below are set conditionally. If an id was set up
            // with connection values and is now given role 2, those values would otherwise survive
            // from the earlier call.
            if (!created) {
                bt_os_free(e->ext_param);
                e->ext_param = nullptr;
                e->announce_handle = e->announce_mode = e->announce_gt_role = e->announce_level = 0;
                e->interval_min = e->interval_max = 0;
                e->channel_map = 0;
                e->tx_power = 0;
                e->own_addr = e->peer_addr = sle_addr_t{};
                e->conn_interval_min = e->conn_interval_max = e->conn_max_latency = e->conn_supervision_timeout = 0;
            }
            e->announce_handle = param->announce_handle;
            e->announce_mode = param->announce_mode;
            e->announce_gt_role = param->announce_gt_role;
            e->announce_level = param->announce_level;
            e->interval_min = param->interval_min;
            e->interval_max = param->interval_max;
            e->channel_map = param->channel_map;
            e->tx_power = param->tx_power;
            e->own_addr.type = param->own_addr.type;
            e->peer_addr.type = param->peer_addr.type;
            if (param->announce_gt_role != kRoleNoConnection) {
                e->conn_interval_min = param->conn_interval_min;
                e->conn_interval_max = param->conn_interval_max;
                e->conn_max_latency = param->conn_max_latency;
                e->conn_supervision_timeout = param->conn_supervision_timeout;
            }
            if (param->ext_param != nullptr) {
                // No length comes with this pointer: the caller must supply at least
                // NOX_ADV_EXT_PARAM_LEN readable bytes.
                e->ext_param = copy_of(param->ext_param, NOX_ADV_EXT_PARAM_LEN);
                ext_failed = e->ext_param == nullptr;
            }
            if (!ext_failed) {
                // The local address replaces the type as well as the bytes, overriding the type
                // stored above.
                e->own_addr = own_is_local ? local : param->own_addr;
                memcpy_s(e->peer_addr.addr, sizeof e->peer_addr.addr, param->peer_addr.addr,
                         sizeof param->peer_addr.addr);
            }
        }
    }
    if (no_entry) {
        BT_LOGE("sle set announce param disc info is NULL.\r\n");
        return SLE_ERR_NOT_FOUND;
    }
    if (ext_failed) {
        BT_LOGE(" sle set announce param ext param alloc failed, length:%lu\n",
                static_cast<unsigned long>(NOX_ADV_EXT_PARAM_LEN));
        return SLE_ERR_ALLOC;
    }
    return 0;
}

// Returning 0 means the stack took the request, not that the announce is running. The steps then
// come back through btsrv_sle_adv_cbk, which enables the announce, and the application learns the
// result in announce_enable_cb.
uint32_t sle_start_announce(uint8_t announce_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (!id_ok(announce_id)) return invalid_id();
    printf("[ACore] sle start announce in, adv_id:%x\r\n", announce_id);
    enum class Fail { kNone, kNoEntry, kBusy, kBuild } fail = Fail::kNone;
    BuildFail build = BuildFail::kNone;
    uint32_t failed_len = 0;
    // Declared outside the locked block because the request is built under the lock but sent and
    // released after it.
    StartRequest s;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        sle_announce_entry_t *e = find_entry(announce_id);
        if (e == nullptr) {
            fail = Fail::kNoEntry;
        } else if (e->announce_state != kAnnounceIdle) {
            fail = Fail::kBusy;
        } else {
            build = build_request(*e, s, &failed_len);
            // A failed build leaves the state idle, so the same id can be started again.
            if (build != BuildFail::kNone) {
                fail = Fail::kBuild;
            } else {
                // Set before the request is sent, because the stack's events may arrive on the
                // scheduler thread before uapi_nox_set_adv returns, and step events are ignored
                // unless the entry is starting.
                e->announce_state = kAnnounceStarting;
                // The callback judges the steps by these values, not by the current ones. If the
                // application set new data of another length while the start is under way, the
                // current lengths would point to the wrong last step.
                e->sent_mode = e->announce_mode;
                e->sent_data_len = e->announce_data_len;
                e->sent_rsp_len = e->seek_rsp_data_len;
            }
        }
    }
    uint32_t ret = 0;
    switch (fail) {
        case Fail::kNoEntry:
            BT_LOGE("discovery id is not active, please set param first.\r\n");
            return SLE_ERR_INVALID_PARAM;
        case Fail::kBusy:
            BT_LOGE("discovery id is discoverying, please stop first.\r\n");
            return SLE_ERR_WRONG_STATE;
        case Fail::kBuild:
            switch (build) {
                case BuildFail::kConnAlloc:
                    BT_LOGE("start discovery conn param alloc failed, length:%lu\n",
                            static_cast<unsigned long>(failed_len));
                    ret = SLE_ERR_ALLOC;
                    break;
                case BuildFail::kExtAlloc:
                    BT_LOGE("start discovery ext param alloc failed, length:%lu\n", static_cast<unsigned long>(failed_len));
                    ret = SLE_ERR_ALLOC;
                    break;
                case BuildFail::kDataAlloc:
                    BT_LOGE("start discovery alloc failed, length:%d\n", int(failed_len));
                    ret = SLE_ERR_ALLOC;
                    break;
                default:
                    BT_LOGE("start discovery data memcpy failed\n");
                    ret = SLE_ERR_COPY;
                    break;
            }
            s.release();
            return ret;
        case Fail::kNone:
            break;
    }
    const uint32_t n = uapi_nox_set_adv(&s.req);
    // Freed whether or not the call succeeded, so this relies on uapi_nox_set_adv having finished
    // with the blocks when it returns.
    s.release();
    if (n != 0) {
        BT_LOGE("uapi sle start discovery = %d failed\r\n", int(n));
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        // Looked up again because the lock was released in between: the entry may be gone, or an
        // event may have moved its state, which must not be overwritten.
        if (sle_announce_entry_t *e = find_entry(announce_id); e != nullptr && e->announce_state == kAnnounceStarting) {
            e->announce_state = kAnnounceIdle;
        }
        return SLE_ERR_BASE + n;
    }
    return 0;
}

// Asks the stack to disable and leaves the state as it is. The entry turns idle when the disabled
// event reports status 0, so a start made before that is still refused as busy.
uint32_t sle_stop_announce(uint8_t announce_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (!id_ok(announce_id)) return invalid_id();
    printf("[ACore] sle stop announce in, adv_id:%x\r\n", announce_id);
    bool found = false;
    uint32_t state = kAnnounceIdle;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        if (const sle_announce_entry_t *e = find_entry(announce_id)) {
            found = true;
            state = e->announce_state;
        }
    }
    if (!found) {
        BT_LOGE("discovery id is not active, please set param first.\r\n");
        return SLE_ERR_INVALID_PARAM;
    }
    if (state != kAnnounceOn) {
        BT_LOGE("discovery id(%d) is stopped, please start first.\r\n", announce_id);
        return SLE_ERR_WRONG_STATE;
    }
    uint32_t n = 0;
    send_enable(announce_id, kDisable, &n);
    if (n != 0) {
        BT_LOGE("uapi sle stop discovery = %d failed\r\n", int(n));
        return SLE_ERR_BASE + n;
    }
    BT_LOGI("discovery id(%d) disable.\r\n", announce_id);
    return 0;
}

// The entry stays listed until the stack's removal event has passed through the service task to
// sle_announce_removed. An id without an entry is still handed to the stack.
uint32_t sle_remove_announce(uint8_t announce_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (!id_ok(announce_id)) return invalid_id();
    printf("[ACore] sle remove announce in, adv_id:%x\r\n", announce_id);
    bool announcing = false;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        const sle_announce_entry_t *e = find_entry(announce_id);
        announcing = e != nullptr && e->announce_state == kAnnounceOn;
    }
    if (announcing) {
        // The stack would refuse it without a word, and no removal would
        // ever be reported.
        BT_LOGE("discovery id is discoverying, please stop first.\r\n");
        return SLE_ERR_WRONG_STATE;
    }
    return uapi_nox_remove_adv(announce_id);
}

// Called by btsrv_sle_adv_cbk after it has released the lock. The announce counts as on when the
// enabled event arrives, not when this returns.
void btsrv_sle_enable_adv(uint8_t announce_id) {
    uint32_t n = 0;
    send_enable(announce_id, kEnable, &n);
    if (n != 0) BT_LOGE("uapi sle start discovery = %d failed\r\n", int(n));
    BT_LOGI("discovery id(%d) enable.\r\n", announce_id);
}

void btsrv_sle_adv_cbk(uint8_t event, void *result) {
    if (result == nullptr) {
        BT_LOGE("sle adv cbk result is null, event:%d.\r\n", event);
        return;
    }
    // Works on a copy of the stack's record; the result pointer must cover a whole
    // nox_adv_result_t.
    nox_adv_result_t r;
    memcpy_s(&r, sizeof r, result, sizeof r);
    printf("[ACore] sle adv cbk in, event:%x status:%x\r\n", event, r.status);
    bool found = false;
    // The switch below decides under the lock and records its decision in these flags; the
    // enabling and posting follow after unlocking. No event sets both flags.
    bool enable = false;
    bool post = false;
    uint32_t type = 0;
    uintptr_t second = r.status;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        sle_announce_entry_t *e = find_entry(r.adv_handle);
        found = e != nullptr;
        if (found) {
            const bool starting = e->announce_state == kAnnounceStarting;
            // The stack's last step for the request sent: the parameters when
            // it carried no announce data, the announce data when it carried
            // no seek-response data to write, else the seek-response data.
            const bool has_rsp_step = e->sent_mode >= kModeWithSeekResponse && e->sent_rsp_len != 0;
            switch (event) {
                case kEvtParamsSet:
                case kEvtDataWritten:
                case kEvtRspWritten:
                    // A step that arrives when no start is under way is dropped: neither flag is
                    // set, so nothing is enabled or posted.
                    if (!starting) break;
                    if (r.status != 0) {
                        // A refused step ends the start: nothing is enabled.
                        e->announce_state = kAnnounceIdle;
                        // Uses the same message as the enabled event, so the application gets a
                        // failed start in announce_enable_cb with the failing step's status.
                        post = true;
                        type = kDdMsgAnnounceEnable;
                    } else if (event == kEvtParamsSet) {
                        enable = e->sent_data_len == 0;
                    } else if (event == kEvtDataWritten) {
                        enable = !has_rsp_step;
                    } else {
                        enable = has_rsp_step;
                    }
                    break;
                case kEvtEnabled:
                    // A refused enable returns the entry to idle so that it can be started again.
                    // Both outcomes are posted, and the status tells them apart.
                    e->announce_state = r.status == 0 ? kAnnounceOn : kAnnounceIdle;
                    post = true;
                    type = kDdMsgAnnounceEnable;
                    break;
                case kEvtDisabled:
                    // When the stack refuses the disable, the entry keeps its state and
                    // sle_stop_announce can be tried again. The application is told either way.
                    if (r.status == 0) e->announce_state = kAnnounceIdle;
                    post = true;
                    type = kDdMsgAnnounceDisable;
                    break;
                case kEvtRemoved:
                    // The entry is left alone here; the service task deletes it when it handles
                    // this message.
                    post = true;
                    type = kDdMsgAnnounceRemove;
                    break;
                case kEvtTerminated:
                    e->announce_state = kAnnounceIdle;
                    post = true;
                    type = kDdMsgAnnounceTerminal;
                    // The terminal slot takes the id alone, so no status is passed on.
                    second = 0;
                    break;
                default:
                    break;
            }
        }
    }
    // Events for ids whose entries btsrv_sle_stop_adv has already deleted end here, so the
    // application gets no message for them.
    if (!found) {
        BT_LOGE("cannot find discovery info, handle: 0x%02x.\r\n", r.adv_handle);
        return;
    }
    BT_LOGI("[SLE ADV CBK] event: %d.\r\n", event);
    if (enable) btsrv_sle_enable_adv(r.adv_handle);
    if (post) sle_dd_post(type, r.adv_handle, second);
}

// disable_sle calls this after leaving the on state, so new application calls are already refused.
// It forgets each announce and then asks the stack to stop the ones in use.
void btsrv_sle_stop_adv(void) {
    std::vector<uint8_t> running;
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        // Goes by id and looks each one up afresh, because delete_entry frees the node a walk
        // along the list would have to continue from.
        for (uint8_t id = kAnnounceIdMin; id <= kAnnounceIdMax; ++id) {
            sle_announce_entry_t *e = find_entry(id);
            if (e == nullptr) continue;
            // Ids still starting are included as well as those that are on. They are noted before
            // the entry is deleted, since the disable requests must wait until the lock is
            // released.
            if (e->announce_state != kAnnounceIdle) running.push_back(id);
            delete_entry(e);
        }
        mgr().list = bt_sdk_list_t{nullptr, nullptr};
    }
    for (uint8_t id : running) {
        uint32_t n = 0;
        send_enable(id, kDisable, &n);
        // A refusal is logged and the loop goes on, so one failing id does not keep the others
        // from being stopped.
        if (n != 0) BT_LOGE("btsrv sle stop adv id = %d failed\r\n", id);
    }
}

}  // extern "C"
