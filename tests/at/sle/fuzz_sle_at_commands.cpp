// The SLE command set with SLE off: arbitrary bytes cut into lines and fed
// through the engine with every SLE table registered, the throughput table
// too (lines naming SLEENABLE are skipped, so every service call answers at
// once; the SSAP tables too: SSAPCWRITECMD, which tests no state, finds no
// link; lines naming SSAPPERFORMANCEWRITE or SSAPPERFORMANCENOTIFY are
// skipped, as a run is a task that can outlive the input by minutes), and
// arbitrary seek reports into the seek printer.
//
// Input: lines ending in '\n'. A line that begins with 0xFF is a seek report:
// event type, data length n, then the data (n bytes, zero-filled where the
// line is shorter).
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "at_engine.h"
#include "at_fuzz_hooks.h"
#include "sle_at_cmd.h"

namespace {

bool setup() {
    // The handlers and printers print; the run's output stays readable.
    (void)std::freopen("/dev/null", "w", stdout);
    at_test::register_fuzz_hooks();
    (void)sle_at_enable_register();
    (void)sle_at_register_all();
    return true;
}

// Lines naming SLEENABLE, and lines that start a throughput run (a task
// that can outlive the input by minutes), are not fed.
bool skipped(const std::string &line) {
    static const char *const kSkipped[] = {"SLEENABLE", "SSAPPERFORMANCEWRITE", "SSAPPERFORMANCENOTIFY"};
    for (const char *name : kSkipped) {
        const size_t n = std::strlen(name);
        for (size_t i = 0; i + n <= line.size(); i++) {
            if (strncasecmp(line.c_str() + i, name, n) == 0) {
                return true;
            }
        }
    }
    return false;
}

void seek_report(const uint8_t *p, size_t n) {
    sle_seek_result_t r = {};
    r.event_type = n > 0 ? p[0] : 0;
    r.data_length = n > 1 ? p[1] : 0;
    std::vector<uint8_t> data(r.data_length);
    size_t have = n > 2 ? n - 2 : 0;
    if (!data.empty() && have != 0) {
        std::memcpy(data.data(), p + 2, have < data.size() ? have : data.size());
    }
    r.data = r.data_length != 0 ? data.data() : nullptr;
    sle_at_seek_result_callback(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setup();
    (void)ready;
    size_t pos = 0;
    while (pos < size) {
        const void *nl = std::memchr(data + pos, '\n', size - pos);
        size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) : size;
        if (end > pos && data[pos] == 0xFF) {
            seek_report(data + pos + 1, end - pos - 1);
        } else {
            std::string line(reinterpret_cast<const char *>(data + pos), end - pos);
            if (!skipped(line)) {
                line += "\r\n";
                (void)uapi_at_channel_data_recv(0, reinterpret_cast<const uint8_t *>(line.data()),
                                                static_cast<uint32_t>(line.size()));
                (void)at_proc_cmd_handle(0);
            }
        }
        pos = end + 1;
    }
    return 0;
}
