// The log line of the LE builds: "[BT_APP] " and the line, only for lines
// that carry a value; the hook is never called. Built against the LE runtime.
#include <gtest/gtest.h>

#include "os/bt_log.h"

#if !defined(BT_LE_BUILD)
#error "built against the LE runtime (runtime_le)"
#endif

namespace {

int g_hook_calls = 0;
int counting_hook(uint32_t, const char *, ...) {
    ++g_hook_calls;
    return 0;
}

TEST(BtLogLe, OnlyLinesWithValuesWithoutPrefixOrHook) {
    h_logger_register(counting_hook);
    testing::internal::CaptureStdout();
    BT_LOGI("[GAP] conn %d status %x\n", 3, 0x1f);
    BT_LOGE("[GAP] no value here\n");
    BT_LOGD("[L2CAP] cid %s\n", "0x40");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[BT_APP] [GAP] conn 3 status 1f\n[BT_APP] [L2CAP] cid 0x40\n");
    EXPECT_EQ(g_hook_calls, 0);
    h_logger_register(nullptr);
}

}  // namespace
