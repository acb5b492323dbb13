// Runtime switches and heap counters.
#include <gtest/gtest.h>

#include <string>

#include "os/bth_conf.h"
#include "test_util.h"

namespace {

// Checks that the switches store any nonzero value as 1 while the print periods are kept as given,
// and that the heap counters add, subtract and print correctly. All of this state is global to the
// process. The default values must therefore be read before the first setter runs, and the heap
// figures count from zero.
TEST(BthConf, DefaultsAndSetters) {
    EXPECT_EQ(g_buff_new_max_len, 65535u);
    EXPECT_EQ(g_config_hci_log_enable, 0u);
    EXPECT_EQ(g_bth_global_heap_statistic_enable, 1u);
    EXPECT_EQ(g_bth_global_heap_print_period, 2000u);
    EXPECT_EQ(g_bth_global_mips_print_period, 5000u);
    EXPECT_EQ(bth_conf_get_mips_statistic_enable(), 1u);

    testing::internal::CaptureStdout();
    bth_conf_set_hci_log_status(7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_config_hci_log_enable, 1u);
    EXPECT_EQ(runtime_test::without_time_prefixes(out), "[T] bth config set hci log status: [1]\r\n");
    testing::internal::CaptureStdout();
    bth_conf_set_hci_log_status(0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_config_hci_log_enable, 0u);

    bth_conf_set_heap_statistic(9);
    EXPECT_EQ(g_bth_global_heap_statistic_enable, 1u);
    bth_conf_set_heap_statistic(0);
    EXPECT_EQ(g_bth_global_heap_statistic_enable, 0u);
    bth_conf_set_heap_print_period(1234);
    EXPECT_EQ(g_bth_global_heap_print_period, 1234u);
    bth_conf_set_mips_statistic_enable(0);
    EXPECT_EQ(bth_conf_get_mips_statistic_enable(), 0u);
    bth_conf_set_mips_statistic_enable(5);
    EXPECT_EQ(bth_conf_get_mips_statistic_enable(), 1u);
}

TEST(BthConf, HeapCountersPrintAndClearTheTraces) {
    bth_add_global_heap_memused(100);
    bth_add_global_heap_memused(50);
    // 100 + 50 puts the peak at 150, and taking 120 off leaves 30 in use.
    bth_minus_global_heap_memused(120);
    EXPECT_EQ(bth_get_global_heap_memused(), 30u);
    // Use stops at 0, but the free trace still takes the full amount: 120 + 1000 = 1120.
    bth_minus_global_heap_memused(1000);
    EXPECT_EQ(bth_get_global_heap_memused(), 0u) << "never below 0";
    bth_add_global_heap_memused(10);

    testing::internal::CaptureStdout();
    bth_printf_global_heap_memused();
    // The first print resets both traces, so the second shows 0 for them, while the peak of 150
    // and the 10 in use stay.
    bth_printf_global_heap_memused();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(runtime_test::without_time_prefixes(out),
              "[T] [MEM_TOTAL_USED_MAX][150][MEM_TOTAL_USED][10][MALLOC_TRACE][160][FREE_TRACE][1120] \r\n"
              "[T] [MEM_TOTAL_USED_MAX][150][MEM_TOTAL_USED][10][MALLOC_TRACE][0][FREE_TRACE][0] \r\n");
}

}  // namespace
