// The log line of the host-object builds: the hook when registered, else the
// time prefix and the line.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "os/bt_log.h"
#include "test_util.h"

namespace {

// Checks both routes of a log line: printed with a time prefix, or handed to a registered hook.
// The hook formats its arguments and appends level and text to a shared list, which the second
// test compares entry by entry. The first test needs an empty hook slot, so the second clears the
// slot when it ends.
struct Seen {
    uint32_t level;
    std::string line;
};
std::vector<Seen> g_seen;

int record_hook(uint32_t level, const char *format, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    g_seen.push_back({level, buf});
    return 0;
}

TEST(BtLog, WithoutHookPrintsTimePrefixAndLine) {
    ASSERT_EQ(h_log_get_hook(), nullptr);
    testing::internal::CaptureStdout();
    BT_LOGW("[HCI] bad length %u\n", 7u);
    BT_LOGI("[HCI] plain line\n");
    std::string out = testing::internal::GetCapturedStdout();
    // The time differs on each run, so the helper puts [T] in its place before the comparison.
    EXPECT_EQ(runtime_test::without_time_prefixes(out), "[T] [HCI] bad length 7\n[T] [HCI] plain line\n");
}

TEST(BtLog, HookTakesEveryLineWithItsLevelAndNothingIsPrinted) {
    h_logger_register(record_hook);
    EXPECT_EQ(h_log_get_hook(), record_hook);
    testing::internal::CaptureStdout();
    BT_LOGE("[GAP] err %d\n", -3);
    BT_LOGD("[GAP] no values\n");
    BT_LOG(BT_LOG_LEVEL_INFO, "[bts] %s\n", "info");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(g_seen.size(), 3u);
    // Severity falls as the number rises: error is 1, info 3 and debug 4.
    EXPECT_EQ(g_seen[0].level, 1u);
    EXPECT_EQ(g_seen[0].line, "[GAP] err -3\n");
    EXPECT_EQ(g_seen[1].level, 4u);
    EXPECT_EQ(g_seen[1].line, "[GAP] no values\n");
    EXPECT_EQ(g_seen[2].level, 3u);
    EXPECT_EQ(g_seen[2].line, "[bts] info\n");
    h_logger_register(nullptr);
}

}  // namespace
