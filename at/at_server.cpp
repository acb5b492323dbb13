// The AT server main loop of the console servers: the console queue in, the
// AT engine or a console word command for each line, replies on standard
// output. Also the table-registration wrapper and the hex-text converter that
// every AT handler of both servers uses.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "at_engine_internal.h"
#include "at_server_internal.h"
#include "bounds_checked.h"
#include "os/btos.h"
#include "test_suite_queue.h"

extern "C" {

char *g_test_suite_argv[AT_CONSOLE_MAX_WORDS] = {};
int g_test_suite_argc = 0;

}  // extern "C"

namespace {

// No server adds console word commands yet; the table stays empty.
constexpr const test_suite_function_t *kConsoleFunctions = nullptr;
constexpr size_t kConsoleFunctionCount = 0;

// The one-message slot behind the engine's queue hooks: the console servers
// process each line right after handing it in, so the posted message is never
// read back by them.
at_msg_t g_at_console_msg_slot = {};

char g_at_console_line[TEST_SUITE_MSG_TEXT_SIZE];

// Drops the line end the console sends with every typed line. The middle
// pieces of a line longer than one record carry none: their last character is
// text and stays.
void cut_last_char(char *line) {
    size_t len = std::strlen(line);
    if (len != 0 && line[len - 1] == '\n') {
        line[len - 1] = '\0';
    }
}

}  // namespace

extern "C" {

uint32_t at_console_queue_create(uint32_t msg_count, uint32_t msg_size, unsigned long *queue_id) {
    (void)msg_count;
    (void)msg_size;
    (void)queue_id;
    return 0;
}

uint32_t at_console_msg_write(unsigned long queue_id, void *msg, uint32_t length, uint32_t timeout) {
    (void)queue_id;
    (void)timeout;
    if (msg != nullptr) {
        (void)memcpy_s(&g_at_console_msg_slot, sizeof(g_at_console_msg_slot), msg, length);
    }
    return 0;
}

uint32_t at_console_msg_read(unsigned long queue_id, void *msg, uint32_t *length, uint32_t timeout) {
    (void)queue_id;
    (void)timeout;
    if (msg != nullptr) {
        (void)memcpy_s(msg, sizeof(g_at_console_msg_slot), &g_at_console_msg_slot, sizeof(g_at_console_msg_slot));
    }
    if (length != nullptr) {
        *length = sizeof(g_at_console_msg_slot);
    }
    return 0;
}

void at_console_yield(void) {}

void at_console_channel_write(const char *text) { std::printf("==AT return msg:%s", text); }

void test_suite_functions_split_command(char *line) {
    for (char *&word : g_test_suite_argv) {
        word = nullptr;
    }
    g_test_suite_argc = 0;
    if (line == nullptr) {
        return;
    }
    bool word_start = true;
    for (char *p = line; *p != '\0'; p++) {
        if (word_start) {
            if (g_test_suite_argc == AT_CONSOLE_MAX_WORDS - 1) {
                break;  // the rest of the line stays unsplit
            }
            g_test_suite_argv[g_test_suite_argc++] = p;
            word_start = false;
        }
        if (*p == ' ') {
            *p = '\0';
            word_start = true;
        }
    }
}

const test_suite_function_t *test_suite_functions_dispatch(const test_suite_function_t *table, size_t count, int argc,
                                                           char **argv) {
    if (table == nullptr || argc < 1 || argv == nullptr || argv[0] == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < count; i++) {
        const test_suite_function_t &row = table[i];
        if (row.name != nullptr && strncasecmp(argv[0], row.name, std::strlen(row.name)) == 0) {
            if (row.func != nullptr) {
                (void)row.func(argc - 1, argv + 1);
            }
            return &row;
        }
    }
    return nullptr;
}

uint32_t uapi_at_bt_register_cmd(const at_cmd_entry_t *table, uint32_t count) {
    uint32_t ret = uapi_at_cmd_table_register(table, static_cast<uint16_t>(count), AT_BT_ARGS_BLOCK_SIZE);
    if (ret != AT_RET_OK) {
        uapi_at_report_to_single_channel(0, "uapi_at_register_cmd \r\n");
    }
    return ret;
}

uint32_t bt_sdk_at_char_to_num_16(char ch, uint8_t *value) { return at_para_hex_to_nibble(ch, value) == 0 ? 0 : 1; }

uint32_t bt_sdk_at_str_to_data(const char *text, uint32_t n, uint8_t *dest) {
    if (text == nullptr || (n != 0 && dest == nullptr)) {
        return 1;
    }
    auto len = static_cast<uint16_t>(std::strlen(text));
    uint64_t digits = static_cast<uint64_t>(n) * 2;
    bool prefixed = len == digits + 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (len != digits && !prefixed) {
        return 1;
    }
    const char *p = prefixed ? text + 2 : text;
    for (uint32_t i = 0; i < n; i++) {
        uint8_t hi = 0;
        uint8_t lo = 0;
        if (bt_sdk_at_char_to_num_16(p[2 * i], &hi) != 0 || bt_sdk_at_char_to_num_16(p[2 * i + 1], &lo) != 0) {
            return 1;
        }
        dest[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

int cmd_main_add_functions(at_cmd_register_func_t first, at_cmd_register_func_t second) {
    if (first == nullptr || second == nullptr) {
        std::printf("cmd_main_add_functions para error.\n");
        return -1;
    }
    // Each answer reaches a log or a pipe when it is given.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const at_base_api_t hooks = {
        at_console_queue_create, at_console_msg_write, at_console_msg_read, at_console_yield, btos_new, btos_free};
    (void)uapi_at_base_api_register(&hooks);
    (void)uapi_at_channel_write_register(0, at_console_channel_write);
    at_channel_check_and_enable();

    int queue = test_suite_new_queue();
    if (queue < 0) {
        std::printf("create queue error\n");
        return -1;
    }
    (void)first();
    (void)second();

    char *line = g_at_console_line;
    for (;;) {
        (void)memset_s(line, sizeof(g_at_console_line), 0, sizeof(g_at_console_line));
        int received = test_suite_recv_msg(queue, TEST_SUITE_MSG_TO_SERVER, line, sizeof(g_at_console_line));
        if (received != 0 && (errno == EIDRM || errno == EINVAL)) {
            // The queue is gone (another server in this directory replaced it,
            // or it was removed by hand): no console can reach this loop again.
            std::printf("console queue removed, server stops\n");
            return -1;
        }
        if (line[0] == '\0') {
            std::printf("buf is null\n");
            continue;
        }
        if (std::strncmp(line, "AT+", 3) == 0) {
            (void)uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(line),
                                            static_cast<uint32_t>(std::strlen(line)));
            cut_last_char(line);
            std::printf("=====Starting %s =====\n", line);
            (void)at_proc_cmd_handle(0);
            std::printf("=====End %s =====\n", line);
            continue;
        }
        cut_last_char(line);
        test_suite_functions_split_command(line);
        if (received != 0 || g_test_suite_argc == 0) {
            continue;
        }
        if (strncasecmp(g_test_suite_argv[0], "Quit", 4) == 0) {
            break;
        }
        if (strncasecmp(g_test_suite_argv[0], "start", 5) == 0) {
            (void)test_suite_send_msg(queue, TEST_SUITE_MSG_TO_CONSOLE, "start\n");
            continue;
        }
        for (int i = 0; i < g_test_suite_argc; i++) {
            std::printf("%s ", g_test_suite_argv[i]);
        }
        std::printf("\n");
        (void)test_suite_functions_dispatch(kConsoleFunctions, kConsoleFunctionCount, g_test_suite_argc,
                                            g_test_suite_argv);
    }
    std::printf("client Quit!\n");
    return test_suite_delete_queue(queue);
}

}  // extern "C"
