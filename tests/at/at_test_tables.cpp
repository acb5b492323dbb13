/*
 * Turns what the engine hands to a command into one line of text, and ties command names, syntax
 * rows and handlers together in two tables. Where a set command has an argument struct, its rows
 * give the slot offsets in that struct and its handler copies the struct out of the argument
 * block, so struct and rows must change together. Lines leave through one shared sink pointer,
 * which prints to standard output until set_sink replaces it. Registering the tables is left to
 * the caller.
 */
#include "at_test_tables.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace at_test {
namespace {

void print_sink(const std::string &line) { std::printf("%s\n", line.c_str()); }

// Never null, as set_sink puts print_sink back for a null argument, so emit calls it unchecked. No
// lock guards it: set it before another thread runs handlers.
Sink g_sink = print_sink;

void emit(const std::string &line) { g_sink(line); }

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) {
    // vsnprintf cuts longer text to 511 characters and a terminator, so a line with long strings
    // loses its end.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// The quotes keep a null slot, (null), apart from an empty string, which prints as a bare pair of
// quotes.
std::string str(const char *s) { return s != nullptr ? std::string("\"") + s + "\"" : "(null)"; }

std::string hex(const uint8_t *p, uint32_t n) {
    // Tested before the length, so a null pointer with a nonzero count is not read. A valid
    // pointer with count 0 gives an empty text.
    if (p == nullptr) {
        return "(null)";
    }
    std::string out;
    for (uint32_t i = 0; i < n; i++) {
        out += fmt("%02x", p[i]);
    }
    return out;
}

constexpr uint32_t off(size_t offset) { return AT_SYNTAX_OFFSET(offset); }

// Execute, query and test forms of the plain commands.
uint32_t texec_exec() {
    emit("TEXEC exec");
    return 0;
}
// Prints its line and then returns 1, the one handler here that reports failure.
uint32_t tfail_exec() {
    emit("TFAIL exec");
    return 1;
}
uint32_t tforms_exec() {
    emit("TFORMS exec");
    return 0;
}
uint32_t tforms_set(const void *args) {
    emit(std::string("TFORMS set args=") + (args == nullptr ? "null" : "block"));
    return 0;
}
uint32_t tforms_query() {
    emit("TFORMS query");
    return 0;
}
uint32_t tforms_test() {
    emit("TFORMS test");
    return 0;
}
// TDUP stands in both tables; the differing lines show which of the two handlers ran.
uint32_t tdup_first() {
    emit("TDUP first");
    return 0;
}
uint32_t tdup_second() {
    emit("TDUP second");
    return 0;
}
uint32_t tsecond_exec() {
    emit("TSECOND exec");
    return 0;
}

// Integers: a bounded one, and an optional one from a value list.
struct TintArgs {
    // The presence word fills the first four bytes and no syntax row names it, so the slot for a
    // starts at offset 4.
    uint32_t mask;
    int32_t a;
    int32_t b;
};
const int32_t kIntList[] = {1, 5, 9};
// The value fields are unsigned, so the minimum -127 is stored as 0xFFFFFF81. In a list row they
// hold the entry count and the array's address, so a longer kIntList needs a new count. No row
// count is kept: the LAST flag marks the end.
const at_para_syntax_t kTintSyntax[] = {
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_MIN | AT_SYNTAX_ATTR_MAX | off(offsetof(TintArgs, a)),
     static_cast<uint32_t>(-127), 127},
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_LIST | AT_SYNTAX_ATTR_LAST |
         off(offsetof(TintArgs, b)),
     3, reinterpret_cast<uintptr_t>(kIntList)},
};
uint32_t tint_set(const void *p) {
    TintArgs a;
    // Copied instead of cast, since the block is untyped memory; the static_assert below keeps
    // this read inside it.
    std::memcpy(&a, p, sizeof(a));
    emit(fmt("TINT set mask=0x%x a=%d b=%d", a.mask, a.a, a.b));
    return 0;
}

// Strings: bounded length, keep case, value list.
struct TstrArgs {
    uint32_t mask;
    char *a;
    char *b;
    char *c;
};
const char *const kStrList[] = {"ON", "OFF"};
const at_para_syntax_t kTstrSyntax[] = {
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_MAX_LENGTH | off(offsetof(TstrArgs, a)), 8, 0},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_KEEP_CASE | off(offsetof(TstrArgs, b)), 0, 0},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_LIST | AT_SYNTAX_ATTR_LAST |
         off(offsetof(TstrArgs, c)),
     2, reinterpret_cast<uintptr_t>(kStrList)},
};
uint32_t tstr_set(const void *p) {
    TstrArgs a;
    std::memcpy(&a, p, sizeof(a));
    // The temporaries from str live until the whole statement ends, so their c_str pointers hold
    // while fmt reads them.
    emit(fmt("TSTR set mask=0x%x a=%s b=%s c=%s", a.mask, str(a.a).c_str(), str(a.b).c_str(), str(a.c).c_str()));
    return 0;
}

// Bit strings: any, bounded, value list.
struct TbitsArgs {
    uint32_t mask;
    uint32_t a;
    uint32_t b;
    uint32_t c;
};
const uint32_t kBitList[] = {1, 2, 4};
// The upper bound 5 sits in the first value field, whereas an integer row keeps its minimum there
// and its maximum in the second.
const at_para_syntax_t kTbitsSyntax[] = {
    {AT_SYNTAX_TYPE_BIT_STRING | off(offsetof(TbitsArgs, a)), 0, 0},
    {AT_SYNTAX_TYPE_BIT_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_MAX | off(offsetof(TbitsArgs, b)), 5, 0},
    {AT_SYNTAX_TYPE_BIT_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_LIST | AT_SYNTAX_ATTR_LAST |
         off(offsetof(TbitsArgs, c)),
     3, reinterpret_cast<uintptr_t>(kBitList)},
};
uint32_t tbits_set(const void *p) {
    TbitsArgs a;
    std::memcpy(&a, p, sizeof(a));
    emit(fmt("TBITS set mask=0x%x a=0x%x b=0x%x c=0x%x", a.mask, a.a, a.b, a.c));
    return 0;
}

// Hex octets: an integer that fills the length slot, octets of exactly that
// length, and optional octets of their own length (at most 8 bytes).
struct ThexArgs {
    uint32_t mask;
    int32_t len;
    uint8_t *fixed;
    uint32_t var_len;
    uint8_t *var;
};
// The first value field of both octet rows is the offset of a length slot, not a length. The row
// for len comes first because the fixed octets depend on its value.
const at_para_syntax_t kThexSyntax[] = {
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_MIN | AT_SYNTAX_ATTR_MAX | off(offsetof(ThexArgs, len)), 0, 16},
    {AT_SYNTAX_TYPE_OCTET_STRING | AT_SYNTAX_ATTR_FIX_LENGTH | off(offsetof(ThexArgs, fixed)), offsetof(ThexArgs, len),
     0},
    {AT_SYNTAX_TYPE_OCTET_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_LAST |
         off(offsetof(ThexArgs, var)),
     offsetof(ThexArgs, var_len), 8},
};
uint32_t thex_set(const void *p) {
    ThexArgs a;
    std::memcpy(&a, p, sizeof(a));
    // The row limits len to 0..16; a negative value would become a huge count in this cast.
    emit(fmt("THEX set mask=0x%x len=%d fixed=%s var_len=%u var=%s", a.mask, a.len,
             hex(a.fixed, static_cast<uint32_t>(a.len)).c_str(), a.var_len, hex(a.var, a.var_len).c_str()));
    return 0;
}

// The LE address pair: an optional address type 0..3, then the address text.
struct TaddrArgs {
    uint32_t mask;
    int32_t type;
    char *addr;
};
const at_para_syntax_t kTaddrSyntax[] = {
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_MIN | AT_SYNTAX_ATTR_MAX |
         off(offsetof(TaddrArgs, type)),
     0, 3},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_LAST | off(offsetof(TaddrArgs, addr)), 14, 0},
};
uint32_t taddr_set(const void *p) {
    TaddrArgs a;
    std::memcpy(&a, p, sizeof(a));
    emit(fmt("TADDR set mask=0x%x type=%d addr=%s", a.mask, a.type, str(a.addr).c_str()));
    return 0;
}

// Slots at odd offsets.
struct __attribute__((packed)) ToddArgs {
    uint32_t mask;
    // With packing, this byte moves v to offset 5 and s to offset 9.
    uint8_t pad;
    int32_t v;
    char *s;
};
const at_para_syntax_t kToddSyntax[] = {
    {AT_SYNTAX_TYPE_INT | off(offsetof(ToddArgs, v)), 0, 0},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_LAST | off(offsetof(ToddArgs, s)), 0, 0},
};
uint32_t todd_set(const void *p) {
    ToddArgs a;
    std::memcpy(&a, p, sizeof(a));
    char *s = nullptr;
    // Offset 9 is not aligned for a pointer, so the bytes are copied into an aligned local.
    std::memcpy(&s, reinterpret_cast<const uint8_t *>(p) + offsetof(ToddArgs, s), sizeof(s));
    emit(fmt("TODD set mask=0x%x v=%d s=%s", a.mask, a.v, str(s).c_str()));
    return 0;
}

// Slots that lie (partly) outside the 150-byte block.
const at_para_syntax_t kToutSyntax[] = {
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_OPTIONAL | off(AT_BT_ARGS_BLOCK_SIZE - 2), 0, 0},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_OPTIONAL | AT_SYNTAX_ATTR_LAST | off(4000), 0, 0},
};
// Reads no arguments, as its slots do not fit: the integer at 148 would cover bytes 148 to 151 of
// a block that ends at 149.
uint32_t tout_set(const void *) {
    emit("TOUT set");
    return 0;
}

static_assert(sizeof(TintArgs) <= AT_BT_ARGS_BLOCK_SIZE);
static_assert(sizeof(TstrArgs) <= AT_BT_ARGS_BLOCK_SIZE);
static_assert(sizeof(TbitsArgs) <= AT_BT_ARGS_BLOCK_SIZE);
static_assert(sizeof(ThexArgs) <= AT_BT_ARGS_BLOCK_SIZE);
static_assert(sizeof(TaddrArgs) <= AT_BT_ARGS_BLOCK_SIZE);
static_assert(sizeof(ToddArgs) <= AT_BT_ARGS_BLOCK_SIZE);
static_assert(offsetof(ToddArgs, v) % 2 == 1, "an odd offset");

}  // namespace

void set_sink(Sink sink) { g_sink = sink != nullptr ? sink : print_sink; }

// After name, number and syntax come the exec, set, query and test handlers, in that order; TNULL
// has none of them.
const at_cmd_entry_t kFirstTable[] = {
    {"TEXEC", 1, nullptr, texec_exec, nullptr, nullptr, nullptr},
    {"TFORMS", 2, nullptr, tforms_exec, tforms_set, tforms_query, tforms_test},
    {"TNULL", 3, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"TFAIL", 4, nullptr, tfail_exec, nullptr, nullptr, nullptr},
    {"TINT", 5, kTintSyntax, nullptr, tint_set, nullptr, nullptr},
    {"TSTR", 6, kTstrSyntax, nullptr, tstr_set, nullptr, nullptr},
    {"TBITS", 7, kTbitsSyntax, nullptr, tbits_set, nullptr, nullptr},
    {"THEX", 8, kThexSyntax, nullptr, thex_set, nullptr, nullptr},
    {"TADDR", 9, kTaddrSyntax, nullptr, taddr_set, nullptr, nullptr},
    {"TODD", 10, kToddSyntax, nullptr, todd_set, nullptr, nullptr},
    {"TOUT", 11, kToutSyntax, nullptr, tout_set, nullptr, nullptr},
    {"TDUP", 12, nullptr, tdup_first, nullptr, nullptr, nullptr},
};
// Computed here because the header declares the array without a size, so other sources cannot use
// sizeof on it.
const uint32_t kFirstTableCount = sizeof(kFirstTable) / sizeof(kFirstTable[0]);

const at_cmd_entry_t kSecondTable[] = {
    {"TDUP", 1, nullptr, tdup_second, nullptr, nullptr, nullptr},
    {"TSECOND", 2, nullptr, tsecond_exec, nullptr, nullptr, nullptr},
};
const uint32_t kSecondTableCount = sizeof(kSecondTable) / sizeof(kSecondTable[0]);

}  // namespace at_test
