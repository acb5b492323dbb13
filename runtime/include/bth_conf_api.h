/* Heap counters for applications; the hosts' own allocators do not call them. */
#ifndef RUNTIME_BTH_CONF_API_H
#define RUNTIME_BTH_CONF_API_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

BT_EXPORT void bth_add_global_heap_memused(uint32_t n);
BT_EXPORT void bth_minus_global_heap_memused(uint32_t n);
BT_EXPORT uint32_t bth_get_global_heap_memused(void);
BT_EXPORT void bth_printf_global_heap_memused(void);

#ifdef __cplusplus
}
#endif

#endif
