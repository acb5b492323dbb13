/* The exported headers of the runtime compile as C on their own and their
 * functions link from C. */
#include <stdio.h>

#include "bt_log_api.h"
#include "bth_conf_api.h"
#include "btos_api.h"
#include "buff_api.h"
#include "fsm_api.h"
#include "list_generic.h"
#include "osal_api.h"
#include "osal_timer_api.h"

static int quiet_hook(uint32_t level, const char *format, ...) {
    (void)level;
    (void)format;
    return 0;
}

/* The exit code tells which check failed: 1 for the heap counter, 3 for the empty list, 4 for the
   date. */
int main(void) {
    h_logger_register(quiet_hook);
    h_logger_register(NULL);
    uint32_t before = bth_get_global_heap_memused();
    bth_add_global_heap_memused(5);
    if (bth_get_global_heap_memused() != before + 5) return 1;
    bth_minus_global_heap_memused(5);
    (void)add_function(1, 2, 3);
    list_generic_t list;
    list_init(&list);
    if (list_size(&list) != 0) return 3;
    osal_rtc_time tm;
    /* 86400 seconds is one day after the epoch, 2 January 1970. Days count from 1 and years from
       1900, hence 2 and 70. */
    osal_rtc_time_to_tm(86400ul, &tm);
    if (tm.tm_mday != 2 || tm.tm_year != 70) return 4;
    uint8_t bytes[4] = {0};
    /* The length is in bits: 32 fills the four bytes exactly. */
    fsm_rand(bytes, 32);
    buff_t head = {0, 0, {0}};
    (void)head;
    (void)osal_ioremap;
    puts("public headers ok");
    return 0;
}
