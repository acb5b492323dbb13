/* OS timers (one timer descriptor and one watcher thread each), delays,
 * monotonic clocks and the calendar functions.
 *
 * Results of the OS-timer functions: 0 success, -1 failure (reported with
 * osal_printk as "[function:line]:" and a text). */
#ifndef OSAL_TIMER_H
#define OSAL_TIMER_H

#include <stdint.h>

#include "osal_timer_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *timer;                  /* private state; null until osal_timer_init */
    void (*function)(void *data); /* expiry function, called on the watcher thread */
    void *data;
    uint32_t timeout; /* milliseconds */
} osal_timer_t;

int osal_timer_init(osal_timer_t *timer);
int osal_timer_start(osal_timer_t *timer);
int osal_timer_mod(osal_timer_t *timer, uint32_t ms);
int osal_timer_stop(osal_timer_t *timer);
int osal_timer_destroy(osal_timer_t *timer);
unsigned long osal_timer_get_private_data(unsigned long value);

#ifdef __cplusplus
}
#endif

#endif
