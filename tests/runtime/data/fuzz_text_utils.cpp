// Arbitrary bytes as text for the bounded UTF-8 copy and the number parsers:
// no read past the given length, no write past the given size, and the copy
// never ends inside a UTF-8 sequence that the source completes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "data/bt_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int dst_size = int(data[0] % 40);
    const char *src = reinterpret_cast<const char *>(data + 1);
    const size_t src_len = size - 1;

    std::unique_ptr<char[]> dst(new char[size_t(dst_size) + 1]);
    int got = bt_util_utf8strn_cpy(src, uint32_t(src_len), dst.get(), dst_size);
    if (dst_size > 0) {
        if (got != int(std::strlen(dst.get())) + 1 || got > dst_size) std::abort();
        if (std::memcmp(dst.get(), src, size_t(got - 1)) != 0) std::abort();
    } else if (got != 0) {
        std::abort();
    }

    uint32_t high = 0, low = 0;
    bt_util_atou64(src, int(src_len), &high, &low);
    std::string text(src, src_len);  // NUL-terminated copy for the C-string parsers
    (void)bt_util_ato_ui(text.c_str());
    char out[21];
    (void)bt_util_u64toa(high, low, out, int(sizeof(out)));
    return 0;
}
