// The scheduler thread: an external ring of event blocks, an internal list
// served first, and the instance bookkeeping around them.
//
// Lifecycle: not started -> running -> stopped. The scheduler lock is created
// once and lives for the process, so a poster that races the end of the loop
// always finds a valid lock and, once the stopped state is set, hands its
// event to the fallback with FSM_EVENT_NO_SCHEDULER instead of queueing it.
#include "sched/fsm.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/hop_trace.h"
#include "sched/fsm_internal.h"
#include "data/global_ram.h"
#include "os/osal.h"
#include "os/osal_lock.h"

// Process-wide scheduler state (names kept from the system's globals).
osal_mutex g_msg_timer_mutex;  // guards the ring, the list and the data counter
osal_semaphore g_msg_sem;      // wake semaphore, counting
osal_mutex *g_timer_lock;      // critical sections created with the scheduler
osal_mutex *g_timer_destory_lock;

namespace {

constexpr unsigned kBlockEntries = 20;

struct fsm_queue_block_t {
    fsm_queue_block_t *next;
    uint8_t rd;
    uint8_t wr;
    uint8_t full;
    fsm_event_t ev[kBlockEntries];
};

enum SchedState : int { kNotStarted = 0, kRunning = 1, kStopped = 2 };

fsm_queue_block_t *gfsm_queue;  // first block; writers use the last
list_t gfsm_list;               // internal events, singly linked
std::atomic<uint16_t> g_external_data_event_num;
std::atomic<uint32_t> g_random;
std::atomic<bool> g_start_flag;
std::atomic<int> g_state{kNotStarted};
thread_local bool t_on_scheduler = false;  // set on the scheduler thread only
void *g_end_event;                         // raised after the loop's end; guarded by the scheduler lock

// The scheduler lock. Before init_schedule there is neither a lock nor a
// scheduler thread to exclude, so nothing is taken.
class SchedLock {
 public:
    SchedLock() : held_(g_state.load(std::memory_order_acquire) != kNotStarted) {
        if (held_) osal_mutex_lock(&g_msg_timer_mutex);
    }
    ~SchedLock() {
        if (held_) osal_mutex_unlock(&g_msg_timer_mutex);
    }
    SchedLock(const SchedLock &) = delete;
    SchedLock &operator=(const SchedLock &) = delete;

 private:
    bool held_;
};

bool running() { return g_state.load(std::memory_order_acquire) == kRunning; }

bool block_empty(const fsm_queue_block_t *b) { return b->rd == b->wr && !b->full; }
bool block_full(const fsm_queue_block_t *b) { return b->rd == b->wr && b->full; }

bool is_end_record(const fsm_event_t &e) {
    return e.inst == nullptr && e.data == nullptr && e.handler == nullptr && e.fallback == nullptr && e.event == 0;
}

// Caller holds the scheduler lock. Takes the next event, internal list
// first; the event leaves its queue here, so a drain running on another
// thread can never hand the event being dispatched to its fallback as well.
bool take_locked(fsm_event_t &out, uintptr_t &slot_addr, bool &from_ring) {
    void *node = list_s_remove_head(&gfsm_list);
    if (node != nullptr) {
        out = *static_cast<fsm_event_t *>(node);
        slot_addr = reinterpret_cast<uintptr_t>(node);
        list_s_node_free(node);
        from_ring = false;
        return true;
    }
    fsm_queue_block_t *b = gfsm_queue;
    if (b == nullptr || block_empty(b)) return false;
    out = b->ev[b->rd];
    slot_addr = reinterpret_cast<uintptr_t>(&b->ev[b->rd]);
    b->rd = uint8_t((b->rd + 1) % kBlockEntries);
    b->full = 0;
    if (block_empty(b) && b->next != nullptr) {
        gfsm_queue = b->next;
        btos_free(b);
    }
    from_ring = true;
    return true;
}

void data_event_done_locked(uint8_t event) {
    if (event == FSM_EVENT_DATA) {
        uint16_t n = g_external_data_event_num.load(std::memory_order_relaxed);
        if (n > 0) g_external_data_event_num.store(uint16_t(n - 1), std::memory_order_relaxed);
    }
}

// Hands every queued event to its fallback with FSM_EVENT_TEARDOWN; each
// take is made under the lock, each fallback runs outside it.
void drain_to_fallbacks(bool count_data_events) {
    for (;;) {
        fsm_event_t e{};
        uintptr_t slot = 0;
        bool from_ring = false;
        {
            SchedLock lock;
            if (!take_locked(e, slot, from_ring)) return;
            if (from_ring && count_data_events) data_event_done_locked(e.event);
        }
        if (e.fallback != nullptr) e.fallback(nullptr, FSM_EVENT_TEARDOWN, e.data);
    }
}

void schedule_teardown() {
    {
        // From here on every post, external or internal, goes to its
        // fallback with FSM_EVENT_NO_SCHEDULER; the lock itself stays.
        SchedLock lock;
        g_state.store(kStopped, std::memory_order_release);
    }
    drain_to_fallbacks(false);
    {
        SchedLock lock;
        while (gfsm_queue != nullptr) {
            fsm_queue_block_t *next = gfsm_queue->next;
            btos_free(gfsm_queue);
            gfsm_queue = next;
        }
        g_external_data_event_num.store(0, std::memory_order_relaxed);
    }
    // Posters raise the semaphore only under the lock and only while
    // running, so nobody can touch it any more.
    osal_sem_destroy(&g_msg_sem);
    runtime::timer::stop_all_for_teardown();
    // Last: whoever stopped the loop may now take the runtime down.
    void *end = nullptr;
    {
        SchedLock lock;
        end = g_end_event;
        g_end_event = nullptr;
    }
    if (end != nullptr) set_event(static_cast<osal_semaphore *>(end));
    // The critical sections are never freed: a thread that read the timers'
    // torn-down flag just before it was set may still be waiting on one, and
    // a freed lock would never let it go. The scheduler starts once per
    // process, so they are created once too.
}

int schedule_loop(void *) {
    osal_kthread_set_name("schedule_loop");
    t_on_scheduler = true;
    for (;;) {
        fsm_event_t e{};
        uintptr_t slot = 0;
        bool from_ring = false;
        bool found;
        {
            SchedLock lock;
            found = take_locked(e, slot, from_ring);
        }
        if (!found) {
            osal_sem_down(&g_msg_sem);
            continue;
        }
        hop_trace_mark(HOP_SCHED_RUN);
        fsm_inst_t *inst = e.inst;
        fsm_handler_t fn = nullptr;
        if (inst != nullptr) {
            fn = e.handler != nullptr ? e.handler : fsm_get_func(inst, e.event);
        }
        if (fn == nullptr) {
            inst = nullptr;
            fn = e.fallback;
        }
        if (fn == nullptr) {
            if (is_end_record(e)) break;
            BT_LOGW("[FSM] event %u has no handler and no fallback, dropped\n", unsigned(e.event));
        } else {
            fn(inst, e.event, e.data);
        }
        g_random.fetch_add(uint32_t(reinterpret_cast<uintptr_t>(e.data)) |
                               uint32_t(reinterpret_cast<uintptr_t>(e.inst)) | uint32_t(slot),
                           std::memory_order_relaxed);
        if (from_ring) {
            SchedLock lock;
            data_event_done_locked(e.event);
        }
    }
    schedule_teardown();
    return 0;
}

}  // namespace

namespace runtime::sched {

bool is_running() { return running(); }

bool on_scheduler_thread() { return t_on_scheduler; }

unsigned queued_external() {
    SchedLock lock;
    unsigned n = 0;
    for (const fsm_queue_block_t *b = gfsm_queue; b != nullptr; b = b->next) {
        if (block_full(b)) {
            n += kBlockEntries;
        } else {
            n += (b->wr + kBlockEntries - b->rd) % kBlockEntries;
        }
    }
    return n;
}

}  // namespace runtime::sched

extern "C" {

void init_schedule(void) {
    if (g_start_flag.exchange(true)) {
        osal_printk("schedule loop already init \r\n");
        return;
    }
    gfsm_list = list_t{};
    gfsm_queue = static_cast<fsm_queue_block_t *>(btos_new(sizeof(fsm_queue_block_t)));
    if (gfsm_queue != nullptr) memset_s(gfsm_queue, sizeof(*gfsm_queue), 0, sizeof(*gfsm_queue));
    osal_sem_init(&g_msg_sem, 0);
    osal_mutex_init(&g_msg_timer_mutex);
    if (g_localinfo_lock == nullptr) g_localinfo_lock = create_critical("g_localinfo_lock");
    if (g_timer_lock == nullptr) g_timer_lock = create_critical("g_timer_lock");
    if (g_timer_destory_lock == nullptr) g_timer_destory_lock = create_critical("g_timer_destory_lock");
    if (gfsm_queue == nullptr || g_msg_sem.sem == nullptr || g_msg_timer_mutex.mutex == nullptr) {
        osal_printk("create schedule_loop fail.\n");
        return;
    }
    g_state.store(kRunning, std::memory_order_release);
    osal_task *task = osal_kthread_create(schedule_loop, nullptr, "bt_schedule_loop", 2560);
    if (task != nullptr) {
        // Nobody joins the scheduler: it ends through the end record.
        osal_kthread_destroy(task, 0);
    } else {
        // Nothing would ever serve the queues: posts go to their fallbacks.
        g_state.store(kStopped, std::memory_order_release);
        osal_printk("create schedule_loop fail.\n");
    }
}

void fsm_event_func_external(fsm_inst_t *inst, fsm_handler_t handler, fsm_handler_t fallback, void *data,
                             uint8_t event) {
    hop_trace_mark(HOP_POST_EXTERNAL);
    if (running()) {
        SchedLock lock;
        if (running()) {
            fsm_queue_block_t *last = gfsm_queue;
            while (last->next != nullptr) last = last->next;
            uint8_t at = last->wr;
            if (block_full(last)) {
                auto *nb = static_cast<fsm_queue_block_t *>(btos_new(sizeof(fsm_queue_block_t)));
                if (nb == nullptr) goto no_room;
                memset_s(nb, sizeof(*nb), 0, sizeof(*nb));
                last->next = nb;
                last = nb;
                at = 0;
            }
            last->ev[at] = fsm_event_t{inst, data, handler, fallback, event};
            last->full = 1;
            last->wr = uint8_t((at + 1) % kBlockEntries);
            if (event == FSM_EVENT_DATA) {
                g_external_data_event_num.store(uint16_t(g_external_data_event_num.load(std::memory_order_relaxed) + 1),
                                                std::memory_order_relaxed);
            }
            fsm_queue_block_t *first = gfsm_queue;
            if (first->wr == (first->rd + 1) % kBlockEntries) osal_sem_up(&g_msg_sem);
            return;
        }
    }
no_room:
    if (fallback != nullptr) fallback(nullptr, FSM_EVENT_NO_SCHEDULER, data);
}

void fsm_event_func_internal(fsm_inst_t *inst, fsm_handler_t handler, fsm_handler_t fallback, void *data,
                             uint8_t event) {
    hop_trace_mark(HOP_POST_INTERNAL);
    if (running()) {
        void *node = _list_s_node_new(sizeof(fsm_event_t));
        if (node != nullptr) {
            *static_cast<fsm_event_t *>(node) = fsm_event_t{inst, data, handler, fallback, event};
            SchedLock lock;
            if (running()) {
                list_s_add_tail(&gfsm_list, node);
                osal_sem_up(&g_msg_sem);
                return;
            }
        }
        if (node != nullptr) list_s_node_free(node);
    }
    if (fallback != nullptr) fallback(nullptr, FSM_EVENT_NO_SCHEDULER, data);
}

void fsm_direct_event(fsm_inst_t *inst, uint8_t event, void *data) {
    fsm_handler_t fn = fsm_get_func(inst, event);
    if (fn != nullptr) {
        fn(inst, event, data);
    } else {
        btos_free(data);
    }
}

void fsm_free(fsm_inst_t *, uint8_t, void *data) { btos_free(data); }

fsm_inst_t *fsm_inst_new_(void *owner) {
    auto *inst = static_cast<fsm_inst_t *>(btos_new(sizeof(fsm_inst_t)));
    if (inst == nullptr) return nullptr;
    memset_s(inst, sizeof(*inst), 0, sizeof(*inst));
    inst->owner = owner;
    return inst;
}

void fsm_inst_free(fsm_inst_t *inst) {
    if (inst == nullptr) return;
    list_t removed{};
    {
        SchedLock lock;
        if (inst->table != nullptr) {
            runtime::sched::table_release(inst->table);
            inst->table = nullptr;
        }
        void *prev = nullptr;
        void *node = gfsm_list.first;
        while (node != nullptr) {
            void *next = list_s_next(node);
            if (static_cast<fsm_event_t *>(node)->inst == inst) {
                list_s_remove_at_next(&gfsm_list, prev);
                list_s_add_tail(&removed, node);
            } else {
                prev = node;
            }
            node = next;
        }
        for (fsm_queue_block_t *b = gfsm_queue; b != nullptr; b = b->next) {
            if (block_empty(b)) continue;
            unsigned i = b->rd;
            do {
                if (b->ev[i].inst == inst) {
                    b->ev[i].inst = nullptr;
                    b->ev[i].handler = nullptr;
                }
                i = (i + 1) % kBlockEntries;
            } while (i != b->wr);
        }
    }
    while (void *node = list_s_remove_head(&removed)) {
        fsm_event_t e = *static_cast<fsm_event_t *>(node);
        list_s_node_free(node);
        if (e.fallback != nullptr) e.fallback(nullptr, e.event, e.data);
    }
    btos_free(inst);
}

fsm_handler_t fsm_get_func(fsm_inst_t *inst, uint8_t event) {
    if (inst == nullptr || inst->table == nullptr) return nullptr;
    const fsm_table_t *t = inst->table;
    if (inst->state >= t->state_count) return t->default_func;
    fsm_handler_t fn = fsm_get_func_by_st_ev(t->index, t->pairs, t->funcs, inst->state, event);
    return fn != nullptr ? fn : t->default_func;
}

uint16_t fsm_event_func_external_data_num(void) { return g_external_data_event_num.load(std::memory_order_relaxed); }

void schedule_loop_cleanup(void) {
    if (!running()) return;
    drain_to_fallbacks(true);
}

int schedule_set_end_event(void *ev) {
    SchedLock lock;
    if (!running()) return 0;
    g_end_event = ev;
    return 1;
}

void fsm_set_random(uint32_t v) { g_random.fetch_add(v, std::memory_order_relaxed); }

uint32_t fsm_get_random(uint32_t v) { return g_random.load(std::memory_order_relaxed) ^ v; }

void fsm_rand(uint8_t *buffer, uint8_t bits) {
    constexpr uint32_t kMod = 8155907u;
    uint32_t x = g_random.load(std::memory_order_relaxed) % kMod;
    g_random.fetch_add(uint32_t(reinterpret_cast<uintptr_t>(buffer)), std::memory_order_relaxed);
    x = (x * x) % kMod;
    if (buffer == nullptr) return;
    for (int i = int(bits) - 1; i >= 0; --i) {
        x = (x * x) % kMod;
        uint8_t mask = uint8_t(1u << (i % 8));
        if (x & 1u) {
            buffer[i / 8] = uint8_t(buffer[i / 8] | mask);
        } else {
            buffer[i / 8] = uint8_t(buffer[i / 8] & ~mask);
        }
    }
}

}  // extern "C"
