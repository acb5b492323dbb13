/* Named, bounded, copying message queues. A push copies the message into a
 * zeroed block of the queue's message size, a pop copies it out again, so
 * pusher and popper share no memory. Waits take milliseconds (0: do not
 * wait) against absolute deadlines on the real-time clock.
 * Results: 0; -1 full, empty, time-out, bad buffer or no memory; -22 bad
 * handle; -12 no memory for the control block; or the thread library's code. */
#ifndef RUNTIME_OS_QUEUE_H
#define RUNTIME_OS_QUEUE_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OS_QUEUE_NAME_SIZE 15
#define OS_QUEUE_WAIT_FOREVER 0xFFFFFFFFu

typedef struct os_queue_item {
    void *msg; /* heap copy, the queue's message size */
    struct os_queue_item *next;
    struct os_queue_item **prev; /* the link that points at this item */
} os_queue_item_t;

typedef struct {
    os_queue_item_t *first;
    os_queue_item_t **last; /* next link of the newest item, or &first */
    pthread_mutex_t mutex;
    pthread_cond_t not_empty;
    pthread_cond_t not_full;
    char name[OS_QUEUE_NAME_SIZE];
    uint32_t max;
    uint32_t msg_size;
    uint32_t count;
} os_queue_t;

int os_queue_init(const char *name, os_queue_t **handle, uint32_t max, uint32_t msg_size);
/* Queued messages are not freed: empty the queue first with os_queue_clean. */
int os_queue_deinit(os_queue_t **handle);
int os_queue_push(os_queue_t **handle, const void *msg, uint32_t size);
int os_queue_push_head(os_queue_t **handle, const void *msg, uint32_t size);
int os_queue_push_wait(os_queue_t **handle, const void *msg, uint32_t size, uint32_t ms);
int os_queue_push_head_wait(os_queue_t **handle, const void *msg, uint32_t size, uint32_t ms);
/* Zero-fills size bytes of buf, then copies the oldest message into it. */
int os_queue_pop_wait(os_queue_t **handle, void *buf, uint32_t size, uint32_t ms);
int os_queue_pop(os_queue_t **handle, void *buf, uint32_t size);
/* Frees every queued message without the lock: only once no thread uses it. */
int os_queue_clean(os_queue_t **handle);
int queue_isfull(os_queue_t *queue);
int queue_isempty(os_queue_t *queue);

#ifdef __cplusplus
}
#endif

#endif
