// Announce/seek service, its core: the layer's on/off state, enable_sle and
// disable_sle, the module-11 handler with the application's announce/seek
// table, and the local device. Announcing is in sle_srv_dd_announce.cpp,
// seeking in sle_srv_dd_seek.cpp; their shared state and its lock in
// sle_srv_dd_internal.h.
//
// Threads: enable_sle, disable_sle and the local-device functions run on the
// application's thread; sle_enable_cmp_cbk runs on it too, inside the
// stack's enable; sle_disable_cmp_cbk and btsrv_sle_dfr_cbk run on the
// scheduler thread; the module-11 handler and every application slot run on
// the service task, except seek results (type 8), which the handler gets on
// the seek-result task where the build carries it. The state and the
// table's slots are atomic, each slot read whole; the lock here belongs to
// the wait for the stack's cleanup.
#include "sle_device_discovery.h"

#include <stdio.h>
#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "bounds_checked.h"
#include "data/nv_store.h"
#include "nox_database.h"
#include "os/bt_log.h"
#include "osal_timer_api.h"
#include "sle_connection_list.h"
#include "srv/sle_scan_result_report_task.h"
#include "srv/sle_srv_dd_internal.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_dev_discovery.h"
#include "uapi_nox_manager.h"
#include "uapi_nox_sm.h"

namespace {

constexpr uint8_t kSleOff = 0;
constexpr uint8_t kSleDisabling = 1;
constexpr uint8_t kSleOn = 2;
constexpr uint8_t kSleEnabling = 3;


constexpr uint8_t kNameMax = 32;  // names are below this
constexpr uint32_t kDisableSettleMs = 200;
// Above every controller command's time-out (10.5 s after a Command
// Status), so a refused or unanswered reset has ended in its cleanup.
constexpr std::chrono::seconds kCleanupWait{15};

std::atomic<uint8_t> g_sle_enable{kSleOff};

// The application's table, one atomic slot per callback: the application
// may register again while the service task reads.
constexpr size_t kDdSlots = sizeof(sle_announce_seek_callbacks_t) / sizeof(void (*)(void));
using AnySlot = void (*)(void);
std::array<std::atomic<AnySlot>, kDdSlots> g_btsrv_sle_dd_cbks{};

template <typename F>
F dd_slot(F sle_announce_seek_callbacks_t::*member) {
    // Slots are stored in the table's order.
    static const sle_announce_seek_callbacks_t probe{};
    const size_t index = size_t(reinterpret_cast<const char *>(&(probe.*member)) -
                                reinterpret_cast<const char *>(&probe)) /
                         sizeof(AnySlot);
    return reinterpret_cast<F>(g_btsrv_sle_dd_cbks[index].load());
}

void dd_store(const sle_announce_seek_callbacks_t &table) {
    std::array<AnySlot, kDdSlots> raw{};
    memcpy_s(raw.data(), sizeof raw, &table, sizeof table);
    for (size_t i = 0; i < kDdSlots; ++i) g_btsrv_sle_dd_cbks[i].store(raw[i]);
}

// "Cleanup outstanding": set by disable_sle before the stack is asked to
// disable, cleared when the stack's cleanup reports. An enable waits for it,
// so that the cleanup of the last disable cannot be skipped. Never
// destroyed: the scheduler thread may report while the process exits.
struct CleanupMark {
    std::mutex mu;
    std::condition_variable cv;
    bool outstanding = false;
};
CleanupMark &cleanup_mark() {
    static CleanupMark *m = new CleanupMark;
    return *m;
}

void set_cleanup_outstanding(bool outstanding) {
    CleanupMark &m = cleanup_mark();
    {
        std::lock_guard<std::mutex> lock(m.mu);
        m.outstanding = outstanding;
    }
    m.cv.notify_all();
}

void wait_cleanup_done() {
    CleanupMark &m = cleanup_mark();
    std::unique_lock<std::mutex> lock(m.mu);
    if (m.cv.wait_for(lock, kCleanupWait, [&m] { return !m.outstanding; })) return;
    m.outstanding = false;
    lock.unlock();
    BT_LOGE("[Error] sle cleanup of the last disable did not report, enabling anyway!\n");
}

uint8_t status_byte(const void *status) { return status == nullptr ? 0xFF : *static_cast<const uint8_t *>(status); }

}  // namespace

// The seek-result task, where the build carries it (sle_scan_result_report_task.h).
extern "C" void btsrv_sle_scan_result_report_callback_reg(btsrv_msg_handler_t callback) __attribute__((weak));

sle_discovery_scan_manager_t g_btsrv_sle_discovery_scan_manager{};

std::mutex &sle_dd_lock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}

void sle_dd_post(uint32_t type, uintptr_t p1, uintptr_t p2) {
    btsrv_send_simple_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, type, p1, p2, 0);
}

extern "C" {

bool btsrv_is_sle_enable(void) { return g_sle_enable.load() == kSleOn; }

uint32_t sle_announce_seek_register_callbacks(const sle_announce_seek_callbacks_t *cbks) {
    sle_announce_seek_callbacks_t table{};
    if (cbks == nullptr || memcpy_s(&table, sizeof table, cbks, sizeof *cbks) != 0) {
        dd_store(sle_announce_seek_callbacks_t{});
        return SLE_ERR_COPY;
    }
    dd_store(table);
    return 0;
}

uint32_t sle_dev_manager_register_file_path(const char *path) { return bgh_register_file_path(path); }

void sle_enable_cmp_cbk(void *status) {
    const uint8_t st = status_byte(status);
    printf("[ACore] sle enable cbk in, result:%x\r\n", st);
    BT_LOGI("dev enable ret:%d.\r\n", st);
    if (btsrv_send_simple_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, kDdMsgEnable, st, 0, 0) != 0) {
        // The service task will not hear of it: the state is set here, and
        // sle_enable_cb is not called for this enable.
        g_sle_enable.store(st != 0 ? kSleOff : kSleOn);
        BT_LOGE("[Error] sle enable result not posted, state set to %d!\n", int(g_sle_enable.load()));
    }
}

void sle_disable_cmp_cbk(void *status) {
    const uint8_t st = status_byte(status);
    set_cleanup_outstanding(false);
    BT_LOGI("dev disable ret:%d.\r\n", st);
    btsrv_send_simple_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, kDdMsgDisable, st, 0, 0);
}

void btsrv_sle_dfr_cbk(void *code) {
    BT_LOGI("sle host dfr enter.\r\n");
    btsrv_send_simple_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, kDdMsgDfr, status_byte(code), 0, 0);
}

void btsrv_handle_sle_device_discovery_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) {
        BT_LOGE("sle device discovery msg is null\n");
        return;
    }
    const uint32_t status = uint32_t(msg->param1);
    const auto id = uint8_t(msg->param1);
    const auto id_status = uint32_t(msg->param2);
    switch (msg->param0) {
        case kDdMsgEnable:
            g_sle_enable.store(status != 0 ? kSleOff : kSleOn);
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::sle_enable_cb)) cb(status);
            break;
        case kDdMsgDisable:
            sle_delete_all_remote_device();
            g_btsrv_sle_discovery_scan_manager.seeking.store(0);
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::sle_disable_cb)) cb(status);
            break;
        case kDdMsgAnnounceEnable:
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::announce_enable_cb)) cb(id, id_status);
            break;
        case kDdMsgAnnounceDisable:
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::announce_disable_cb)) cb(id, id_status);
            break;
        case kDdMsgAnnounceTerminal:
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::announce_terminal_cb)) cb(id);
            break;
        case kDdMsgAnnounceRemove:
            sle_announce_removed(id);
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::announce_remove_cb)) cb(id, id_status);
            break;
        case kDdMsgSeekEnable:
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::seek_enable_cb)) cb(status);
            break;
        case kDdMsgSeekDisable:
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::seek_disable_cb)) cb(status);
            break;
        case kDdMsgSeekResult: {
            auto *result = reinterpret_cast<sle_seek_result_t *>(msg->param1);
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::seek_result_cb); cb != nullptr && result != nullptr) {
                cb(result);
            }
            btsrv_sle_free_seek_result(result);
            break;
        }
        case kDdMsgDfr:
            BT_LOGI("sle dfr callback evnet 0x%x.\n", unsigned(uint8_t(status)));
            if (auto cb = dd_slot(&sle_announce_seek_callbacks_t::dfr_cb)) cb();
            break;
        default:
            BT_LOGI("unhandled msg id %x\n", unsigned(msg->param0));
            break;
    }
}

void btsrv_sle_device_discovery_init(void) {
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_ANNOUNCE_SEEK, btsrv_handle_sle_device_discovery_msg);
    if (btsrv_sle_scan_result_report_callback_reg != nullptr) {
        btsrv_sle_scan_result_report_callback_reg(btsrv_handle_sle_device_discovery_msg);
    }
    nox_manager_cbks_t dev{sle_enable_cmp_cbk, sle_disable_cmp_cbk, nullptr, btsrv_sle_dfr_cbk};
    if (uapi_nox_dev_register_cbks(&dev) != 0) {
        BT_LOGE("sle device dev init failed.\n");
        return;
    }
    const nox_adv_cbks_t adv{btsrv_sle_adv_cbk};
    if (uapi_nox_adv_register_cbks(&adv) != 0) {
        BT_LOGE("sle device discovery init failed.\n");
        return;
    }
    const nox_scan_cbks_t scan{btsrv_sle_scan_cbk, btsrv_sle_adv_report_cbk};
    if (uapi_nox_scan_register_cbks(&scan) != 0) BT_LOGE("sle device discovery init failed.\n");
}

uint32_t enable_sle(void) {
    uint8_t off = kSleOff;
    if (!g_sle_enable.compare_exchange_strong(off, kSleEnabling)) {
        BT_LOGE("[Error] sle already enabled!\n");
        return SLE_ERR_FAIL;
    }
    wait_cleanup_done();
    nox_file_store_init();
    uint32_t ret = uapi_nox_init();
    if (ret != 0) {
        BT_LOGE("[Error] sle nox init failed:0x%x!\n", ret);
        g_sle_enable.store(kSleOff);
        return SLE_ERR_FAIL;
    }
    btsrv_sle_device_discovery_init();
    btsrv_sle_connection_init();
    btsrv_sle_transmission_init();
    btsrv_sle_ssapc_init();
    btsrv_sle_ssaps_init();
    btsrv_sle_hadm_init();
    btsrv_sle_factory_init();
    btsrv_sle_glp_init();
    ret = uapi_nox_enable();
    if (ret != 0) {
        BT_LOGE("[Error] sle nox enable failed:0x%x!\n", ret);
        g_sle_enable.store(kSleOff);
        return SLE_ERR_FAIL;
    }
    uapi_nox_recover_key(nullptr, 0);
    fputs("sle enable\r\n", stdout);
    return 0;
}

uint32_t disable_sle(void) {
    uint8_t on = kSleOn;
    if (!g_sle_enable.compare_exchange_strong(on, kSleDisabling)) {
        BT_LOGE("[Error] sle already disabled!\n");
        return SLE_ERR_FAIL;
    }
    btsrv_sle_stop_scan();
    btsrv_sle_stop_adv();
    btsrv_sle_ssapc_deinit();
    nox_file_store_deinit();
    btsrv_sle_ssaps_deinit();
    g_sle_enable.store(kSleOff);
    osal_msleep(kDisableSettleMs);
    // The cleanup may report before uapi_nox_disable returns.
    set_cleanup_outstanding(true);
    const uint32_t ret = uapi_nox_disable();
    if (ret != 0) {
        set_cleanup_outstanding(false);
        BT_LOGE("[Error] sle disable failed, reg 0x%x\n", ret);
        return ret;
    }
    return 0;
}

bool btsrv_sle_wait_disable_done(uint32_t timeout_ms) {
    CleanupMark &m = cleanup_mark();
    std::unique_lock<std::mutex> lock(m.mu);
    return m.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&m] { return !m.outstanding; });
}

uint32_t sle_set_local_addr(const sle_addr_t *addr) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addr == nullptr) {
        BT_LOGE("sle set public address pointer is null.\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (addr->type != 0) {
        BT_LOGE("sle only can set public addr now.\r\n");
        return SLE_ERR_INVALID_PARAM;
    }
    nox_database_set_addr(addr->addr);
    const uint32_t ret = uapi_nox_set_public_address(addr->addr);
    if (ret != 0) {
        BT_LOGE("uapi sle set public addr = %d failed\r\n", int(ret));
        return SLE_ERR_BASE + ret;
    }
    return 0;
}

uint32_t sle_get_local_addr(sle_addr_t *addr) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addr == nullptr) {
        BT_LOGE("sle get public address pointer is null.\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (addr->type != 0) {
        BT_LOGE("sle only can get public addr now.\r\n");
        return SLE_ERR_INVALID_PARAM;
    }
    const uint32_t ret = uapi_nox_get_public_address(addr);
    if (ret != 0) {
        BT_LOGE("uapi sle get public addr = %d failed\r\n", int(ret));
        return SLE_ERR_BASE + ret;
    }
    static constexpr uint8_t kNoAddress[6] = {};
    if (memcmp(addr->addr, kNoAddress, sizeof kNoAddress) == 0) {
        // The controller has not reported its address: the stored one.
        const nox_product_information_t *info = nox_get_product_information_config();
        if (info == nullptr || memcpy_s(addr->addr, sizeof addr->addr, info->addr, sizeof info->addr) != 0) {
            BT_LOGE("sle get public address memcpy fail.\n");
            return SLE_ERR_COPY;
        }
    }
    return 0;
}

uint32_t sle_set_local_name(const uint8_t *name, uint8_t len) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (name == nullptr) {
        BT_LOGE("sle set local name pointer is null.\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (len >= kNameMax) {
        BT_LOGE("sle set local name param error.\r\n");
        return SLE_ERR_INVALID_PARAM;
    }
    nox_product_information_t *info = nox_get_product_information_config();
    if (info == nullptr || memcpy_s(info->name, len, name, len) != 0) {
        BT_LOGE("sle set local name param memcpy fail.\n");
        return SLE_ERR_COPY;
    }
    info->name[len] = 0;
    return 0;
}

uint32_t sle_get_local_name(uint8_t *name, uint8_t *len) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (name == nullptr || len == nullptr) {
        BT_LOGE("sle get local name  param pointer is null.\r\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (*len >= kNameMax) {
        BT_LOGE("sle get local name param error.\r\n");
        return SLE_ERR_INVALID_PARAM;
    }
    const nox_product_information_t *info = nox_get_product_information_config();
    const uint8_t n = info == nullptr ? 0 : uint8_t(strnlen(reinterpret_cast<const char *>(info->name), sizeof info->name));
    if (info == nullptr || memcpy_s(name, *len, info->name, n) != 0) {
        BT_LOGE("sle get local name param memcpy fail.\n");
        return SLE_ERR_COPY;
    }
    *len = n;
    return 0;
}

}  // extern "C"
