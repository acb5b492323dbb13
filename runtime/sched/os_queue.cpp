// Bounded copying message queues.
#include "sched/os_queue.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounds_checked.h"

namespace {

// Absolute deadline on the real-time clock, ms from now.
timespec deadline_after(uint32_t ms) {
    timespec ts{};
    // The condition variables are created with default attributes, so pthread_cond_timedwait
    // measures against this same clock.
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000u);
    ts.tv_nsec += static_cast<long>(ms % 1000u) * 1000000L;
    // Both parts are below one second, so a single carry is enough: 2750 ms from 10.4 s gives 12 s
    // and 1150000000 ns, which becomes 13 s and 150000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Checks pop buffers as well as pushed messages. It runs before the mutex is taken, which works
// because name and msg_size stay fixed after init.
bool message_ok(const os_queue_t *q, const void *msg, uint32_t size) {
    if (msg == nullptr || size == 0) {
        printf("queue:%s error, buffer size:%u \n", q->name, static_cast<unsigned>(size));
        return false;
    }
    if (size > q->msg_size) {
        printf("queue:%s error, buffer size:%u > entry size:%u \n", q->name, static_cast<unsigned>(size),
               static_cast<unsigned>(q->msg_size));
        return false;
    }
    return true;
}

// The queue must not be empty. When the last item goes, last has to point back at first, or the
// next tail push would write through a link inside freed memory.
void unlink_first(os_queue_t *q) {
    os_queue_item_t *item = q->first;
    q->first = item->next;
    if (q->first != nullptr)
        q->first->prev = &q->first;
    else
        q->last = &q->first;
    --q->count;
    std::free(item->msg);
    std::free(item);
}

// Returns with the mutex released on each path. The item is allocated only once there is room, and
// linked only when both blocks exist, so a failed push leaves the queue as it was.
int queue_push_copy(os_queue_t *q, const void *msg, uint32_t size, uint32_t ms, bool at_head) {
    if (!message_ok(q, msg, size)) return -1;
    pthread_mutex_lock(&q->mutex);
    if (q->count >= q->max) {
        if (ms == 0) {
            printf("queue:%s push error,queue is full, len:%u \n", q->name, static_cast<unsigned>(q->max));
            pthread_mutex_unlock(&q->mutex);
            return -1;
        }
        const timespec until = deadline_after(ms);
        // A wake-up does not prove there is room, since another pusher may have taken the slot, so
        // the count is tested again. The deadline is absolute, so repeated waits do not extend the
        // total time. A time-out that coincides with a freed slot still counts as success.
        while (q->count >= q->max) {
            if (pthread_cond_timedwait(&q->not_full, &q->mutex, &until) == ETIMEDOUT && q->count >= q->max) {
                printf("queue:%s push error,queue is full, len:%u ,wait:%u \n", q->name, static_cast<unsigned>(q->max),
                       static_cast<unsigned>(ms));
                pthread_mutex_unlock(&q->mutex);
                return -1;
            }
        }
    }
    // Every stored message is a zeroed block of the full message size, so a
    // pop of the full size never reads past a shorter push.
    auto *item = static_cast<os_queue_item_t *>(std::calloc(1, sizeof(os_queue_item_t)));
    void *copy = std::calloc(1, q->msg_size);
    if (item == nullptr || copy == nullptr) {
        std::free(item);
        std::free(copy);
        pthread_mutex_unlock(&q->mutex);
        return -1;
    }
    memcpy_s(copy, q->msg_size, msg, size);
    item->msg = copy;
    // At the head, the old first item's back link must move to the new item's next. In an empty
    // queue the new item is also the newest, so last moves there instead.
    if (at_head) {
        item->next = q->first;
        item->prev = &q->first;
        if (q->first != nullptr)
            q->first->prev = &item->next;
        else
            q->last = &item->next;
        q->first = item;
    } else {
        // last points at first when the queue is empty and at the newest item's next otherwise, so
        // one store through it links the item in both cases.
        item->next = nullptr;
        item->prev = q->last;
        *q->last = item;
        q->last = &item->next;
    }
    ++q->count;
    pthread_mutex_unlock(&q->mutex);
    // One push adds one message, so waking one popper is enough.
    pthread_cond_signal(&q->not_empty);
    return 0;
}

// Shared by the four public pushes; op is the name shown in the message for a bad handle.
int push(const char *op, os_queue_t **handle, const void *msg, uint32_t size, uint32_t ms, bool at_head) {
    if (handle == nullptr || *handle == nullptr) {
        printf("%s :parameter invalid!\n\n", op);
        return -22;
    }
    return queue_push_copy(*handle, msg, size, ms, at_head);
}

}  // namespace

extern "C" {

int os_queue_init(const char *name, os_queue_t **handle, uint32_t max, uint32_t msg_size) {
    // The caller's pointer must be null on entry, so a queue that is already set up is not
    // overwritten and lost.
    if (handle == nullptr || *handle != nullptr) {
        printf("%s :parameter invalid!\n\n", "os_queue_init");
        return -22;
    }
    auto *q = static_cast<os_queue_t *>(std::calloc(1, sizeof(os_queue_t)));
    if (q == nullptr) {
        printf("%s :queue malloc error!\n\n", "os_queue_init");
        return -12;
    }
    // With max 0 the queue would count as full from the start, and with msg_size 0 message_ok
    // would refuse every message.
    if (max == 0 || msg_size == 0) {
        printf("queue:%s init error, len:%u, entry_mem_size:%u \n", name != nullptr ? name : "",
               static_cast<unsigned>(max), static_cast<unsigned>(msg_size));
        std::free(q);
        return -22;
    }
    int ret = pthread_mutex_init(&q->mutex, nullptr);
    if (ret != 0) {
        std::free(q);
        return ret;
    }
    // Each failure from here on undoes the earlier steps in reverse order and returns the thread
    // library's own code.
    ret = pthread_cond_init(&q->not_empty, nullptr);
    if (ret != 0) {
        pthread_mutex_destroy(&q->mutex);
        std::free(q);
        return ret;
    }
    ret = pthread_cond_init(&q->not_full, nullptr);
    if (ret != 0) {
        pthread_cond_destroy(&q->not_empty);
        pthread_mutex_destroy(&q->mutex);
        std::free(q);
        return ret;
    }
    // The name serves only the log messages, so a missing one, or one over 14 characters, leaves
    // it empty and init still succeeds.
    if (name == nullptr || strcpy_s(q->name, sizeof(q->name), name) != 0) {
        printf("%s :set queue name error!\n\n", "os_queue_init");
        q->name[0] = '\0';
    }
    q->max = max;
    q->msg_size = msg_size;
    q->count = 0;
    q->first = nullptr;
    q->last = &q->first;
    *handle = q;
    return 0;
}

int os_queue_deinit(os_queue_t **handle) {
    printf("os queue deinit enter \r");
    if (handle == nullptr || *handle == nullptr) {
        printf("%s :os queue deinit parameter invalid!\n\n", "os_queue_deinit");
        return -22;
    }
    // No thread may be using or waiting on the queue now, as its lock and conditions are destroyed
    // before the block is freed. Clearing the caller's pointer afterwards makes a second deinit
    // return -22 and lets os_queue_init accept the handle again.
    os_queue_t *q = *handle;
    pthread_cond_destroy(&q->not_full);
    pthread_cond_destroy(&q->not_empty);
    pthread_mutex_destroy(&q->mutex);
    std::free(q);
    *handle = nullptr;
    return 0;
}

int os_queue_push(os_queue_t **handle, const void *msg, uint32_t size) {
    return push("os_queue_push", handle, msg, size, 0, false);
}
// The message goes ahead of those already queued and is the next one popped.
int os_queue_push_head(os_queue_t **handle, const void *msg, uint32_t size) {
    return push("os_queue_push_head", handle, msg, size, 0, true);
}
int os_queue_push_wait(os_queue_t **handle, const void *msg, uint32_t size, uint32_t ms) {
    return push("os_queue_push_wait", handle, msg, size, ms, false);
}
int os_queue_push_head_wait(os_queue_t **handle, const void *msg, uint32_t size, uint32_t ms) {
    return push("os_queue_push_head_wait", handle, msg, size, ms, true);
}

int os_queue_pop_wait(os_queue_t **handle, void *buf, uint32_t size, uint32_t ms) {
    if (handle == nullptr || *handle == nullptr) {
        printf("%s :parameter invalid!\n\n", "os_queue_pop_wait");
        return -22;
    }
    os_queue_t *q = *handle;
    if (!message_ok(q, buf, size)) return -1;
    // This happens before any wait, so a pop that finds nothing or times out still leaves the
    // buffer zeroed.
    std::memset(buf, 0, size);
    pthread_mutex_lock(&q->mutex);
    if (q->count == 0) {
        if (ms == 0) {
            pthread_mutex_unlock(&q->mutex);
            return -1;
        }
        const timespec until = deadline_after(ms);
        // Another popper may take the message first, so the count decides, not the wake-up.
        while (q->count == 0) {
            if (pthread_cond_timedwait(&q->not_empty, &q->mutex, &until) == ETIMEDOUT && q->count == 0) {
                pthread_mutex_unlock(&q->mutex);
                return -1;
            }
        }
    }
    // size is at most msg_size, so the read stays inside the stored block. A shorter size takes
    // only the front: popping 4 bytes of a 16-byte message discards the other 12 with the item.
    memcpy_s(buf, size, q->first->msg, size);
    unlink_first(q);
    pthread_mutex_unlock(&q->mutex);
    pthread_cond_signal(&q->not_full);
    return 0;
}

int os_queue_pop(os_queue_t **handle, void *buf, uint32_t size) { return os_queue_pop_wait(handle, buf, size, 0); }

int os_queue_clean(os_queue_t **handle) {
    if (handle == nullptr || *handle == nullptr) {
        printf("parameter invalid!");
        return -22;
    }
    os_queue_t *q = *handle;
    // An empty queue also returns -22, so that result does not always mean a bad handle.
    if (q->count == 0) {
        printf("os queue clean queue is empty\r");
        return -22;
    }
    printf("os queue clean queue len is %d \r\n", static_cast<int>(q->count));
    while (q->count > 0 && q->first != nullptr) unlink_first(q);
    return 0;
}

// The answer may be out of date as soon as another thread pushes or pops. A null queue gives 0
// here and in queue_isempty, so it is reported as neither full nor empty.
int queue_isfull(os_queue_t *queue) { return queue != nullptr && queue->count >= queue->max ? 1 : 0; }
int queue_isempty(os_queue_t *queue) { return queue != nullptr && queue->count == 0 ? 1 : 0; }

}  // extern "C"
