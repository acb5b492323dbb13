/* OS abstraction: threads, mutexes, semaphores, heap, physical-memory mapping
 * and the print function of the hosts.
 *
 * Handles are words: a mutex, a semaphore or a task is a small record whose
 * only field points at the heap-held OS object, null while the object does
 * not exist. Init functions refuse a word that is already set; destroy
 * functions release the object and clear the word. Misuse and OS failures are
 * printed with osal_printk as "[function:line]:" and a text. */
#ifndef RUNTIME_OSAL_H
#define RUNTIME_OSAL_H

#include <stddef.h>
#include <stdint.h>

#include "osal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *mutex;
} osal_mutex;

typedef struct {
    void *sem;
} osal_semaphore;

typedef struct {
    void *task;
} osal_task;

/* A thread body. Long-running bodies wait on something their owner can signal
 * (a semaphore, a queue, an eventfd) and test osal_kthread_should_stop() after
 * every wake-up. */
typedef int (*osal_kthread_handler)(void *data);

/* Threads. The name and stack size are not applied: every body names itself
 * (osal_kthread_set_name). Returns a heap handle, or null. */
osal_task *osal_kthread_create(osal_kthread_handler handler, void *data, const char *name, uint32_t stack_size);
/* stop != 0: raises the thread's stop flag, runs its wake-up (see
 * osal_kthread_set_wakeup) and joins it; stop == 0: detaches it. Frees the
 * handle either way. Called from the thread itself with stop, it detaches. */
void osal_kthread_destroy(osal_task *task, uint32_t stop);
int osal_kthread_set_priority(osal_task *task, uint32_t priority);
/* How osal_kthread_destroy wakes this thread out of its wait after raising
 * the stop flag; the wake must be remembered by what it signals (a semaphore
 * post, a queue message, an eventfd write), since it may come before the
 * thread starts to wait. 0, or -1 for a missing handle. */
int osal_kthread_set_wakeup(osal_task *task, void (*wake)(void *arg), void *arg);
/* 1 in a thread made by osal_kthread_create once a stop was asked, else 0. */
int osal_kthread_should_stop(void);
/* Names the calling thread (prctl PR_SET_NAME; at most 15 characters kept). */
void osal_kthread_set_name(const char *name);

/* Mutexes: plain, non-recursive. */
int osal_mutex_init(osal_mutex *mutex);
int osal_mutex_lock(osal_mutex *mutex);
int osal_mutex_lock_interruptible(osal_mutex *mutex);
/* 1 when taken; 0 when held elsewhere or the handle is missing. */
int osal_mutex_trylock(osal_mutex *mutex);
void osal_mutex_unlock(osal_mutex *mutex);
void osal_mutex_destroy(osal_mutex *mutex);

/* Semaphores: unnamed, process-private, counting. */
int osal_sem_init(osal_semaphore *sem, uint32_t val);
int osal_sem_down(osal_semaphore *sem);
int osal_sem_down_interruptible(osal_semaphore *sem);
/* 0 when a count was taken; 1 when the count was 0 or the handle is missing
 * (the opposite sense to osal_mutex_trylock). */
int osal_sem_trydown(osal_semaphore *sem);
int osal_sem_up(osal_semaphore *sem);
void osal_sem_destroy(osal_semaphore *sem);

/* Heap. */
void *osal_vmalloc(uint32_t size);
void osal_vfree(void *addr);
void *osal_kmalloc(uint32_t size);
void osal_kfree(void *addr);

/* Bounded copies: 0 when copied, n when the copy failed. */
unsigned long osal_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long osal_copy_to_user(void *to, const void *from, unsigned long n);
/* 1 when addr is not null. */
int osal_access_ok(int type, const void *addr, unsigned long size);

/* vprintf to standard output; a null format prints nothing and gives 0. */
int osal_printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
