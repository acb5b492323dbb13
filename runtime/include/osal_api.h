/* Physical memory mapping through /dev/mem: the exported part of the OS abstraction. */
#ifndef RUNTIME_OSAL_API_H
#define RUNTIME_OSAL_API_H

#include <stddef.h>
#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Physical memory through /dev/mem: maps the whole pages that cover
 * [phys_addr, phys_addr + size) and returns the address of phys_addr in the
 * mapping, or null. The four forms behave the same. */
BT_EXPORT void *osal_ioremap(uintptr_t phys_addr, uint32_t size);
BT_EXPORT void *osal_ioremap_cached(uintptr_t phys_addr, uint32_t size);
BT_EXPORT void *osal_ioremap_nocache(uintptr_t phys_addr, uint32_t size);
BT_EXPORT void *osal_ioremap_wc(uintptr_t phys_addr, uint32_t size);
BT_EXPORT void osal_iounmap(void *addr, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
