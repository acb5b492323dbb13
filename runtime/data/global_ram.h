/* The names the layers call for allocation, buffers and list nodes, each
 * forwarding to the runtime operation behind it. */
#ifndef RUNTIME_GLOBAL_RAM_H
#define RUNTIME_GLOBAL_RAM_H

#include <stdint.h>

#include "data/buff.h"
#include "os/osal.h"

#ifdef __cplusplus
extern "C" {
#endif

void *mem_news(uint32_t size);
void mem_frees(void *p);
void *new0fun_(uint32_t size);
void *new0fun(uint32_t size);
buff_t *buff_new_func(uint16_t capacity, uint16_t headroom);
buff_t *buff_new_s_func(uint16_t capacity, uint16_t headroom);
buff_t *pri_buf_new_func(uint16_t capacity, uint16_t headroom, uint8_t kind);
void buff_free_func(buff_t *buff);
void *list_node_new_func(uint32_t size);
void *list_s_node_new_func(uint32_t size);
void bth_stack_chr_err(uint32_t a, uint32_t b);
/* 1 in the host objects and the LE builds, 0 in the Android SLE library. */
int is_bth_with_smart_wear(void);

/* The LE host's local-information lock; the scheduler start creates it. */
extern osal_mutex *g_localinfo_lock;
void enter_local_info_lock(void);
void leave_local_info_lock(void);

#ifdef __cplusplus
}
#endif

#endif
