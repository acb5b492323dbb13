// Console server internals shared with their tests (C++ only).
#ifndef AT_SERVER_INTERNAL_H
#define AT_SERVER_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "at_engine.h"

extern "C" {

inline constexpr int AT_CONSOLE_MAX_WORDS = 20;

// One console word command: the first row whose name is a case-insensitive
// prefix of the first word gets the other words.
typedef struct {
    const char *name;
    const char *help;  // never read
    int (*func)(int argc, char **argv);
} test_suite_function_t;

extern char *g_test_suite_argv[AT_CONSOLE_MAX_WORDS];
extern int g_test_suite_argc;

void test_suite_functions_split_command(char *line);
// Returns the row that took the words, or NULL.
const test_suite_function_t *test_suite_functions_dispatch(const test_suite_function_t *table, size_t count, int argc,
                                                           char **argv);

uint32_t at_console_queue_create(uint32_t msg_count, uint32_t msg_size, unsigned long *queue_id);
uint32_t at_console_msg_write(unsigned long queue_id, void *msg, uint32_t length, uint32_t timeout);
uint32_t at_console_msg_read(unsigned long queue_id, void *msg, uint32_t *length, uint32_t timeout);
void at_console_yield(void);
void at_console_channel_write(const char *text);

}  // extern "C"

#endif
