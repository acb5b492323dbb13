/* The AT command engine: hooks, channel 0, command tables, typed arguments,
 * replies, and the helpers that every AT handler of the console servers uses.
 *
 * Compiles as C11 and as C++: the command units of the AT servers are also
 * built into products' own programs. */
#ifndef AT_ENGINE_H
#define AT_ENGINE_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the engine's public operations. */
#define AT_RET_OK 0u
#define AT_RET_INVALID_ARG 0x80000001u
#define AT_RET_MEM_API_ERROR 0x80000004u
#define AT_RET_MALLOC_ERROR 0x80000005u
#define AT_RET_CHANNEL_NOT_READY 0x80003020u
#define AT_RET_CHANNEL_DATA_OVERFLOW 0x80003021u
#define AT_RET_MSG_SEND_ERROR 0x80003024u

/* Internal results; each ends its command with "ERROR\r\n". */
#define AT_RET_BAD_PREFIX 1u
#define AT_RET_NO_MEMORY 2u
#define AT_RET_NO_LINE 6u
#define AT_RET_MALFORMED_TYPE 10u
#define AT_RET_NO_EXEC_HANDLER 13u
#define AT_RET_NO_QUERY_HANDLER 14u
#define AT_RET_NO_TEST_HANDLER 15u
#define AT_RET_NO_SET_HANDLER 16u
#define AT_RET_BAD_ARGUMENT 19u
#define AT_RET_MISSING_ARGUMENT 20u

/* Base hooks: the engine reaches the platform only through these. The engine
 * itself calls queue write, alloc and free; the others are kept for a host that
 * runs the engine on a task of its own. */
typedef uint32_t (*at_msg_queue_create_func_t)(uint32_t msg_count, uint32_t msg_size, unsigned long *queue_id);
typedef uint32_t (*at_msg_queue_write_func_t)(unsigned long queue_id, void *msg, uint32_t length, uint32_t timeout);
typedef uint32_t (*at_msg_queue_read_func_t)(unsigned long queue_id, void *msg, uint32_t *length, uint32_t timeout);
typedef void (*at_yield_func_t)(void);
typedef void *(*at_malloc_func_t)(uint32_t size);
typedef void (*at_free_func_t)(void *ptr);

typedef struct {
    at_msg_queue_create_func_t msg_queue_create_func;
    at_msg_queue_write_func_t msg_queue_write_func;
    at_msg_queue_read_func_t msg_queue_read_func;
    at_yield_func_t yield_func;
    at_malloc_func_t malloc_func;
    at_free_func_t free_func;
} at_base_api_t;

/* The message that announces a complete line on a channel. */
typedef struct {
    uint32_t type; /* 0: channel data */
    uint16_t channel_id;
    uint16_t len;        /* buffered bytes once "AT" was removed */
    uint8_t reserved[4]; /* always zero */
} at_msg_t;

/* Parameter descriptor of a set command. attr: type in bits 0-3, the flags
 * below, and the byte offset of the value slot in the argument block from
 * bit 17. word1 and word2 depend on the type:
 *   integer:    word1 minimum, or list count;   word2 maximum (read as i32), or list of int32_t
 *   string:     word1 maximum length, or list count; word2 list of const char *
 *   bit string: word1 maximum, or list count;   word2 list of uint32_t
 *   hex octets: word1 offset of the uint32_t length slot; word2 maximum byte count
 * Word2 is pointer-wide, so that it can hold a list pointer on every build. */
typedef struct {
    uint32_t attr;
    uint32_t word1;
    uintptr_t word2;
} at_para_syntax_t;

#define AT_SYNTAX_TYPE_INT 0u
#define AT_SYNTAX_TYPE_STRING 1u
#define AT_SYNTAX_TYPE_BIT_STRING 2u
#define AT_SYNTAX_TYPE_OCTET_STRING 3u
#define AT_SYNTAX_TYPE_MASK 0xFu
#define AT_SYNTAX_ATTR_LAST 0x10u
#define AT_SYNTAX_ATTR_OPTIONAL 0x40u
#define AT_SYNTAX_ATTR_MIN 0x80u
#define AT_SYNTAX_ATTR_MAX 0x100u
#define AT_SYNTAX_ATTR_LIST 0x200u
#define AT_SYNTAX_ATTR_MAX_LENGTH 0x400u
#define AT_SYNTAX_ATTR_KEEP_CASE 0x1000u
#define AT_SYNTAX_ATTR_FIX_LENGTH 0x2000u
#define AT_SYNTAX_OFFSET_SHIFT 17u
#define AT_SYNTAX_OFFSET(off) ((uint32_t)(off) << AT_SYNTAX_OFFSET_SHIFT)
#define AT_SYNTAX_GET_OFFSET(attr) ((uint32_t)(attr) >> AT_SYNTAX_OFFSET_SHIFT)

/* Handlers return 0 for "OK", anything else for "ERROR". The set handler gets
 * the parsed argument block (word 0: presence mask), or NULL for a command
 * without descriptors. A NULL handler means that form is not supported. */
typedef uint32_t (*at_exec_func_t)(void);
typedef uint32_t (*at_set_func_t)(const void *args);
typedef uint32_t (*at_query_func_t)(void);
typedef uint32_t (*at_test_func_t)(void);

typedef struct {
    const char *name; /* upper case, without "AT+" */
    uint32_t cmd_id;  /* owner's numbering; never read by the engine */
    const at_para_syntax_t *syntax;
    at_exec_func_t exec;
    at_set_func_t set;
    at_query_func_t query;
    at_test_func_t test;
} at_cmd_entry_t;

/* Reply writer of a channel: one NUL-terminated text. */
typedef void (*at_write_func_t)(const char *text);

BT_EXPORT uint32_t uapi_at_base_api_register(const at_base_api_t *api);
BT_EXPORT uint32_t uapi_at_channel_write_register(uint16_t channel_id, at_write_func_t writer);
BT_EXPORT void at_channel_check_and_enable(void);
BT_EXPORT uint32_t uapi_at_channel_data_recv(uint16_t channel_id, const uint8_t *data, uint32_t len);
BT_EXPORT uint32_t uapi_at_cmd_table_register(const at_cmd_entry_t *table, uint32_t count, uint32_t struct_max_size);
BT_EXPORT uint32_t at_proc_cmd_handle(uint16_t channel_id);
BT_EXPORT void uapi_at_report(const char *text);
BT_EXPORT void uapi_at_report_to_single_channel(uint16_t channel_id, const char *text);

/* Console servers: table registration with a 150-byte argument block (on
 * failure "uapi_at_register_cmd \r\n" is written to channel 0), and hex text
 * to bytes (exactly 2n digits, or "0x" and 2n digits; 0 or 1). */
#define AT_BT_ARGS_BLOCK_SIZE 150u
BT_EXPORT uint32_t uapi_at_bt_register_cmd(const at_cmd_entry_t *table, uint32_t count);
BT_EXPORT uint32_t bt_sdk_at_char_to_num_16(char ch, uint8_t *value);
BT_EXPORT uint32_t bt_sdk_at_str_to_data(const char *text, uint32_t n, uint8_t *dest);

/* The AT server main loop: serves the console queue until "Quit". */
typedef uint32_t (*at_cmd_register_func_t)(void); /* result not looked at */
BT_EXPORT int cmd_main_add_functions(at_cmd_register_func_t first, at_cmd_register_func_t second);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(at_msg_t) == 12, "at_msg_t is 12 bytes");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(at_base_api_t) == 24, "at_base_api_t is six 32-bit pointers");
static_assert(sizeof(at_cmd_entry_t) == 28, "at_cmd_entry_t is seven 32-bit words");
static_assert(sizeof(at_para_syntax_t) == 12, "at_para_syntax_t is three 32-bit words");
#endif

#endif
