// Typed arguments: counting, slicing, the four types with their flags, value
// lists, slots at odd offsets and outside the block, and freeing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "at_engine_internal.h"

namespace {

// Parses argument text against small syntax tables and checks the block that a handler would
// receive: a mask of the arguments given, then values at the offsets named by the table. Each case
// gets a fresh block of the registered size, is parsed, compared slot by slot and released again.
// The counting heap hooks show that nothing the parser allocated is left behind, also after a
// refusal or a failed allocation. The block itself comes straight from the C library and stays out
// of those counts.
int g_allocs = 0;
int g_frees = 0;
int g_fail_alloc_at = -1;

// Set to n, the counter makes the n-th call from then on return null and then rests at 0, so later
// calls succeed. Refused calls are not counted, nor are frees of null, so equal counters mean that
// every block went back.
void *count_malloc(uint32_t size) {
    if (g_fail_alloc_at > 0 && --g_fail_alloc_at == 0) {
        return nullptr;
    }
    g_allocs++;
    return std::malloc(size != 0 ? size : 1);
}
void count_free(void *p) {
    if (p != nullptr) {
        g_frees++;
    }
    std::free(p);
}
uint32_t no_create(uint32_t, uint32_t, unsigned long *) { return 0; }
uint32_t no_write(unsigned long, void *, uint32_t, uint32_t) { return 0; }
uint32_t no_read(unsigned long, void *, uint32_t *, uint32_t) { return 0; }
void no_yield() {}
uint32_t no_exec() { return 0; }

constexpr uint32_t kBlock = 150;
// Exists only to register a block size: a table needs at least one row to be accepted, and the
// size passed with it is the limit that slots are checked against.
const at_cmd_entry_t kSizeRow[] = {{"SIZE", 0, nullptr, no_exec, nullptr, nullptr, nullptr}};

constexpr uint32_t INT = AT_SYNTAX_TYPE_INT;
constexpr uint32_t STR = AT_SYNTAX_TYPE_STRING;
constexpr uint32_t BITS = AT_SYNTAX_TYPE_BIT_STRING;
constexpr uint32_t HEX = AT_SYNTAX_TYPE_OCTET_STRING;
constexpr uint32_t LAST = AT_SYNTAX_ATTR_LAST;
constexpr uint32_t OPT = AT_SYNTAX_ATTR_OPTIONAL;
constexpr uint32_t MIN = AT_SYNTAX_ATTR_MIN;
constexpr uint32_t MAX = AT_SYNTAX_ATTR_MAX;
constexpr uint32_t LIST = AT_SYNTAX_ATTR_LIST;
constexpr uint32_t LEN = AT_SYNTAX_ATTR_MAX_LENGTH;
constexpr uint32_t KEEP = AT_SYNTAX_ATTR_KEEP_CASE;
constexpr uint32_t FIX = AT_SYNTAX_ATTR_FIX_LENGTH;
// Puts a slot's byte offset into the attribute word, to be combined with the flags. Offsets here
// start at 4, because the first four bytes of the block hold the mask.
constexpr uint32_t at(uint32_t offset) { return AT_SYNTAX_OFFSET(offset); }

const int32_t kIntList[] = {1, 5, 9};
const char *const kStrList[] = {"ON", "OFF"};
const char *const kKeepList[] = {"On"};
const uint32_t kBitList[] = {1, 2, 4};

// The LE address pair.
const at_para_syntax_t kAddr[] = {{INT | OPT | MIN | MAX | at(4), 0, 3}, {STR | LAST | LEN | at(8), 14, 0}};
// Without OPT an argument is mandatory, so "1,,3" is refused for its empty middle.
const at_para_syntax_t kThree[] = {{INT | at(4), 0, 0}, {INT | at(8), 0, 0}, {INT | LAST | at(12), 0, 0}};
const at_para_syntax_t kInt[] = {{INT | LAST | at(4), 0, 0}};
// The minimum travels in an unsigned word but has to be compared as signed: -5 and -127 pass, -128
// does not. An unsigned comparison would turn the range upside down.
const at_para_syntax_t kIntBounded[] = {{INT | LAST | MIN | MAX | at(4), static_cast<uint32_t>(-127), 127}};
// With LIST the first word is the number of entries and the second their address. The MIN flag
// does not turn that 3 into a bound: 6 is refused because it is not listed.
const at_para_syntax_t kIntList1[] = {{INT | LAST | LIST | MIN | at(4), 3, reinterpret_cast<uintptr_t>(kIntList)}};
const at_para_syntax_t kStr[] = {{STR | LAST | at(8), 0, 0}};
const at_para_syntax_t kStrKeep[] = {{STR | LAST | KEEP | at(8), 0, 0}};
// The limit is inclusive: "abc" passes, "abcd" is refused.
const at_para_syntax_t kStrLen[] = {{STR | LAST | LEN | at(8), 3, 0}};
// The typed text is upper-cased before it is compared, so "off" matches "OFF"; entries of such a
// list must be in capitals to be reachable.
const at_para_syntax_t kStrList1[] = {{STR | LAST | LIST | at(8), 2, reinterpret_cast<uintptr_t>(kStrList)}};
// KEEP turns the upper-casing off, so the entry "On" matches only when typed exactly so.
const at_para_syntax_t kStrKeepList[] = {{STR | LAST | LIST | KEEP | at(8), 1, reinterpret_cast<uintptr_t>(kKeepList)}};
// The limit of 2 on the second string makes "abc,def" fail after the first has already been
// stored, the case in which a value could leak.
const at_para_syntax_t kTwoStr[] = {{STR | at(8), 0, 0}, {STR | LAST | LEN | at(16), 2, 0}};
const at_para_syntax_t kOptStr[] = {{STR | OPT | at(8), 0, 0}, {INT | LAST | at(4), 0, 0}};
const at_para_syntax_t kBits[] = {{BITS | LAST | at(4), 0, 0}};
// The maximum applies to the value, not to the number of digits: "101" is 5 and passes, "110" is 6
// and fails.
const at_para_syntax_t kBitsMax[] = {{BITS | LAST | MAX | at(4), 5, 0}};
const at_para_syntax_t kBitsList[] = {{BITS | LAST | LIST | at(4), 3, reinterpret_cast<uintptr_t>(kBitList)}};
// Octets need two slots: the pointer goes to offset 16, and the first word names where the length
// goes, here 8. "0aBf" stores two bytes and the length 2.
const at_para_syntax_t kHex[] = {{HEX | LAST | at(16), 8, 0}};
// The first word is still the place of the length; the limit, in octets rather than digits, moves
// to the second: "aabb" passes, "aabbcc" does not.
const at_para_syntax_t kHexMax[] = {{HEX | LAST | LEN | at(16), 8, 2}};
// With FIX the first word names a slot to read, not to write: the integer at offset 4 says how
// many octets must follow. "2,a0b1" fits, "2,aa" is too short and "1,aabb" too long. That integer
// must therefore come earlier in the table.
const at_para_syntax_t kHexFixed[] = {{INT | at(4), 0, 0}, {HEX | LAST | FIX | at(16), 4, 0}};
// Neither slot is aligned, so values have to be copied in and out bytewise.
const at_para_syntax_t kOdd[] = {{INT | at(5), 0, 0}, {STR | LAST | at(9), 0, 0}};
// Starts inside the block at 148, but four bytes end at 152, past 150: the check must cover the
// whole value and not just its first byte.
const at_para_syntax_t kOutInt[] = {{INT | LAST | at(kBlock - 2), 0, 0}};
const at_para_syntax_t kOutStr[] = {{STR | LAST | at(4000), 0, 0}};
// The length slot is fine here; the pointer at 147 is what does not fit.
const at_para_syntax_t kOutHex[] = {{HEX | LAST | at(kBlock - 3), 4, 0}};
// The reverse case: the pointer fits at 16, but the length would start at the last byte of the
// block.
const at_para_syntax_t kOutHexLen[] = {{HEX | LAST | at(16), kBlock - 1, 0}};

enum class Kind { I32, U32, Str, Bytes };
// An expected value at one offset. number serves the two integer kinds; for Str it is otherwise 0,
// and -1 says that the pointer must be null.
struct Slot {
    uint32_t offset;
    Kind kind;
    // Wide enough for both integer kinds, such as -127 and 0xFFFFFFFE.
    int64_t number;
    std::string text;  // Str: the string; Bytes: the bytes (NUL behind them)
};

// mask and slots matter only when result is 0; rows that expect a refusal leave them empty.
struct ParaCase {
    const char *what;
    const at_para_syntax_t *syntax;
    const char *text;
    uint32_t result;
    uint32_t mask;
    std::vector<Slot> slots;
};

Slot i32(uint32_t off, int32_t v) { return {off, Kind::I32, v, {}}; }
Slot u32(uint32_t off, uint32_t v) { return {off, Kind::U32, v, {}}; }
Slot str(uint32_t off, std::string s) { return {off, Kind::Str, 0, std::move(s)}; }
Slot bytes(uint32_t off, std::string b) { return {off, Kind::Bytes, 0, std::move(b)}; }
// A missing optional string is a null pointer, which is different from an empty text, hence the
// marker.
Slot null_ptr(uint32_t off) { return {off, Kind::Str, -1, {}}; }

// Two codes tell refusals apart. 20 means that a mandatory argument is empty or missing: "1,,3",
// or "2" for the address pair, where the number goes to the type and no address is left. 19 covers
// the rest, including a wrong count, as "1,2" for three mandatory integers. In the mask, bit n
// stands for argument n: ",5" gives 0x2.
const std::vector<ParaCase> &para_cases() {
    static const std::vector<ParaCase> cases = {
        // The LE address pair.
        {"address type and address", kAddr, "1,0011223344AA", 0, 0x3, {i32(4, 1), str(8, "0011223344AA")}},
        {"single argument is the integer", kAddr, "0011223344AA", 19, 0, {}},
        {"single number leaves the address missing", kAddr, "2", 20, 0, {}},
        {"empty type, then address", kAddr, ",0011223344aa", 0, 0x2, {i32(4, 0), str(8, "0011223344AA")}},
        {"address too long", kAddr, "1,0011223344AABBC", 19, 0, {}},
        {"type out of range", kAddr, "4,00", 19, 0, {}},
        // Counting.
        {"empty mandatory in the middle", kThree, "1,,3", 20, 0, {}},
        {"one argument too many", kThree, "1,2,3,4", 19, 0, {}},
        {"fewer than mandatory", kThree, "1,2", 19, 0, {}},
        {"all three", kThree, "1,2,3", 0, 0x7, {i32(4, 1), i32(8, 2), i32(12, 3)}},
        {"empty text, one mandatory", kInt, "", 20, 0, {}},
        // Integers.
        {"hex", kInt, "0x10", 0, 0x1, {i32(4, 16)}},
        {"hex upper X", kInt, "0X1f", 0, 0x1, {i32(4, 31)}},
        {"octal", kInt, "010", 0, 0x1, {i32(4, 8)}},
        {"leading blank", kInt, " 42", 0, 0x1, {i32(4, 42)}},
        {"ten characters", kInt, "2147483647", 0, 0x1, {i32(4, 2147483647)}},
        {"eleven characters", kInt, "12345678901", 19, 0, {}},
        {"above i32", kInt, "4294967295", 19, 0, {}},
        {"above i32 in hex", kInt, "0xFFFFFFFF", 19, 0, {}},
        {"trailing letters", kInt, "12ab", 19, 0, {}},
        {"bare 0x", kInt, "0x", 19, 0, {}},
        {"negative passes the minimum", kIntBounded, "-5", 0, 0x1, {i32(4, -5)}},
        {"minimum itself", kIntBounded, "-127", 0, 0x1, {i32(4, -127)}},
        {"below the minimum", kIntBounded, "-128", 19, 0, {}},
        {"above the maximum", kIntBounded, "128", 19, 0, {}},
        {"in the list", kIntList1, "5", 0, 0x1, {i32(4, 5)}},
        {"not in the list (minimum ignored)", kIntList1, "6", 19, 0, {}},
        // Strings.
        {"upper-cased", kStr, "abc", 0, 0x1, {str(8, "ABC")}},
        {"keep case", kStrKeep, "aBc", 0, 0x1, {str(8, "aBc")}},
        {"escaped comma stays, backslash goes", kStr, "a\\,b", 0, 0x1, {str(8, "A,B")}},
        {"trailing backslash dropped", kStr, "ab\\", 0, 0x1, {str(8, "AB")}},
        {"escaped backslash", kStrKeep, "a\\\\b", 0, 0x1, {str(8, "a\\b")}},
        {"maximum length", kStrLen, "abc", 0, 0x1, {str(8, "ABC")}},
        {"over the maximum length", kStrLen, "abcd", 19, 0, {}},
        {"list after upper-casing", kStrList1, "off", 0, 0x1, {str(8, "OFF")}},
        {"list compares exactly", kStrList1, "ONX", 19, 0, {}},
        {"keep-case list matches as typed", kStrKeepList, "On", 0, 0x1, {str(8, "On")}},
        {"keep-case list refuses other case", kStrKeepList, "on", 19, 0, {}},
        {"second string fails after the first", kTwoStr, "abc,def", 19, 0, {}},
        {"optional string left out", kOptStr, ",5", 0, 0x2, {null_ptr(8), i32(4, 5)}},
        // Bit strings.
        {"bits", kBits, "101", 0, 0x1, {u32(4, 5)}},
        {"32 digits", kBits, "11111111111111111111111111111110", 0, 0x1, {u32(4, 0xFFFFFFFE)}},
        {"33 digits", kBits, "111111111111111111111111111111111", 19, 0, {}},
        {"digit 2", kBits, "102", 19, 0, {}},
        {"bits maximum", kBitsMax, "101", 0, 0x1, {u32(4, 5)}},
        {"bits over maximum", kBitsMax, "110", 19, 0, {}},
        {"bits list", kBitsList, "100", 0, 0x1, {u32(4, 4)}},
        {"bits not in list", kBitsList, "11", 19, 0, {}},
        // Hex octets.
        {"octets in either case", kHex, "0aBf", 0, 0x1, {bytes(16, "\x0a\xbf"), u32(8, 2)}},
        {"odd digit count", kHex, "abc", 19, 0, {}},
        {"not a hex digit", kHex, "zz", 19, 0, {}},
        {"octets maximum", kHexMax, "aabb", 0, 0x1, {bytes(16, "\xaa\xbb"), u32(8, 2)}},
        {"octets over maximum", kHexMax, "aabbcc", 19, 0, {}},
        {"fixed length matches", kHexFixed, "2,a0b1", 0, 0x3, {i32(4, 2), bytes(16, "\xa0\xb1")}},
        {"fixed length too short", kHexFixed, "2,aa", 19, 0, {}},
        {"fixed length too long", kHexFixed, "1,aabb", 19, 0, {}},
        // Slots.
        {"odd offsets", kOdd, "7,xy", 0, 0x3, {i32(5, 7), str(9, "XY")}},
        {"integer slot past the block", kOutInt, "1", 19, 0, {}},
        {"string slot far outside", kOutStr, "abc", 19, 0, {}},
        {"octets pointer past the block", kOutHex, "aa", 19, 0, {}},
        {"octets length slot past the block", kOutHexLen, "aa", 19, 0, {}},
    };
    return cases;
}

class ParaTest : public ::testing::Test {
 protected:
    void SetUp() override {
        const at_base_api_t hooks = {no_create, no_write, no_read, no_yield, count_malloc, count_free};
        ASSERT_EQ(uapi_at_base_api_register(&hooks), AT_RET_OK);
        // Must come before any parsing, since slots are checked against the registered size.
        ASSERT_EQ(uapi_at_cmd_table_register(kSizeRow, 1, kBlock), AT_RET_OK);
    }

    // The block as the engine allocates it: the registered size, on the heap,
    // so that ASan sees any write past it.
    uint8_t *new_block() {
        // Zeroed, so a pointer slot that a refused parse never reached holds null when the
        // arguments are freed.
        auto *b = static_cast<uint8_t *>(std::calloc(1, kBlock));
        return b;
    }
};

// Reads each value with memcpy, because slots may lie at odd offsets such as 5 and 9, where
// reading through a cast pointer would be undefined.
void expect_slot(const uint8_t *block, const Slot &s, const char *what) {
    switch (s.kind) {
        case Kind::I32: {
            int32_t v;
            std::memcpy(&v, block + s.offset, sizeof(v));
            EXPECT_EQ(v, s.number) << what;
            break;
        }
        case Kind::U32: {
            uint32_t v;
            std::memcpy(&v, block + s.offset, sizeof(v));
            EXPECT_EQ(v, static_cast<uint32_t>(s.number)) << what;
            break;
        }
        case Kind::Str: {
            const char *p;
            std::memcpy(&p, block + s.offset, sizeof(p));
            if (s.number == -1) {
                EXPECT_EQ(p, nullptr) << what;
            } else {
                // Ends only this function when the pointer is null, so the next line cannot
                // dereference it and the remaining slots are still checked.
                ASSERT_NE(p, nullptr) << what;
                EXPECT_EQ(std::string(p), s.text) << what;
            }
            break;
        }
        case Kind::Bytes: {
            const uint8_t *p;
            std::memcpy(&p, block + s.offset, sizeof(p));
            ASSERT_NE(p, nullptr) << what;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), s.text.size()), s.text) << what;
            // The octets are followed by a zero byte that the length does not count, so two octets
            // need three bytes.
            EXPECT_EQ(p[s.text.size()], 0) << what;
            break;
        }
    }
}

TEST_F(ParaTest, ArgumentsParseIntoSlots) {
    for (const ParaCase &c : para_cases()) {
        uint8_t *block = new_block();
        int allocs = g_allocs;
        int frees = g_frees;
        // Takes the original text as const: escapes and upper-casing act on the stored copies.
        EXPECT_EQ(at_parse_para_arguments(c.text, block, c.syntax), c.result) << c.what;
        if (c.result == 0) {
            uint32_t mask;
            std::memcpy(&mask, block, sizeof(mask));
            EXPECT_EQ(mask, c.mask) << c.what;
            for (const Slot &s : c.slots) {
                expect_slot(block, s, c.what);
            }
        }
        // As the engine does after every command, failed or not.
        at_parse_free_arguments(block, c.syntax);
        // Comparing differences keeps one leaking row from failing all later ones. The parser's
        // own working memory is covered as well, not just the strings and octets in the block.
        EXPECT_EQ(g_allocs - allocs, g_frees - frees) << c.what << ": every value freed";
        std::free(block);
    }
}

// The list address is kept as an integer in the second word, which must be as wide as a pointer: a
// 32-bit field would cut it off on a 64-bit build. The size check also catches added members or
// padding.
TEST_F(ParaTest, ValueListPointersSurviveTheDescriptor) {
    EXPECT_EQ(reinterpret_cast<const int32_t *>(kIntList1[0].word2), kIntList);
    EXPECT_EQ(reinterpret_cast<const char *const *>(kStrList1[0].word2), kStrList);
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(kBitsList[0].word2), kBitList);
    EXPECT_EQ(sizeof(at_para_syntax_t), 2 * sizeof(uint32_t) + sizeof(void *));
}

TEST_F(ParaTest, MaskKeepsArgumentIndexModulo32) {
    // 34 optional integers; arguments 0 and 33 given: bits 0 and 1 (33 mod 32).
    std::vector<at_para_syntax_t> many;
    // The offsets wrap after 32 slots and so stay inside the block: the highest is 128, ending at
    // 132. Argument 33 thus shares offset 8 with argument 1, which does no harm as only the mask
    // is checked.
    for (uint32_t i = 0; i < 34; i++) {
        many.push_back({INT | OPT | at(4 + 4 * i % 128), 0, 0});
    }
    // Marks the end of the table; without it the parser would have no sign to stop at.
    many.back().attr |= LAST;
    std::string text = "1" + std::string(33, ',') + "2";
    uint8_t *block = new_block();
    EXPECT_EQ(at_parse_para_arguments(text.c_str(), block, many.data()), 0u);
    uint32_t mask;
    std::memcpy(&mask, block, sizeof(mask));
    // The result is the same as if arguments 0 and 1 had been given, so the mask is unambiguous
    // only for commands with up to 32 arguments.
    EXPECT_EQ(mask, 0x3u);
    std::free(block);
}

TEST_F(ParaTest, AllocationFailureGivesTwoAndLeaksNothing) {
    // 1: the slices; 2: the first string; 3: the second.
    for (int failing : {1, 2, 3}) {
        uint8_t *block = new_block();
        int allocs = g_allocs;
        int frees = g_frees;
        // Set after the counters are read, and back at 0 once it has struck, so it does not reach
        // the next round.
        g_fail_alloc_at = failing;
        EXPECT_EQ(at_parse_para_arguments("ab,c", block, kTwoStr), AT_RET_NO_MEMORY) << failing;
        // With 3 the text "ab" is already in the block when the second string fails, and this call
        // is what releases it.
        at_parse_free_arguments(block, kTwoStr);
        EXPECT_EQ(g_allocs - allocs, g_frees - frees) << failing;
        std::free(block);
    }
}

TEST(ParaHelpersTest, HexNibbles) {
    const std::string good = "0123456789abcdefABCDEF";
    const uint8_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < good.size(); i++) {
        // No digit has the value 0xFF, so an output that was never written is noticed.
        uint8_t v = 0xFF;
        EXPECT_EQ(at_para_hex_to_nibble(good[i], &v), 0u) << good[i];
        EXPECT_EQ(v, values[i]) << good[i];
    }
    // The characters sit just outside the valid ranges: '/' and ':' around the digits, '@' and 'G'
    // around the capitals, '`' and 'g' around the small letters. The explicit length of 9 is
    // needed to include the final NUL.
    for (char c : std::string("gG/:@`x \0", 9)) {
        uint8_t v = 0;
        EXPECT_EQ(at_para_hex_to_nibble(c, &v), 19u) << static_cast<int>(c);
    }
}

}  // namespace
