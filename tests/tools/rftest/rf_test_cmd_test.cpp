// The console commands: the text conversions, and the command loop on the
// console queue, line by line, against the bytes each driver peer receives
// and the lines the tool prints.
#include <sys/ipc.h>
#include <sys/msg.h>

#include "rf_nl_fixture.h"
#include "test_suite_queue.h"

namespace rftest_test {
namespace {

// ---- conversions ----

struct Num16Case {
    const char *text;
    int ret;
    uint16_t out;  // 0xBEEF: left as it was
};

// Each output starts at a marker value that no case expects from a successful conversion, so a
// refused text shows both by its return and by an untouched output. "65536" must give -1 and leave
// 0xBEEF, while the empty text counts as a success that writes 0.
TEST(RfConversionTest, Numbers) {
    const Num16Case num16[] = {
        {"", 0, 0},          {"65535", 0, 65535},     {"65536", -1, 0xBEEF}, {"0x1234", 0, 0x1234},
        {"0X1234", 0, 0x1234}, {"0x", -1, 0xBEEF},    {"12a", -1, 0xBEEF},   {"0x10000", -1, 0xBEEF},
        {"0xfF", 0, 0xFF},   {"0x1g", -1, 0xBEEF},
    };
    for (const Num16Case &c : num16) {
        uint16_t out = 0xBEEF;
        EXPECT_EQ(rftest::bt_sdk_at_str_to_num16(c.text, &out), c.ret) << '"' << c.text << '"';
        EXPECT_EQ(out, c.out) << '"' << c.text << '"';
    }
    // The 8-bit conversion reports failure as 255, where the 16-bit one uses -1. "300" must be
    // refused rather than cut to its low byte, 44, and "255" is a valid value although the same
    // number serves as the failure return.
    const struct {
        const char *text;
        int ret;
        uint8_t out;  // 0xAB: left as it was
    } num8[] = {{"300", 255, 0xAB}, {"0x7f", 0, 0x7F}, {"abc", 255, 0xAB}, {"255", 0, 255}, {"256", 255, 0xAB}};
    for (const auto &c : num8) {
        uint8_t out = 0xAB;
        EXPECT_EQ(rftest::bt_sdk_at_str_to_num8(c.text, &out), c.ret) << '"' << c.text << '"';
        EXPECT_EQ(out, c.out) << '"' << c.text << '"';
    }
    // The refused characters include the direct neighbours of the accepted ranges: '/' and ':' lie
    // on either side of the digits in ASCII, and 'g' and 'G' follow the last hex letters.
    const struct {
        char c;
        int ret;
        uint8_t out;
    } chars[] = {{'0', 0, 0}, {'9', 0, 9}, {'a', 0, 10}, {'f', 0, 15}, {'A', 0, 10}, {'F', 0, 15},
                 {'g', -1, 0xAB}, {'G', -1, 0xAB}, {'/', -1, 0xAB}, {':', -1, 0xAB}, {' ', -1, 0xAB}};
    for (const auto &c : chars) {
        uint8_t out = 0xAB;
        EXPECT_EQ(rftest::rf_hex_char_to_num(c.c, &out), c.ret) << c.c;
        EXPECT_EQ(out, c.out) << c.c;
    }
    const struct {
        uint32_t value;
        // Counts hex digits, not bytes. Too few digits keep the low end (0x1234 with 2 gives
        // "34"), and too many are filled with zeros on the left.
        uint32_t n;
        const char *text;
    } hex[] = {{0xAB, 2, "AB"}, {0x5, 2, "05"}, {0x1234, 4, "1234"}, {0x1234, 2, "34"}, {0xFF, 6, "0000FF"}};
    for (const auto &c : hex) {
        char out[16];
        // The fill leaves no zero byte in the buffer, so the comparison below can match only if
        // the function writes its own terminator.
        std::memset(out, 'x', sizeof(out));
        rftest::rf_num_to_hex_str(c.value, out, c.n);
        EXPECT_STREQ(out, c.text);
    }
}

// The count is in bytes, so the text needs exactly twice as many digits, with or without a 0x
// prefix. The longest accepted texts here have 254 characters, prefix included: 254 digits, or 0x
// and 252. The two 258-character texts for one byte guard against a length kept in 8 bits, since
// 258 would wrap to 2, just the number of digits one byte needs.
TEST(RfConversionTest, HexTextToBytes) {
    const struct {
        const char *name;
        std::string text;
        uint32_t n;
        int ret;
        Bytes bytes;
    } cases[] = {
        {"exactly 2n digits", "0a0B", 2, 0, {0x0A, 0x0B}},
        {"0x and 2n digits", "0x010203", 3, 0, {0x01, 0x02, 0x03}},
        {"0X and 2n digits", "0XfF", 1, 0, {0xFF}},
        {"one digit short", "01020", 3, -1, {}},
        {"one digit over", "0102030", 3, -1, {}},
        {"a bad digit", "01g2", 2, -1, {}},
        {"empty for none", "", 0, 0, {}},
        {"254 digits", std::string(254, '1'), 127, 0, Bytes(127, 0x11)},
        {"n = 128", std::string(256, '1'), 128, -1, {}},
        {"0x and 252 digits", "0x" + std::string(252, '2'), 126, 0, Bytes(126, 0x22)},
        {"0x and 254 digits", "0x" + std::string(254, '2'), 127, -1, {}},
        {"258 digits for n = 1", std::string(258, '3'), 1, -1, {}},
        {"0x and 256 digits for n = 1", "0x" + std::string(256, '3'), 1, -1, {}},
    };
    for (const auto &c : cases) {
        // At least one byte is allocated, so that the case with no bytes still passes a pointer to
        // real storage.
        Bytes out(std::max<uint32_t>(c.n, 1), 0xEE);
        EXPECT_EQ(rftest::rf_str_to_data(c.text.c_str(), c.n, out.data()), c.ret) << c.name;
        // After a refusal only the return value is checked; the buffer's contents are left open.
        if (c.ret == 0) {
            out.resize(c.n);
            EXPECT_EQ(hex_line(out), hex_line(c.bytes)) << c.name;
        }
    }
}

// ---- the command loop ----

// One console line: what each driver peer then holds, and what is printed.
struct LineCase {
    // Without the line end, which run_line adds.
    std::string line;
    // Payloads only, in order of arrival. The header and the padding are added by frames before
    // the comparison.
    std::vector<Bytes> ble;
    std::vector<Bytes> sle;
    // Compared whole, so an empty text demands that the line prints nothing.
    std::string printed;
};

// This string must stay defined above kLines, which copies it during start-up: objects within one
// source file are initialised in the order they are written.
const std::string kRefused = "Please enable bt device factory test \n";
// A raw send behind every line: when it has reached the LE peer, the line
// before it is done.
const char kMarkerLine[] = "ble_send_dft_data 1 EE\n";
// Has to match the byte in kMarkerLine. A case that expects this same payload on the LE channel
// would be taken for the marker and end its own collection too early.
const Bytes kMarker = {0xEE};

// Runs the tool's command loop on a thread of the test process. Lines go in through the System V
// queue, packets come out at the two peers of the base fixture, and printed text lands in its
// output file.
class CmdLoopTest : public RfNlTest {
 protected:
    void SetUp() override {
        RfNlTest::SetUp();
        // A skip or a fatal failure in the base only returns from the base's own function, so it
        // has to be checked here. Returning early leaves the thread unstarted, which TearDown
        // allows for.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(rftest::sle_chan_init(), 0) << output();
        // The key depends on the current directory, which the base has just changed to a fresh
        // temporary one. Computed any earlier, it would name a different queue from the loop's.
        key_ = ftok(".", TEST_SUITE_QUEUE_PROJ_ID);
        loop_ = std::thread([this] { loop_result_ = rftest::rf_test_cmd_loop(); });
        // With no create flag msgget only looks a queue up, so success means the loop has made it
        // and lines can be sent.
        ASSERT_TRUE(wait_until([&] { return msgget(key_, 0) >= 0; })) << "the loop made no queue";
        queue_ = msgget(key_, 0);
    }
    void TearDown() override {
        // Not joinable when a test has already joined the loop or setup stopped early. Otherwise
        // it must be joined here, because destroying a running std::thread terminates the process.
        if (loop_.joinable()) {
            if (msgget(key_, 0) >= 0) {
                (void)test_suite_send_msg(queue_, TEST_SUITE_MSG_TO_SERVER, "Quit\n");
            }
            loop_.join();
        }
        // Comes after the join, since the base closes the channels and restores the rows that the
        // loop's commands use.
        RfNlTest::TearDown();
    }

    // A failed assertion leaves only this helper; the calling test carries on.
    void send_line(const std::string &line) { ASSERT_EQ(test_suite_send_msg(queue_, TEST_SUITE_MSG_TO_SERVER, line.c_str()), 0); }

    // The packets a line made on each channel, up to the marker behind it.
    void run_line(const LineCase &c) {
        SCOPED_TRACE("line \"" + c.line + "\"");
        send_line(c.line + "\n");
        send_line(kMarkerLine);
        std::string printed;
        std::vector<std::string> ble;
        for (;;) {
            // Waits up to a minute for each packet, so a lost marker fails the case instead of
            // hanging it.
            std::optional<Bytes> got = ble_peer().recv();
            ASSERT_TRUE(got) << "the marker never came";
            if (*got == nl_frame(kMarker, 101)) {
                // The marker line prints nothing itself, so the text gathered by now belongs to
                // the line under test.
                printed = new_output();
                break;
            }
            ble.push_back(hex_line(*got));
        }
        std::vector<std::string> sle;
        // No wait is needed: the loop takes lines in turn, so whatever this one sent to the SLE
        // peer was queued before the marker went out.
        for (const Bytes &b : sle_peer().drain()) {
            sle.push_back(hex_line(b));
        }
        EXPECT_EQ(ble, frames(c.ble, 101));
        EXPECT_EQ(sle, frames(c.sle, 100));
        EXPECT_EQ(printed, c.printed);
    }

    // A sent packet as the peer sees it: header, payload, zero pads.
    static Bytes nl_frame(const Bytes &payload, uint32_t port) {
        Bytes out = nl_message(payload);
        // Byte 12 is the low byte of the header's sender port on a little-endian machine; one byte
        // is enough for 100 and 101.
        out[12] = static_cast<uint8_t>(port);
        // Rounds up to a multiple of four: a 6-byte payload makes 22 bytes, padded to 24, while
        // the length field still says 22.
        out.resize((out.size() + 3) & ~size_t{3}, 0);
        return out;
    }
    static std::vector<std::string> frames(const std::vector<Bytes> &packets, uint32_t port) {
        std::vector<std::string> out;
        for (const Bytes &p : packets) {
            out.push_back(hex_line(nl_frame(p, port)));
        }
        return out;
    }

    key_t key_ = -1;
    int queue_ = -1;
    std::thread loop_;
    // Starts at a value other than the expected 0, and is read only after the join, which makes
    // the thread's write visible.
    int loop_result_ = -2;
};

// Ten words that make 12 bytes, hence the length 0x0C in the expected packet. Three copies after
// the command word make 31 words, well over the limit of 19.
const std::string kSleTxArgs = "00 0A 1000 01 02 03 04 05 06 0708";

// The order matters, because factory-test mode carries over from line to line: a bpcmd line placed
// before dev_enable or after dev_disable is refused. Numbers go out low byte first, so 0x1234
// becomes 34 12 and a gain of -2 becomes FE FF. Bad numbers differ by command: xotrim_corse 300
// still sends a packet with 0, while temp_wr_efuse 65536 sends nothing. The last row shows the
// prefix lookup, where "b" alone picks dev_enable.
const LineCase kLines[] = {
    // Factory-test mode off: the refusal, nothing sent; the raw senders work.
    {"bpcmd^read_temp", {}, {}, kRefused},
    {"bpcmd^sle_rst", {}, {}, kRefused},
    {"bpcmd^xotrim_corse", {}, {}, kRefused},
    {"ble_send_dft_data 3 0x010203", {{0x01, 0x02, 0x03}}, {}, ""},
    {"sle_send_dft_data 2 a1B2", {}, {{0xA1, 0xB2}}, ""},
    {"bpcmd^dev_enable", {{0x00, 0x00, 0x00, 0x00}}, {}, ""},
    // Fixed packets.
    {"bpcmd^bp_init", {{0x01, 0xBD, 0xFD, 0x02, 0x01, 0x01}}, {}, ""},
    {"BPCMD^Read_Temp", {{0x01, 0xBD, 0xFD, 0x01, 0x04}}, {}, ""},
    {"bpcmd^pwrcali_set_comp", {{0x01, 0xBD, 0xFD, 0x01, 0x0C}}, {}, ""},
    {"bpcmd^ble_rst", {{0x01, 0x03, 0x0C, 0x00}}, {}, ""},
    {"bpcmd^ble_trx_end", {{0x01, 0x1F, 0x20, 0x00}}, {}, ""},
    {"bpcmd^sle_rst", {}, {{0xA1, 0x08, 0x04, 0x00, 0x00}}, ""},
    {"bpcmd^sle_trx_end", {}, {{0xA1, 0x03, 0xFC, 0x00, 0x00}}, ""},
    {"bpcmd^get_sle_rssi", {{0x01, 0xBD, 0xFD, 0x01, 0x11}}, {}, ""},
    // Byte, u16 and gain arguments.
    {"bpcmd^xotrim_corse 300", {{0x01, 0xBD, 0xFD, 0x02, 0x02, 0x00}}, {}, ""},
    {"bpcmd^xotrim_fine 0x7f", {{0x01, 0xBD, 0xFD, 0x02, 0x03, 0x7F}}, {}, ""},
    {"bpcmd^temp_wr_efuse 0x1234", {{0x01, 0xBD, 0xFD, 0x03, 0x07, 0x34, 0x12}}, {}, ""},
    {"bpcmd^temp_wr_efuse 65536", {}, {}, ""},
    {"bpcmd^pwrcali_set_curve 1 abc", {{0x01, 0xBD, 0xFD, 0x03, 0x09, 0x01, 0x00}}, {}, ""},
    {"bpcmd^pwrcali_set_pwr 258 0xFFFF", {{0x01, 0xBD, 0xFD, 0x05, 0x0A, 0x02, 0x01, 0xFF, 0xFF}}, {}, ""},
    {"bpcmd^pwrcali_set_pwr x 1", {}, {}, "pwrcali_set_pwr argv[0] bt_sdk_at_str_to_num16 fail\n"},
    {"bpcmd^pwrcali_set_pwr 1 70000", {}, {}, "pwrcali_set_pwr argv[1] bt_sdk_at_str_to_num8 fail\n"},
    {"bpcmd^bt_lo 0x10 2", {{0x01, 0xB7, 0xFD, 0x06, 0x10, 0x00, 0x00, 0x02, 0x00, 0x00}}, {}, ""},
    {"bpcmd^bt_lo_gain 10 1 -2", {{0x01, 0xB7, 0xFD, 0x06, 0x0A, 0x00, 0x00, 0x01, 0xFE, 0xFF}}, {}, ""},
    {"bpcmd^bt_lo_gain 10 1 32767", {{0x01, 0xB7, 0xFD, 0x06, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x7F}}, {}, ""},
    {"bpcmd^bt_lo_gain 10 1 32768", {}, {}, "bt lo arg 3 err\n"},
    {"bpcmd^bt_lo_gain 10 1 -", {}, {}, "bt lo arg 3 err\n"},
    // Typed hex, in wire order.
    {"bpcmd^ble_tx 00 25 00 01", {{0x01, 0x34, 0x20, 0x04, 0x00, 0x25, 0x00, 0x01}}, {}, ""},
    {"bpcmd^ble_tx 000 25 00 01", {}, {}, ""},
    {"bpcmd^ble_tx 0 25 00 01", {}, {}, "[Error] ble_at_cmd_send_dft_data: param failed!\r\n"},
    {"bpcmd^ble_rx 25 01 02", {{0x01, 0x33, 0x20, 0x03, 0x25, 0x01, 0x02}}, {}, ""},
    {"bpcmd^sle_tx " + kSleTxArgs,
     {},
     {{0xA1, 0x02, 0xFC, 0x0C, 0x00, 0x00, 0x0A, 0x10, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
     ""},
    {"bpcmd^sle_rx 00 01 02 03 0400", {}, {{0xA1, 0x01, 0xFC, 0x06, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00}}, ""},
    {"bpcmd^sle_rx 00 01 02 03 04000", {}, {}, "sle_rx strcat_s argv[4] fail\n"},
    // Raw senders.
    {"ble_send_dft_data 128 " + std::string(256, '0'), {}, {}, "[Error] ble_at_cmd_send_dft_data: param failed!\r\n"},
    {"ble_send_dft_data 0 00", {}, {}, "[Error] ble_at_cmd_send_dft_data str to num failed!\r\n"},
    {"sle_send_dft_data 2 0102 03", {}, {}, "sle_at_cmd_send_dft_data parameter invaild.\r\n"},
    // Argument counts.
    {"bpcmd^xotrim_fine", {}, {}, "xotrim fine data parameter invaild.\r\n"},
    {"bpcmd^temp_wr_efuse 1 2", {}, {}, "temp write efuse data parameter invaild.\r\n"},
    {"bpcmd^pwrcali_set_curve 1", {}, {}, "pwrcali_set_curve data parameter invaild.\r\n"},
    {"bpcmd^pwrcali_set_pwr", {}, {}, "pwrcali_set_pwr data parameter invaild.\r\n"},
    {"bpcmd^ble_tx 00 25 00", {}, {}, "ble_tx data parameter invaild.\r\n"},
    {"bpcmd^ble_rx 00", {}, {}, "ble_rx data parameter invaild.\r\n"},
    {"bpcmd^sle_tx 00", {}, {}, "sle_tx data parameter invaild.\r\n"},
    {"bpcmd^sle_rx 00 01 02 03", {}, {}, "sle_rx data parameter invaild.\r\n"},
    {"bpcmd^bt_lo 1", {}, {}, "bt lo data parameter invaild.\r\n"},
    {"bpcmd^bt_lo_gain 1 2", {}, {}, "bt lo data parameter invaild.\r\n"},
    // Splitting and lookup: no empty words, at most 19, first matching row.
    {"  bpcmd^ble_tx   00  25 00    01  ", {{0x01, 0x34, 0x20, 0x04, 0x00, 0x25, 0x00, 0x01}}, {}, ""},
    {"bpcmd^sle_tx " + kSleTxArgs + " " + kSleTxArgs + " " + kSleTxArgs, {}, {}, "sle_tx data parameter invaild.\r\n"},
    {"bpcmd^xotrim", {}, {}, "xotrim_corse data parameter invaild.\r\n"},
    {"bpcmd^read_temp_and_then_some_more", {}, {}, ""},
    {"bogus word", {}, {}, ""},
    {"", {}, {}, ""},
    {"   ", {}, {}, ""},
    // Off again.
    {"bpcmd^dev_disable", {{0x01, 0x01, 0x01, 0x01}}, {}, ""},
    {"bpcmd^ble_rst", {}, {}, kRefused},
    {"b", {{0x00, 0x00, 0x00, 0x00}}, {}, ""},
};

TEST_F(CmdLoopTest, EachLineSendsItsPacket) {
    // The first line that differs ends the test: the failure report lands
    // in the same output.
    for (const LineCase &c : kLines) {
        run_line(c);
        if (HasFailure()) {
            return;
        }
    }
    // Upper case here and "quitter" in the next test show that the word is matched without regard
    // to case and by its beginning.
    send_line("QUIT\n");
    loop_.join();
    EXPECT_EQ(loop_result_, 0);
    EXPECT_EQ(new_output(), "client Quit!\n");
    EXPECT_LT(msgget(key_, 0), 0) << "the queue is removed";
    // run_line has consumed everything up to the last marker, so a packet found here would come
    // from the quit or be a late extra.
    EXPECT_EQ(ble_peer().drain().size() + sle_peer().drain().size(), 0u);
}

TEST_F(CmdLoopTest, StartIsAnsweredOnTheQueue) {
    send_line("  start\n");
    char answer[TEST_SUITE_MSG_TEXT_SIZE] = {};
    // Both directions share one queue and are told apart by the record type, so this does not pick
    // up a line meant for the loop.
    ASSERT_EQ(test_suite_recv_msg(queue_, TEST_SUITE_MSG_TO_CONSOLE, answer, sizeof(answer)), 0);
    EXPECT_STREQ(answer, "start\n");
    send_line("quitter\n");
    loop_.join();
    EXPECT_EQ(new_output(), "client Quit!\n");
    EXPECT_LT(msgget(key_, 0), 0);
}

// A record that is empty, or that the queue library drops, ends the loop
// without "client Quit!", and the queue goes with it.
TEST_F(CmdLoopTest, EmptyOrDroppedRecordEndsTheLoop) {
    const struct {
        const char *name;
        Bytes text;
        std::string printed;
    } cases[] = {
        {"empty", Bytes(TEST_SUITE_MSG_TEXT_SIZE, 0), ""},
        {"3040 bytes without a terminator", Bytes(TEST_SUITE_MSG_TEXT_SIZE, 'a'),
         "console record without line end dropped (3040 bytes)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first round uses the loop from SetUp. That loop has ended by the second round, so a
        // new one is started, and its queue is looked up again because the old identifier went
        // with the removed queue.
        if (!loop_.joinable()) {
            loop_ = std::thread([this] { loop_result_ = rftest::rf_test_cmd_loop(); });
            ASSERT_TRUE(wait_until([&] { return msgget(key_, 0) >= 0; }));
            queue_ = msgget(key_, 0);
        }
        test_suite_msg_t rec = {};
        rec.type = TEST_SUITE_MSG_TO_SERVER;
        std::memcpy(rec.text, c.text.data(), c.text.size());
        // Sent with msgsnd directly because the second record fills the whole text field with no
        // terminator, which a C string argument cannot express. The size counts the text only,
        // without the leading type field.
        ASSERT_EQ(msgsnd(queue_, &rec, sizeof(rec.text), 0), 0) << std::strerror(errno);
        loop_.join();
        EXPECT_EQ(loop_result_, 0);
        EXPECT_EQ(new_output(), c.printed);
        EXPECT_LT(msgget(key_, 0), 0) << "the queue is removed";
    }
}

}  // namespace
}  // namespace rftest_test
