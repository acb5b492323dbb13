// Runtime switches and the heap counters applications may use.
#include "os/bth_conf.h"

#include "os/bt_log.h"

extern "C" {

uint32_t g_buff_new_max_len = 65535;
uint32_t g_config_hci_log_enable = 0;
uint32_t g_bth_global_heap_statistic_enable = 1;
uint32_t g_bth_global_heap_print_enable = 1;
uint32_t g_bth_global_heap_print_period = 2000;
uint32_t g_bth_global_mips_statistic_enable = 1;
uint32_t g_bth_global_mips_print_period = 5000;
uint8_t g_config_align_onebyte = 0;
uint32_t g_bth_bypass_mode = 0;
uint32_t g_bth_global_heap_memused = 0;
uint32_t g_bth_global_heap_memused_max = 0;
uint32_t g_bth_global_heap_memalloc = 0;
uint32_t g_bth_global_heap_memfreed = 0;

// Any non-zero status is stored as 1. The log line comes after the store and prints the stored
// word, so a status of 5 is reported as 1.
void bth_conf_set_hci_log_status(uint8_t status) {
    g_config_hci_log_enable = status != 0 ? 1 : 0;
    BT_LOGI("bth config set hci log status: [%d]\r\n", static_cast<int>(g_config_hci_log_enable));
}

void bth_conf_set_heap_statistic(uint8_t value) { g_bth_global_heap_statistic_enable = value != 0 ? 1 : 0; }
void bth_conf_set_heap_statistic_printf(uint8_t value) { g_bth_global_heap_print_enable = value != 0 ? 1 : 0; }
void bth_conf_set_heap_print_period(uint32_t period) { g_bth_global_heap_print_period = period; }
void bth_conf_set_mips_print_period(uint32_t period) { g_bth_global_mips_print_period = period; }
// Unlike the other switches this one keeps the value as given; the getter below folds it, so 5 is
// stored as 5 and read back as 1.
void bth_conf_set_mips_statistic_enable(uint8_t value) { g_bth_global_mips_statistic_enable = value; }
uint32_t bth_conf_get_mips_statistic_enable(void) { return g_bth_global_mips_statistic_enable != 0 ? 1 : 0; }

// The peak is compared after the addition, so it includes this block. With 100 in use and a peak
// of 120, adding 50 moves both to 150.
void bth_add_global_heap_memused(uint32_t n) {
    g_bth_global_heap_memused += n;
    g_bth_global_heap_memalloc += n;
    if (g_bth_global_heap_memused > g_bth_global_heap_memused_max)
        g_bth_global_heap_memused_max = g_bth_global_heap_memused;
}

// The level stops at 0 instead of wrapping: taking 100 from 60 leaves 0, not a value near 4
// billion. The freed trace still grows by the full 100.
void bth_minus_global_heap_memused(uint32_t n) {
    g_bth_global_heap_memused = n > g_bth_global_heap_memused ? 0 : g_bth_global_heap_memused - n;
    g_bth_global_heap_memfreed += n;
}

uint32_t bth_get_global_heap_memused(void) { return g_bth_global_heap_memused; }

void bth_printf_global_heap_memused(void) {
    BT_LOGI("[MEM_TOTAL_USED_MAX][%d][MEM_TOTAL_USED][%d][MALLOC_TRACE][%d][FREE_TRACE][%d] \r\n",
            static_cast<int>(g_bth_global_heap_memused_max), static_cast<int>(g_bth_global_heap_memused),
            static_cast<int>(g_bth_global_heap_memalloc), static_cast<int>(g_bth_global_heap_memfreed));
    // Only the two traces restart, so each printed line shows the bytes added and released since
    // the line before it, while the current level and the peak carry on.
    g_bth_global_heap_memalloc = 0;
    g_bth_global_heap_memfreed = 0;
}

}  // extern "C"
