// Security manager timers, both on the stack instance and both served by
// nox_sm_timer_rtx:
// - "NOX_SM_Link", one per record while it pairs: the peer has 30 s to send
//   its next PDU, or an unpaired peer's link is released. Its data is a
//   2-byte cell with the link's connection handle.
// - "NOX_SM_R+", one for the whole manager, started after a failed pairing;
//   its expiry only stops it.
//
// A link timer's cell has exactly one owner at a time: the live timer, or
// the expiry being handled. Every deletion outside the expiry frees the cell
// with the timer; the expiry deletes the record's timer without freeing
// what it hands back when that is the cell in hand, and frees the cell in
// hand once, at its end. A record's link timer lives only while the record
// is bound to a device link, so the record the expiry finds by the cell's
// handle is the one whose timer carried the cell.
#include <atomic>

#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "sched/stack_timer.h"
#include "sm/nox_sm.h"

namespace {

constexpr uint32_t kLinkTimeoutMs = 30000;
constexpr uint8_t kLinkTimerEvent = 1;
constexpr uint8_t kRetryTimerEvent = 2;
constexpr uint32_t kRetryFirstMs = 1000;
constexpr uint32_t kRetryMaxMs = 29000;
constexpr uintptr_t kTimerTag = 1;

// Test-only: link timers cannot be started while set.
std::atomic<bool> g_fail_link_start{false};

osal_timer_t *restart_link_timer(nox_secu_link_t *record, uint16_t *cell) {
    if (g_fail_link_start.load(std::memory_order_relaxed)) {
        // As a restart whose new timer cannot be made: the old one is gone.
        timer_del_free_lite(&record->timer);
        return nullptr;
    }
    return timer_restart_lite(record->timer, g_nox_fsminst, kLinkTimeoutMs, kLinkTimerEvent, nox_sm_timer_rtx, cell,
                              "NOX_SM_Link", kTimerTag);
}

}  // namespace

extern "C" {

void nox_sm_timer_fail_start_for_test(int fail) { g_fail_link_start.store(fail != 0, std::memory_order_relaxed); }

void nox_sm_timer_link_restart(nox_secu_link_t *record) {
    if (record == nullptr) return;
    if (record->device_link == nullptr) {
        // Only a bound record pairs; an unbound one keeps no timer.
        BT_LOGE("[NOX SM] sm timer link restart: record has no link\n");
        return;
    }
    runtime::BtosPtr<uint16_t> cell(static_cast<uint16_t *>(btos_new(sizeof(uint16_t))));
    if (!cell) {
        BT_LOGE("[NOX SM] sm timer link restart malloc fail\n");
        return;
    }
    *cell = record->device_link->conn_handle;
    record->timer = restart_link_timer(record, cell.get());
    if (record->timer != nullptr) {
        cell.release();  // the timer's now
        return;
    }
    BT_LOGE("[NOX SM] sm timer restart fail\n");
    // The expiry steps run at once instead, on their own cell.
    fsm_event_func_external(g_nox_fsminst, nox_sm_timer_rtx, nox_fsm_free_arg, cell.release(), kLinkTimerEvent);
}

void nox_sm_timer_repeated_attempts(uint8_t job) {
    BT_LOGI("[NOX SM] timer repeated attempts, job: %u\n", unsigned(job));
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    switch (job) {
        case 0: {
            const uint32_t interval = c->sm_retry_interval;
            const uint32_t ms =
                interval <= kRetryFirstMs ? kRetryFirstMs : (interval > kRetryMaxMs / 2 ? kRetryMaxMs : interval * 2);
            c->sm_retry_timer = timer_restart_lite(c->sm_retry_timer, g_nox_fsminst, ms, kRetryTimerEvent,
                                                   nox_sm_timer_rtx, nullptr, "NOX_SM_R+", kTimerTag);
            break;
        }
        case 1:
            c->sm_retry_interval = 0;
            timer_del_free_lite(&c->sm_retry_timer);
            break;
        case 2: timer_del_free_lite(&c->sm_retry_timer); break;
        default: break;
    }
}

void nox_sm_timer_rtx(fsm_inst_t *inst, uint8_t event, void *arg) {
    BT_LOGI("[NOX SM] timer rtx, event: 0x%x\n", unsigned(event));
    if (event == kRetryTimerEvent) {
        nox_sm_timer_repeated_attempts(2);
        return;
    }
    if (arg == nullptr) {
        BT_LOGE("[NOX SM] nox sm timer rtx arg is NULL, event = 0x%x\n", unsigned(event));
        return;
    }
    // The cell in hand; freed once, when the expiry ends.
    const runtime::BtosPtr<uint16_t> cell(static_cast<uint16_t *>(arg));
    (void)inst;
    nox_secu_link_t *record = nox_dm_secu_link_find_by_handle(*cell);
    if (record == nullptr) return;
    // The expected first PDU of a new pairing.
    record->wait = record->device_link->role != 0 ? 1 : 0;
    if (record->timer != nullptr) {
        // Normally the timer that carried the cell in hand; after a failed
        // start, a timer started since then with a cell of its own.
        void *data = timer_del_lite(record->timer);
        record->timer = nullptr;
        if (data != cell.get()) btos_free(data);
    }
    if (record->status == NOX_SM_STATE_PAIRED) return;
    const uint32_t rc = nox_dm_secu_link_request_release(&record->peer_addr);
    if (rc == NOX_ERR_ALLOC) {
        BT_LOGE("[NOX SM] sm timer rtx malloc fail\n");
    } else if (rc != NOX_OK) {
        BT_LOGE("[NOX SM] sm timer rtx memcpy fail\n");
    }
}

}  // extern "C"
