/* The console message queue: one System V queue per working directory (key
 * from "." and 0x6654), shared by the AT servers, their consoles and the RF
 * test tool. Type 1 records carry typed lines to the server, type 2 only the
 * "start\n" answer to a console's handshake. */
#ifndef TEST_SUITE_QUEUE_H
#define TEST_SUITE_QUEUE_H

#include <assert.h>
#include <stddef.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TEST_SUITE_MSG_TEXT_SIZE 3040
#define TEST_SUITE_QUEUE_PROJ_ID 0x6654
#define TEST_SUITE_MSG_TO_SERVER 1
#define TEST_SUITE_MSG_TO_CONSOLE 2

typedef struct {
    long type;
    char text[TEST_SUITE_MSG_TEXT_SIZE]; /* NUL-terminated, at most 3039 characters */
} test_suite_msg_t;

BT_EXPORT int test_suite_open_queue(int flags);
BT_EXPORT int test_suite_creat_queue(void);
BT_EXPORT int test_suite_get_queue(void);
BT_EXPORT int test_suite_new_queue(void);
BT_EXPORT int test_suite_delete_queue(int queue_id);
BT_EXPORT int test_suite_send_msg(int queue_id, long type, const char *text);
BT_EXPORT int test_suite_recv_msg(int queue_id, long type, char *dest, size_t dest_size);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(((test_suite_msg_t *)0)->text) == 3040, "a console record carries 3040 text bytes");
static_assert(sizeof(test_suite_msg_t) == sizeof(long) + 3040, "type word, then the text");

#endif
