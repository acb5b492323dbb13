// The console's side of the console queue, for tests that act as a server's
// console: raw records, typed lines, the handshake, and answers by type.
#ifndef AT_CONSOLE_QUEUE_H
#define AT_CONSOLE_QUEUE_H

#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "at_process.h"
#include "test_suite_queue.h"

namespace at_test {

struct RawRecord {
    long type;
    char text[8192];
};

// The queue of a working directory, or -1 while it does not exist.
inline int console_queue(const std::string &dir) {
    key_t key = ftok(dir.c_str(), TEST_SUITE_QUEUE_PROJ_ID);
    return key == -1 ? -1 : msgget(key, 0);
}

inline bool send_raw(int queue, long type, const void *data, size_t n) {
    RawRecord rec = {};
    rec.type = type;
    std::memcpy(rec.text, data, n < sizeof(rec.text) ? n : sizeof(rec.text));
    return msgsnd(queue, &rec, n, 0) == 0;
}

// One typed line as a console sends it (the full text block).
inline bool send_line(int queue, const std::string &line) {
    std::string text = line;
    text.resize(TEST_SUITE_MSG_TEXT_SIZE, '\0');
    return send_raw(queue, TEST_SUITE_MSG_TO_SERVER, text.data(), text.size());
}

inline std::optional<std::string> recv_type(int queue, long type, std::chrono::milliseconds limit = kPatience) {
    RawRecord rec = {};
    ssize_t n = -1;
    bool got = wait_until(
        [&] {
            n = msgrcv(queue, &rec, sizeof(rec.text), type, IPC_NOWAIT | MSG_NOERROR);
            return n >= 0;
        },
        limit);
    if (!got) {
        return std::nullopt;
    }
    return std::string(rec.text, strnlen(rec.text, static_cast<size_t>(n)));
}

// "start" to the server and its "start" back, as a console attaches.
inline bool handshake(int queue) {
    if (!send_line(queue, "start\n")) {
        return false;
    }
    std::optional<std::string> answer = recv_type(queue, TEST_SUITE_MSG_TO_CONSOLE);
    return answer && *answer == "start\n";
}

}  // namespace at_test

#endif
