// Wait handles. handle_list_mutex guards the list, every handle's state,
// the result copies and the count of blocked waiters; nobody holds it while
// blocked. Look-up and change are always one locked step, so two creators
// cannot both register one (id, key) and an activation cannot fall between
// a waiter's state test and its wait.
#include "sched/wait_handle.h"

#include <cstdint>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm_ram.h"
#include "os/osal.h"
#include "os/osal_lock.h"

list_t handle_list;
osal_mutex handle_list_mutex;

namespace {

// Waiters between their decision to block and their return; cleanup waits
// for this to reach 0 before it reports every waiter released.
uint32_t g_blocked_waiters;

bool key_equal(const wait_handle_t *h, uint16_t id, uint8_t key_len, const uint8_t *key) {
    if (h->id != id || h->key_len != key_len) return false;
    if (key_len == 0) return true;
    if (key == nullptr || h->key == nullptr) return false;
    for (unsigned i = 0; i < key_len; ++i) {
        if (h->key[i] != key[i]) return false;
    }
    return true;
}

wait_handle_t *find_locked(uint16_t id, uint8_t key_len, const uint8_t *key) {
    for (void *n = handle_list.first; n != nullptr; n = list_next(n)) {
        auto *h = static_cast<wait_handle_t *>(n);
        if (key_equal(h, id, key_len, key)) return h;
    }
    return nullptr;
}

// Caller holds the mutex. Copies the result when the handle has a buffer.
void copy_result(wait_handle_t *h, uint8_t result_len, const void *result, const char *fail_text) {
    if (h->result == nullptr || result == nullptr || h->result == result) return;
    if (memcpy_s(h->result, result_len, result, result_len) != 0) BT_LOGE("%s", fail_text);
}

// Caller holds the mutex. The state change shared by every activation.
int8_t activate_locked(wait_handle_t *h, bool timed_out) {
    if (h->state < WAIT_HANDLE_WAITING) {
        h->state = timed_out ? WAIT_HANDLE_TIMED_OUT : WAIT_HANDLE_ACTIVATED;
        return h->state;
    }
    if (timed_out) h->state = WAIT_HANDLE_TIMED_OUT;
    osal_sem_up(&h->sem);
    return 1;
}

void free_handle(wait_handle_t *h) {
    osal_sem_destroy(&h->sem);
    btos_free(h->key);
    list_node_free(h);
}

// Blocks until activation, time-out or cleanup; never deletes.
uint8_t wait_keep(wait_handle_t *h) {
    bool block = false;
    {
        runtime::OsalLock lock(handle_list_mutex);
        if (find_hdl(h) == 0) return 0;
        if (h->state >= WAIT_HANDLE_CREATED) {
            h->state = WAIT_HANDLE_WAITING;
            ++g_blocked_waiters;
            block = true;
        }
    }
    if (block) osal_sem_down(&h->sem);
    runtime::OsalLock lock(handle_list_mutex);
    if (block) --g_blocked_waiters;
    return h->state == WAIT_HANDLE_TIMED_OUT ? 2 : 1;
}

}  // namespace

extern "C" {

void init_handle(void) {
    handle_list = list_t{};
    osal_mutex_init(&handle_list_mutex);
}

wait_handle_t *create_handle(uint16_t id, uint8_t key_len, const uint8_t *key, void *result) {
    auto *h = static_cast<wait_handle_t *>(_list_node_new(sizeof(wait_handle_t)));
    if (h == nullptr) return nullptr;
    if (osal_sem_init(&h->sem, 0) != 0) {
        list_node_free(h);
        return nullptr;
    }
    h->state = WAIT_HANDLE_CREATED;
    h->id = id;
    h->key_len = key_len;
    h->result = result;
    if (key_len != 0) {
        h->key = static_cast<uint8_t *>(btos_new(key_len));
        if (h->key == nullptr || memcpy_s(h->key, key_len, key, key_len) != 0) {
            // A handle with a wrong key would match another caller's (id, key).
            BT_LOGE("[GAP] create handle memcpy failed\n");
            free_handle(h);
            return nullptr;
        }
    }
    {
        runtime::OsalLock lock(handle_list_mutex);
        if (find_locked(id, key_len, key) == nullptr) {
            list_add_tail(&handle_list, h);
            return h;
        }
    }
    free_handle(h);
    return nullptr;
}

uint8_t wait_handle_ex(wait_handle_t *handle) { return wait_keep(handle); }

uint8_t bth_wait_handle(wait_handle_t *handle) {
    uint8_t r = wait_keep(handle);
    if (r != 0) delete_handle(handle);
    return r;
}

uint8_t wait_handle2(wait_handle_t *handle, uint32_t ms) {
    int8_t state;
    {
        runtime::OsalLock lock(handle_list_mutex);
        if (find_hdl(handle) == 0) return 0;
        state = handle->state;
    }
    if (state == WAIT_HANDLE_ACTIVATED) return bth_wait_handle(handle);
    osal_timer_t *timer = fsm_add_timer_lite(nullptr, ms, 0, handle, "WaitTO", to_expire);
    uint8_t r = wait_keep(handle);
    // The timer goes before the handle: a late expiry then finds no timer
    // instead of a handle that might already be someone else's.
    if (timer != nullptr) fsm_del_timer2func(timer);
    if (r != 0) delete_handle(handle);
    return r;
}

int8_t activate_handle(uint16_t id, uint8_t key_len, const uint8_t *key, uint8_t result_len, const void *result) {
    runtime::OsalLock lock(handle_list_mutex);
    wait_handle_t *h = find_locked(id, key_len, key);
    if (h == nullptr) return 0;
    copy_result(h, result_len, result, "[GAP] activate handle memcpy failed\n");
    return activate_locked(h, false);
}

int8_t act_handle3(wait_handle_t *handle, uint8_t timed_out) {
    runtime::OsalLock lock(handle_list_mutex);
    if (find_hdl(handle) == 0) return 0;
    return activate_locked(handle, timed_out != 0);
}

int8_t fast_act_handle(wait_handle_t *handle, uint8_t timed_out, uint8_t result_len, const void *result) {
    runtime::OsalLock lock(handle_list_mutex);
    if (find_hdl(handle) == 0) return 0;
    copy_result(handle, result_len, result, "[GAP]fast act handle memcpy failed\n");
    return activate_locked(handle, timed_out != 0);
}

void to_expire(void *handle) {
    BT_LOGI("[GAP]to expire wait handle2 to expire\n");
    if (handle != nullptr) act_handle3(static_cast<wait_handle_t *>(handle), 1);
}

uint8_t delete_handle(wait_handle_t *handle) {
    if (handle == nullptr) return 0;
    {
        runtime::OsalLock lock(handle_list_mutex);
        // A handle that is no longer registered was deleted already.
        if (find_hdl(handle) == 0) return 0;
        list_remove_at(&handle_list, handle);
    }
    free_handle(handle);
    return 1;
}

wait_handle_t *find_handle(uint16_t id, uint8_t key_len, const uint8_t *key) {
    runtime::OsalLock lock(handle_list_mutex);
    return find_locked(id, key_len, key);
}

uint8_t find_hdl(const wait_handle_t *handle) {
    if (handle == nullptr) return 0;
    for (void *n = handle_list.first; n != nullptr; n = list_next(n)) {
        if (n == handle) return 1;
    }
    return 0;
}

void cleanup_handle(void) {
    osal_mutex_lock(&handle_list_mutex);
    for (;;) {
        for (void *n = handle_list.first; n != nullptr; n = list_next(n)) {
            auto *h = static_cast<wait_handle_t *>(n);
            if (h->state == WAIT_HANDLE_WAITING) {
                h->state = WAIT_HANDLE_ACTIVATED;
                osal_sem_up(&h->sem);
            } else if (h->state == WAIT_HANDLE_CREATED) {
                // Its creator will not block when it comes to wait.
                h->state = WAIT_HANDLE_ACTIVATED;
            }
        }
        if (g_blocked_waiters == 0) break;
        // Let the woken waiters take the mutex and leave.
        osal_mutex_unlock(&handle_list_mutex);
        osal_msleep(1);
        osal_mutex_lock(&handle_list_mutex);
    }
    osal_mutex_unlock(&handle_list_mutex);
}

void done_handle(void) {
    cleanup_handle();
    osal_mutex_destroy(&handle_list_mutex);
}

}  // extern "C"
