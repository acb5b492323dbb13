// Arbitrary bytes, cut into chunks, into channel 0 against the test tables;
// the line is processed after every chunk, as the console servers do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "at_engine_internal.h"
#include "at_fuzz_hooks.h"
#include "at_test_tables.h"

namespace {

void fz_sink(const std::string &) {}

bool setup() {
    at_test::set_sink(fz_sink);
    at_test::register_fuzz_hooks();
    uapi_at_cmd_table_register(at_test::kFirstTable, at_test::kFirstTableCount, AT_BT_ARGS_BLOCK_SIZE);
    uapi_at_cmd_table_register(at_test::kSecondTable, at_test::kSecondTableCount, AT_BT_ARGS_BLOCK_SIZE);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    // Each chunk: one length byte, then up to that many bytes (a zero length
    // byte takes a long chunk, so overflows are reached too).
    size_t pos = 0;
    while (pos < size) {
        size_t want = data[pos++];
        want = want == 0 ? 1500 : want;
        size_t n = want < size - pos ? want : size - pos;
        if (n != 0) {
            (void)uapi_at_channel_data_recv(0, data + pos, static_cast<uint32_t>(n));
        }
        (void)at_proc_cmd_handle(0);
        pos += n;
    }
    return 0;
}
