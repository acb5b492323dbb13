// The throughput table: configurations and runs of the throughput sample,
// its receive counts and its counting callbacks.
#include <array>

#include "os/bt_log.h"
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"
#include "sle_sample_performance.h"

namespace sle_at {
namespace {

constexpr int32_t kLastSendId = 10;  // the sample refuses 10 itself
constexpr int32_t kDataMax = 1500;
// Two hex characters for each of the kDataMax bytes: 2 * 1500 = 3000. The two limits must move
// together.
constexpr uint16_t kDataTextMax = 3000;

struct CfgArgs {
    uint32_t mask;
    int32_t send_id;
    int32_t total_num;
    int32_t delay;
    int32_t interval;
};

// The upper limits of 65535 match the uint16_t casts in the handler, so no accepted value is cut.
const at_para_syntax_t sle_at_performance_cfg_syntax[4] = {
    int_row(offsetof(CfgArgs, send_id), 0, kLastSendId),
    int_row(offsetof(CfgArgs, total_num), 0, 65535),
    int_row(offsetof(CfgArgs, delay), 0, 65535),
    int_row(offsetof(CfgArgs, interval), 0, 65535, true),
};

uint32_t sle_at_performance_cfg(const void *block) {
    const CfgArgs a = read_args<CfgArgs>(block);
    sle_performance_cfg_t cfg = {};
    cfg.total_num = static_cast<uint16_t>(a.total_num);
    cfg.delay = static_cast<uint16_t>(a.delay);
    cfg.interval = static_cast<uint16_t>(a.interval);
    cfg.send_id = static_cast<uint8_t>(a.send_id);
    return sle_sample_performance_cfg(&cfg) == 0 ? kOk : kServiceFailed;
}

// SSAPPERFORMANCEWRITE (client id) and SSAPPERFORMANCENOTIFY (server id)
// share one layout.
struct RunArgs {
    uint32_t mask;
    int32_t send_id;
    int32_t id;
    int32_t conn_id;
    int32_t handle;
    int32_t type;
    // Counts bytes of converted data, not characters of the text.
    int32_t data_len;
    const char *data;
};

// The rows of a run: the id's maximum and the least length differ.
constexpr std::array<at_para_syntax_t, 7> run_syntax(int32_t id_max, int32_t min_len) {
    // The outer braces are for std::array and the inner ones for the array it holds. The offsets
    // are the same for both commands, so one struct and one run_from_args serve them; only the
    // last row carries the end mark.
    return {{
        int_row(offsetof(RunArgs, send_id), 0, kLastSendId),
        int_row(offsetof(RunArgs, id), 0, id_max),
        int_row(offsetof(RunArgs, conn_id), 0, 65535),
        int_row(offsetof(RunArgs, handle), 0, 65535),
        int_row(offsetof(RunArgs, type), 0, 255),
        int_row(offsetof(RunArgs, data_len), min_len, kDataMax),
        string_row(offsetof(RunArgs, data), kDataTextMax, true),
    }};
}

// A write needs at least one byte, so its length can never reach run_from_args as 0. A notify may
// give 0, and its handler deals with that itself.
constexpr std::array<at_para_syntax_t, 7> sle_at_performance_write_syntax = run_syntax(255, 1);
constexpr std::array<at_para_syntax_t, 7> sle_at_performance_notify_syntax = run_syntax(65535, 0);

// The start record of a run, its data converted into data (freed by its
// owner whatever happens next). 0, 2 when no buffer, 7 when the text does
// not convert.
uint32_t run_from_args(const RunArgs &a, const char *alloc_error, sle_performance_send_req_t &req, HeapBytes &data) {
    // Both callers pass an uninitialised record, so it is cleared here before any return.
    req = {};
    req.id = static_cast<uint32_t>(a.id);
    req.conn_id = static_cast<uint32_t>(a.conn_id);
    req.handle = static_cast<uint32_t>(a.handle);
    req.type = static_cast<uint32_t>(a.type);
    req.data_len = static_cast<uint32_t>(a.data_len);
    req.send_id = static_cast<uint8_t>(a.send_id);
    // The buffer goes to the caller's owner rather than a local one, so it is still alive when the
    // caller hands req to the sample. The length must not be 0: calloc may then return null, which
    // would be reported as a failed allocation.
    data = heap_bytes(req.data_len);
    if (!data) {
        BT_LOGE("%s", alloc_error);
        return kConvertFailed;
    }
    if (bt_sdk_at_str_to_data(a.data, req.data_len, data.get()) != 0) {
        BT_LOGE("[AT] err, string to data error!\n");
        return kCheckFailed;
    }
    // Set only once the conversion has succeeded; on each failure path req.data stays null.
    req.data = data.get();
    return kOk;
}

uint32_t sle_at_performance_write(const void *block) {
    const RunArgs a = read_args<RunArgs>(block);
    sle_performance_send_req_t req;
    // Declared in the handler so that the bytes outlive the sample call below, since req.data only
    // borrows them. They are freed on every return.
    HeapBytes data(nullptr, &std::free);
    uint32_t ret = run_from_args(a, "[AT] err, cmd ssapc write new fail.\n", req, data);
    if (ret != kOk) {
        return ret;
    }
    return sle_sample_performance_ssapc_write(&req) == 0 ? kOk : kServiceFailed;
}

uint32_t sle_at_performance_notify(const void *block) {
    const RunArgs a = read_args<RunArgs>(block);
    // A length of 0 skips the conversion and the sample call, so nothing is started; the command
    // only logs the line below and succeeds.
    if (a.data_len != 0) {
        sle_performance_send_req_t req;
        HeapBytes data(nullptr, &std::free);
        uint32_t ret = run_from_args(a, "[AT] err, cmd ssaps notify new fail.\n", req, data);
        if (ret != kOk) {
            return ret;
        }
        if (sle_sample_performance_ssaps_notify(&req) != 0) {
            return kServiceFailed;
        }
    }
    // Reached both after a started run and for a length of 0, but not after a failure, since those
    // return earlier.
    BT_LOGI("[AT] cmd ssaps notify:         server_id[%d] conn_id[%d] handle[%d] value_len[%d].\n", a.id, a.conn_id,
            a.handle, a.data_len);
    return kOk;
}

uint32_t sle_at_performance_clean_client_count() {
    // logged uses the text as a format with the result as its one argument, so it must contain a
    // single %d. Any non-zero result becomes kServiceFailed.
    return logged(sle_sample_performance_clean_client_recv_pkt_count(),
                  "performance clean client recv pkt count fail, ret:%d\n");
}

uint32_t sle_at_performance_clean_server_count() {
    return logged(sle_sample_performance_clean_server_recv_pkt_count(),
                  "performance clean server recv pkt count fail, ret:%d\n");
}

uint32_t sle_at_performance_reg_recv_cbk() {
    return logged(sle_sample_performance_reg_recv_cbks(), "performance reg recv cbks fail, ret:%d\n");
}

}  // namespace
}  // namespace sle_at

extern "C" {

// The run rows are std::arrays, so data() supplies the plain pointer the entry takes. They have
// static storage, so that pointer stays valid after registration.
const at_cmd_entry_t at_bt_cmd_performance_table[SLE_AT_PERFORMANCE_ROWS] = {
    {"SSAPPERFORMANCECFG", 1, sle_at::sle_at_performance_cfg_syntax, nullptr, sle_at::sle_at_performance_cfg, nullptr,
     nullptr},
    {"SSAPPERFORMANCEWRITE", 2, sle_at::sle_at_performance_write_syntax.data(), nullptr,
     sle_at::sle_at_performance_write, nullptr, nullptr},
    {"SSAPPERFORMANCENOTIFY", 3, sle_at::sle_at_performance_notify_syntax.data(), nullptr,
     sle_at::sle_at_performance_notify, nullptr, nullptr},
    {"SSAPCCLEANRECVCOUNT", 4, nullptr, sle_at::sle_at_performance_clean_client_count, nullptr, nullptr, nullptr},
    {"SSAPSCLEANRECVCOUNT", 5, nullptr, sle_at::sle_at_performance_clean_server_count, nullptr, nullptr, nullptr},
    {"SSAPQOSRECVCBKREG", 6, nullptr, sle_at::sle_at_performance_reg_recv_cbk, nullptr, nullptr, nullptr},
};

uint32_t sle_at_performance_register(void) {
    return uapi_at_bt_register_cmd(at_bt_cmd_performance_table, SLE_AT_PERFORMANCE_ROWS);
}

}  // extern "C"
