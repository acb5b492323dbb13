// The console commands of the RF test tool and the loop that serves them
// from the console queue. Every command builds one HCI packet as hex text and
// sends it on the LE or SLE channel; the drivers' answers are printed by the
// receive threads. All runs on the main thread.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounds_checked.h"
#include "rf_test.h"
#include "test_suite_queue.h"

namespace rftest {

// Turns console words into packets for the drivers. The loop takes one line at a time from the
// queue, splits it into words and looks the first one up in the command table, which must be
// registered beforehand. The handler that is found builds its packet as hex text, and the raw
// senders turn that text back into bytes and pass it to a channel, so a packet built from
// arguments gets the same length and digit checks as one typed by hand. The factory test flag, set
// and cleared by two of the commands, gates the other bpcmd commands but not the two raw senders.
bpcmd_table_t g_bpcmd_table;
uint8_t g_bt_factory_test_flag = 0xFF;

namespace {

// A console line holds at most this many words; the rest is not split.
constexpr int kMaxWords = 19;
// Largest magnitude of the signed local-oscillator gain.
constexpr long kMaxGain = 32767;

enum class Chan { kSle, kBle };

bool factory_test_on() {
    // Only the value 1 counts as on, so both the 0xFF at start and the 0 after a disable refuse
    // the command.
    if (g_bt_factory_test_flag != kFactoryTestOn) {
        std::printf("Please enable bt device factory test \n");
        return false;
    }
    return true;
}

// One packet as upper-case hex text in a heap buffer of exactly two
// characters per packet byte and the NUL, handed to the raw sender.
class PacketText {
 public:
    PacketText() = default;
    // The destructor frees the text, so a copy would free the same block twice.
    PacketText(const PacketText &) = delete;
    PacketText &operator=(const PacketText &) = delete;
    // Freeing null does nothing, so a packet that was never allocated, or whose allocation failed,
    // may be destroyed as it is.
    ~PacketText() { std::free(text_); }

    // Must succeed before anything is put or appended, and runs once per packet, since a second
    // call would lose the first block. The size counts the whole packet with its fixed part: 6
    // bytes give 12 digits and the NUL, 13 characters.
    bool alloc(size_t bytes) {
        bytes_ = bytes;
        size_ = 2 * bytes + 1;
        // The zero fill matters: the fixed part is copied without its NUL, and the appends find
        // the end of the text by the zero left behind it.
        text_ = static_cast<char *>(std::calloc(size_, 1));
        return text_ != nullptr;
    }
    // The packet's fixed leading part.
    bool put_fixed(const char *hex) { return memcpy_s(text_, size_ - 1, hex, std::strlen(hex)) == 0; }
    // Fails when the text no longer fits in the packet's exact size, so an argument that is too
    // long is caught here and one that is too short only in the sender.
    bool append(const char *text) { return strcat_s(text_, size_, text) == 0; }
    bool append_byte(uint8_t value) {
        // Two digits and the NUL that rf_num_to_hex_str adds.
        char digits[3];
        rf_num_to_hex_str(value, digits, 2);
        return append(digits);
    }
    // Low byte first: 300 is 0x012C and is appended as 2C01.
    bool append_u16le(uint16_t value) {
        return append_byte(static_cast<uint8_t>(value & 0xFF)) && append_byte(static_cast<uint8_t>(value >> 8));
    }
    // Hands over the declared byte count as decimal text together with the digits, laid out like
    // the words of a typed raw command. The count is the one given to alloc, not what was
    // appended, so a packet left short is refused when the sender compares the two.
    int send(Chan chan) {
        char count[24];
        (void)std::snprintf(count, sizeof(count), "%zu", bytes_);
        char *argv[] = {count, text_};
        return chan == Chan::kBle ? ble_at_cmd_send_dft_data(2, argv) : sle_at_cmd_send_dft_data(2, argv);
    }

 private:
    size_t bytes_ = 0;
    size_t size_ = 0;
    char *text_ = nullptr;
};

// A command row that takes arguments: its fixed part, its exact argument
// count, its packet size, its channel and its failure texts (none where the
// text is null). append_msg[0] of a typed-hex row is a format taking the
// argument's index.
struct ArgRow {
    const char *fixed;
    int argc;
    size_t bytes;
    Chan chan;
    const char *params_msg;
    const char *copy_msg;
    const char *append_msg[2];
    const char *convert_msg[2];
};

// The flag, the argument count, the buffer and the fixed part, in this order.
bool begin_row(const ArgRow &row, int argc, PacketText &packet) {
    if (!factory_test_on()) {
        return false;
    }
    // The count is checked before any argument is read, because the senders index argv by it. Too
    // many words are refused just like too few.
    if (argc != row.argc) {
        std::printf("%s", row.params_msg);
        return false;
    }
    if (!packet.alloc(row.bytes)) {
        std::printf("malloc fail\n");
        return false;
    }
    if (!packet.put_fixed(row.fixed)) {
        std::printf("%s", row.copy_msg);
        return false;
    }
    return true;
}

// Gives the -1 of a failed command in one expression; a null text fails without a message.
int fail(const char *text) {
    if (text != nullptr) {
        std::printf("%s", text);
    }
    return -1;
}

// Does not look at the factory test flag, which is what lets the enable command work while the
// flag is still off. The text needs an even number of digits; the buffer is sized from it, so the
// copy fits exactly.
int send_fixed(const char *hex, Chan chan) {
    PacketText packet;
    if (!packet.alloc(std::strlen(hex) / 2)) {
        std::printf("malloc fail\n");
        return -1;
    }
    (void)packet.put_fixed(hex);
    return packet.send(chan);
}

int send_fixed_checked(const char *hex, Chan chan) {
    if (!factory_test_on()) {
        return -1;
    }
    return send_fixed(hex, chan);
}

// A byte argument: a text that does not convert, or a value of 256 or more,
// gives 0.
uint8_t byte_arg(const char *text) {
    // A failed conversion leaves the output untouched, so this start value is the result for a bad
    // text: "300" and "xyz" both give 0.
    uint8_t value = 0;
    (void)bt_sdk_at_str_to_num8(text, &value);
    return value;
}

// Decimal with an optional minus sign (only in front of at least one more
// character); at most 32767 either way.
bool gain_arg(const char *text, int16_t &out) {
    const size_t len = std::strlen(text);
    size_t i = 0;
    bool negative = false;
    // A lone "-" is not taken as a sign, so it reaches the digit check below and is refused.
    if (len > 1 && text[0] == '-') {
        negative = true;
        i = 1;
    }
    long value = 0;
    for (; i < len; i++) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
        // Checked after every digit, so the value stays far below overflow however long the text
        // is. The bound is the same for both signs, which means -32768 is refused although the
        // type could hold it.
        if (value > kMaxGain) {
            return false;
        }
    }
    out = static_cast<int16_t>(negative ? -value : value);
    return true;
}

// The raw senders: argv[0] the byte count, argv[1] the data as hex text.
int send_dft_data(int argc, char **argv, Chan chan) {
    const bool ble = chan == Chan::kBle;
    if (argc != 2) {
        return fail(ble ? "ble_at_cmd_send_dft_data parameter invaild.\r\n"
                        : "sle_at_cmd_send_dft_data parameter invaild.\r\n");
    }
    // The conversion result is dropped because a failure leaves the zero in place; the check below
    // then covers both a bad text and a typed 0.
    uint16_t len = 0;
    (void)bt_sdk_at_str_to_num16(argv[0], &len);
    if (len == 0) {
        return fail(ble ? "[Error] ble_at_cmd_send_dft_data str to num failed!\r\n"
                        : "[Error] sle_at_cmd_send_dft_data str to num failed!\r\n");
    }
    // Sized by the claimed count alone, up to 65535 bytes; whether the text really holds that many
    // is decided by the conversion that follows.
    auto *data = static_cast<uint8_t *>(std::malloc(len));
    if (data == nullptr) {
        return fail(ble ? "[Error] malloc failed!\r\n" : "[Error] sle_at_cmd_send_dft_data malloc failed!\r\n");
    }
    // The digits must match the count exactly: count 4 takes "01030C00" or "0x01030C00", and
    // neither a shorter nor a longer text.
    if (rf_str_to_data(argv[1], len, data) != 0) {
        std::free(data);
        return fail(ble ? "[Error] ble_at_cmd_send_dft_data: param failed!\r\n"
                        : "[Error] sle_at_cmd_send_dft_data: param failed!\r\n");
    }
    // The block belongs to this function and is freed after the send whatever its result, which is
    // passed on to the caller.
    int ret = ble ? sle_chan_ble_send(data, len) : sle_chan_sle_send(data, len);
    std::free(data);
    return ret;
}

// Splits in place at blanks: no empty words, at most kMaxWords words.
int split_words(char *line, char *words[kMaxWords]) {
    int count = 0;
    char *p = line;
    for (;;) {
        while (*p == ' ') {
            p++;
        }
        // The limit is tested at the start of a word, so the 19th word is still ended properly at
        // its blank and what follows it is ignored.
        if (*p == '\0' || count == kMaxWords) {
            return count;
        }
        words[count++] = p;
        while (*p != '\0' && *p != ' ') {
            p++;
        }
        if (*p == ' ') {
            *p++ = '\0';
        }
    }
}

// The first row whose key begins with the typed word, in any case.
void run_command(int count, char **words) {
    const size_t typed = std::strlen(words[0]);
    for (uint32_t i = 0; i < g_bpcmd_table.count; i++) {
        const bpcmd_entry_t &row = g_bpcmd_table.rows[i];
        // Only the typed length is compared, so a shortened word takes the first row that fits:
        // "bpcmd^ble_t" runs ble_tx. This also makes the keys that end in a blank reachable, as a
        // split word never holds one. A word longer than the key cannot match.
        if (strncasecmp(row.key, words[0], typed) == 0) {
            (void)row.handler(count - 1, words + 1);
            return;
        }
    }
}

}  // namespace

// Takes decimal, or hex after 0x, and writes the output only on success, which callers with a
// preset default rely on. An empty text converts to 0.
int bt_sdk_at_str_to_num16(const char *text, uint16_t *out) {
    if (text == nullptr || out == nullptr) {
        return -1;
    }
    const size_t len = std::strlen(text);
    uint32_t base = 10;
    size_t i = 0;
    // The prefix needs at least one digit behind it; a bare "0x" is read as decimal and fails at
    // the x.
    if (len >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint32_t value = 0;
    for (; i < len; i++) {
        uint8_t digit = 0;
        // The digit reader also accepts A to F, so the base check is what refuses "1A" without a
        // prefix.
        if (rf_hex_char_to_num(text[i], &digit) != 0 || digit >= base) {
            return -1;
        }
        value = value * base + digit;
        // Tested after each digit: the value before the step is at most 65535, so the step cannot
        // overflow 32 bits. "65535" passes and "65536" fails.
        if (value > UINT16_MAX) {
            return -1;
        }
    }
    *out = static_cast<uint16_t>(value);
    return 0;
}

// Failure is 255 here, not -1, so compare the result with 0. The value goes through a 16-bit
// variable first, so 256 is refused instead of being cut to 0.
int bt_sdk_at_str_to_num8(const char *text, uint8_t *out) {
    constexpr int kFail = 255;
    uint16_t value = 0;
    if (out == nullptr || bt_sdk_at_str_to_num16(text, &value) != 0 || value > UINT8_MAX) {
        return kFail;
    }
    *out = static_cast<uint8_t>(value);
    return 0;
}

int rf_hex_char_to_num(char c, uint8_t *out) {
    if (out == nullptr) {
        return -1;
    }
    if (c >= '0' && c <= '9') {
        *out = static_cast<uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        *out = static_cast<uint8_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        *out = static_cast<uint8_t>(c - 'A' + 10);
    } else {
        return -1;
    }
    return 0;
}

// Both the length and the digits must be right. A bad digit is found only while converting, so on
// failure the destination may be partly written and must not be used.
int rf_str_to_data(const char *text, uint32_t n, uint8_t *dest) {
    // Texts of 256 characters or more are refused outright, so a long text
    // never passes for a short one.
    constexpr size_t kMaxTextLen = 255;
    if (text == nullptr || dest == nullptr) {
        return -1;
    }
    // Looks at no more than 256 characters. With the limit of 255, a text without prefix can carry
    // at most 127 bytes and one with prefix 126.
    const size_t len = strnlen(text, kMaxTextLen + 1);
    if (len > kMaxTextLen) {
        return -1;
    }
    const size_t digits = 2 * static_cast<size_t>(n);
    // The length decides whether a prefix is present, so data that itself begins with the digits 0
    // and a letter is never mistaken for one.
    if (len == digits + 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    } else if (len != digits) {
        return -1;
    }
    for (uint32_t i = 0; i < n; i++) {
        uint8_t hi = 0;
        uint8_t lo = 0;
        if (rf_hex_char_to_num(text[2 * i], &hi) != 0 || rf_hex_char_to_num(text[2 * i + 1], &lo) != 0) {
            return -1;
        }
        dest[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

void rf_num_to_hex_str(uint32_t value, char *dest, uint32_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; i++) {
        // The highest digit comes first: for 0xA5 and two digits the shifts are 4 and 0, giving
        // "A5".
        const uint32_t shift = 4 * (n - 1 - i);
        // Shifting a 32-bit value by 32 or more is undefined, so digits beyond the eighth from the
        // right are written as 0 directly.
        dest[i] = shift < 32 ? kDigits[(value >> shift) & 0x0F] : '0';
    }
    dest[n] = '\0';
}

int ble_at_cmd_send_dft_data(int argc, char **argv) { return send_dft_data(argc, argv, Chan::kBle); }

int sle_at_cmd_send_dft_data(int argc, char **argv) { return send_dft_data(argc, argv, Chan::kSle); }

int bpcmd_dev_enable(int, char **) {
    // Set before the packet goes out, so the mode stays on even if the send fails.
    g_bt_factory_test_flag = kFactoryTestOn;
    return send_fixed("00000000", Chan::kBle);
}

int bpcmd_dev_disable(int, char **) {
    // Cleared first as well; the packet still goes out because send_fixed does not check the flag.
    g_bt_factory_test_flag = 0;
    return send_fixed("01010101", Chan::kBle);
}

// The rows without arguments ignore any words typed after them. On the LE channel the fourth byte
// counts the bytes behind it: 02 here, for 01 and 01.
int bpcmd_bp_init(int, char **) { return send_fixed_checked("01BDFD020101", Chan::kBle); }
int bpcmd_bp_deinit(int, char **) { return send_fixed_checked("01BDFD020100", Chan::kBle); }
int bpcmd_read_temp(int, char **) { return send_fixed_checked("01BDFD0104", Chan::kBle); }
int bpcmd_xotrim_wr_efuse(int, char **) { return send_fixed_checked("01BDFD0105", Chan::kBle); }
int bpcmd_xotrim_rd_efuse(int, char **) { return send_fixed_checked("01BDFD0106", Chan::kBle); }
int bpcmd_temp_rd_efuse(int, char **) { return send_fixed_checked("01BDFD0108", Chan::kBle); }
int bpcmd_pwrcali_rd_comp(int, char **) { return send_fixed_checked("01BDFD010B", Chan::kBle); }
int bpcmd_pwrcali_set_comp(int, char **) { return send_fixed_checked("01BDFD010C", Chan::kBle); }
int bpcmd_pwrcali_wr_efuse(int, char **) { return send_fixed_checked("01BDFD010D", Chan::kBle); }
int bpcmd_pwrcali_rd_efuse(int, char **) { return send_fixed_checked("01BDFD010E", Chan::kBle); }
int bpcmd_ble_rst(int, char **) { return send_fixed_checked("01030C00", Chan::kBle); }
int bpcmd_ble_trx_end(int, char **) { return send_fixed_checked("011F2000", Chan::kBle); }
// SLE packets carry a two-byte length, low byte first, so these two end in 0000 with nothing
// behind it.
int bpcmd_sle_rst(int, char **) { return send_fixed_checked("A108040000", Chan::kSle); }
int bpcmd_sle_trx_end(int, char **) { return send_fixed_checked("A103FC0000", Chan::kSle); }
// Goes out on the LE channel in spite of its name, as the other 01BDFD packets do.
int bpcmd_get_sle_rssi(int, char **) { return send_fixed_checked("01BDFD0111", Chan::kBle); }
int bpcmd_xotrim_rd_reg(int, char **) { return send_fixed_checked("01BDFD010F", Chan::kBle); }
int bpcmd_cali_reset(int, char **) { return send_fixed_checked("01BDFD0110", Chan::kBle); }

namespace {

// Rows whose arguments are bytes: a text that does not convert gives 0.
int send_byte_args(const ArgRow &row, int argc, char **argv) {
    PacketText packet;
    if (!begin_row(row, argc, packet)) {
        return -1;
    }
    // Each argument becomes one byte, so the row's packet size must be its fixed part plus its
    // argument count.
    for (int i = 0; i < row.argc; i++) {
        if (!packet.append_byte(byte_arg(argv[i]))) {
            return fail(row.append_msg[i]);
        }
    }
    return packet.send(row.chan);
}

// Rows whose arguments are u16 values, sent low byte first; a text that does
// not convert fails the command.
int send_u16_args(const ArgRow &row, int argc, char **argv) {
    PacketText packet;
    if (!begin_row(row, argc, packet)) {
        return -1;
    }
    for (int i = 0; i < row.argc; i++) {
        uint16_t value = 0;
        // Unlike in send_byte_args, a bad argument stops the command here, and nothing has been
        // sent by then.
        if (bt_sdk_at_str_to_num16(argv[i], &value) != 0) {
            return fail(row.convert_msg[i]);
        }
        if (!packet.append_u16le(value)) {
            return fail(row.append_msg[i]);
        }
    }
    return packet.send(row.chan);
}

// Rows whose arguments are hex text in wire order, appended as typed; a
// wrong total length fails the conversion in the sender.
int send_typed_args(const ArgRow &row, int argc, char **argv) {
    PacketText packet;
    if (!begin_row(row, argc, packet)) {
        return -1;
    }
    // The words are joined without looking at their digits or single widths, so each must be typed
    // with its full digits. A single "1" in place of "01" leaves the packet a digit short and the
    // sender refuses it.
    for (int i = 0; i < argc; i++) {
        if (!packet.append(argv[i])) {
            if (row.append_msg[0] != nullptr) {
                std::printf(row.append_msg[0], i);
            }
            return -1;
        }
    }
    return packet.send(row.chan);
}

}  // namespace

int bpcmd_xotrim_corse(int argc, char **argv) {
    // An argument of 0x1F gives 01BDFD02021F, the 6 bytes declared here.
    static constexpr ArgRow kRow = {"01BDFD0202", 1, 6, Chan::kBle, "xotrim_corse data parameter invaild.\r\n",
                                    "xotrim_corse memcpy_s fail\n", {"xotrim_corse strcat_s fail\n", nullptr},
                                    {nullptr, nullptr}};
    return send_byte_args(kRow, argc, argv);
}

int bpcmd_xotrim_fine(int argc, char **argv) {
    static constexpr ArgRow kRow = {"01BDFD0203", 1, 6, Chan::kBle, "xotrim fine data parameter invaild.\r\n",
                                    "xotrim fine memcpy_s fail\n", {"xotrim fine strcat_s fail\n", nullptr},
                                    {nullptr, nullptr}};
    return send_byte_args(kRow, argc, argv);
}

int bpcmd_pwrcali_set_curve(int argc, char **argv) {
    static constexpr ArgRow kRow = {"01BDFD0309", 2, 7, Chan::kBle, "pwrcali_set_curve data parameter invaild.\r\n",
                                    "pwrcali_set_curve memcpy_s fail\n",
                                    {nullptr, "pwrcali_set_curve strcat_s argv[1] fail\n"}, {nullptr, nullptr}};
    return send_byte_args(kRow, argc, argv);
}

int bpcmd_temp_wr_efuse(int argc, char **argv) {
    // Five fixed bytes and one u16: 300 gives 01BDFD03072C01.
    static constexpr ArgRow kRow = {"01BDFD0307", 1, 7, Chan::kBle, "temp write efuse data parameter invaild.\r\n",
                                    "temp write efuse memcpy_s fail\n", {"temp write efuse strcat_s fail\n", nullptr},
                                    {nullptr, nullptr}};
    return send_u16_args(kRow, argc, argv);
}

int bpcmd_pwrcali_set_pwr(int argc, char **argv) {
    // Two u16 values behind five fixed bytes make 9: 100 and 500 give 01BDFD050A6400F401.
    static constexpr ArgRow kRow = {
        "01BDFD050A", 2, 9, Chan::kBle, "pwrcali_set_pwr data parameter invaild.\r\n", "pwrcali_set_pwr memcpy_s fail\n",
        {"pwrcali_set_pwr strcat_s fail\n", "pwrcali_set_pwr strcat_s argv[1] fail\n"},
        {"pwrcali_set_pwr argv[0] bt_sdk_at_str_to_num16 fail\n", "pwrcali_set_pwr argv[1] bt_sdk_at_str_to_num8 fail\n"}};
    return send_u16_args(kRow, argc, argv);
}

int bpcmd_ble_tx(int argc, char **argv) {
    // Four fixed bytes and four typed ones: "00 25 00 01" gives 0134200400250001. The last fixed
    // byte, 04, counts the typed bytes and has to change with them.
    static constexpr ArgRow kRow = {"01342004", 4, 8, Chan::kBle, "ble_tx data parameter invaild.\r\n",
                                    "ble_tx memcpy_s fail\n", {nullptr, nullptr}, {nullptr, nullptr}};
    return send_typed_args(kRow, argc, argv);
}

int bpcmd_ble_rx(int argc, char **argv) {
    static constexpr ArgRow kRow = {"01332003", 3, 7, Chan::kBle, "ble_rx data parameter invaild.\r\n",
                                    "ble_rx memcpy_s fail\n", {nullptr, nullptr}, {nullptr, nullptr}};
    return send_typed_args(kRow, argc, argv);
}

int bpcmd_sle_tx(int argc, char **argv) {
    // The length 0C00 is 12 bytes, low byte first, spread over ten words, so the words must add up
    // to 24 digits and some carry more than one byte.
    static constexpr ArgRow kRow = {"A102FC0C00", 10, 17, Chan::kSle, "sle_tx data parameter invaild.\r\n",
                                    "sle_tx memcpy_s fail\n", {"sle_tx strcat_s argv[%u] fail\n", nullptr},
                                    {nullptr, nullptr}};
    return send_typed_args(kRow, argc, argv);
}

int bpcmd_sle_rx(int argc, char **argv) {
    // Five words share 6 bytes, that is 12 digits in total, matching the length 0600 in the fixed
    // part.
    static constexpr ArgRow kRow = {"A101FC0600", 5, 11, Chan::kSle, "sle_rx data parameter invaild.\r\n",
                                    "sle_rx memcpy_s fail\n", {"sle_rx strcat_s argv[%d] fail\n", nullptr},
                                    {nullptr, nullptr}};
    return send_typed_args(kRow, argc, argv);
}

namespace {

// The local-oscillator packet: freq, two zero bytes, mode, then the signed
// gain (bt_lo sends two zero bytes in its place).
int send_bt_lo(int argc, char **argv, bool with_gain) {
    // Built on each call because the argument count depends on the variant. Both variants send 10
    // bytes: 10, 1 and a gain of -5 give 01B7FD060A000001FBFF.
    const ArgRow row = {"01B7FD06", with_gain ? 3 : 2, 10, Chan::kBle, "bt lo data parameter invaild.\r\n",
                        "bt lo memcpy_s fail\n", {nullptr, nullptr}, {nullptr, nullptr}};
    PacketText packet;
    if (!begin_row(row, argc, packet)) {
        return -1;
    }
    for (int i = 0; i < 2; i++) {
        if (!packet.append_byte(byte_arg(argv[i]))) {
            std::printf("bt lo strcat_s argv[%d] fail\n", i);
            return -1;
        }
        // The two zero bytes belong between the first and the second argument, so they are added
        // inside the loop.
        if (i == 0 && !packet.append("0000")) {
            return fail("bt lo strcat_s argv[0000] fail\n");
        }
    }
    int16_t gain = 0;
    // A bad gain fails the command, while a bad first or second argument is sent as 0.
    if (with_gain && !gain_arg(argv[2], gain)) {
        return fail("bt lo arg 3 err\n");
    }
    // The cast keeps the two's complement bits: -5 becomes 0xFFFB and goes out as FBFF.
    if (!(with_gain ? packet.append_u16le(static_cast<uint16_t>(gain)) : packet.append("0000"))) {
        return fail("bt lo strcat_s argv[0000] fail\n");
    }
    return packet.send(row.chan);
}

}  // namespace

int bpcmd_bt_lo(int argc, char **argv) { return send_bt_lo(argc, argv, false); }

int bpcmd_bt_lo_gain(int argc, char **argv) { return send_bt_lo(argc, argv, true); }

// Keeps the pointers and not the texts, so key and help must live as long as the table. A full
// table gives 1 and stays unchanged.
int bpcmd_table_add(const char *key, const char *help, bpcmd_handler_t handler) {
    if (g_bpcmd_table.count >= kBpcmdTableMax) {
        return 1;
    }
    g_bpcmd_table.rows[g_bpcmd_table.count++] = {key, help, handler};
    return 0;
}

void bpcmd_table_register(void) {
    // The order matters because the first prefix match wins: bt_lo has to stand before bt_lo_gain,
    // or typing the full "bpcmd^bt_lo" would run the gain command. Check a new key against the
    // rows around it.
    static constexpr bpcmd_entry_t kRows[] = {
        {"bpcmd^dev_enable", "bpcmd dev_enable", bpcmd_dev_enable},
        {"bpcmd^dev_disable", "bpcmd dev_disable", bpcmd_dev_disable},
        {"bpcmd^bp_init", "bpcmd bp_init", bpcmd_bp_init},
        {"bpcmd^bp_deinit", "bpcmd bp_deinit", bpcmd_bp_deinit},
        {"bpcmd^xotrim_corse", "bpcmd xotrim_corse <reg_val>", bpcmd_xotrim_corse},
        {"bpcmd^xotrim_fine", "bpcmd xotrim_fine <reg_val>", bpcmd_xotrim_fine},
        {"bpcmd^read_temp", "bpcmd read_temp", bpcmd_read_temp},
        {"bpcmd^xotrim_wr_efuse", "bpcmd xotrim_wr_efuse", bpcmd_xotrim_wr_efuse},
        {"bpcmd^xotrim_rd_efuse", "bpcmd xotrim_rd_efuse", bpcmd_xotrim_rd_efuse},
        {"bpcmd^temp_wr_efuse", "bpcmd temp_wr_efuse <temp>", bpcmd_temp_wr_efuse},
        {"bpcmd^temp_rd_efuse", "bpcmd temp_rd_efuse", bpcmd_temp_rd_efuse},
        {"bpcmd^pwrcali_set_curve", "bpcmd pwrcali_set_curve <flag> <value>", bpcmd_pwrcali_set_curve},
        {"bpcmd^pwrcali_set_pwr", "bpcmd pwrcali_set_pwr  <target_per> <msr_pwr>", bpcmd_pwrcali_set_pwr},
        {"bpcmd^pwrcali_rd_comp", "bpcmd pwrcali_rd_comp", bpcmd_pwrcali_rd_comp},
        {"bpcmd^pwrcali_set_comp ", "bpcmd pwrcali_set_comp ", bpcmd_pwrcali_set_comp},
        {"bpcmd^pwrcali_wr_efuse", "bpcmd pwrcali_wr_efuse", bpcmd_pwrcali_wr_efuse},
        {"bpcmd^pwrcali_rd_efuse", "bpcmd pwrcali_rd_efuse ", bpcmd_pwrcali_rd_efuse},
        {"bpcmd^ble_rst", "bpcmd ble_rst", bpcmd_ble_rst},
        {"bpcmd^ble_tx", "bpcmd ble_tx <chnl> <data_len> <payload_type> <phy>", bpcmd_ble_tx},
        {"bpcmd^ble_rx", "bpcmd ble_rx <chnl> <phy> <modulation>", bpcmd_ble_rx},
        {"bpcmd^ble_trx_end ", "bpcmd ble_trx_end ", bpcmd_ble_trx_end},
        {"bpcmd^sle_rst", "bpcmd sle_rst", bpcmd_sle_rst},
        {"bpcmd^sle_tx",
         "bpcmd sle_tx <channel> <tx_power> <data_len> <payload_type> <phy> <format> <rate> <pilot_ratio> <polar> "
         "<interval>",
         bpcmd_sle_tx},
        {"bpcmd^sle_rx", "bpcmd sle_rx <channel> <phy> <format> <pilot_ratio> <interval>", bpcmd_sle_rx},
        {"bpcmd^sle_trx_end", "bpcmd sle_trx_end", bpcmd_sle_trx_end},
        {"bpcmd^bt_lo", "bpcmd bt_lo <freq> <mode>", bpcmd_bt_lo},
        {"bpcmd^bt_lo_gain", "bpcmd bt_lo_gain <freq> <mode> <gain>", bpcmd_bt_lo_gain},
        {"bpcmd^get_sle_rssi", "bpcmd get_sle_rssi", bpcmd_get_sle_rssi},
        {"sle_send_dft_data", "sle_send_dft_data  < len >  [ data ]", sle_at_cmd_send_dft_data},
        {"ble_send_dft_data", "ble_send_dft_data  < len >  [ data ]", ble_at_cmd_send_dft_data},
        {"bpcmd^xotrim_rd_reg", "bpcmd xotrim_rd_reg", bpcmd_xotrim_rd_reg},
        {"bpcmd^cali_reset", "bpcmd cali_reset", bpcmd_cali_reset},
    };
    static_assert(sizeof(kRows) / sizeof(kRows[0]) == 32, "the tool has 32 commands");
    // Adds to what the table already holds, so this is meant to run once; the loop calls it before
    // it takes its first line.
    for (const bpcmd_entry_t &row : kRows) {
        (void)bpcmd_table_add(row.key, row.help, row.handler);
    }
}

int rf_test_cmd_loop(void) {
    int queue = test_suite_new_queue();
    if (queue < 0) {
        std::printf("create queue error\n");
        return -1;
    }
    bpcmd_table_register();
    char line[TEST_SUITE_MSG_TEXT_SIZE];
    for (;;) {
        // Cleared before every receive, so that a receive that delivers nothing leaves an empty
        // line and ends the loop below instead of repeating the previous command.
        if (memset_s(line, sizeof(line), 0, sizeof(line)) != 0) {
            std::perror("memset_s error");
        }
        int ret = test_suite_recv_msg(queue, TEST_SUITE_MSG_TO_SERVER, line, sizeof(line));
        // An empty record, or none at all: the console side is gone.
        if (line[0] == '\0') {
            return test_suite_delete_queue(queue);
        }
        // Drops the last character, the newline that ends a console line. The empty check above
        // must come first, or the index would run below zero. A line of just a newline becomes
        // empty and is skipped as having no words.
        line[std::strlen(line) - 1] = '\0';
        char *words[kMaxWords] = {};
        int count = split_words(line, words);
        // A failed receive that still left text in the line is skipped, and the loop goes on.
        if (ret != 0 || count == 0) {
            continue;
        }
        // Compares four characters only, in any case, so a longer word that begins with quit also
        // ends the loop. It is tested before the table, as start is, so no row can take over these
        // words.
        if (strncasecmp(words[0], "Quit", 4) == 0) {
            std::printf("client Quit!\n");
            return test_suite_delete_queue(queue);
        }
        if (strncasecmp(words[0], "start", 5) == 0) {
            (void)test_suite_send_msg(queue, TEST_SUITE_MSG_TO_CONSOLE, "start\n");
            continue;
        }
        run_command(count, words);
    }
}

}  // namespace rftest
