/* The log hook: an application routes every log line of the hosts through it. */
#ifndef RUNTIME_BT_LOG_API_H
#define RUNTIME_BT_LOG_API_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*h_log_hook_t)(uint32_t level, const char *format, ...);

/* Registered once at start-up, before the hosts run. */
BT_EXPORT void h_logger_register(h_log_hook_t hook);

#ifdef __cplusplus
}
#endif

#endif
