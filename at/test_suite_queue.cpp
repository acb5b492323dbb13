// The console message queue: open, create, replace, delete, send, receive.
#include "test_suite_queue.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bounds_checked.h"

namespace {

// Only the owner's user (and root) may send or receive: any process that can
// post to the queue runs AT commands in the server, and any that can receive
// can swallow a console's lines.
constexpr int kQueueMode = S_IRUSR | S_IWUSR;

// perror() may change errno; callers of the queue functions look at it.
void report(const char *what) {
    int saved = errno;
    std::perror(what);
    errno = saved;
}

}  // namespace

extern "C" {

int test_suite_open_queue(int flags) {
    key_t key = ftok(".", TEST_SUITE_QUEUE_PROJ_ID);
    if (key == static_cast<key_t>(-1)) {
        report("ftok");
        return -EINVAL;
    }
    int id = msgget(key, flags);
    if (id < 0) {
        report("msgget");
        return -EINVAL;
    }
    return id;
}

int test_suite_creat_queue(void) { return test_suite_open_queue(IPC_CREAT | IPC_EXCL | kQueueMode); }

int test_suite_get_queue(void) { return test_suite_open_queue(IPC_CREAT); }

int test_suite_new_queue(void) {
    int id = test_suite_creat_queue();
    if (id >= 0) {
        return id;
    }
    // A stale queue of an earlier run. Opened without asking for permission
    // bits, so that one a console created with mode 0 can be removed too.
    int stale = test_suite_get_queue();
    if (stale >= 0) {
        (void)test_suite_delete_queue(stale);
    }
    return test_suite_creat_queue();
}

int test_suite_delete_queue(int queue_id) {
    int ret = msgctl(queue_id, IPC_RMID, nullptr);
    if (ret < 0) {
        report("msgctl");
        return ret;
    }
    return 0;
}

int test_suite_send_msg(int queue_id, long type, const char *text) {
    test_suite_msg_t msg;
    if (memset_s(&msg, sizeof(msg), 0, sizeof(msg)) != 0) {
        report("memset_s error");
    }
    msg.type = type;
    // A failed copy leaves the text cleared; the record is sent anyway.
    if (strncpy_s(msg.text, sizeof(msg.text), text, text != nullptr ? std::strlen(text) : 0) != 0) {
        report("strncpy_s error");
    }
    return msgsnd(queue_id, &msg, sizeof(msg.text), 0);
}

int test_suite_recv_msg(int queue_id, long type, char *dest, size_t dest_size) {
    test_suite_msg_t msg;
    // MSG_NOERROR: a longer record leaves the queue cut to its first 3040
    // bytes instead of jamming the head of the queue.
    ssize_t n = msgrcv(queue_id, &msg, sizeof(msg.text), type, MSG_NOERROR);
    if (n < 0) {
        report("msgrcv");
        return -1;
    }
    size_t len = strnlen(msg.text, static_cast<size_t>(n));
    if (len == sizeof(msg.text)) {
        std::printf("console record without line end dropped (%zd bytes)\n", n);
        errno = EBADMSG;
        return -1;
    }
    if (memset_s(dest, dest_size, 0, dest_size) != 0) {
        report("memset_s error");
    }
    if (strncpy_s(dest, dest_size, msg.text, len) != 0) {
        report("strcpy_s error");
    }
    return 0;
}

}  // extern "C"
