// Engine internals shared by its source units and its tests (C++ only).
#ifndef AT_ENGINE_INTERNAL_H
#define AT_ENGINE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "at_engine.h"

extern "C" {

// Declares what the engine core and the argument parser share: channel states, command types, the
// records that carry a line through processing and the functions working on them. A line waits in
// at_channel_t, is cut into at_remain_cmd_t records, and the control block describes each record
// while it runs. The functions have C linkage except the span-based pair in namespace at.
inline constexpr uint32_t AT_CHANNEL_BUFFER_SIZE = 4096;

// READY accepts input. BUSY refuses it from the moment a line is posted until
// at_channel_data_reset.
enum : uint32_t { AT_CHANNEL_STATE_DISABLED = 0, AT_CHANNEL_STATE_READY = 1, AT_CHANNEL_STATE_BUSY = 3 };

// Selects the handler of an entry; MALFORMED has none and fails the command.
enum : uint32_t {
    AT_CMD_TYPE_EXEC = 0,
    AT_CMD_TYPE_SET = 1,
    AT_CMD_TYPE_QUERY = 2,
    AT_CMD_TYPE_TEST = 3,
    AT_CMD_TYPE_MALFORMED = 4,
};

typedef struct {
    uint32_t state;
    at_write_func_t write_func;
    uint32_t len;
    uint8_t *data;  // AT_CHANNEL_BUFFER_SIZE bytes, allocated on the first input
} at_channel_t;

// The node is allocated by the engine, while the table stays the caller's.
typedef struct at_cmd_table_node {
    const at_cmd_entry_t *table;
    uint32_t count;
    struct at_cmd_table_node *next;
} at_cmd_table_node_t;

typedef struct at_remain_cmd {
    uint8_t *text;  // heap copy, NUL-terminated
    uint16_t size;  // text length + 1
    uint16_t channel_id;
    struct at_remain_cmd *next;
} at_remain_cmd_t;

// entry must stay set as long as args is, because freeing the arguments needs the entry's syntax.
typedef struct {
    uint16_t channel_id;
    const at_cmd_entry_t *entry;
    uint32_t format_result;
    uint32_t type;
    void *args;  // argument block of g_at_cmd_struct_max_size bytes, or NULL
} at_control_block_t;

typedef struct {
    at_remain_cmd_t *head;
    at_remain_cmd_t *tail;
} at_remain_list_t;

extern at_cmd_table_node_t *g_at_cmd_list;
extern uint32_t g_at_cmd_struct_max_size;
extern at_remain_list_t g_at_remain_list;
extern at_control_block_t g_at_control_block;

void *at_malloc(uint32_t size);
void at_free(void *ptr);
uint32_t at_msg_queue_write(unsigned long queue_id, void *msg, uint32_t length, uint32_t timeout);
uint32_t at_msg_send(at_msg_t *msg);

at_write_func_t at_channel_get_write_func(uint16_t channel_id);
uint8_t *at_channel_get_data(uint16_t channel_id);
uint32_t at_channel_get_state(uint16_t channel_id);
uint32_t at_channel_get_len(uint16_t channel_id);
// Invalidates a pointer obtained earlier from at_channel_get_data.
void at_channel_data_reset(uint16_t channel_id);
void at_channel_data_consume(uint16_t channel_id, uint32_t n);

uint32_t at_cmd_get_max_struct_size(void);
// Writes to text: the name is upper-cased in place.
const at_cmd_entry_t *at_cmd_find_entry(char *text, uint32_t *pos);
uint32_t at_parse_format_of_cmd(const char *cmd, uint32_t *pos);
uint32_t at_parse_cmd_type(const char *text, uint32_t *pos);
uint32_t at_parse_split_combine_cmd(const char *line, uint32_t len, uint16_t channel_id);
at_remain_cmd_t *at_parse_get_next_remain_cmd(void);
void at_parse_del_one_remain_cmd(at_remain_cmd_t *cmd);
void at_proc_free_cmd_args(void);
uint16_t at_proc_get_current_channel_id(void);
void at_base_toupper(char *buf, uint32_t len);

// Typed arguments. The block is g_at_cmd_struct_max_size bytes, as the engine
// allocates it.
uint32_t at_parse_para_arguments(const char *text, void *block, const at_para_syntax_t *syntax);
// Frees what the slots point to, not the block itself.
void at_parse_free_arguments(void *block, const at_para_syntax_t *syntax);
uint32_t at_para_hex_to_nibble(char ch, uint8_t *value);

// Each type has a pair: parse stores the converted argument in its slot, check reads it back and
// applies the descriptor's limits.
uint32_t at_para_parse_int(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax);
uint32_t at_para_check_int(const void *block, const at_para_syntax_t *syntax);
uint32_t at_para_parse_string(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax);
uint32_t at_para_check_string(const void *block, const at_para_syntax_t *syntax);
uint32_t at_para_parse_bit_string(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax);
uint32_t at_para_check_bit_string(const void *block, const at_para_syntax_t *syntax);
uint32_t at_para_parse_octets(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax);
uint32_t at_para_check_octets(const void *block, const at_para_syntax_t *syntax);

}  // extern "C"

namespace at {

// The same parsing over a block of a given size; every slot access is a
// bounded byte copy inside it.
uint32_t parse_arguments(const char *text, std::span<uint8_t> block, const at_para_syntax_t *syntax);
// Expects unfilled pointer slots to be null, so a block has to be zeroed before parsing.
void free_arguments(std::span<uint8_t> block, const at_para_syntax_t *syntax);

}  // namespace at

#endif
