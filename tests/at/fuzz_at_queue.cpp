// The console side of a record: records of any size up to msgmax and any
// content through a private queue into test_suite_recv_msg, then the text
// through word splitting and through bt_sdk_at_str_to_data with every n up to
// its length into a destination of exactly n bytes.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "at_server_internal.h"
#include "test_suite_queue.h"

namespace {

constexpr size_t kMsgMax = 8192;
int g_queue = -1;

void remove_queue() {
    if (g_queue >= 0) {
        msgctl(g_queue, IPC_RMID, nullptr);
    }
}

struct Record {
    long type;
    char text[kMsgMax];
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (g_queue < 0) {
        std::abort();
    }
    std::atexit(remove_queue);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Record rec;
    size_t n = size < kMsgMax ? size : kMsgMax;
    rec.type = TEST_SUITE_MSG_TO_SERVER;
    std::memcpy(rec.text, data, n);
    if (msgsnd(g_queue, &rec, n, IPC_NOWAIT) != 0) {
        return 0;
    }
    char line[TEST_SUITE_MSG_TEXT_SIZE];
    if (test_suite_recv_msg(g_queue, TEST_SUITE_MSG_TO_SERVER, line, sizeof(line)) != 0) {
        return 0;
    }
    size_t len = strnlen(line, sizeof(line));
    if (len == sizeof(line)) {
        std::abort();  // the received text must be terminated
    }
    for (size_t k = 0; k <= len; k++) {
        auto *dest = static_cast<uint8_t *>(std::malloc(k != 0 ? k : 1));
        (void)bt_sdk_at_str_to_data(line, static_cast<uint32_t>(k), k != 0 ? dest : nullptr);
        std::free(dest);
    }
    test_suite_functions_split_command(line);
    if (g_test_suite_argc < 0 || g_test_suite_argc >= AT_CONSOLE_MAX_WORDS) {
        std::abort();
    }
    return 0;
}
