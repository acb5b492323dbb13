// The SSAP manager: start and stop, SSAP's registration with the cs layer
// and its PDU sender, the transport link of each connection, and the flow
// control of application threads that send SSAP data.
#include "ssap/nox_ssap.h"

#include <atomic>
#include <cstring>
#include <semaphore>

#include "bounds_checked.h"
#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssapc.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "tm/nox_tm.h"

list_t g_ssap_service_range_list;
list_t g_ssap_item_list;
list_t g_ssap_tl_list;
uint16_t g_ssaps_mtu_default = SSAP_MTU_DEFAULT;

namespace {

// Flow-control settings: written by any thread, read on the scheduler
// thread and by application threads.
std::atomic<uint16_t> g_ssap_buff_max_size{100};
std::atomic<uint16_t> g_ssap_buff_busy_num{70};
std::atomic<uint16_t> g_ssap_buff_recover_num{50};
std::atomic<uint16_t> g_ssap_waitfor_time{SSAP_WAITFOR_OFF};

// The waiting thread's handle, null when none: set and cleared by the waiter
// under g_ssap_lock, cleared by the scheduler thread when it wakes it.
std::atomic<wait_handle_t *> g_ssap_handle{nullptr};

// Created at the first start and kept: a waiter may hold it across a stop.
std::atomic<osal_mutex *> g_ssap_lock{nullptr};

constexpr uint16_t kBusyPercent = 70;
constexpr uint16_t kRecoverPercent = 50;
constexpr uint8_t kWaitResultLen = 5;

struct QueuedLookup {
    uint16_t conn_handle;
    bool found;
    uint8_t queued;
};

cs_tl_t *link_of_addr(const uint8_t address[6]) {
    for (void *n = g_ssap_tl_list.first; n != nullptr; n = list_next(n)) {
        auto *l = static_cast<cs_tl_t *>(n);
        if (std::memcmp(l->addr, address, sizeof l->addr) == 0) return l;
    }
    return nullptr;
}

// Unlinks the link, ends its work with the reason and frees it.
void remove_link(cs_tl_t *link, uint8_t reason) {
    list_remove_at(&g_ssap_tl_list, link);
    cs_tl_done(link, reason);
    ssaps_drop_pendding_of_peer(link->addr);
    BT_LOGI("nox ssap delete link on addr:0x%02x:**:**:**:%02x:%02x\n", link->addr[0], link->addr[4], link->addr[5]);
    timer_del_free_lite(&link->timer);  // none is left after the link's work ended
    timer_del_free_lite(&link->type_timer);
    list_node_free(link);
}

void read_queued(void *arg) {
    auto *q = static_cast<QueuedLookup *>(arg);
    const nox_device_link_t *link = nox_device_link_get_by_handle(q->conn_handle);
    q->found = link != nullptr;
    q->queued = link != nullptr ? link->tx_queued : 0;
}

// Reads the connection's queue on the scheduler thread, where it lives,
// and waits for the answer; on that thread itself, at once. The look-up
// only reads, so it goes ahead of the ring (an internal post): behind it, a
// sender that checks before each send would wait for everything queued
// there, its own earlier sends included. As with nox_stack_post_and_wait,
// the step runs once whether it lands as handler or fallback.
void look_up_queued(QueuedLookup &q) {
    if (runtime::sched::on_scheduler_thread()) {
        read_queued(&q);
        return;
    }
    struct Step {
        QueuedLookup *q;
        std::binary_semaphore done{0};
    } step{&q};
    auto run = [](fsm_inst_t *, uint8_t, void *data) {
        auto *st = static_cast<Step *>(data);
        read_queued(st->q);
        st->done.release();
    };
    fsm_event_func_internal(g_nox_fsminst, run, run, &step, 1);
    step.done.acquire();
}

}  // namespace

extern "C" {

// ---- start and stop ----------------------------------------------------------

void nox_ssap_init(void) {
    if (g_ssap_lock.load() == nullptr) {
        osal_mutex *lock = create_critical("g_ssap_lock");
        osal_mutex *expected = nullptr;
        if (lock != nullptr && !g_ssap_lock.compare_exchange_strong(expected, lock)) free_critical(lock);
    }
    nox_ssaps_init();
}

void nox_ssap_cleanup(void) {
    // g_ssap_lock stays: an application thread may be waiting under it.
    nox_ssaps_deinit();
}

void nox_ssaps_init(void) { ssaps_init(); }
void nox_ssaps_deinit(void) { ssaps_deinit(); }

void ssaps_init(void) {
    const cs_module_t module{CS_PROTOCOL_SSAP, &g_ssap_service_range_list, &g_ssap_item_list, &g_ssap_tl_list,
                             ssaps_pdu_data_send};
    if (cs_module_reg(&module) != NOX_OK) return;
    BT_LOGI("nox ssap init  ok\n");
}

void ssaps_deinit(void) { cs_module_list_clear(); }

uint32_t ssaps_pdu_data_send(buff_t *buffer, cs_tl_t *link) {
    if (buffer == nullptr) return NOX_ERR_NULL;
    const nox_device_link_t *dev = link != nullptr ? nox_device_link_get_by_rmt_addr(link->addr) : nullptr;
    if (dev == nullptr) {
        if (link != nullptr)
            BT_LOGE("nox ssap pdu send cbk not found link on addr:0x%02x:**:**:**:%02x:%02x\n", link->addr[0],
                    link->addr[4], link->addr[5]);
        btos_free(buffer);
        return NOX_ERR_FAIL;
    }
    auto *record = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (record == nullptr) {
        BT_LOGE("nox ssap pdu send cbk malloc fail\n");
        btos_free(buffer);
        return NOX_ERR_ALLOC;
    }
    *record = nox_acb_data_t{dev->conn_handle, SSAP_TCID, 0, 0, buffer};
    return nox_tm_data_send(record);
}

// ---- transport links ---------------------------------------------------------

cs_tl_t *nox_ssap_create_tl_link_by_addr(const uint8_t address[6], uint8_t length, uint16_t conn_handle) {
    if (address == nullptr || length != 6) return nullptr;
    auto *link = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
    if (link == nullptr) return nullptr;
    if (memcpy_s(link->addr, sizeof link->addr, address, length) != 0) {
        list_node_free(link);
        return nullptr;
    }
    link->protocol = CS_PROTOCOL_SSAP;
    link->status = CS_TL_STATUS_READY;
    link->lcid = conn_handle;
    link->tcid = SSAP_TCID;
    link->mtu = g_ssaps_mtu_default;
    list_add_tail(&g_ssap_tl_list, link);
    ssapc_type_wait_start(link);
    BT_LOGI("nox ssap create tl link by addr add dev onaddr:0x%02x:**:**:**:%02x:%02x\n", address[0], address[4],
            address[5]);
    return link;
}

void nox_ssap_delete_tl_link_by_addr(const uint8_t address[6], uint8_t length, uint8_t reason) {
    if (address == nullptr || length != 6) return;
    cs_tl_t *link = link_of_addr(address);
    if (link == nullptr) {
        BT_LOGI("nox ssap not found link on addr:0x%02x:**:**:**:%02x:%02x\n", address[0], address[4], address[5]);
        return;
    }
    remove_link(link, reason);
}

// ---- flow control --------------------------------------------------------------

void sle_set_ssap_max_buff_size(uint8_t packets) {
    g_ssap_buff_max_size = packets;
    const uint16_t busy = uint16_t(packets * kBusyPercent / 100);
    const uint16_t recover = uint16_t(packets * kRecoverPercent / 100);
    g_ssap_buff_busy_num = busy;
    g_ssap_buff_recover_num = recover;
    BT_LOGI("g_ssap_buff_busy_num = %d, g_ssap_buff_recover_num = %d\n", int(busy), int(recover));
}

void sle_set_ssap_waitfor_time(uint16_t ms) { g_ssap_waitfor_time = ms; }

uint16_t sle_get_ssap_busy_num(void) { return g_ssap_buff_busy_num; }
uint16_t sle_get_ssap_recover_num(void) { return g_ssap_buff_recover_num; }

uint8_t nox_ssap_qos_is_busy(uint16_t conn_handle) {
    QueuedLookup q{conn_handle, false, 0};
    look_up_queued(q);
    if (!q.found) {
        BT_LOGW("nox access link not exist, hdl:0x%x\n", unsigned(conn_handle));
        return 0;
    }
    return uint32_t(q.queued) + fsm_event_func_external_data_num() >= g_ssap_buff_busy_num ? 1 : 0;
}

uint8_t nox_ssap_data_send_is_busy_recover(uint16_t queued) {
    return uint32_t(queued) + fsm_event_func_external_data_num() <= g_ssap_buff_recover_num ? 1 : 0;
}

void nox_ssap_data_send_busy(uint8_t queued, uint8_t state) {
    (void)state;
    if (g_ssap_handle.load() == nullptr) return;
    if (queued >= g_ssap_buff_recover_num || nox_ssap_data_send_is_busy_recover(queued) == 0) return;
    g_ssap_handle = nullptr;
    const uint8_t zero = 0;
    activate_handle(SSAP_WAIT_HANDLE_ID, 0, nullptr, sizeof zero, &zero);
}

int nox_ssap_has_waiter(void) { return g_ssap_handle.load() != nullptr ? 1 : 0; }

uint32_t ssap_waitfor_single_time(uint16_t conn_handle) {
    const uint16_t wait_ms = g_ssap_waitfor_time;
    if (wait_ms == SSAP_WAITFOR_OFF) return SSAP_WAIT_OFF;
    if (nox_ssap_qos_is_busy(conn_handle) == 0) return SSAP_WAIT_FREE;
    // Only the scheduler thread could end a wait: there, never wait.
    if (runtime::sched::on_scheduler_thread()) return SSAP_WAIT_BUSY;
    osal_mutex *lock = g_ssap_lock.load();
    if (lock == nullptr) return SSAP_WAIT_BUSY;
    enter_critical(lock);
    if (g_ssap_handle.load() != nullptr) {
        leave_critical(lock);
        return SSAP_WAIT_BUSY;
    }
    uint8_t result[kWaitResultLen] = {};
    wait_handle_t *handle = create_handle(SSAP_WAIT_HANDLE_ID, 0, nullptr, result);
    if (handle == nullptr) {
        g_ssap_handle = nullptr;
        leave_critical(lock);
        return SSAP_WAIT_BUSY;
    }
    // Published before the link is looked at again: a completion handled
    // from here on finds the handle and wakes the wait (one handled before,
    // while nothing was published, shows in the look-up).
    g_ssap_handle = handle;
    if (nox_ssap_qos_is_busy(conn_handle) == 0) {
        g_ssap_handle = nullptr;
        delete_handle(handle);
        leave_critical(lock);
        return SSAP_WAIT_FREE;
    }
    const uint8_t ret = wait_handle2(handle, wait_ms);
    g_ssap_handle = nullptr;
    leave_critical(lock);
    if (ret != 1) BT_LOGW("ssap waitfor sigle timeout failed, ret:0x%x.\n", unsigned(ret));
    return nox_ssap_qos_is_busy(conn_handle) != 0 ? SSAP_WAIT_BUSY : SSAP_WAIT_FREE;
}

}  // extern "C"
