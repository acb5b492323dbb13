// cs transport links: the client task queue of a link, its one open
// transaction and the "CSRTX" timer that guards it. Scheduler thread only.
//
// Every "CSRTX" is deleted exactly once and its cell freed exactly once:
// closing a transaction deletes the timer with its cell; an expiry deletes
// its own timer (safe from inside the expiry) and frees the cell in hand. A
// deleted timer's queued expiry runs nothing, so an expiry always finds its
// link and its timer.
#include "ssap/cs_tl.h"

#include <cstring>

#include "bounds_checked.h"
#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "managers/nox_manager.h"
#include "sched/stack_timer.h"
#include "ssap/cs_pdu.h"
#include "tm/nox_tm.h"

namespace {

constexpr uintptr_t kTimerTag = 1;
constexpr uint32_t kTaskWord = 0xFFFFFFFFu;

cs_task_t *head_task(const cs_tl_t *link) { return static_cast<cs_task_t *>(link->tasks.first); }

void trans_free(cs_trans_t *trans) {
    if (trans == nullptr) return;
    btos_free(trans->data);
    btos_free(trans);
}

// Installs {flags, op} as the link's transaction and starts its timer. On a
// failed start the transaction is closed again and false returned.
bool trans_open(cs_tl_t *link, uint8_t flags, uint8_t op) {
    auto *trans = static_cast<cs_trans_t *>(btos_new(sizeof(cs_trans_t)));
    if (trans == nullptr) {
        BT_LOGE("nox cs tl trans new fail\n");
        return false;
    }
    *trans = cs_trans_t{flags, op, nullptr};
    if (link->trans != nullptr) {
        BT_LOGW("trans->op[0x%02x], tl->trans->op[0x%02x] collision\n", unsigned(op), unsigned(link->trans->op));
        // An indication takes the slot of a client request whose task still
        // runs: the indication's confirm gives it back.
        if (flags == CS_TRANS_INDICATION && link->trans->flags == CS_TRANS_CLIENT_REQ &&
            (link->mask & CS_TL_MASK_TASK_RUNNING) != 0)
            link->replaced_op = link->trans->op;
        trans_free(link->trans);
    }
    if (flags == CS_TRANS_CLIENT_REQ) link->replaced_op = 0;
    link->trans = trans;
    if (link->timer != nullptr) {
        BT_LOGW("nox cs tl trans timer Collision\n");
        timer_del_free_lite(&link->timer);
    }
    runtime::BtosPtr<cs_tl_t *> cell(static_cast<cs_tl_t **>(btos_new(sizeof(cs_tl_t *))));
    if (cell) {
        *cell = link;
        link->timer = timer_add_lite(g_nox_fsminst, CS_TL_TRANS_TIMEOUT_MS, CS_TL_TRANS_TIMER_EVENT, cs_tl_timeout,
                                     cell.get(), "CSRTX", kTimerTag);
    }
    if (link->timer == nullptr) {
        BT_LOGE("nox cs tl trans init timer start fail\n");
        // A transaction without a timer would never end: close it.
        cs_tl_trans_done(link);
        return false;
    }
    cell.release();  // the timer's now
    return true;
}

// Steps 1 to 3 of a completion: the task leaves the queue, its callback
// hears event 8 and it is freed.
void task_finish(cs_tl_t *link, cs_task_t *task, uint8_t error) {
    BT_LOGI("task[%u] complete, err_code:[0x%02x]\n", unsigned(task->task_id), unsigned(error));
    list_remove_at(&link->tasks, task);
    link->mask &= uint8_t(~CS_TL_MASK_TASK_RUNNING);
    link->replaced_op = 0;
    cs_task_cbk(task, error, CS_TASK_EVENT_COMPLETE);
    cs_task_free(task);
}

list_t *ssap_links() { return cs_protocol_tl_get(CS_PROTOCOL_SSAP); }

bool on_list(const list_t *list, const cs_tl_t *link) {
    return list != nullptr && link != nullptr && list_node_exist(list, link) != nullptr;
}

template <typename Match>
cs_tl_t *find_link(uint8_t protocol, Match match) {
    list_t *links = cs_protocol_tl_get(protocol);
    if (links == nullptr) return nullptr;
    for (void *n = links->first; n != nullptr; n = list_next(n)) {
        auto *l = static_cast<cs_tl_t *>(n);
        if (match(*l)) return l;
    }
    return nullptr;
}

}  // namespace

extern "C" {

// ---- tasks -------------------------------------------------------------------

void cs_tl_connect_init(cs_task_head_t *head, const uint8_t peer[6], void *user, cs_event_cbk_t event_cbk,
                        uint8_t protocol) {
    if (head == nullptr) return;
    if (memcpy_s(head->addr, sizeof head->addr, peer, sizeof head->addr) != 0)
        BT_LOGE("cs tl connect init addr mem copy failed \n");
    head->user = user;
    head->event_cbk = event_cbk;
    head->word = kTaskWord;
    head->protocol = protocol;
}

cs_task_t *cs_task_target(uint16_t size, const cs_task_head_t *head, uint8_t task_id, cs_task_send_t send) {
    if (head == nullptr || size < sizeof(cs_task_t)) return nullptr;
    auto *task = static_cast<cs_task_t *>(_list_node_new(size));
    if (task == nullptr) return nullptr;
    task->head = *head;
    task->task_id = task_id;
    task->send = send;
    return task;
}

void cs_task_create_tl_connection(cs_tl_t *link) {
    if (link == nullptr) return;
    BT_LOGI("task create tl connection tl->status = 0x%x, tl->mask = 0x%02x\n", unsigned(link->status),
            unsigned(link->mask));
    if (link->status == 0 || link->status == CS_TL_STATUS_READY) cs_task_send(link);
}

void cs_task_send(cs_tl_t *link) {
    if (link == nullptr) return;
    cs_task_t *task = head_task(link);
    if (task == nullptr || (link->mask & CS_TL_MASK_TASK_RUNNING) != 0) return;
    link->mask |= CS_TL_MASK_TASK_RUNNING;
    if (task->send != nullptr) task->send(link, task);
}

void cs_task_complete(cs_tl_t *link, cs_task_t *task, uint8_t error) {
    if (link == nullptr || task == nullptr || list_node_exist(&link->tasks, task) == nullptr) {
        BT_LOGW("task complete igonre null task\n");
        return;
    }
    task_finish(link, task, error);
    if (link->tasks.first == nullptr) {
        cs_tl_done(link, error);
    } else if (link->status == CS_TL_STATUS_READY) {
        cs_task_send(link);
    }
}

void cs_task_error_cfm(cs_tl_t *link, uint8_t reason) {
    if (link == nullptr) return;
    BT_LOGI("[task_error_cfm]reason:0x%02x\n", unsigned(reason));
    cs_task_t *task = head_task(link);
    if (task == nullptr) {
        BT_LOGW("[task_error_cfm]task null error\n");
        return;
    }
    cs_task_complete(link, task, reason);
}

void cs_task_more_handles(cs_tl_t *link, const uint32_t *current_handle, uint16_t last_handle) {
    BT_LOGI("cur_hdl:[0x%08x], last_hdl:[0x%04x]\n", current_handle != nullptr ? unsigned(*current_handle) : 0u,
            unsigned(last_handle));
    if (link == nullptr) return;
    cs_task_complete(link, head_task(link), 0);
}

void cs_task_cbk(cs_task_t *task, uint8_t code, uint8_t event) {
    if (task == nullptr || task->head.event_cbk == nullptr) return;
    auto *rec = static_cast<cs_task_event_t *>(btos_new(sizeof(cs_task_event_t)));
    if (rec == nullptr) {
        BT_LOGE("cs task cbk new fail\n");
        return;
    }
    std::memcpy(rec->addr, task->head.addr, sizeof rec->addr);
    if (event == CS_TASK_EVENT_STATUS) {
        task->status = code;
        rec->status = code;
        rec->error = 0;
    } else {
        rec->status = task->status;
        rec->error = code;
    }
    rec->task_id = task->task_id;
    task->head.event_cbk(task->head.user, event, rec);
}

void cs_task_free(cs_task_t *task) {
    if (task == nullptr) return;
    btos_free(task->head.user);
    list_node_free(task);
}

// ---- the link's work ---------------------------------------------------------

void cs_tl_done(cs_tl_t *link, uint8_t error) {
    if (link == nullptr) return;
    BT_LOGI("tl done err_code:[0x%02x]\n", unsigned(error));
    cs_tl_trans_done(link);
    link->status = CS_TL_STATUS_READY;
    link->replaced_op = 0;
    // The link's work ends: every queued task hears the reason, and none is
    // started meanwhile (a task counts as running until the drain is over,
    // also one that a callback queues).
    while (cs_task_t *task = head_task(link)) {
        task_finish(link, task, error);
        link->mask |= CS_TL_MASK_TASK_RUNNING;
    }
    link->mask &= uint8_t(~CS_TL_MASK_TASK_RUNNING);
}

void cs_tl_trans_init(cs_tl_t *link, uint8_t *pdu, uint8_t flags) {
    if (pdu == nullptr) return;
    buff_t *buffer = cs_pdu_buff(pdu);
    if (link == nullptr) {
        btos_free(buffer);
        return;
    }
    if ((flags & CS_TRANS_FLAG_ANSWER) != 0 && !trans_open(link, flags, uint8_t(pdu[0] + 1))) {
        btos_free(buffer);
        if (cs_task_t *task = head_task(link)) cs_task_complete(link, task, CS_TASK_ERR_TIMER);
        return;
    }
    const uint32_t sent = cs_pdu_tl_send(buffer, link);
    if (sent == NOX_OK || sent == NOX_TM_QUEUED || flags != CS_TRANS_CLIENT_REQ) return;
    // A request that never left waits for no answer: its task ends now with
    // the refusal (5 when that does not fit a status), not at the time-out.
    cs_tl_trans_done(link);
    if ((link->mask & CS_TL_MASK_TASK_RUNNING) == 0) return;
    if (cs_task_t *task = head_task(link)) cs_task_complete(link, task, sent <= 0xFFu ? uint8_t(sent) : CS_TASK_ERR_TIMER);
}

void cs_tl_trans_resume(cs_tl_t *link) {
    if (link == nullptr || link->replaced_op == 0) return;
    const uint8_t op = link->replaced_op;
    link->replaced_op = 0;
    if ((link->mask & CS_TL_MASK_TASK_RUNNING) == 0 || head_task(link) == nullptr) return;
    BT_LOGI("tl trans resume op[0x%02x]\n", unsigned(op));
    if (!trans_open(link, CS_TRANS_CLIENT_REQ, op)) cs_task_complete(link, head_task(link), CS_TASK_ERR_TIMER);
}

void cs_tl_trans_done(cs_tl_t *link) {
    if (link == nullptr) return;
    if (link->trans != nullptr) {
        trans_free(link->trans);
        link->trans = nullptr;
    }
    timer_del_free_lite(&link->timer);
}

void cs_tl_timeout(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)inst;
    (void)event;
    BT_LOGI("tl_timeout\n");
    auto *cell = static_cast<cs_tl_t **>(arg);
    if (cell == nullptr) return;
    cs_tl_t *link = *cell;
    if (!on_list(ssap_links(), link) || link->timer == nullptr) {
        BT_LOGE("[tl_timeout]null error\n");
        btos_free(cell);
        return;
    }
    // The timer that fired is the link's (a replaced one runs no expiry):
    // delete it here, once, and free the cell in hand once.
    void *data = timer_del_lite(link->timer);
    link->timer = nullptr;
    if (data != cell) btos_free(data);
    btos_free(cell);
    if (link->trans != nullptr) {
        cs_tl_trans_done(link);
        cs_task_error_cfm(link, CS_TASK_ERR_TIMEOUT);
    }
}

// ---- look-ups ----------------------------------------------------------------

cs_tl_t *cs_find_tl_by_addr(uint8_t protocol, const uint8_t peer[6]) {
    if (peer == nullptr) return nullptr;
    return find_link(protocol, [&](const cs_tl_t &l) { return std::memcmp(l.addr, peer, sizeof l.addr) == 0; });
}

cs_tl_t *cs_tl_find_by_lcid(uint8_t protocol, uint16_t lcid) {
    return find_link(protocol, [&](const cs_tl_t &l) { return l.lcid == lcid; });
}

cs_tl_t *cs_tl_find_by_tcid(uint8_t protocol, uint16_t tcid) {
    BT_LOGD("tl find by tcid, tcid = 0x%02x\n", unsigned(tcid));
    return find_link(protocol, [&](const cs_tl_t &l) { return l.tcid == tcid; });
}

}  // extern "C"
