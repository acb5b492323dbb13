// The log line of the Android SLE library: the Android log at error priority
// with the tag "[BT_APP]" for every level; a registered hook is kept but not
// called. Off Android the runtime's stand-in writes the entry to stderr.
// Built against the Android runtime.
#include <gtest/gtest.h>

#include "os/bt_log.h"

#if !defined(BT_ANDROID_BUILD)
#error "built against the Android runtime (runtime_android)"
#endif

namespace {

int g_hook_calls = 0;
int counting_hook(uint32_t, const char *, ...) {
    ++g_hook_calls;
    return 0;
}

TEST(BtLogAndroid, EveryLevelGoesToTheLogAtErrorPriority) {
    h_logger_register(counting_hook);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    BT_LOGD("[NOX SM] key %d\n", 1);
    BT_LOGI("[NOX SM] plain\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "E/[BT_APP]: [NOX SM] key 1\nE/[BT_APP]: [NOX SM] plain\n");
    EXPECT_EQ(g_hook_calls, 0);
    EXPECT_EQ(h_log_get_hook(), counting_hook);
    h_logger_register(nullptr);
}

}  // namespace
