// The AT engine in process: line assembly, splitting, look-up, forms,
// replies, registration, and the hooks it is given. Each test case runs in a
// process of its own, so the engine's process-wide state starts fresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "at_engine_internal.h"
#include "at_test_tables.h"

namespace {

// Runs the AT engine against hooks that write everything down, then compares the record with what
// a line should have caused. Input goes in through feed(), which processes a line as soon as the
// engine has posted a message for it; replies, handler calls, posted messages and heap traffic
// land in the one global recorder. The fixture must register hooks, then a writer, then enable the
// channel, before tables and input make sense. Tests that need a channel left busy, or a
// processing call that fails, bypass feed() and make the two steps themselves.
struct Recorder {
    std::vector<std::string> replies;
    std::vector<std::string> handlers;
    std::vector<std::vector<uint8_t>> posted;
    uint32_t post_result = 0;
    int allocs = 0;
    int frees = 0;
    int fail_alloc_at = -1;  // the n-th allocation (from 1) fails
};
Recorder g_rec;

void *rec_malloc(uint32_t size) {
    // A countdown: with 3, two calls succeed, the third returns null and leaves the field at 0, so
    // later calls succeed again. Zero or a negative value switches it off. The refused call is not
    // counted, which keeps allocs equal to the blocks really handed out.
    if (g_rec.fail_alloc_at > 0 && --g_rec.fail_alloc_at == 0) {
        return nullptr;
    }
    g_rec.allocs++;
    // malloc(0) may return null, which the engine would take for a failure, so an empty request
    // still gets one byte.
    return std::malloc(size != 0 ? size : 1);
}
void rec_free(void *p) {
    // Freeing null is legal but matches no allocation; counting it would make outstanding() too
    // low.
    if (p != nullptr) {
        g_rec.frees++;
    }
    std::free(p);
}
// Keeps a copy of the message bytes, so tests can inspect them after the call has returned. The
// message is recorded even when post_result makes the post fail, so a longer list alone does not
// mean that the engine accepted the line.
uint32_t rec_write(unsigned long, void *msg, uint32_t length, uint32_t) {
    auto *bytes = static_cast<uint8_t *>(msg);
    g_rec.posted.emplace_back(bytes, bytes + length);
    return g_rec.post_result;
}
uint32_t rec_create(uint32_t, uint32_t, unsigned long *) { return 0; }
// Claims success without filling anything in. No test here reads the queue; they call
// at_proc_cmd_handle() directly instead of running a message loop.
uint32_t rec_read(unsigned long, void *, uint32_t *, uint32_t) { return 0; }
void rec_yield() {}
void rec_reply(const char *text) { g_rec.replies.emplace_back(text); }
void rec_handler(const std::string &line) { g_rec.handlers.push_back(line); }

// Positional initialisation: the order must match the members of at_base_api_t, with the four
// queue and yield hooks ahead of the heap pair.
const at_base_api_t kHooks = {rec_create, rec_write, rec_read, rec_yield, rec_malloc, rec_free};

const std::string OK = "OK\r\n";
const std::string ERR = "ERROR\r\n";

class EngineTest : public ::testing::Test {
 protected:
    // The order matters: the writer has to be there before at_channel_check_and_enable(), because
    // a channel without one stays disabled and refuses input. A failed ASSERT here ends the
    // set-up, and the test body is then not run.
    void SetUp() override {
        at_test::set_sink(rec_handler);
        ASSERT_EQ(uapi_at_base_api_register(&kHooks), AT_RET_OK);
        ASSERT_EQ(uapi_at_channel_write_register(0, rec_reply), AT_RET_OK);
        at_channel_check_and_enable();
        if (with_tables_) {
            ASSERT_EQ(uapi_at_cmd_table_register(at_test::kFirstTable, at_test::kFirstTableCount, 150), AT_RET_OK);
            ASSERT_EQ(uapi_at_cmd_table_register(at_test::kSecondTable, at_test::kSecondTableCount, 150), AT_RET_OK);
        }
        // Taken last, so that anything registration itself allocates does not count as a leak in
        // outstanding().
        baseline_allocs_ = g_rec.allocs;
        baseline_frees_ = g_rec.frees;
    }

    // One chunk of input; like a host, processes the line once one was posted.
    uint32_t feed(const std::string &chunk) {
        // A growing list of posted messages is the sign that the chunk completed a line. "AT+TE"
        // posts nothing and is only buffered; the piece that brings the CR posts, and the line is
        // processed before feed() returns the code of the receive call.
        size_t posted = g_rec.posted.size();
        uint32_t ret = uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(chunk.data()),
                                                 static_cast<uint32_t>(chunk.size()));
        // Both conditions are needed, since rec_write() also records a post that it reports as
        // failed.
        if (ret == AT_RET_OK && g_rec.posted.size() != posted) {
            EXPECT_EQ(at_proc_cmd_handle(0), AT_RET_OK);
        }
        return ret;
    }

    // Leaves posted and the heap counters alone: feed() only looks at growth, and outstanding()
    // works from the baselines.
    void clear() {
        g_rec.replies.clear();
        g_rec.handlers.clear();
    }

    // Hook allocations since SetUp() that have not been freed yet; zero means that the engine
    // holds no buffer, record or argument.
    int outstanding() const { return (g_rec.allocs - baseline_allocs_) - (g_rec.frees - baseline_frees_); }

    // Read by SetUp(), so a derived fixture has to change it in its constructor, which runs
    // earlier.
    bool with_tables_ = true;
    int baseline_allocs_ = 0;
    int baseline_frees_ = 0;
};

class EngineNoTableTest : public EngineTest {
 protected:
    EngineNoTableTest() { with_tables_ = false; }
};

// One conversation with the engine. codes holds one receive result per chunk, while replies and
// handlers list, in order, what all chunks together produced.
struct LineCase {
    const char *what;
    std::vector<std::string> chunks;
    std::vector<uint32_t> codes;
    std::vector<std::string> replies;
    std::vector<std::string> handlers;
};

// The total includes the CR: line_of(4096, "AT+TFORMS=") is 10 bytes of head, 4085 of 'x' and the
// CR. The head must be shorter than total, or the unsigned subtraction wraps round.
std::string line_of(size_t total, const std::string &head) {
    // head, then 'x' up to total - 1 bytes, then CR
    return head + std::string(total - 1 - head.size(), 'x') + "\r";
}

// The rows fix the rules of a line. Each command in it gets its own reply, and a failing one does
// not stop the next: "AT+TFAIL;+TEXEC" answers ERROR, then OK. The limit is 4096 bytes including
// the line end, however the line is cut up: 2010 bytes and then 2086 are accepted, 2010 and then
// 2087 overflow.
const std::vector<LineCase> &line_cases() {
    static const std::vector<LineCase> cases = {
        {"bare AT", {"AT\r"}, {0}, {OK}, {}},
        {"bare at, then a line", {"at\r", "AT+TEXEC\r"}, {0, 0}, {OK, OK}, {"TEXEC exec"}},
        {"lower case name", {"at+texec\r"}, {0}, {OK}, {"TEXEC exec"}},
        {"LF ends the line", {"AT+TEXEC\n"}, {0}, {OK}, {"TEXEC exec"}},
        {"caret prefix", {"AT^TEXEC\r"}, {0}, {OK}, {"TEXEC exec"}},
        {"longer name", {"AT+TEXECX\r"}, {0}, {ERR}, {}},
        {"unknown name", {"AT+NOPE\r"}, {0}, {ERR}, {}},
        {"failing first, second runs", {"AT+TFAIL;+TEXEC\r"}, {0}, {ERR, OK}, {"TFAIL exec", "TEXEC exec"}},
        {"doubled and trailing semicolons", {"AT+TEXEC;;+TFORMS;\r"}, {0}, {OK, OK}, {"TEXEC exec", "TFORMS exec"}},
        {"escaped semicolon", {"AT+TSTR=a\\;b\r"}, {0}, {OK}, {"TSTR set mask=0x1 a=\"A;B\" b=(null) c=(null)"}},
        {"escaped semicolon, then a second command",
         {"AT+TSTR=a\\;b;+TEXEC\r"},
         {0},
         {OK, OK},
         {"TSTR set mask=0x1 a=\"A;B\" b=(null) c=(null)", "TEXEC exec"}},
        {"escaped comma reaches the argument parser",
         {"AT+TSTR=a\\,b\r"},
         {0},
         {OK},
         {"TSTR set mask=0x1 a=\"A,B\" b=(null) c=(null)"}},
        {"garbage before AT", {"xy\x01zAT+TEXEC\r"}, {0}, {OK}, {"TEXEC exec"}},
        {"lone A carried over", {"junkA", "T+TEXEC\r"}, {0, 0}, {OK}, {"TEXEC exec"}},
        {"line in pieces", {"AT+TE", "XE", "C\r"}, {0, 0, 0}, {OK}, {"TEXEC exec"}},
        {"input without AT discarded", {"hello\r", "AT+TEXEC\r"}, {0, 0}, {OK}, {"TEXEC exec"}},
        {"4096 bytes accepted", {line_of(4096, "AT+TFORMS=")}, {0}, {OK}, {"TFORMS set args=null"}},
        {"4096 bytes in two chunks",
         {"AT+TFORMS=" + std::string(2000, 'x'), line_of(4096 - 2010, "")},
         {0, 0},
         {OK},
         {"TFORMS set args=null"}},
        {"4097 bytes overflow, then the channel is ready",
         {line_of(4097, "AT+TFORMS="), "AT+TEXEC\r"},
         {AT_RET_CHANNEL_DATA_OVERFLOW, 0},
         {OK},
         {"TEXEC exec"}},
        {"4097 bytes in two chunks",
         {"AT+TFORMS=" + std::string(2000, 'x'), line_of(4097 - 2010, "")},
         {0, AT_RET_CHANNEL_DATA_OVERFLOW},
         {},
         {}},
        {"query", {"AT+TFORMS?\r"}, {0}, {OK}, {"TFORMS query"}},
        {"test", {"AT+TFORMS=?\r"}, {0}, {OK}, {"TFORMS test"}},
        {"= alone is a set without arguments", {"AT+TFORMS=\r"}, {0}, {OK}, {"TFORMS set args=null"}},
        {"? followed by text is malformed", {"AT+TFORMS?x\r"}, {0}, {ERR}, {}},
        {"other character behind the name", {"AT+TFORMS!\r"}, {0}, {ERR}, {}},
        {"NULL handler", {"AT+TNULL\r"}, {0}, {ERR}, {}},
        {"query without query handler", {"AT+TEXEC?\r"}, {0}, {ERR}, {}},
        {"execute without execute handler", {"AT+TINT\r"}, {0}, {ERR}, {}},
        {"second AT behind a semicolon", {"AT+TEXEC;AT+TEXEC\r"}, {0}, {OK, ERR}, {"TEXEC exec"}},
        {"first registered row wins", {"AT+TDUP;+TSECOND\r"}, {0}, {OK, OK}, {"TDUP first", "TSECOND exec"}},
        {"typed arguments", {"AT+TINT=-5,9\r"}, {0}, {OK}, {"TINT set mask=0x3 a=-5 b=9"}},
        {"bad argument calls no handler", {"AT+TINT=200\r"}, {0}, {ERR}, {}},
        {"slot beyond the block fails", {"AT+TOUT=5;+TOUT=,abc;+TOUT=\r"}, {0}, {ERR, ERR, OK}, {"TOUT set"}},
    };
    return cases;
}

// All rows run on one engine in one process, so each must leave the channel as it found it; the
// clear at the top and the reset at the bottom keep a row from leaking into the next.
TEST_F(EngineTest, LinesAnswerInOrder) {
    for (const LineCase &c : line_cases()) {
        clear();
        std::vector<uint32_t> codes;
        for (const std::string &chunk : c.chunks) {
            codes.push_back(feed(chunk));
        }
        EXPECT_EQ(codes, c.codes) << c.what;
        EXPECT_EQ(g_rec.replies, c.replies) << c.what;
        EXPECT_EQ(g_rec.handlers, c.handlers) << c.what;
        at_channel_data_reset(0);  // a bare AT keeps its buffer for the next input
        // The baseline dates from SetUp(), so a leak in one row also shows up in the rows after
        // it; the first one reported is the culprit.
        EXPECT_EQ(outstanding(), 0) << c.what;
    }
}

// A line without AT is dropped with its buffer and yields no error. A trailing 'A' is the
// exception, as the next chunk may begin with 'T': of "xxA" just that one byte is kept.
TEST_F(EngineTest, InputWithoutAtLeavesChannelEmpty) {
    EXPECT_EQ(feed("hello world\r"), AT_RET_OK);
    EXPECT_EQ(at_channel_get_data(0), nullptr);
    EXPECT_EQ(at_channel_get_len(0), 0u);
    EXPECT_EQ(feed("xxA"), AT_RET_OK);
    EXPECT_EQ(at_channel_get_len(0), 1u);
    EXPECT_EQ(at_channel_get_data(0)[0], 'A');
}

// Overflow is reported through the return code alone: the buffer is released, nothing is answered,
// and the channel accepts input again at once.
TEST_F(EngineTest, OverflowLeavesChannelReadyAndEmpty) {
    EXPECT_EQ(feed(line_of(4097, "AT+TEXEC")), AT_RET_CHANNEL_DATA_OVERFLOW);
    EXPECT_EQ(at_channel_get_state(0), AT_CHANNEL_STATE_READY);
    EXPECT_EQ(at_channel_get_data(0), nullptr);
    EXPECT_EQ(at_channel_get_len(0), 0u);
    EXPECT_TRUE(g_rec.replies.empty());
}

TEST_F(EngineTest, PostedMessageAnnouncesTheLine) {
    std::string line = "AT+TEXEC\r";
    // Calls the receive function directly, because feed() would process the line and the channel
    // would no longer be busy at the end.
    ASSERT_EQ(uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(line.data()), 9), AT_RET_OK);
    ASSERT_EQ(g_rec.posted.size(), 1u);
    const std::vector<uint8_t> &m = g_rec.posted[0];
    // Asserted rather than expected, because the copy below reads a whole at_msg_t out of this
    // vector.
    ASSERT_EQ(m.size(), 12u);
    at_msg_t msg;
    std::memcpy(&msg, m.data(), sizeof(msg));
    EXPECT_EQ(msg.type, 0u);
    EXPECT_EQ(msg.channel_id, 0u);
    EXPECT_EQ(msg.len, 7u);  // "+TEXEC" and the NUL that replaced CR
    // The remaining four bytes of the message must be zero too.
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 8, m.end()), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(at_channel_get_state(0), AT_CHANNEL_STATE_BUSY);
}

// A posted line owns the buffer until it is processed. Input arriving meanwhile is refused, not
// queued, so the sender must repeat it; the unchanged length and the single TEXEC call show that
// the waiting line was not disturbed.
TEST_F(EngineTest, InputWhileBusyIsRefusedAndNotBuffered) {
    std::string first = "AT+TEXEC\r";
    std::string second = "AT+TFAIL\r";
    ASSERT_EQ(uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(first.data()), 9), AT_RET_OK);
    uint32_t len = at_channel_get_len(0);
    EXPECT_EQ(uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(second.data()), 9),
              AT_RET_CHANNEL_NOT_READY);
    EXPECT_EQ(at_channel_get_len(0), len);
    EXPECT_EQ(at_proc_cmd_handle(0), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, std::vector<std::string>{OK});
    EXPECT_EQ(g_rec.handlers, std::vector<std::string>{"TEXEC exec"});
    EXPECT_EQ(at_channel_get_state(0), AT_CHANNEL_STATE_READY);
}

// A full buffer without a line end holds no NUL; processing it anyway (as the
// console servers do after every input) must stay inside the buffer.
TEST_F(EngineTest, ProcessingFullBufferWithoutLineEndStaysInside) {
    // Two bytes and 4094 make exactly 4096, the most the buffer takes. No line end means no post,
    // so feed() does not process it and the explicit call below does.
    EXPECT_EQ(feed("AT" + std::string(4094, 'x')), AT_RET_OK);
    EXPECT_EQ(at_channel_get_len(0), 4096u);
    EXPECT_EQ(at_proc_cmd_handle(0), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, std::vector<std::string>{ERR});
    EXPECT_EQ(at_channel_get_data(0), nullptr);
    EXPECT_EQ(outstanding(), 0);
}

// An empty channel is told apart from a bare AT: it gives AT_RET_NO_LINE and no reply, where a
// bare AT gives OK.
TEST_F(EngineTest, ProcessingWithoutLineGivesNoLine) {
    EXPECT_EQ(at_proc_cmd_handle(0), AT_RET_NO_LINE);
    EXPECT_TRUE(g_rec.replies.empty());
}

// If the post fails, no one will come to process the line, so a channel left busy would refuse
// input for good. It must drop the line and go back to ready, which the second feed proves.
TEST_F(EngineTest, FailedPostResetsChannel) {
    g_rec.post_result = 1;
    EXPECT_EQ(feed("AT+TEXEC\r"), AT_RET_MSG_SEND_ERROR);
    EXPECT_EQ(at_channel_get_state(0), AT_CHANNEL_STATE_READY);
    EXPECT_EQ(at_channel_get_data(0), nullptr);
    g_rec.post_result = 0;
    EXPECT_EQ(feed("AT+TEXEC\r"), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, std::vector<std::string>{OK});
}

// Allocations in order for "AT+TEXEC;+TFORMS\r": line buffer, split work
// buffer, then record and text of each command.
TEST_F(EngineTest, AllocationFailures) {
    // The first allocation is the line buffer, so this failure comes out of the receive call; the
    // later ones surface while the line is processed.
    g_rec.fail_alloc_at = 1;
    EXPECT_EQ(feed("AT+TEXEC\r"), AT_RET_MALLOC_ERROR);
    EXPECT_EQ(at_channel_get_state(0), AT_CHANNEL_STATE_READY);

    // With 6 the text of the second command fails, and still TEXEC must not have run: the whole
    // line is split before the first handler is called, so running out of memory here means that
    // no command takes effect.
    for (int failing : {2, 3, 4, 5, 6}) {
        clear();
        g_rec.fail_alloc_at = failing;
        std::string line = "AT+TEXEC;+TFORMS\r";
        // feed() expects processing to succeed, which it must not do here, so the two steps are
        // made separately.
        ASSERT_EQ(uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(line.data()),
                                            static_cast<uint32_t>(line.size())),
                  AT_RET_OK);
        EXPECT_EQ(at_proc_cmd_handle(0), AT_RET_NO_MEMORY) << "allocation " << failing;
        EXPECT_TRUE(g_rec.replies.empty()) << "allocation " << failing;
        EXPECT_TRUE(g_rec.handlers.empty()) << "allocation " << failing;
        EXPECT_EQ(at_channel_get_state(0), AT_CHANNEL_STATE_READY);
        EXPECT_EQ(outstanding(), 0) << "allocation " << failing;
    }
    // The argument block of a set command.
    clear();
    // Buffer, work buffer, record and text come first, so the fifth allocation is the block. By
    // then the line is already split, so the failure costs this one command an ERROR while the
    // line as a whole returns AT_RET_OK.
    g_rec.fail_alloc_at = 5;
    EXPECT_EQ(feed("AT+TINT=1\r"), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, std::vector<std::string>{ERR});
    EXPECT_TRUE(g_rec.handlers.empty());
    EXPECT_EQ(outstanding(), 0);
}

// The hooks given at registration are the ones the engine calls: on 64-bit
// builds the alloc and free hooks lie beyond the first 24 bytes of the record.
TEST_F(EngineTest, RegisteredHooksAreTheOnesCalled) {
    // The counter moves only in rec_malloc(), so its rise shows that the engine called the
    // allocator given here.
    int allocs = g_rec.allocs;
    EXPECT_EQ(feed("AT+TSTR=abc,Def\r"), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, std::vector<std::string>{OK});
    EXPECT_GE(g_rec.allocs - allocs, 6);  // buffer, work, record, text, block, two strings
    EXPECT_EQ(outstanding(), 0);
    EXPECT_EQ(g_rec.posted.size(), 1u);
}

TEST_F(EngineTest, RegistrationRefusesBadArguments) {
    EXPECT_EQ(uapi_at_cmd_table_register(nullptr, 1, 150), AT_RET_INVALID_ARG);
    EXPECT_EQ(uapi_at_cmd_table_register(at_test::kFirstTable, 0, 150), AT_RET_INVALID_ARG);
    EXPECT_EQ(uapi_at_base_api_register(nullptr), AT_RET_INVALID_ARG);
    // Blanks one hook per round, starting from a fresh copy of kHooks each time, so exactly one is
    // missing. The copies through slots treat the record as six pointers in a row; a hook added to
    // at_base_api_t needs this array and the bound changed.
    for (size_t hole = 0; hole < 6; hole++) {
        at_base_api_t api = kHooks;
        void *slots[6];
        std::memcpy(slots, &api, sizeof(slots));
        slots[hole] = nullptr;
        std::memcpy(&api, slots, sizeof(slots));
        EXPECT_EQ(uapi_at_base_api_register(&api), AT_RET_INVALID_ARG) << "hook " << hole;
    }
    EXPECT_EQ(uapi_at_channel_write_register(1, rec_reply), AT_RET_INVALID_ARG);
    EXPECT_EQ(uapi_at_channel_write_register(0, nullptr), AT_RET_INVALID_ARG);
    const uint8_t byte = 'A';
    EXPECT_EQ(uapi_at_channel_data_recv(1, &byte, 1), AT_RET_INVALID_ARG);
    EXPECT_EQ(uapi_at_channel_data_recv(0, nullptr, 1), AT_RET_INVALID_ARG);
    EXPECT_EQ(uapi_at_channel_data_recv(0, &byte, 0), AT_RET_INVALID_ARG);
    // The hooks in place still work.
    EXPECT_EQ(feed("AT+TEXEC\r"), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, std::vector<std::string>{OK});
}

// The size only grows: registering 20 after 150 keeps 150, and 300 raises it. Were it lowered,
// handlers of the earlier table would get a block too small for their arguments.
TEST_F(EngineTest, LargestBlockSizeIsKept) {
    EXPECT_EQ(at_cmd_get_max_struct_size(), 150u);
    ASSERT_EQ(uapi_at_cmd_table_register(at_test::kSecondTable, 1, 20), AT_RET_OK);
    EXPECT_EQ(at_cmd_get_max_struct_size(), 150u);
    ASSERT_EQ(uapi_at_cmd_table_register(at_test::kSecondTable, 1, 300), AT_RET_OK);
    EXPECT_EQ(at_cmd_get_max_struct_size(), 300u);
}

// Reports work outside a command as well. The null text is dropped without reaching the writer,
// hence two replies from three calls.
TEST_F(EngineTest, ReportGoesToCurrentChannelWriter) {
    uapi_at_report("hello\r\n");
    uapi_at_report(nullptr);
    uapi_at_report_to_single_channel(0, "again\r\n");
    EXPECT_EQ(g_rec.replies, (std::vector<std::string>{"hello\r\n", "again\r\n"}));
}

// A bare AT needs no look-up and is answered OK even with no table registered. The replies are not
// cleared in between, so the second check sees both.
TEST_F(EngineNoTableTest, NoTableAnswersError) {
    EXPECT_EQ(feed("AT+TEXEC\r"), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, std::vector<std::string>{ERR});
    EXPECT_EQ(feed("AT\r"), AT_RET_OK);
    EXPECT_EQ(g_rec.replies, (std::vector<std::string>{ERR, OK}));
}

// Uses no fixture, as SetUp() would register a writer. It also depends on a fresh process, since a
// writer left by an earlier test would let the channel be enabled.
TEST(EngineDisabledTest, ChannelWithoutWriterRefusesInput) {
    ASSERT_EQ(uapi_at_base_api_register(&kHooks), AT_RET_OK);
    at_channel_check_and_enable();  // no writer yet: stays disabled
    const std::string line = "AT+TEXEC\r";
    EXPECT_EQ(uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(line.data()), 9),
              AT_RET_CHANNEL_NOT_READY);
    EXPECT_EQ(at_channel_get_write_func(0), nullptr);
}

TEST(EngineHelpersTest, SplitterAndTypeParser) {
    // '{' follows 'z' in ASCII, so it catches an upper bound that is one too high; digits and
    // capitals must pass unchanged.
    char upper[] = "abz09AZ{";
    at_base_toupper(upper, 8);
    EXPECT_STREQ(upper, "ABZ09AZ{");

    struct TypeCase {
        const char *text;
        uint32_t type;
        uint32_t pos_after;
    };
    // Only a set moves the position, to just behind the '=', where its arguments begin. A '?'
    // counts as query or test only when it ends the text: "=?" is a test, but "=?1" is a set with
    // the argument "?1".
    const TypeCase types[] = {
        {"", AT_CMD_TYPE_EXEC, 0},        {"?", AT_CMD_TYPE_QUERY, 0},     {"=?", AT_CMD_TYPE_TEST, 0},
        {"=", AT_CMD_TYPE_SET, 1},        {"=1,2", AT_CMD_TYPE_SET, 1},    {"=?1", AT_CMD_TYPE_SET, 1},
        {"?1", AT_CMD_TYPE_MALFORMED, 0}, {"x", AT_CMD_TYPE_MALFORMED, 0},
    };
    for (const TypeCase &c : types) {
        // Starts at zero for each row, so a type that leaves the position alone is seen to do so.
        uint32_t pos = 0;
        EXPECT_EQ(at_parse_cmd_type(c.text, &pos), c.type) << c.text;
        EXPECT_EQ(pos, c.pos_after) << c.text;
    }
}

}  // namespace
