// The AT console client: the "start" handshake with the server of this
// directory, then every line typed on standard input as one queue record.
// Built twice; AT_CLIENT_PROMPT is the program's own name.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bounds_checked.h"
#include "test_suite_queue.h"

#ifndef AT_CLIENT_PROMPT
#error "AT_CLIENT_PROMPT names the console"
#endif

namespace {

constexpr int kLineChars = 3038;
constexpr useconds_t kPromptDelayUs = 50 * 1000;

char g_line[TEST_SUITE_MSG_TEXT_SIZE];

void clear_line() {
    if (memset_s(g_line, sizeof(g_line), 0, sizeof(g_line)) != 0) {
        std::perror("memset_s error");
    }
}

}  // namespace

int at_client(const char *prompt) {
    int queue = test_suite_get_queue();
    if (strncpy_s(g_line, sizeof(g_line), "start\n", sizeof("start\n")) != 0) {
        std::perror("strncpy_s error");
    }
    (void)test_suite_send_msg(queue, TEST_SUITE_MSG_TO_SERVER, g_line);
    std::printf("waiting server start...\n");
    std::fflush(stdout);
    int ret = test_suite_recv_msg(queue, TEST_SUITE_MSG_TO_CONSOLE, g_line, sizeof(g_line));
    if (ret != 0) {
        return ret;
    }
    ret = strncasecmp(g_line, "start", 5);
    if (ret != 0) {
        return ret;
    }
    std::printf("server started\n");
    std::printf("%s>", prompt);
    // A typed line longer than one record arrives in pieces, each sent as a
    // record of its own; only the piece that begins a line can be "Exit" or
    // "Quit", the rest of a long line is forwarded whatever it holds.
    bool line_start = true;
    for (;;) {
        std::fflush(stdout);
        clear_line();
        // The end of input (or a read error) leaves nothing to forward: the
        // console ends as for "Exit" and the server runs on.
        if (std::fgets(g_line, kLineChars + 1, stdin) == nullptr ||
            (line_start && strncasecmp(g_line, "Exit", 4) == 0)) {
            std::printf("Exit\n");
            return 0;
        }
        const bool quit = line_start && strncasecmp(g_line, "Quit", 4) == 0;
        const size_t len = std::strlen(g_line);
        line_start = len != 0 && g_line[len - 1] == '\n';
        (void)test_suite_send_msg(queue, TEST_SUITE_MSG_TO_SERVER, g_line);
        if (quit) {
            std::printf("Quit\n");
            return 0;
        }
        usleep(kPromptDelayUs);
        clear_line();
        std::printf("%s>", prompt);
    }
}

int main() {
    (void)at_client(AT_CLIENT_PROMPT);
    return 0;
}
