/* The log hook and the log line every module prints through.
 *
 * A log site is BT_LOG(level, format, ...) (or BT_LOGE/W/I/D); the format
 * carries its module tag ("[HCI]", "[bts]" ...) and its own line end. Which
 * form a line takes is fixed for the whole build:
 *   default (host objects, SLE AT server, link bridge): the registered hook
 *     when there is one, else the time prefix and printf;
 *   BT_LE_BUILD (LE library, LE AT server): printf of "[BT_APP] " and the
 *     line, only for lines that carry at least one value, no hook;
 *   BT_ANDROID_BUILD (Android SLE library): the Android log at priority 6
 *     with the tag "[BT_APP]" for every level; the hook is kept, not called. */
#ifndef RUNTIME_BT_LOG_H
#define RUNTIME_BT_LOG_H

#include <stdint.h>
#include <stdio.h>

#include "bt_log_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BT_LOG_LEVEL_ERROR 1
#define BT_LOG_LEVEL_WARNING 2
#define BT_LOG_LEVEL_INFO 3
#define BT_LOG_LEVEL_DEBUG 4

h_log_hook_t h_log_get_hook(void);

/* The time prefix of log lines (btos.h). */
void print_sys_time(void);
/* The same prefix written into out (at most size bytes, terminated). A log
 * line takes it before it locks standard output: the local-time conversion
 * may open the zone file, and opening a stream waits for the C library's
 * list of streams, which fflush(NULL) holds while it waits for the stream
 * lock: both at once never finish. */
void bt_log_time_prefix(char *out, size_t size);
#define BT_LOG_TIME_PREFIX_SIZE 64

/* "[BT_APP] " and the formatted line, as one write to standard output. */
void bt_log_le_print(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define BT_ANDROID_LOG_ERROR 6
#if defined(__ANDROID__)
int __android_log_print(int prio, const char *tag, const char *fmt, ...);
#define BT_ANDROID_LOG_PRINT __android_log_print
#else
/* Stand-in for the Android log where there is none: "E/<tag>: <line>" on
 * standard error. */
int bt_android_log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define BT_ANDROID_LOG_PRINT bt_android_log_print
#endif

#if defined(BT_ANDROID_BUILD)
#define BT_LOG(level, format, ...)                                                                 \
    do {                                                                                           \
        (void)(level);                                                                             \
        BT_ANDROID_LOG_PRINT(BT_ANDROID_LOG_ERROR, "[BT_APP]", format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#elif defined(BT_LE_BUILD)
#define BT_LOG(level, format, ...)                        \
    do {                                                  \
        (void)(level);                                    \
        __VA_OPT__(bt_log_le_print(format, __VA_ARGS__);) \
    } while (0)
#else
#define BT_LOG(level, format, ...)                                    \
    do {                                                              \
        h_log_hook_t bt_log_hook_ = h_log_get_hook();                 \
        if (bt_log_hook_ != NULL) {                                   \
            bt_log_hook_((level), format __VA_OPT__(, ) __VA_ARGS__); \
        } else {                                                      \
            char bt_log_time_[BT_LOG_TIME_PREFIX_SIZE];               \
            bt_log_time_prefix(bt_log_time_, sizeof(bt_log_time_));   \
            flockfile(stdout);                                        \
            fputs(bt_log_time_, stdout);                              \
            printf(format __VA_OPT__(, ) __VA_ARGS__);                \
            funlockfile(stdout);                                      \
        }                                                             \
    } while (0)
#endif

#define BT_LOGE(format, ...) BT_LOG(BT_LOG_LEVEL_ERROR, format __VA_OPT__(, ) __VA_ARGS__)
#define BT_LOGW(format, ...) BT_LOG(BT_LOG_LEVEL_WARNING, format __VA_OPT__(, ) __VA_ARGS__)
#define BT_LOGI(format, ...) BT_LOG(BT_LOG_LEVEL_INFO, format __VA_OPT__(, ) __VA_ARGS__)
#define BT_LOGD(format, ...) BT_LOG(BT_LOG_LEVEL_DEBUG, format __VA_OPT__(, ) __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
