/* The btos_ layer of the protocol layers: critical sections, events, heap
 * entries, sleeping and wall-clock time. */
#ifndef RUNTIME_BTOS_H
#define RUNTIME_BTOS_H

#include <stdint.h>

#include "os/osal.h"
#include "btos_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Critical section: a heap word holding a mutex handle. Not re-entrant: a
 * thread that holds one must not enter it again. The name is not used. */
osal_mutex *create_critical(const char *name);
void enter_critical(osal_mutex *cs);
void leave_critical(osal_mutex *cs);
void free_critical(osal_mutex *cs);

/* Event: a heap word holding a semaphore handle, count 0 at creation. */
osal_semaphore *create_event(void *arg);
void set_event(osal_semaphore *ev);
/* Waits with no time-out. */
void waitfor_singleobject(osal_semaphore *ev);
/* Sleeps in 10 ms steps until ms have passed, then waits with no time-out. */
void waitfor_singleobject_time(osal_semaphore *ev, uint32_t ms);
void close_event(osal_semaphore *ev);

/* Heap entries of the protocol layers (not zero-filled; null on failure). */
void *btos_new(uint32_t size);
void *btos_new_s(uint32_t size);
void btos_free(void *p);
/* Test-only: the hook sees every block btos_free or bt_os_free is given,
 * just before it is released (null: no hook). It may run on any thread. */
void btos_set_free_hook_for_test(void (*hook)(const void *block));
void *bth_hci_malloc(uint32_t size);
void bth_hci_free(void *p);
/* Heap entry of the service, interface, AT and SDK layers. */
void *bt_os_new(uint32_t size);
void bt_os_free(void *p);

void osDelay(uint32_t ms);
void btos_sleep(uint32_t us);
/* Wall clock: microseconds and milliseconds since the epoch. */
uint64_t bth_gettimeofday_us(void);
uint64_t get_curr_time(void);
/* Prints the time prefix of log lines, "[2024-03-05 14:07:09.042] ". */
void print_sys_time(void);

int btos_dep_init(void);
void btos_dep_done(void);
int utf8to_wide(const char *src, void *dst, uint32_t len);
int wide_to_utf8(const void *src, char *dst, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
