// Stack timers: one-shot OS timers whose expiry runs on the scheduler thread.
//
// Every live record sits in a registry (a list through the record's own
// node links), guarded by g_timer_destory_lock. Validation looks a pointer up
// in the registry before reading through it, so a deleted record is never
// read. An expiry runs with g_timer_lock held; a deletion takes g_timer_lock
// too (unless its own thread already holds it, as inside an expiry), so it
// waits for a running expiry instead of freeing what that expiry uses.
// Lock order: g_timer_lock, then g_timer_destory_lock.
//
// A timer is one-shot: once its expiry is taken, its OS timer gives back its
// watcher thread and descriptors at once. Only the records stay, for the
// owner's later delete (which returns the data as ever); a start of the
// handle's OS timer makes them again.
#include "sched/stack_timer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/hop_trace.h"
#include "sched/fsm_internal.h"
#include "os/osal.h"
#include "os/osal_timer_internal.h"

namespace {

list_t g_timer_registry;
std::atomic<bool> g_timers_torn_down;
std::atomic<uint32_t> g_time_scale{1};

// Manual timers (test-only): no OS timer behind a stack timer; expiries come
// only from stack_timer_expire_all. g_fired holds every record whose time
// has come, until it is deleted: a one-shot timer expires once. Registry lock.
struct Fired {
    const stack_timer_t *rec;
    bool consumed;  // its expiry has run (or has been dropped)
};
std::atomic<bool> g_manual{false};
// Never destroyed: the scheduler thread may outlive static destruction.
std::vector<Fired> &g_fired = *new std::vector<Fired>;

Fired *fired_of(const stack_timer_t *rec) {
    auto it = std::find_if(g_fired.begin(), g_fired.end(), [&](const Fired &f) { return f.rec == rec; });
    return it == g_fired.end() ? nullptr : &*it;
}

// The thread that holds g_timer_lock, through TimerLock, knows it here.
thread_local bool t_holds_timer_lock;

// Takes g_timer_lock unless this thread holds it already.
class TimerLock {
 public:
    TimerLock() {
        if (t_holds_timer_lock || g_timers_torn_down.load(std::memory_order_acquire)) return;
        enter_critical(g_timer_lock);
        t_holds_timer_lock = true;
        taken_ = true;
    }
    ~TimerLock() {
        if (!taken_) return;
        t_holds_timer_lock = false;
        leave_critical(g_timer_lock);
    }
    TimerLock(const TimerLock &) = delete;
    TimerLock &operator=(const TimerLock &) = delete;

 private:
    bool taken_ = false;
};

// g_timer_destory_lock: serialises deletions and guards the registry.
class RegistryLock {
 public:
    RegistryLock() : taken_(!g_timers_torn_down.load(std::memory_order_acquire)) {
        if (taken_) enter_critical(g_timer_destory_lock);
    }
    ~RegistryLock() {
        if (taken_) leave_critical(g_timer_destory_lock);
    }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;

 private:
    bool taken_;
};

// Caller holds the registry lock. Compares pointers only.
stack_timer_t *live_by_handle(const osal_timer_t *handle) {
    for (void *n = g_timer_registry.first; n != nullptr; n = list_next(n)) {
        auto *rec = static_cast<stack_timer_t *>(n);
        if (rec->timer == handle) return rec;
    }
    return nullptr;
}

bool is_live_record(const void *record) {
    for (void *n = g_timer_registry.first; n != nullptr; n = list_next(n)) {
        if (n == record) return true;
    }
    return false;
}

bool record_matches(const stack_timer_t *rec) {
    const uintptr_t addr = reinterpret_cast<uintptr_t>(rec);
    return rec->self == rec && uint32_t(rec->check ^ addr) == 0xFFFFFFFFu;
}

uint32_t scaled(uint32_t ms) {
    if (ms == 0) return 0;
    const uint32_t div = g_time_scale.load(std::memory_order_relaxed);
    const uint32_t v = div > 1 ? ms / div : ms;
    return v == 0 ? 1 : v;
}

void free_os_timer(osal_timer_t *t) {
    if (t->timer != nullptr) {  // a manual timer has no OS timer
        osal_timer_stop(t);
        osal_timer_destroy(t);
    }
    btos_free(t);
}

// Caller holds the registry lock.
void forget_fired(const stack_timer_t *rec) {
    std::erase_if(g_fired, [&](const Fired &f) { return f.rec == rec; });
}

// Caller holds the registry lock. Consumes the expiry the record is due.
bool take_expiry(stack_timer_t *rec) {
    if (Fired *f = fired_of(rec); f != nullptr) {
        const bool due = !f->consumed;
        f->consumed = true;
        return due;
    }
    return runtime::timer::osal_timer_take_expiry(rec->timer);
}

}  // namespace

namespace runtime::timer {

void stop_all_for_teardown() {
    {
        TimerLock expiry_excluded;
        RegistryLock registry;
        for (void *n = g_timer_registry.first; n != nullptr; n = list_next(n)) {
            osal_timer_t *t = static_cast<stack_timer_t *>(n)->timer;
            if (t->timer != nullptr) osal_timer_stop(t);
        }
        g_timers_torn_down.store(true, std::memory_order_release);
    }
}

}  // namespace runtime::timer

extern "C" {

void stack_timer_set_time_scale(uint32_t divisor) {
    g_time_scale.store(divisor == 0 ? 1 : divisor, std::memory_order_relaxed);
}

void stack_timer_set_manual(int manual) { g_manual.store(manual != 0, std::memory_order_relaxed); }

void stack_timer_expire_all(void) {
    std::vector<stack_timer_t *> due;
    {
        RegistryLock registry;
        for (void *n = g_timer_registry.first; n != nullptr; n = list_next(n)) {
            auto *rec = static_cast<stack_timer_t *>(n);
            if (rec->timer == nullptr || rec->timer->timer != nullptr || fired_of(rec) != nullptr) continue;
            g_fired.push_back(Fired{rec, false});
            due.push_back(rec);
        }
    }
    for (stack_timer_t *rec : due) timer_expire_lite(rec);
}

osal_timer_t *timer_add_lite(fsm_inst_t *inst, uint32_t ms, uint8_t event, fsm_handler_t handler, void *data,
                             const char *label, uintptr_t tag) {
    (void)label;
    if (g_timers_torn_down.load(std::memory_order_acquire)) {
        // The scheduler has ended: nothing could ever deliver the expiry.
        BT_LOGE("[TIMRE_ADD][STACK_TIMER] timer_init failed\n");
        return nullptr;
    }
    auto *rec = static_cast<stack_timer_t *>(_list_node_new(sizeof(stack_timer_t)));
    if (rec == nullptr) return nullptr;
    if (inst != nullptr) {
        rec->inst = inst;
        rec->function = reinterpret_cast<void *>(handler);
    } else {
        rec->function = reinterpret_cast<void *>(tag);
    }
    rec->tag = tag;
    rec->event = event;
    rec->data = data;

    auto *t = static_cast<osal_timer_t *>(btos_new(sizeof(osal_timer_t)));
    if (t == nullptr) {
        BT_LOGE("[TIMRE_ADD][STACK_TIMER] btos_new null\n");
        list_node_free(rec);
        return nullptr;
    }
    memset_s(t, sizeof(*t), 0, sizeof(*t));
    t->data = rec;
    t->function = timer_expire_lite;
    t->timeout = scaled(ms);
    const bool manual = g_manual.load(std::memory_order_relaxed);
    if (!manual && osal_timer_init(t) != 0) {
        BT_LOGE("[TIMRE_ADD][STACK_TIMER] timer_init failed\n");
        btos_free(t);
        list_node_free(rec);
        return nullptr;
    }
    rec->timer = t;
    rec->check = ~reinterpret_cast<uintptr_t>(rec);
    rec->self = rec;
    {
        RegistryLock registry;
        list_add_tail(&g_timer_registry, rec);
    }
    if (!manual && osal_timer_start(t) != 0) {
        // A timer that cannot run is not handed out: callers handle null.
        timer_del_lite(t);
        return nullptr;
    }
    hop_trace_mark(HOP_TIMER_ADD);
    return t;
}

void *timer_del_lite(osal_timer_t *handle) {
    if (handle == nullptr) {
        BT_LOGI("[TIMER_DEL][STACK_TIMER] inFt is NULL!\n");
        return nullptr;
    }
    TimerLock expiry_excluded;
    RegistryLock registry;
    stack_timer_t *rec = live_by_handle(handle);
    if (rec == nullptr) {
        BT_LOGW("[TIMER_DEL][STACK_TIMER] timer %p is not live\n", static_cast<void *>(handle));
        return nullptr;
    }
    list_remove_at(&g_timer_registry, rec);
    forget_fired(rec);
    // Joins the watcher thread; it never waits for either timer lock.
    free_os_timer(handle);
    void *data = rec->data;
    memset_s(rec, sizeof(*rec), 0, sizeof(*rec));
    list_node_free(rec);
    hop_trace_mark(HOP_TIMER_DEL);
    return data;
}

void timer_del_free_lite(osal_timer_t **handle) {
    if (handle == nullptr || *handle == nullptr) return;
    btos_free(timer_del_lite(*handle));
    *handle = nullptr;
}

osal_timer_t *timer_restart_lite(osal_timer_t *old_handle, fsm_inst_t *inst, uint32_t ms, uint8_t event,
                                 fsm_handler_t handler, void *data, const char *label, uintptr_t tag) {
    if (old_handle != nullptr) {
        TimerLock expiry_excluded;
        bool live;
        {
            RegistryLock registry;
            const stack_timer_t *rec = live_by_handle(old_handle);
            live = rec != nullptr && rec->timer != nullptr;
        }
        if (live) btos_free(timer_del_lite(old_handle));
    }
    return timer_add_lite(inst, ms, event, handler, data, label, tag);
}

void timer_expire_lite(void *record) {
    if (record == nullptr || !runtime::sched::is_running()) return;
    fsm_event_func_external(reinterpret_cast<fsm_inst_t *>(uintptr_t(1)), timer_expire_in_sch_lite,
                            timer_expire_in_sch_lite, record, 1);
}

void timer_expire_in_sch_lite(fsm_inst_t *inst, uint8_t event, void *record) {
    if (record == nullptr) return;
    // Handed back on the watcher thread because the scheduler has ended:
    // there is no thread to run the expiry on, so it is dropped.
    if (inst == nullptr && event == FSM_EVENT_NO_SCHEDULER) return;
    TimerLock expiry_lock;
    fsm_inst_t *target;
    void *function;
    void *data;
    uint8_t ev;
    {
        RegistryLock registry;
        auto *rec = static_cast<stack_timer_t *>(record);
        if (!is_live_record(rec) || !record_matches(rec)) {
            BT_LOGW("[timer_expire_in_sch_lite]timer has been free; not need free!\n");
            return;
        }
        if (rec->timer == nullptr || rec->timer->data != rec) return;
        if (!take_expiry(rec)) return;
        // Joins the watcher thread, which only ever posts; a manual timer
        // has nothing to give back.
        if (rec->timer->timer != nullptr) runtime::timer::osal_timer_release_idle(rec->timer);
        target = rec->inst;
        function = rec->function;
        data = rec->data;
        ev = rec->event;
    }
    // g_timer_lock stays held: a deletion elsewhere waits until this returns,
    // a deletion from inside the function goes ahead on this thread.
    if (target == nullptr) {
        if (function != nullptr) reinterpret_cast<stack_timer_cb_t>(function)(data);
    } else if (function != nullptr) {
        reinterpret_cast<fsm_handler_t>(function)(target, ev, data);
    } else {
        fsm_direct_event(target, ev, data);
    }
}

}  // extern "C"
