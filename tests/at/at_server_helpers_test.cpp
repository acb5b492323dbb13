// The small helpers of the console servers: hex text to bytes, word
// splitting, the console word look-up, the engine's console hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "at_engine_internal.h"
#include "at_server_internal.h"

namespace {

// Checks the console servers' small helpers by calling them directly in this process, without a
// second program. Hex conversion and word splitting are driven by tables that pair an input with
// its expected result, and a failure prints the input. The splitter leaves its result in the
// globals g_test_suite_argc and g_test_suite_argv, so each case reads them before the next call.
// The look-up is observed through record_call, which keeps what it was given in two globals of its
// own.
struct HexCase {
    const char *text;
    uint32_t n;
    uint32_t result;
    std::vector<uint8_t> bytes;
};

TEST(ServerHelpersTest, HexTextToBytes) {
    const HexCase cases[] = {
        {"0x0A0b", 2, 0, {0x0A, 0x0B}},
        {"0X0a0B", 2, 0, {0x0A, 0x0B}},
        {"0A0b", 2, 0, {0x0A, 0x0B}},
        {"a1b2c3", 3, 0, {0xA1, 0xB2, 0xC3}},
        {"0A0B0C", 2, 1, {}},
        {"0x0A0B0C", 2, 1, {}},
        {"0A", 2, 1, {}},
        {"0y0A", 1, 1, {}},
        {"", 0, 0, {}},
        {"0x", 0, 0, {}},
        {"0", 0, 1, {}},
        {"zz", 1, 1, {}},
        {"0x0g", 1, 1, {}},
    };
    for (const HexCase &c : cases) {
        // One byte more than n is allocated and filled with 0xEE, so a write past the n requested
        // bytes changes dest[n]; with n = 0 this guard is the only byte.
        std::vector<uint8_t> dest(c.n + 1, 0xEE);
        EXPECT_EQ(bt_sdk_at_str_to_data(c.text, c.n, dest.data()), c.result) << c.text << " n=" << c.n;
        if (c.result == 0) {
            EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + c.n), c.bytes) << c.text;
            EXPECT_EQ(dest[c.n], 0xEE) << c.text << ": wrote past n bytes";
        }
    }
    // A bad digit stops the conversion; the bytes before it are written.
    uint8_t two[2] = {0, 0};
    EXPECT_EQ(bt_sdk_at_str_to_data("12x4", 2, two), 1u);
    EXPECT_EQ(two[0], 0x12);
    uint8_t v = 0;
    EXPECT_EQ(bt_sdk_at_char_to_num_16('F', &v), 0u);
    EXPECT_EQ(v, 15);
    EXPECT_EQ(bt_sdk_at_char_to_num_16('g', &v), 1u);
}

struct SplitCase {
    std::string line;
    std::vector<std::string> words;
};

TEST(ServerHelpersTest, WordSplitting) {
    std::string many;
    std::vector<std::string> first19;
    // Builds w1 to w25 but expects only w1 to w19 back: the words beyond the nineteenth are
    // dropped.
    for (int i = 1; i <= 25; i++) {
        many += (i > 1 ? " w" : "w") + std::to_string(i);
        if (i <= 19) {
            first19.push_back("w" + std::to_string(i));
        }
    }
    const SplitCase cases[] = {
        {"a b", {"a", "b"}}, {"a  b", {"a", "", "b"}}, {" a", {"", "a"}}, {"a ", {"a"}},
        {"a  ", {"a", ""}},  {"   ", {"", "", ""}},    {"", {}},          {"one", {"one"}},
        {many, first19},
    };
    for (const SplitCase &c : cases) {
        std::vector<char> buf(c.line.begin(), c.line.end());
        buf.push_back('\0');
        test_suite_functions_split_command(buf.data());
        std::vector<std::string> got;
        for (int i = 0; i < g_test_suite_argc; i++) {
            got.emplace_back(g_test_suite_argv[i]);
        }
        EXPECT_EQ(got, c.words) << "[" << c.line << "]";
        // The cases share the globals, so this also catches leftovers of a longer case, such as
        // the third word of "a  b" when " a" follows.
        for (int i = g_test_suite_argc; i < AT_CONSOLE_MAX_WORDS; i++) {
            EXPECT_EQ(g_test_suite_argv[i], nullptr) << "[" << c.line << "] slot " << i;
        }
    }
}

int g_called_argc = -1;
std::string g_called_first;
int record_call(int argc, char **argv) {
    g_called_argc = argc;
    g_called_first = argc > 0 ? argv[0] : "";
    return 0;
}

TEST(ServerHelpersTest, ConsoleWordLookUp) {
    const test_suite_function_t table[] = {
        {"SHOW", "show things", record_call},
        {"SH", "never reached for show words", record_call},
        {"SET", "set things", record_call},
    };
    char w0[] = "showall", w1[] = "x", w2[] = "y";
    char *argv[] = {w0, w1, w2};
    // Both SHOW and SH begin "showall" when case is ignored, and the earlier row wins. The
    // callback gets only the words behind the matched one: 3 go in, argc 2 and "x" come out.
    EXPECT_EQ(test_suite_functions_dispatch(table, 3, 3, argv), &table[0]);
    EXPECT_EQ(g_called_argc, 2);
    EXPECT_EQ(g_called_first, "x");

    char s0[] = "sho";
    char *short_argv[] = {s0};
    // The row name must begin the typed word, not the reverse: "sho" is too short for SHOW but
    // starts with SH.
    EXPECT_EQ(test_suite_functions_dispatch(table, 3, 1, short_argv), &table[1]) << "prefix over the row name";
    char u0[] = "set";
    char *set_argv[] = {u0};
    EXPECT_EQ(test_suite_functions_dispatch(table, 3, 1, set_argv), &table[2]);
    EXPECT_EQ(g_called_argc, 0);
    char n0[] = "nothing";
    char *none_argv[] = {n0};
    EXPECT_EQ(test_suite_functions_dispatch(table, 3, 1, none_argv), nullptr);
    EXPECT_EQ(test_suite_functions_dispatch(nullptr, 0, 1, none_argv), nullptr);
}

TEST(ServerHelpersTest, ConsoleMessageSlot) {
    at_msg_t in = {0, 0, 42, {0, 0, 0, 0}};
    EXPECT_EQ(at_console_msg_write(0, &in, sizeof(in), 0), 0u);
    at_msg_t out = {};
    uint32_t len = 0;
    EXPECT_EQ(at_console_msg_read(0, &out, &len, 0), 0u);
    // len started at 0, so the 12 must have been set by the read.
    EXPECT_EQ(len, 12u);
    EXPECT_EQ(out.len, 42);
}

}  // namespace
