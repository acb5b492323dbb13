// Seek service: the kept seek parameters, one seek at a time, and the seek
// results. A start hands the parameters down; once the stack reports them
// set (module 2, scheduler thread) the layer enables seeking itself. Each
// report becomes a heap sle_seek_result_t posted as module-11 type 8: to the
// seek-result task where the build carries it, else to the service task.
//
// Threads: the application functions run on the caller's thread, the
// module-2 slots on the scheduler thread. The kept parameters are read and
// written under the lock of sle_srv_dd_internal.h; `seeking` is an atomic
// byte outside it.
#include <string.h>

#include <array>
#include <mutex>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sle_device_discovery.h"
#include "srv/sle_scan_result_report_task.h"
#include "srv/sle_srv_dd_internal.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_dev_discovery.h"

// The seek-result task, where the build carries it.
extern "C" uint32_t btsrv_send_sle_scan_result_msg(uint32_t msg_id, uint32_t type, uintptr_t p0, uintptr_t p1,
                                                   uintptr_t p2) __attribute__((weak));

namespace {

constexpr uint8_t kPhyMask = 0x07;
constexpr uint8_t kSeekPhyEntries = 3;
constexpr size_t kSeekRequestLen = sizeof(nox_scan_param_t) + kSeekPhyEntries * sizeof(nox_scan_phy_param_t);
static_assert(kSeekRequestLen == 21, "the seek request is 21 bytes");

// Stack seek events.
constexpr uint8_t kEvtParamsSet = 8;
constexpr uint8_t kEvtEnabled = 9;
constexpr uint8_t kEvtDisabled = 10;

sle_discovery_scan_manager_t &mgr() { return g_btsrv_sle_discovery_scan_manager; }

uint8_t kept_filter_duplicates() {
    std::lock_guard<std::mutex> lock(sle_dd_lock());
    return mgr().seek_param.filter_duplicates;
}

uint32_t send_scan_enable(uint8_t enable) {
    const nox_scan_enable_t req{enable, kept_filter_duplicates()};
    return uapi_nox_enable_scan(reinterpret_cast<const uint8_t *>(&req));
}

}  // namespace

extern "C" {

uint32_t sle_set_seek_param(const sle_seek_param_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("set scan param pointer is null.\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    if ((param->seek_phys & kPhyMask) == 0) {
        BT_LOGE("set scan param phys err.\r\n");
        return SLE_ERR_INVALID_PARAM;
    }
    std::lock_guard<std::mutex> lock(sle_dd_lock());
    mgr().seek_param = *param;
    return 0;
}

uint32_t sle_start_seek(void) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (mgr().seeking.load() == 1) {
        BT_LOGE("device is scaning, please stop first.\r\n");
        return SLE_ERR_WRONG_STATE;
    }
    auto *req = static_cast<uint8_t *>(bt_os_new(kSeekRequestLen));
    if (req == nullptr) {
        BT_LOGE("start device seek alloc failed, length:%d\n", int(kSeekRequestLen));
        return SLE_ERR_ALLOC;
    }
    {
        std::lock_guard<std::mutex> lock(sle_dd_lock());
        const sle_seek_param_t &p = mgr().seek_param;
        // Three PHY entries are filled; the count of 1 sends only the first,
        // with the whole PHY mask.
        runtime::ByteWriter w(std::span<uint8_t>(req, kSeekRequestLen));
        w.u8(p.own_addr_type);
        w.u8(p.seek_filter_policy);
        w.u8(1);
        for (uint8_t i = 0; i < kSeekPhyEntries; ++i) {
            w.u8(p.seek_phys);
            w.u8(p.seek_type[i]);
            w.u16le(p.seek_interval[i]);
            w.u16le(p.seek_window[i]);
        }
    }
    const uint32_t n = uapi_nox_set_scan(req);
    bt_os_free(req);
    if (n != 0) {
        BT_LOGE("uapi sle start device seek = %d failed\r\n", int(n));
        return SLE_ERR_BASE + n;
    }
    return 0;
}

uint32_t btsrv_sle_stop_scan(void) {
    if (mgr().seeking.load() != 1) {
        BT_LOGE("device is not scaning, please start first.\r\n");
        return SLE_ERR_WRONG_STATE;
    }
    const uint32_t n = send_scan_enable(0);
    if (n != 0) {
        BT_LOGE("uapi sle stop device seek = %d failed\r\n", int(n));
        return SLE_ERR_BASE + n;
    }
    return 0;
}

uint32_t sle_stop_seek(void) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    uint32_t r = btsrv_sle_stop_scan();
    if (r == 0) {
        BT_LOGI("stop device seek.\r\n");
        return 0;
    }
    BT_LOGE("uapi sle stop device seek failed ret: 0x%x\r\n", unsigned(r));
    if (r < SLE_ERR_BASE) r += SLE_ERR_BASE;
    return r;
}

void btsrv_sle_enable_scan(void) {
    const uint32_t n = send_scan_enable(1);
    if (n == 0) {
        BT_LOGI("start device seek.\r\n");
    } else {
        BT_LOGE("uapi sle start device seek = %d failed\r\n", int(n));
    }
}

void btsrv_sle_scan_cbk(uint8_t event, uint8_t status) {
    BT_LOGD("[SLE SCAN CBK] event: %d.\r\n", event);
    switch (event) {
        case kEvtParamsSet:
            if (status == 0) {
                btsrv_sle_enable_scan();
            } else {
                // The stack dropped the new parameters: enabling now would
                // seek with the old ones and report success.
                BT_LOGE("sle seek param set failed, status:0x%x, seek not enabled.\r\n", status);
                sle_dd_post(kDdMsgSeekEnable, status, 0);
            }
            break;
        case kEvtEnabled:
            if (status == 0) mgr().seeking.store(1);
            sle_dd_post(kDdMsgSeekEnable, status, 0);
            break;
        case kEvtDisabled:
            if (status == 0) mgr().seeking.store(0);
            sle_dd_post(kDdMsgSeekDisable, status, 0);
            break;
        default:
            break;
    }
}

void btsrv_sle_free_seek_result(struct sle_seek_result *result) {
    if (result == nullptr) return;
    bt_os_free(result->data);
    bt_os_free(result);
}

void btsrv_sle_adv_report_cbk(void *report) {
    if (report == nullptr) return;
    const auto *r = static_cast<const nox_adv_report_info_t *>(report);
    auto *result = static_cast<sle_seek_result_t *>(bt_os_new(sizeof(sle_seek_result_t)));
    if (result == nullptr) {
        BT_LOGE("sel srv adv_report_cbk result info new memory failed.\r\n");
        return;
    }
    memset_s(result, sizeof *result, 0, sizeof *result);
    result->event_type = r->event_type;
    result->addr.type = r->addr_type;
    memcpy_s(result->addr.addr, sizeof result->addr.addr, r->addr, sizeof r->addr);
    result->direct_addr.type = r->direct_addr_type;
    memcpy_s(result->direct_addr.addr, sizeof result->direct_addr.addr, r->direct_addr, sizeof r->direct_addr);
    result->rssi = uint8_t(r->rssi);
    result->data_status = r->data_status;
    result->data_length = r->data_len;
    if (r->data_len != 0) {
        result->data = static_cast<uint8_t *>(bt_os_new(r->data_len));
        if (result->data == nullptr) {
            BT_LOGE("sel srv adv_report_cbk result info new memory failed.\r\n");
            bt_os_free(result);
            return;
        }
        memcpy_s(result->data, r->data_len, r->data, r->data_len);
    }
    const auto p = reinterpret_cast<uintptr_t>(result);
    const uint32_t ret = btsrv_send_sle_scan_result_msg != nullptr
                             ? btsrv_send_sle_scan_result_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, kDdMsgSeekResult, p, 0, 0)
                             : btsrv_send_simple_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, kDdMsgSeekResult, p, 0, 0);
    if (ret != 0) {
        BT_LOGE("sle srv adv_report_cbk result send bt_service failed, ret %d\r\n", int(ret));
        btsrv_sle_free_seek_result(result);
    }
}

}  // extern "C"
