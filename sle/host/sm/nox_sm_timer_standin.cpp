// Stand-in for the security manager's link timer (see the header).
#include "sm/nox_sm_timer_standin.h"

#include "bounds_checked.h"
#include "nox_cm_api.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "managers/nox_manager.h"
#include "sched/stack_timer.h"

namespace {

// Runs the per-record link timer and the steps taken when it fires. A start or restart hands the
// timer a copy of the peer's address; the expiry looks the record up by it, resets the row it
// waits for, deletes the timer and requests a release unless the record is paired. If no timer can
// be started, the restart runs those same steps at once.
constexpr uint32_t kLinkTimerMs = 30000;

// The timer's data is a heap copy of the peer's address (deleting the timer
// frees it); the record is found by it.
void link_timer_expire(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    if (data == nullptr) return;
    sle_addr_t peer;
    // Copied out first, because deleting the timer below frees the block that data points to.
    memcpy_s(&peer, sizeof peer, data, sizeof peer);
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(peer.addr);
    if (rec == nullptr) return;
    rec->wait = rec->device_link != nullptr && rec->device_link->role != 0 ? 1 : 0;
    if (rec->timer != nullptr) timer_del_free_lite(&rec->timer);
    if (rec->status == NOX_SM_STATE_PAIRED) return;
    runtime::BtosPtr<nox_conn_req_t> req(static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t))));
    if (!req) return;
    memset_s(req.get(), sizeof *req, 0, sizeof *req);
    // The release request names the link by peer address, not by handle.
    req->peer = peer;
    BT_LOGI("[NOX SM] link timer expired, release the link\n");
    nox_connection_release_request(req.release());
}

}  // namespace

extern "C" {

void nox_sm_timer_link_restart(nox_secu_link_t *record) {
    if (record == nullptr) return;
    auto *peer = static_cast<sle_addr_t *>(btos_new(sizeof(sle_addr_t)));
    if (peer != nullptr) {
        *peer = record->peer_addr;
        record->timer = timer_restart_lite(record->timer, g_nox_fsminst, kLinkTimerMs, 0, link_timer_expire, peer,
                                           "NOX_SM_Link", 0);
        // Without a timer nobody else holds the copy.
        if (record->timer == nullptr) btos_free(peer);
    } else if (record->timer != nullptr) {
        timer_del_free_lite(&record->timer);
    }
    if (record->timer == nullptr) {
        BT_LOGE("[NOX SM] sm timer restart fail\n");
        sle_addr_t now = record->peer_addr;
        // A stack copy will do here: with record->timer null, the expiry has no timer to delete.
        link_timer_expire(g_nox_fsminst, 0, &now);
    }
}

}  // extern "C"
