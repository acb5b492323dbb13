/* Delays, monotonic clocks and the calendar functions: the exported part of the OS timers. */
#ifndef OSAL_TIMER_API_H
#define OSAL_TIMER_API_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Both fields are long: 32 bits wide on a 32-bit Linux target and 64 on a 64-bit one, so the size
   of the struct follows the target. */
typedef struct {
    long tv_sec;
    long tv_usec;
} osal_timeval;

/* The nine fields stand in the order of the C library's struct tm. The year 2024 is held as
   tm_year 124. */
typedef struct {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year; /* years since 1900 */
    int tm_wday;
    int tm_yday;
    int tm_isdst;
} osal_rtc_time;

BT_EXPORT void osal_msleep(uint32_t ms);
BT_EXPORT void osal_mdelay(uint32_t ms);
BT_EXPORT void osal_udelay(uint32_t us);
BT_EXPORT uint64_t osal_sched_clock(void);
BT_EXPORT uint64_t osal_get_jiffies(void);
BT_EXPORT void osal_gettimeofday(osal_timeval *tv);
BT_EXPORT void osal_rtc_time_to_tm(unsigned long seconds, osal_rtc_time *tm);
BT_EXPORT void osal_rtc_tm_to_time(osal_rtc_time *tm, unsigned long *seconds);
BT_EXPORT int osal_rtc_valid_tm(osal_rtc_time *tm);

#ifdef __cplusplus
}
#endif

#endif
