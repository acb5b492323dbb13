/* The public AT headers compile as C11, and a command table written in C
 * (value lists included) registers and runs through the engine; the SLE
 * command set's conversion functions link from C, and so do the sample
 * mouse's helpers and the throughput sample. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_engine.h"
#include "sle_at_cmd.h"
#include "sle_sample_performance.h"
#include "sle_uuid_server.h"
#include "test_suite_queue.h"

typedef struct {
    uint32_t mask;
    int32_t level;
} level_args_t;

static const int32_t g_levels[] = {0, 2, 4};
static const at_para_syntax_t g_level_syntax[] = {
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_LIST | AT_SYNTAX_ATTR_LAST | AT_SYNTAX_OFFSET(offsetof(level_args_t, level)),
     3, (uintptr_t)g_levels},
};

static int32_t g_seen = -1;
static char g_replies[64];

static uint32_t level_set(const void *args) {
    level_args_t a;
    memcpy(&a, args, sizeof(a));
    g_seen = a.level;
    return 0;
}

static const at_cmd_entry_t g_table[] = {
    {"LEVEL", 1, g_level_syntax, NULL, level_set, NULL, NULL},
};

static uint32_t q_create(uint32_t count, uint32_t size, unsigned long *id) {
    (void)count;
    (void)size;
    (void)id;
    return 0;
}
static uint32_t q_write(unsigned long id, void *msg, uint32_t len, uint32_t timeout) {
    (void)id;
    (void)msg;
    (void)len;
    (void)timeout;
    return 0;
}
static uint32_t q_read(unsigned long id, void *msg, uint32_t *len, uint32_t timeout) {
    (void)id;
    (void)msg;
    (void)len;
    (void)timeout;
    return 0;
}
static void q_yield(void) {}
static void *m_alloc(uint32_t size) { return malloc(size); }
static void reply(const char *text) { strncat(g_replies, text, sizeof(g_replies) - strlen(g_replies) - 1); }

int main(void) {
    const at_base_api_t api = {q_create, q_write, q_read, q_yield, m_alloc, free};
    const char line[] = "AT+LEVEL=4;+level=3\r";
    if (uapi_at_base_api_register(&api) != AT_RET_OK || uapi_at_channel_write_register(0, reply) != AT_RET_OK) {
        return 1;
    }
    at_channel_check_and_enable();
    if (uapi_at_cmd_table_register(g_table, 1, sizeof(level_args_t)) != AT_RET_OK) {
        return 2;
    }
    if (uapi_at_channel_data_recv(0, (const uint8_t *)line, (uint32_t)strlen(line)) != AT_RET_OK ||
        at_proc_cmd_handle(0) != AT_RET_OK) {
        return 3;
    }
    if (g_seen != 4 || strcmp(g_replies, "OK\r\nERROR\r\n") != 0) {
        printf("seen %d, replies [%s]\n", (int)g_seen, g_replies);
        return 4;
    }
    if (sizeof(((test_suite_msg_t *)0)->text) != 3040) {
        return 5;
    }
    bt_uuid_t uuid;
    if (sle_at_str_to_uuid("0x1234", &uuid) != 0 || uuid.len != 2 || uuid.uuid[14] != 0x12 || uuid.uuid[15] != 0x34 ||
        map_count_bit(0x1FFu) != 9 || sizeof(at_bt_cmd_dd_table) / sizeof(at_bt_cmd_dd_table[0]) != SLE_AT_DD_ROWS) {
        return 6;
    }
    /* A null value or UUID is refused before anything needs SLE on. */
    const uint8_t report_uuid[2] = {0x10, 0x3C};
    sle_sample_handle_pair_t pair = {0, 0};
    if (sle_sample_add_property(9, report_uuid, 4, NULL, &pair) != 0x80006004u ||
        sle_sample_add_property(9, NULL, 4, report_uuid, &pair) != 0x80006004u ||
        sle_sample_add_descriptor(7, 0x10, 0x11, 2, NULL) != 0x80006004u) {
        return 7;
    }
    /* The throughput sample refuses a send id past its ten and a missing record. */
    const sle_performance_cfg_t cfg = {.total_num = 1, .delay = 0, .interval = 0, .send_id = 10};
    if (sle_sample_performance_cfg(&cfg) != 4 || sle_sample_performance_cfg(NULL) != 4 ||
        sle_sample_performance_ssapc_write(NULL) != 4) {
        return 8;
    }
    return 0;
}
