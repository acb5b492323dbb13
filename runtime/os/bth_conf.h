/* Runtime switches and heap counters. Plain process-wide words: the
 * configuration functions write them, the layers read them without a lock. */
#ifndef RUNTIME_BTH_CONF_H
#define RUNTIME_BTH_CONF_H

#include <stdint.h>

#include "bth_conf_api.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_buff_new_max_len;                 /* 65535: largest packet-buffer block */
extern uint32_t g_config_hci_log_enable;            /* 0: HCI senders dump each command when set */
extern uint32_t g_bth_global_heap_statistic_enable; /* 1: receive paths copy data packets */
extern uint32_t g_bth_global_heap_print_enable;     /* 1 */
extern uint32_t g_bth_global_heap_print_period;     /* 2000 */
extern uint32_t g_bth_global_mips_statistic_enable; /* 1 */
extern uint32_t g_bth_global_mips_print_period;     /* 5000 */
extern uint8_t g_config_align_onebyte;              /* 0: record-codec alignment */
extern uint32_t g_bth_bypass_mode;                  /* 0 */
extern uint32_t g_bth_global_heap_memused;
extern uint32_t g_bth_global_heap_memused_max;
extern uint32_t g_bth_global_heap_memalloc;
extern uint32_t g_bth_global_heap_memfreed;

void bth_conf_set_hci_log_status(uint8_t status);
void bth_conf_set_heap_statistic(uint8_t value);
void bth_conf_set_heap_statistic_printf(uint8_t value);
void bth_conf_set_heap_print_period(uint32_t period);
void bth_conf_set_mips_print_period(uint32_t period);
void bth_conf_set_mips_statistic_enable(uint8_t value);
uint32_t bth_conf_get_mips_statistic_enable(void);

#ifdef __cplusplus
}
#endif

#endif
