// Typed arguments of set commands: splitting at unescaped commas, counting,
// converting each argument into its slot of the argument block, checking it.
//
// Slots sit at byte offsets that need not be aligned, so every slot is read
// and written by a byte copy, and every write is bounded by what is left of
// the block behind the slot's offset: a descriptor whose slot lies outside the
// block fails its command instead of writing past it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "at_engine_internal.h"
#include "bounds_checked.h"

namespace {

using Block = std::span<uint8_t>;

// Converts the text behind a set command's '=' into a block of typed slots, guided by an array of
// descriptors that ends with a row flagged as last. parse_arguments counts descriptors and
// arguments, cuts the text into slices, then runs the parser and checker from kTypeOps on each
// non-empty slice until one fails. String and octet slots own heap memory, also when a later
// argument fails, so the caller has to run free_arguments on the block either way. The C functions
// at the end wrap the same code and take the block size from at_cmd_get_max_struct_size.
constexpr uint32_t kMaxIntChars = 10;
constexpr uint32_t kMaxBitChars = 32;

uint32_t slot_offset(const at_para_syntax_t *syntax) { return AT_SYNTAX_GET_OFFSET(syntax->attr); }

// Testing the offset first keeps the unsigned subtraction from wrapping. memcpy_s then refuses a
// value longer than the rest: 8 bytes at offset 12 of a 16-byte block fail.
bool write_at(Block block, uint32_t offset, const void *src, size_t n) {
    if (offset >= block.size()) {
        return false;
    }
    return memcpy_s(block.data() + offset, block.size() - offset, src, n) == 0;
}

// memcpy_s limits only the target, so the room left in the source is tested by hand.
bool read_at(std::span<const uint8_t> block, uint32_t offset, void *dst, size_t n) {
    if (offset > block.size() || block.size() - offset < n) {
        return false;
    }
    return memcpy_s(dst, n, block.data() + offset, n) == 0;
}

template <typename T>
bool write_value(Block block, uint32_t offset, T value) {
    return write_at(block, offset, &value, sizeof(value));
}

template <typename T>
bool read_value(std::span<const uint8_t> block, uint32_t offset, T &value) {
    return read_at(block, offset, &value, sizeof(value));
}

bool is_last(const at_para_syntax_t *syntax) { return (syntax->attr & AT_SYNTAX_ATTR_LAST) != 0; }

// With the list flag, word2 holds the address of the allowed values and word1 their number.
template <typename T>
const T *list_of(const at_para_syntax_t *syntax) {
    return reinterpret_cast<const T *>(syntax->word2);
}

// Integer: at most 10 characters, automatic base, the whole slice, i32 range.
uint32_t parse_int(std::string_view arg, Block block, const at_para_syntax_t *syntax) {
    if (arg.size() > kMaxIntChars) {
        return AT_RET_BAD_ARGUMENT;
    }
    char text[kMaxIntChars + 1] = {};
    if (memcpy_s(text, sizeof(text), arg.data(), arg.size()) != 0) {
        return AT_RET_BAD_ARGUMENT;
    }
    char *end = nullptr;
    // errno is cleared because strtoull sets it only on failure. Base 0 reads "0x10" as 16 and
    // "010" as 8, and the end test refuses "12x", where conversion stops early.
    errno = 0;
    unsigned long long raw = std::strtoull(text, &end, 0);
    if (errno != 0 || end != text + arg.size()) {
        return AT_RET_BAD_ARGUMENT;
    }
    // "-5" comes back from strtoull as 2^64 - 5, and the signed cast turns it into -5 before the
    // range test.
    auto value = static_cast<long long>(raw);
    if (value < INT32_MIN || value > INT32_MAX) {
        return AT_RET_BAD_ARGUMENT;
    }
    return write_value(block, slot_offset(syntax), static_cast<int32_t>(value)) ? 0 : AT_RET_BAD_ARGUMENT;
}

// A list takes precedence: with that flag the value must be one of the entries and the limits are
// not looked at. Otherwise word1 is the minimum and word2 the maximum, both inclusive.
uint32_t check_int(std::span<const uint8_t> block, const at_para_syntax_t *syntax) {
    int32_t value = 0;
    if (!read_value(block, slot_offset(syntax), value)) {
        return AT_RET_BAD_ARGUMENT;
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_LIST) != 0) {
        const int32_t *list = list_of<int32_t>(syntax);
        for (uint32_t i = 0; list != nullptr && i < syntax->word1; i++) {
            if (list[i] == value) {
                return 0;
            }
        }
        return AT_RET_BAD_ARGUMENT;
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_MIN) != 0 && value < static_cast<int32_t>(syntax->word1)) {
        return AT_RET_BAD_ARGUMENT;
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_MAX) != 0 && value > static_cast<int32_t>(syntax->word2)) {
        return AT_RET_BAD_ARGUMENT;
    }
    return 0;
}

// String: a heap copy without the escaping backslashes, upper-cased unless
// the descriptor keeps the case.
uint32_t parse_string(std::string_view arg, Block block, const at_para_syntax_t *syntax) {
    // Sized for a text without escapes; "a\,b" takes 5 bytes and uses 3 for "a,b". The zero fill
    // supplies the terminator wherever the copy ends.
    auto size = static_cast<uint32_t>(arg.size() + 1);
    auto *copy = static_cast<char *>(at_malloc(size));
    if (copy == nullptr) {
        return AT_RET_NO_MEMORY;
    }
    (void)memset_s(copy, size, 0, size);
    uint32_t n = 0;
    for (size_t i = 0; i < arg.size(); i++) {
        if (arg[i] == '\\') {
            i++;
            if (i == arg.size()) {
                break;
            }
        }
        copy[n++] = arg[i];
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_KEEP_CASE) == 0) {
        at_base_toupper(copy, n);
    }
    // Once stored, the copy belongs to the block; if the slot is out of bounds, this is the last
    // place that knows it.
    if (!write_value(block, slot_offset(syntax), copy)) {
        at_free(copy);
        return AT_RET_BAD_ARGUMENT;
    }
    return 0;
}

// The comparison is exact, so list entries must be in upper case unless the descriptor keeps the
// case. The length limit in word1 counts characters after unescaping.
uint32_t check_string(std::span<const uint8_t> block, const at_para_syntax_t *syntax) {
    const char *value = nullptr;
    if (!read_value(block, slot_offset(syntax), value) || value == nullptr) {
        return AT_RET_BAD_ARGUMENT;
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_LIST) != 0) {
        const char *const *list = list_of<const char *>(syntax);
        for (uint32_t i = 0; list != nullptr && i < syntax->word1; i++) {
            if (list[i] != nullptr && std::strcmp(list[i], value) == 0) {
                return 0;
            }
        }
        return AT_RET_BAD_ARGUMENT;
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_MAX_LENGTH) != 0 && std::strlen(value) > syntax->word1) {
        return AT_RET_BAD_ARGUMENT;
    }
    return 0;
}

// Bit string: up to 32 binary digits, most significant first.
uint32_t parse_bit_string(std::string_view arg, Block block, const at_para_syntax_t *syntax) {
    // 32 digits fill the value exactly; one more would shift the first one out.
    if (arg.size() > kMaxBitChars) {
        return AT_RET_BAD_ARGUMENT;
    }
    uint32_t value = 0;
    for (char c : arg) {
        if (c != '0' && c != '1') {
            return AT_RET_BAD_ARGUMENT;
        }
        // For "101" the value grows from 1 to 2 to 5.
        value = (value << 1) | static_cast<uint32_t>(c - '0');
    }
    return write_value(block, slot_offset(syntax), value) ? 0 : AT_RET_BAD_ARGUMENT;
}

uint32_t check_bit_string(std::span<const uint8_t> block, const at_para_syntax_t *syntax) {
    uint32_t value = 0;
    if (!read_value(block, slot_offset(syntax), value)) {
        return AT_RET_BAD_ARGUMENT;
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_LIST) != 0) {
        const uint32_t *list = list_of<uint32_t>(syntax);
        for (uint32_t i = 0; list != nullptr && i < syntax->word1; i++) {
            if (list[i] == value) {
                return 0;
            }
        }
        return AT_RET_BAD_ARGUMENT;
    }
    // The upper limit sits in word1 here, not in word2 as for integers.
    if ((syntax->attr & AT_SYNTAX_ATTR_MAX) != 0 && value > syntax->word1) {
        return AT_RET_BAD_ARGUMENT;
    }
    return 0;
}

// Hex octets: a heap array of the bytes and a NUL, plus the u32 length slot
// named by word 1 (filled here, or with the fixed-length flag, already filled
// by an earlier argument and matched).
uint32_t parse_octets(std::string_view arg, Block block, const at_para_syntax_t *syntax) {
    // "0A1f" gives length 2 and the bytes 0x0A, 0x1F and 0.
    uint32_t len = 0;
    if ((syntax->attr & AT_SYNTAX_ATTR_FIX_LENGTH) != 0) {
        // The 64-bit product keeps a huge len from wrapping into a match: 0x80000001 doubled would
        // be 2 in 32 bits. The descriptor that fills this slot has to stand before this one.
        if (!read_value(block, syntax->word1, len) || static_cast<uint64_t>(len) * 2 != arg.size()) {
            return AT_RET_BAD_ARGUMENT;
        }
    } else {
        if (arg.size() % 2 != 0) {
            return AT_RET_BAD_ARGUMENT;
        }
        len = static_cast<uint32_t>(arg.size() / 2);
        if (!write_value(block, syntax->word1, len)) {
            return AT_RET_BAD_ARGUMENT;
        }
    }
    auto *bytes = static_cast<uint8_t *>(at_malloc(len + 1));
    if (bytes == nullptr) {
        return AT_RET_NO_MEMORY;
    }
    if (!write_value(block, slot_offset(syntax), bytes)) {
        at_free(bytes);
        return AT_RET_BAD_ARGUMENT;
    }
    bytes[len] = 0;
    // From here on the array belongs to the block and is freed with it.
    for (uint32_t i = 0; i < len; i++) {
        uint8_t hi = 0;
        uint8_t lo = 0;
        if (at_para_hex_to_nibble(arg[2 * i], &hi) != 0 || at_para_hex_to_nibble(arg[2 * i + 1], &lo) != 0) {
            return AT_RET_BAD_ARGUMENT;
        }
        bytes[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

// The limit is in word2, since word1 names the length slot, and it counts bytes, not digits.
uint32_t check_octets(std::span<const uint8_t> block, const at_para_syntax_t *syntax) {
    uint32_t len = 0;
    if (!read_value(block, syntax->word1, len)) {
        return AT_RET_BAD_ARGUMENT;
    }
    if ((syntax->attr & AT_SYNTAX_ATTR_MAX_LENGTH) != 0 && len > syntax->word2) {
        return AT_RET_BAD_ARGUMENT;
    }
    return 0;
}

struct TypeOps {
    uint32_t (*parse)(std::string_view, Block, const at_para_syntax_t *);
    uint32_t (*check)(std::span<const uint8_t>, const at_para_syntax_t *);
};

// Indexed by the type bits of attr, so the order of the rows must follow the type codes.
constexpr TypeOps kTypeOps[] = {
    {parse_int, check_int},
    {parse_string, check_string},
    {parse_bit_string, check_bit_string},
    {parse_octets, check_octets},
};

// Has no terminator of its own, so text is usable only together with len and while the command
// text lives.
struct Slice {
    const char *text;  // into the command text; NULL when empty
    uint32_t len;
};

// The C interface passes no size, so a block handed in must really hold this many bytes.
Block registered_block(void *block) { return {static_cast<uint8_t *>(block), at_cmd_get_max_struct_size()}; }

}  // namespace

namespace at {

uint32_t parse_arguments(const char *text, Block block, const at_para_syntax_t *syntax) {
    if (text == nullptr || syntax == nullptr) {
        return AT_RET_BAD_ARGUMENT;
    }
    uint32_t total = 0;
    uint32_t mandatory = 0;
    for (const at_para_syntax_t *s = syntax;; s++) {
        total++;
        if ((s->attr & AT_SYNTAX_ATTR_OPTIONAL) == 0) {
            mandatory++;
        }
        if (is_last(s)) {
            break;
        }
    }
    size_t text_len = std::strlen(text);
    // n separators make n + 1 arguments, so even an empty text counts as one. With three
    // descriptors, one of them optional, two or three arguments pass; empty ones are counted too
    // and sorted out below.
    uint32_t given = 1;
    for (size_t i = 0; i < text_len; i++) {
        if (text[i] == '\\') {
            i++;
        } else if (text[i] == ',') {
            given++;
        }
    }
    if (given < mandatory || given > total) {
        return AT_RET_BAD_ARGUMENT;
    }
    auto *slices = static_cast<Slice *>(at_malloc(static_cast<uint32_t>(sizeof(Slice) * total)));
    if (slices == nullptr) {
        return AT_RET_NO_MEMORY;
    }
    (void)memset_s(slices, sizeof(Slice) * total, 0, sizeof(Slice) * total);
    uint32_t index = 0;
    size_t start = 0;
    // Goes one step past the text to close the last slice. "7,a\,b" gives "7" and "a\,b": the
    // escaped comma does not cut, and the backslash stays for parse_string to remove.
    for (size_t i = 0; i <= text_len; i++) {
        if (i < text_len && text[i] == '\\') {
            i++;
            // A backslash as the last character falls through, since otherwise the loop would end
            // without closing the final slice.
            if (i < text_len) {
                continue;
            }
        }
        if (i >= text_len || text[i] == ',') {
            size_t end = i < text_len ? i : text_len;
            if (end > start && index < total) {
                slices[index] = {text + start, static_cast<uint32_t>(end - start)};
            }
            index++;
            start = end + 1;
        }
    }

    uint32_t ret = 0;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < total && ret == 0; i++) {
        const at_para_syntax_t *s = &syntax[i];
        // An argument left empty, like the middle one of "1,,3", or not given at all passes only
        // if it is optional, and its slot is not touched.
        if (slices[i].text == nullptr) {
            if ((s->attr & AT_SYNTAX_ATTR_OPTIONAL) == 0) {
                ret = AT_RET_MISSING_ARGUMENT;
            }
            continue;
        }
        uint32_t type = s->attr & AT_SYNTAX_TYPE_MASK;
        if (type >= std::size(kTypeOps)) {
            ret = AT_RET_BAD_ARGUMENT;
            break;
        }
        // The first four bytes of the block hold a bit mask of the arguments given, so an omitted
        // one can be told from a zero; arguments 0 and 2 make 5. No slot may overlap these bytes.
        // Bit positions repeat after 32 descriptors.
        mask |= 1u << (i % 32);
        if (!write_value(block, 0, mask)) {
            ret = AT_RET_BAD_ARGUMENT;
            break;
        }
        ret = kTypeOps[type].parse({slices[i].text, slices[i].len}, block, s);
        if (ret == 0) {
            ret = kTypeOps[type].check(block, s);
        }
    }
    // The errors in the loop leave it without returning, so the slices are released on those paths
    // too.
    at_free(slices);
    return ret;
}

// Only string and octet slots hold heap pointers. Unfilled ones are skipped as null, which relies
// on a zeroed block, and clearing a slot after the free keeps a second pass from freeing it again.
void free_arguments(Block block, const at_para_syntax_t *syntax) {
    if (syntax == nullptr) {
        return;
    }
    for (const at_para_syntax_t *s = syntax;; s++) {
        uint32_t type = s->attr & AT_SYNTAX_TYPE_MASK;
        if (type == AT_SYNTAX_TYPE_STRING || type == AT_SYNTAX_TYPE_OCTET_STRING) {
            void *value = nullptr;
            if (read_value(block, slot_offset(s), value) && value != nullptr) {
                at_free(value);
                (void)write_value(block, slot_offset(s), static_cast<void *>(nullptr));
            }
        }
        if (is_last(s)) {
            break;
        }
    }
}

}  // namespace at

extern "C" {

uint32_t at_parse_para_arguments(const char *text, void *block, const at_para_syntax_t *syntax) {
    if (block == nullptr) {
        return AT_RET_BAD_ARGUMENT;
    }
    return at::parse_arguments(text, registered_block(block), syntax);
}

void at_parse_free_arguments(void *block, const at_para_syntax_t *syntax) {
    if (block != nullptr) {
        at::free_arguments(registered_block(block), syntax);
    }
}

// '7' gives 7, 'a' and 'A' give 10, 'F' gives 15; another character leaves value unwritten.
uint32_t at_para_hex_to_nibble(char ch, uint8_t *value) {
    if (ch >= '0' && ch <= '9') {
        *value = static_cast<uint8_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
        *value = static_cast<uint8_t>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
        *value = static_cast<uint8_t>(ch - 'A' + 10);
    } else {
        return AT_RET_BAD_ARGUMENT;
    }
    return 0;
}

// This and the wrappers below run one type's parser or checker on a single argument, without
// splitting the text or updating the mask.
uint32_t at_para_parse_int(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax) {
    return parse_int({arg, len}, registered_block(block), syntax);
}

uint32_t at_para_check_int(const void *block, const at_para_syntax_t *syntax) {
    return check_int(registered_block(const_cast<void *>(block)), syntax);
}

uint32_t at_para_parse_string(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax) {
    return parse_string({arg, len}, registered_block(block), syntax);
}

uint32_t at_para_check_string(const void *block, const at_para_syntax_t *syntax) {
    return check_string(registered_block(const_cast<void *>(block)), syntax);
}

uint32_t at_para_parse_bit_string(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax) {
    return parse_bit_string({arg, len}, registered_block(block), syntax);
}

uint32_t at_para_check_bit_string(const void *block, const at_para_syntax_t *syntax) {
    return check_bit_string(registered_block(const_cast<void *>(block)), syntax);
}

uint32_t at_para_parse_octets(const char *arg, uint32_t len, void *block, const at_para_syntax_t *syntax) {
    return parse_octets({arg, len}, registered_block(block), syntax);
}

uint32_t at_para_check_octets(const void *block, const at_para_syntax_t *syntax) {
    return check_octets(registered_block(const_cast<void *>(block)), syntax);
}

}  // extern "C"
