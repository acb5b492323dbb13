/*
 * Prints a value's bytes as hex between two rulers: the text is built in a stack buffer sized for
 * the longest case, then written with a single fputs.
 */
#include "sle_sample_print.h"

#include <cstdio>

namespace sle_sample {

constexpr uint32_t kShownWhole = 100;

void print_data_block(const uint8_t *data, uint32_t len) {
    // Two rulers, and at most 100 bytes of three characters.
    char text[40 + kShownWhole * 3 + 40];
    size_t n = 0;
    auto add = [&](const char *format, auto... args) {
        int w = snprintf(text + n, sizeof(text) - n, format, args...);
        if (w > 0) {
            // snprintf returns the length it wanted, so a cut piece moves n only as far as the
            // terminator and the space left never reaches zero.
            n += static_cast<size_t>(w) < sizeof(text) - n ? static_cast<size_t>(w) : sizeof(text) - n - 1;
        }
    };
    add("%s", "------------data-----------------\r\n");
    if (data != nullptr && len <= kShownWhole) {
        for (uint32_t i = 0; i < len; i++) {
            add("%02x ", data[i]);
        }
    } else if (data != nullptr) {
        add("%02x %02x ** ** ** ** %02x %02x", data[0], data[1], data[len - 2], data[len - 1]);
    }
    add("%s", "\r\n---------------------------------\r\n");
    fputs(text, stdout);
}

}  // namespace sle_sample
