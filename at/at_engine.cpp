// AT engine core: base hooks, channel 0 and line assembly, command tables,
// splitting and classifying commands, processing a line, replies.
//
// All state is process-wide and unlocked: input, processing and the handlers
// run on the host's one thread.
#include <cstring>

#include "at_engine_internal.h"
#include "bounds_checked.h"

extern "C" {

// Collects bytes from one channel, finds AT command lines in them, runs the matching handlers and
// writes the replies. Input gathers in the channel buffer until an "AT" and a line end are
// present; a message is then posted, and at_proc_cmd_handle reads the line from that same buffer,
// splits it into the remain list and passes each command to run_one_cmd. The control block
// describes the command in progress, which is how replies and argument clean-up find their target.
// Base hooks have to be registered first, because buffering and table registration allocate
// through them; the channel then needs a writer and at_channel_check_and_enable.
at_cmd_table_node_t *g_at_cmd_list = nullptr;
// Largest struct_max_size over the registered tables. Argument blocks are allocated with this
// size, whichever command is running.
uint32_t g_at_cmd_struct_max_size = 0;
at_remain_list_t g_at_remain_list = {nullptr, nullptr};
at_control_block_t g_at_control_block = {0, nullptr, 0, 0, nullptr};

}  // extern "C"

namespace {

// All null until uapi_at_base_api_register succeeds; until then at_malloc yields null and at_free
// does nothing.
at_base_api_t g_at_base_api = {};
// The one channel behind every channel_id: input and writer registration refuse ids other than 0,
// and the accessors ignore the id.
at_channel_t g_at_channel = {AT_CHANNEL_STATE_DISABLED, nullptr, 0, nullptr};
// Queue id handed to the queue-write hook; a host that owns a queue sets it.
unsigned long g_at_msg_queue_id = 0;

constexpr char kOk[] = "OK\r\n";
constexpr char kError[] = "ERROR\r\n";

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Appends one command text to the tail of the remain list.
bool queue_remain_cmd(const char *text, uint32_t len, uint16_t channel_id) {
    auto *rec = static_cast<at_remain_cmd_t *>(at_malloc(sizeof(at_remain_cmd_t)));
    if (rec == nullptr) {
        return false;
    }
    auto *copy = static_cast<uint8_t *>(at_malloc(len + 1));
    if (copy == nullptr) {
        at_free(rec);
        return false;
    }
    if (memcpy_s(copy, len + 1, text, len) != 0) {
        at_free(copy);
        at_free(rec);
        return false;
    }
    // The terminator stops the name scan in at_cmd_find_entry and the tests in at_parse_cmd_type.
    copy[len] = 0;
    rec->text = copy;
    rec->size = static_cast<uint16_t>(len + 1);
    rec->channel_id = channel_id;
    rec->next = nullptr;
    if (g_at_remain_list.tail == nullptr) {
        g_at_remain_list.head = rec;
    } else {
        g_at_remain_list.tail->next = rec;
    }
    g_at_remain_list.tail = rec;
    return true;
}

void drop_all_remain_cmds() {
    while (at_remain_cmd_t *rec = at_parse_get_next_remain_cmd()) {
        at_parse_del_one_remain_cmd(rec);
    }
}

// A handler left null in the table yields a code for the missing kind. Any result other than 0
// becomes "ERROR" in at_proc_cmd_handle.
uint32_t call_handler(const at_cmd_entry_t *entry, uint32_t type, const void *args) {
    switch (type) {
        case AT_CMD_TYPE_EXEC: return entry->exec != nullptr ? entry->exec() : AT_RET_NO_EXEC_HANDLER;
        case AT_CMD_TYPE_SET: return entry->set != nullptr ? entry->set(args) : AT_RET_NO_SET_HANDLER;
        case AT_CMD_TYPE_QUERY: return entry->query != nullptr ? entry->query() : AT_RET_NO_QUERY_HANDLER;
        case AT_CMD_TYPE_TEST: return entry->test != nullptr ? entry->test() : AT_RET_NO_TEST_HANDLER;
        default: return AT_RET_MALFORMED_TYPE;
    }
}

// One split command: format, name, type, arguments, handler. The result
// decides "OK" or "ERROR".
uint32_t run_one_cmd(at_remain_cmd_t *rec) {
    // For "+CMD=1" pos goes from 0 to 1 past the sign, to 4 past the name and to 5 past the '=',
    // so text + pos is "1" when the arguments are parsed.
    auto *text = reinterpret_cast<char *>(rec->text);
    uint32_t pos = 0;
    // Set before anything can fail, so the reply to a rejected command also goes to the channel it
    // came from.
    g_at_control_block.channel_id = rec->channel_id;
    g_at_control_block.entry = nullptr;
    g_at_control_block.args = nullptr;
    g_at_control_block.format_result = at_parse_format_of_cmd(text, &pos);
    if (g_at_control_block.format_result != 0) {
        return AT_RET_BAD_PREFIX;
    }
    const at_cmd_entry_t *entry = at_cmd_find_entry(text, &pos);
    if (entry == nullptr) {
        return AT_RET_BAD_PREFIX;
    }
    g_at_control_block.entry = entry;
    g_at_control_block.type = at_parse_cmd_type(text, &pos);
    if (g_at_control_block.type == AT_CMD_TYPE_SET && entry->syntax != nullptr) {
        uint32_t size = g_at_cmd_struct_max_size;
        // The block is zeroed because slots of omitted arguments must read as 0 and the clean-up
        // knows an unfilled string slot by its null pointer.
        void *block = at_malloc(size);
        if (block == nullptr) {
            return AT_RET_NO_MEMORY;
        }
        (void)memset_s(block, size, 0, size);
        // Stored before parsing, because at_proc_free_cmd_args reaches the partly filled block
        // through the control block.
        g_at_control_block.args = block;
        uint32_t ret = at_parse_para_arguments(text + pos, block, entry->syntax);
        if (ret != 0) {
            at_proc_free_cmd_args();
            return ret;
        }
    }
    // The arguments live only for this call, so a set handler must copy what it wants to keep. A
    // set command without a syntax gets null here.
    uint32_t ret = call_handler(entry, g_at_control_block.type, g_at_control_block.args);
    at_proc_free_cmd_args();
    return ret;
}

}  // namespace

extern "C" {

// All six hooks are required; an incomplete record is refused and the hooks already in place stay.
uint32_t uapi_at_base_api_register(const at_base_api_t *api) {
    if (api == nullptr || api->msg_queue_create_func == nullptr || api->msg_queue_write_func == nullptr ||
        api->msg_queue_read_func == nullptr || api->yield_func == nullptr || api->malloc_func == nullptr ||
        api->free_func == nullptr) {
        return AT_RET_INVALID_ARG;
    }
    // The whole record: six pointers, whatever their width.
    if (memcpy_s(&g_at_base_api, sizeof(g_at_base_api), api, sizeof(*api)) != 0) {
        return AT_RET_MEM_API_ERROR;
    }
    return AT_RET_OK;
}

void *at_malloc(uint32_t size) {
    return g_at_base_api.malloc_func != nullptr ? g_at_base_api.malloc_func(size) : nullptr;
}

void at_free(void *ptr) {
    if (g_at_base_api.free_func != nullptr) {
        g_at_base_api.free_func(ptr);
    }
}

uint32_t at_msg_queue_write(unsigned long queue_id, void *msg, uint32_t length, uint32_t timeout) {
    return g_at_base_api.msg_queue_write_func != nullptr
               ? g_at_base_api.msg_queue_write_func(queue_id, msg, length, timeout)
               : 0;
}

uint32_t at_msg_send(at_msg_t *msg) {
    if (at_msg_queue_write(g_at_msg_queue_id, msg, sizeof(at_msg_t), 0) != 0) {
        return AT_RET_MSG_SEND_ERROR;
    }
    return AT_RET_OK;
}

uint32_t uapi_at_channel_write_register(uint16_t channel_id, at_write_func_t writer) {
    if (channel_id != 0 || writer == nullptr) {
        return AT_RET_INVALID_ARG;
    }
    g_at_channel.write_func = writer;
    return AT_RET_OK;
}

// Moves only a disabled channel, so a repeated call cannot reopen a busy one while its line is
// being processed.
void at_channel_check_and_enable(void) {
    if (g_at_channel.state == AT_CHANNEL_STATE_DISABLED && g_at_channel.write_func != nullptr) {
        g_at_channel.state = AT_CHANNEL_STATE_READY;
    }
}

at_write_func_t at_channel_get_write_func(uint16_t channel_id) {
    (void)channel_id;
    return g_at_channel.state == AT_CHANNEL_STATE_DISABLED ? nullptr : g_at_channel.write_func;
}

uint8_t *at_channel_get_data(uint16_t channel_id) {
    (void)channel_id;
    return g_at_channel.data;
}

uint32_t at_channel_get_state(uint16_t channel_id) {
    (void)channel_id;
    return g_at_channel.state;
}

uint32_t at_channel_get_len(uint16_t channel_id) {
    (void)channel_id;
    return g_at_channel.len;
}

// Frees the buffer and reopens the channel; the next input allocates a new buffer because data is
// null again.
void at_channel_data_reset(uint16_t channel_id) {
    (void)channel_id;
    at_free(g_at_channel.data);
    g_at_channel.data = nullptr;
    g_at_channel.len = 0;
    g_at_channel.state = AT_CHANNEL_STATE_READY;
}

// Drops the first n bytes so that the kept text starts at offset 0 again. With len 10 and n 2 the
// other 8 bytes move down; source and target overlap, hence memmove_s. An n of 0 or beyond len
// changes nothing.
void at_channel_data_consume(uint16_t channel_id, uint32_t n) {
    (void)channel_id;
    if (g_at_channel.data == nullptr || n == 0 || n > g_at_channel.len) {
        return;
    }
    (void)memmove_s(g_at_channel.data, AT_CHANNEL_BUFFER_SIZE, g_at_channel.data + n, AT_CHANNEL_BUFFER_SIZE - n);
    g_at_channel.len -= n;
}

// For "xAT+X\r\n" the noise "x" is dropped, '\r' becomes NUL and the "AT" is cut off, leaving "+X"
// at offset 0. Input may come in pieces; until a line end arrives the call keeps what it has and
// returns AT_RET_OK.
uint32_t uapi_at_channel_data_recv(uint16_t channel_id, const uint8_t *data, uint32_t len) {
    if (channel_id != 0 || data == nullptr || len == 0) {
        return AT_RET_INVALID_ARG;
    }
    at_channel_t &ch = g_at_channel;
    // While a posted line is BUSY new bytes are refused, not appended, because at_proc_cmd_handle
    // still has to read this buffer.
    if (ch.state != AT_CHANNEL_STATE_READY) {
        return AT_RET_CHANNEL_NOT_READY;
    }
    if (ch.data == nullptr) {
        ch.data = static_cast<uint8_t *>(at_malloc(AT_CHANNEL_BUFFER_SIZE));
        if (ch.data == nullptr) {
            return AT_RET_MALLOC_ERROR;
        }
        (void)memset_s(ch.data, AT_CHANNEL_BUFFER_SIZE, 0, AT_CHANNEL_BUFFER_SIZE);
        ch.len = 0;
    }
    // Comparing with the free space avoids a sum that could wrap. Input that does not fit discards
    // the partial line too.
    if (len > AT_CHANNEL_BUFFER_SIZE - ch.len) {
        at_channel_data_reset(channel_id);
        return AT_RET_CHANNEL_DATA_OVERFLOW;
    }
    if (memcpy_s(ch.data + ch.len, AT_CHANNEL_BUFFER_SIZE - ch.len, data, len) != 0) {
        at_channel_data_reset(channel_id);
        return AT_RET_MEM_API_ERROR;
    }
    ch.len += len;

    // The first "AT", either letter in either case; what precedes it is noise.
    uint32_t at_pos = ch.len;
    for (uint32_t i = 0; i + 1 < ch.len; i++) {
        if (to_upper(static_cast<char>(ch.data[i])) == 'A' && to_upper(static_cast<char>(ch.data[i + 1])) == 'T') {
            at_pos = i;
            break;
        }
    }
    if (at_pos == ch.len) {
        if (to_upper(static_cast<char>(ch.data[ch.len - 1])) == 'A') {
            // May begin an "AT" that the next input completes.
            at_channel_data_consume(channel_id, ch.len - 1);
        } else {
            at_channel_data_reset(channel_id);
        }
        return AT_RET_OK;
    }
    at_channel_data_consume(channel_id, at_pos);

    uint32_t end = 0;
    // Byte 0 is the 'A' just found, so an end of 0 can mean that no line end has arrived.
    for (uint32_t i = 1; i < ch.len; i++) {
        if (ch.data[i] == '\r' || ch.data[i] == '\n') {
            end = i;
            break;
        }
    }
    if (end == 0) {
        return AT_RET_OK;
    }
    ch.data[end] = 0;
    at_channel_data_consume(channel_id, 2);
    if (ch.data[0] == 0) {
        // A bare "AT": answered here; the buffer stays, and the next input is
        // searched again from its start.
        if (ch.write_func != nullptr) {
            ch.write_func(kOk);
        }
        return AT_RET_OK;
    }
    ch.state = AT_CHANNEL_STATE_BUSY;
    at_msg_t msg = {};
    msg.type = 0;
    msg.channel_id = channel_id;
    // The text is not put into the message; it stays in the channel buffer. This count includes
    // the NUL and the bytes behind it.
    msg.len = static_cast<uint16_t>(ch.len);
    // With no message nobody would process the line, and without the reset the channel would stay
    // BUSY.
    if (at_msg_send(&msg) != AT_RET_OK) {
        at_channel_data_reset(channel_id);
        return AT_RET_MSG_SEND_ERROR;
    }
    return AT_RET_OK;
}

// Keeps the caller's table pointer without copying the rows, so the table must outlive the
// engine's use of it. Tables are appended and searched from the head, so for a name registered
// twice the earlier row wins.
uint32_t uapi_at_cmd_table_register(const at_cmd_entry_t *table, uint32_t count, uint32_t struct_max_size) {
    if (table == nullptr || count == 0) {
        return AT_RET_INVALID_ARG;
    }
    auto *node = static_cast<at_cmd_table_node_t *>(at_malloc(sizeof(at_cmd_table_node_t)));
    if (node == nullptr) {
        return AT_RET_MALLOC_ERROR;
    }
    node->table = table;
    node->count = count;
    node->next = nullptr;
    at_cmd_table_node_t **tail = &g_at_cmd_list;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = node;
    if (struct_max_size > g_at_cmd_struct_max_size) {
        g_at_cmd_struct_max_size = struct_max_size;
    }
    return AT_RET_OK;
}

uint32_t at_cmd_get_max_struct_size(void) { return g_at_cmd_struct_max_size; }

// Compares whole names, so "CMDX" does not find "CMD". The name is upper-cased in place, which
// means rows must spell theirs in upper case. pos moves only on a match.
const at_cmd_entry_t *at_cmd_find_entry(char *text, uint32_t *pos) {
    if (text == nullptr || pos == nullptr || g_at_cmd_list == nullptr) {
        return nullptr;
    }
    char *name = text + *pos;
    uint32_t len = 0;
    while (is_alnum(name[len])) {
        len++;
    }
    at_base_toupper(name, len);
    for (const at_cmd_table_node_t *node = g_at_cmd_list; node != nullptr; node = node->next) {
        for (uint32_t i = 0; i < node->count; i++) {
            const at_cmd_entry_t *row = &node->table[i];
            if (row->name != nullptr && std::strlen(row->name) == len && std::memcmp(row->name, name, len) == 0) {
                *pos += len;
                return row;
            }
        }
    }
    return nullptr;
}

// Returns 0 and steps past the sign, or returns 1 and leaves pos alone.
uint32_t at_parse_format_of_cmd(const char *cmd, uint32_t *pos) {
    if (cmd[*pos] == '+' || cmd[*pos] == '^') {
        (*pos)++;
        return 0;
    }
    return 1;
}

// Judges what follows the name: nothing is exec, "?" query, "=?" test, any other "=" set. Only set
// moves pos, to the first argument character. "=?x" is a set with the argument "?x", while "?x" is
// malformed.
uint32_t at_parse_cmd_type(const char *text, uint32_t *pos) {
    const char *p = text + *pos;
    if (p[0] == '\0') {
        return AT_CMD_TYPE_EXEC;
    }
    if (p[0] == '?') {
        return p[1] == '\0' ? AT_CMD_TYPE_QUERY : AT_CMD_TYPE_MALFORMED;
    }
    if (p[0] == '=') {
        if (p[1] == '?' && p[2] == '\0') {
            return AT_CMD_TYPE_TEST;
        }
        (*pos)++;
        return AT_CMD_TYPE_SET;
    }
    return AT_CMD_TYPE_MALFORMED;
}

// Cuts the line at unescaped ';': "+A=x\;y;+B" gives "+A=x;y" and "+B". Only the backslash of "\;"
// is removed here; "\," keeps its own because the argument splitter has to see that escape later.
// Empty commands, as in ";;", are skipped.
uint32_t at_parse_split_combine_cmd(const char *line, uint32_t len, uint16_t channel_id) {
    // The output cannot outgrow the input, since a kept escape writes two characters for two read;
    // the extra byte is for the end.
    auto *work = static_cast<char *>(at_malloc(len + 1));
    if (work == nullptr) {
        return AT_RET_NO_MEMORY;
    }
    (void)memset_s(work, len + 1, 0, len + 1);
    uint32_t used = 0;
    bool escaped = false;
    // One step past the last character: the end closes the last command. The
    // line itself is read only below len (it need not hold a NUL there).
    for (uint32_t i = 0; i <= len; i++) {
        char c = i < len ? line[i] : '\0';
        bool end_of_cmd = false;
        if (!escaped) {
            if (c == '\\') {
                escaped = true;
                continue;
            }
            if (c == ';' || c == '\0') {
                end_of_cmd = true;
            } else {
                work[used++] = c;
            }
        } else {
            escaped = false;
            if (c == '\0') {
                end_of_cmd = true;
            } else if (c == ';') {
                work[used++] = c;
            } else {
                work[used++] = '\\';
                work[used++] = c;
            }
        }
        if (end_of_cmd) {
            if (used != 0) {
                // A failed copy also discards the commands already queued, so no part of the line
                // runs.
                if (!queue_remain_cmd(work, used, channel_id)) {
                    drop_all_remain_cmds();
                    at_free(work);
                    return AT_RET_NO_MEMORY;
                }
                (void)memset_s(work, len + 1, 0, len + 1);
                used = 0;
            }
            if (c == '\0') {
                break;
            }
        }
    }
    at_free(work);
    return AT_RET_OK;
}

// Unlinks the head and hands it to the caller, who must release it with
// at_parse_del_one_remain_cmd.
at_remain_cmd_t *at_parse_get_next_remain_cmd(void) {
    at_remain_cmd_t *rec = g_at_remain_list.head;
    if (rec != nullptr) {
        g_at_remain_list.head = rec->next;
        if (g_at_remain_list.head == nullptr) {
            g_at_remain_list.tail = nullptr;
        }
        rec->next = nullptr;
    }
    return rec;
}

void at_parse_del_one_remain_cmd(at_remain_cmd_t *cmd) {
    if (cmd == nullptr) {
        return;
    }
    at_free(cmd->text);
    at_free(cmd);
}

// Strings and octet arrays hang off the block, so they are freed first, found through the entry's
// syntax. Clearing args makes a repeated call return at once.
void at_proc_free_cmd_args(void) {
    if (g_at_control_block.args == nullptr) {
        return;
    }
    if (g_at_control_block.entry != nullptr && g_at_control_block.entry->syntax != nullptr) {
        at_parse_free_arguments(g_at_control_block.args, g_at_control_block.entry->syntax);
    }
    at_free(g_at_control_block.args);
    g_at_control_block.args = nullptr;
}

uint16_t at_proc_get_current_channel_id(void) { return g_at_control_block.channel_id; }

// Each command gets its own "OK" or "ERROR", and a failure does not stop those after it. A line
// that cannot be split gets no reply, only the return code. The final reset reopens the channel
// and drops whatever was buffered behind the line end.
uint32_t at_proc_cmd_handle(uint16_t channel_id) {
    at_channel_t &ch = g_at_channel;
    if (ch.data == nullptr) {
        at_channel_data_reset(channel_id);
        return AT_RET_NO_LINE;
    }
    // Up to the first NUL, but never past the buffered bytes: a full buffer
    // without a line end holds no NUL at all.
    const char *line = reinterpret_cast<const char *>(ch.data);
    uint32_t len = static_cast<uint32_t>(strnlen(line, ch.len));
    uint32_t ret = at_parse_split_combine_cmd(line, len, channel_id);
    if (ret != AT_RET_OK) {
        at_channel_data_reset(channel_id);
        return ret;
    }
    while (at_remain_cmd_t *rec = at_parse_get_next_remain_cmd()) {
        uint32_t result = run_one_cmd(rec);
        uapi_at_report(result == 0 ? kOk : kError);
        at_parse_del_one_remain_cmd(rec);
    }
    at_channel_data_reset(channel_id);
    return AT_RET_OK;
}

void uapi_at_report_to_single_channel(uint16_t channel_id, const char *text) {
    if (text == nullptr) {
        return;
    }
    at_write_func_t writer = at_channel_get_write_func(channel_id);
    if (writer != nullptr) {
        writer(text);
    }
}

// Takes the channel from the control block, so text reported between commands goes to the channel
// of the last one run.
void uapi_at_report(const char *text) { uapi_at_report_to_single_channel(at_proc_get_current_channel_id(), text); }

void at_base_toupper(char *buf, uint32_t len) {
    if (buf == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < len; i++) {
        buf[i] = to_upper(buf[i]);
    }
}

}  // extern "C"
