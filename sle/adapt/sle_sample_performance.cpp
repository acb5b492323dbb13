// The throughput sample: ten send entries, their run tasks, and the counting
// callbacks.
//
// An entry is handed over by its state: the starter (the caller's thread)
// writes the entry and sets state 1 before it starts the task; the task
// clears state with a release store as its very last access to the entry,
// and the starter and the configuration read state with an acquire load, so
// whatever the task wrote is seen before the entry is written again.
#include "sle_sample_performance.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/osal.h"
#include "osal_timer_api.h"

namespace {

constexpr uint16_t kIdle = 0;
constexpr uint16_t kActive = 1;
constexpr int kTries = 5;
constexpr uint32_t kTaskStack = 2048;

struct sle_performance_entry_t {
    uint16_t total_num;
    uint16_t delay;     // milliseconds
    uint16_t interval;  // milliseconds
    std::atomic<uint16_t> state;
    uint16_t send_id;  // the task's argument points here
    uint8_t client_id;
    uint16_t write_conn_id;
    uint8_t server_id;
    uint16_t notify_conn_id;
    ssapc_write_param_t write_param;
    ssaps_ntf_ind_t notify_param;
};

sle_performance_entry_t g_sle_performance_cfg[SLE_PERFORMANCE_SEND_IDS];

std::atomic<uint32_t> g_client_recv_data_pkt_count{0};
std::atomic<uint32_t> g_server_recv_notification_pkt_count{0};
std::atomic<uint32_t> g_server_recv_indication_pkt_count{0};

// Marks the entry of an idle send id active; false when a run holds it.
bool claim(sle_performance_entry_t &e) {
    uint16_t idle = kIdle;
    return e.state.compare_exchange_strong(idle, kActive, std::memory_order_acq_rel, std::memory_order_acquire);
}

// A heap copy of len bytes of data into *out: 0, the no-memory result, or
// copy_error (nothing left allocated). The entry keeps 16-bit lengths, so a
// longer request (or one without data) is a copy failure.
uint32_t copy_data(const uint8_t *data, uint32_t len, uint32_t copy_error, uint8_t **out, const char *no_memory_line,
                   const char *copy_line) {
    if (len > UINT16_MAX || data == nullptr) {
        BT_LOGE("%s", copy_line);
        return copy_error;
    }
    auto *copy = static_cast<uint8_t *>(std::malloc(len));
    if (copy == nullptr) {
        BT_LOGE("%s", no_memory_line);
        return SLE_PERFORMANCE_NO_MEMORY;
    }
    if (memcpy_s(copy, len, data, len) != BT_EOK) {
        BT_LOGE("%s", copy_line);
        std::free(copy);
        return copy_error;
    }
    *out = copy;
    return SLE_PERFORMANCE_OK;
}

// Starts a run's task and detaches it at once: nobody joins a run, and a
// thread never joined nor detached keeps its stack after it ends.
bool start_task(sle_performance_entry_t &e, osal_kthread_handler body, const char *name) {
    osal_task *task = osal_kthread_create(body, &e.send_id, name, kTaskStack);
    if (task == nullptr) {
        return false;
    }
    osal_kthread_destroy(task, 0);
    return true;
}

// The sending loop of a run: up to five tries per packet with the interval
// after each failed try and after each packet sent; false with the failed
// packet's number when all tries of one failed.
bool send_all(sle_performance_entry_t &e, uint32_t (*send)(sle_performance_entry_t &), uint32_t &failed) {
    for (uint32_t i = 0; i < e.total_num; i++) {
        bool sent = false;
        for (int t = 0; t < kTries && !sent; t++) {
            sent = send(e) == 0;
            if (!sent) {
                osal_msleep(e.interval);
            }
        }
        if (!sent) {
            failed = i;
            return false;
        }
        osal_msleep(e.interval);
    }
    return true;
}

// The counting line's data block, put together and printed in one call.
void print_data(const uint8_t *data, uint32_t len) {
    static const char kHead[] = "--------------data-----------------\r\n";
    static const char kTail[] = "\r\n---------------------------------\r\n";
    const uint32_t shown = data != nullptr ? len : 0;
    const size_t size = sizeof(kHead) + sizeof(kTail) + size_t{shown} * 3;
    char *text = static_cast<char *>(std::malloc(size));
    if (text == nullptr) {
        // Out of memory: the same block, piece by piece.
        fputs(kHead, stdout);
        for (uint32_t i = 0; i < shown; i++) {
            printf("%02x ", data[i]);
        }
        fputs(kTail, stdout);
        return;
    }
    static const char kDigits[] = "0123456789abcdef";
    size_t n = 0;
    for (char c : kHead) {
        if (c != '\0') {
            text[n++] = c;
        }
    }
    for (uint32_t i = 0; i < shown; i++) {
        text[n++] = kDigits[data[i] >> 4];
        text[n++] = kDigits[data[i] & 0x0F];
        text[n++] = ' ';
    }
    for (char c : kTail) {
        text[n++] = c;  // with the terminator
    }
    fputs(text, stdout);
    std::free(text);
}

// What a write run and a notify run differ in: their log lines, how the
// entry is filled and emptied, the call that sends a packet, and the task.
struct RunKind {
    const char *bad_id;
    const char *running;
    const char *bad_param;
    const char *no_task;
    const char *start_line;
    const char *fail_line;
    const char *finish_line;
    const char *task_name;
    uint32_t (*fill)(const sle_performance_send_req_t *req);
    osal_kthread_handler body;
    uint32_t (*send)(sle_performance_entry_t &e);
    void (*release)(sle_performance_entry_t &e);
};

const RunKind kWriteRun = {
    "sle sample performance write error, send_id %d \r\n",
    "err, send_id %d ssapc write performance is running.\n",
    "err, send_id %d cmd ssapc write trans par err.\n",
    "err, send_id %d sle_at_ssapc_write_performance fail.\n",
    "[PERFORMANCE] ssapc write start, send id %d\n",
    "[PERFORMANCE] ssapc write pkt num %d send fail \r\n",
    "[PERFORMANCE] send_id %d ssapc write finish.\n",
    "write_performance",
    sle_sample_get_ssapc_write_param,
    sle_sample_performance_ssapc_write_task,
    [](sle_performance_entry_t &e) { return ssapc_write_cmd(e.client_id, e.write_conn_id, &e.write_param); },
    [](sle_performance_entry_t &e) {
        std::free(const_cast<uint8_t *>(e.write_param.data));
        e.write_param.data = nullptr;
    },
};

const RunKind kNotifyRun = {
    "sle sample performance notify error, send_id %d \r\n",
    "[AT] err, send_id %d ssaps notify performance is running.\n",
    "sle sample performance notify set par error, send_id %d \r\n",
    "[AT] err, send_id %d ssaps create notify task fail.\n",
    "[PERFORMANCE] send_id %d ssaps notify performance start.\n",
    "[PERFORMANCE] ssaps notify pkt num %d send fail \r\n",
    "[PERFORMANCE] send_id %d ssaps notify performance finish.\n",
    "notify_performance",
    sle_sample_get_ssaps_notify_param,
    sle_sample_ssaps_notify_performance_task,
    [](sle_performance_entry_t &e) { return ssaps_notify_indicate(e.server_id, e.notify_conn_id, &e.notify_param); },
    [](sle_performance_entry_t &e) {
        std::free(e.notify_param.value);
        e.notify_param.value = nullptr;
    },
};

// Starting a run: the entry claimed, filled, and its task started; every
// failure gives the entry back with no data copy left.
uint32_t start_run(const sle_performance_send_req_t *req, const RunKind &k) {
    if (req == nullptr || req->send_id >= SLE_PERFORMANCE_SEND_IDS) {
        BT_LOGE(k.bad_id, req != nullptr ? req->send_id : -1);
        return SLE_PERFORMANCE_PARAM_ERROR;
    }
    sle_performance_entry_t &e = g_sle_performance_cfg[req->send_id];
    if (!claim(e)) {
        BT_LOGE(k.running, req->send_id);
        return SLE_PERFORMANCE_RUNNING;
    }
    uint32_t ret = k.fill(req);
    if (ret != SLE_PERFORMANCE_OK) {
        e.state.store(kIdle, std::memory_order_release);
        BT_LOGE(k.bad_param, req->send_id);
        return ret;
    }
    e.send_id = req->send_id;
    if (!start_task(e, k.body, k.task_name)) {
        k.release(e);
        e.state.store(kIdle, std::memory_order_release);
        BT_LOGE(k.no_task, req->send_id);
        return SLE_PERFORMANCE_BUSY;
    }
    return SLE_PERFORMANCE_OK;
}

// A run's task: the start delay, the packets, the data copy freed, and the
// entry handed back as its last access.
int run_task(void *arg, const RunKind &k) {
    const uint16_t id = *static_cast<const uint16_t *>(arg);
    osal_kthread_set_name(k.task_name);
    sle_performance_entry_t &e = g_sle_performance_cfg[id];
    BT_LOGI(k.start_line, id);
    osal_msleep(e.delay);
    uint32_t failed = 0;
    if (!send_all(e, k.send, failed)) {
        BT_LOGE(k.fail_line, static_cast<int>(failed));
    }
    k.release(e);
    BT_LOGI(k.finish_line, id);
    e.state.store(kIdle, std::memory_order_release);
    return 0;
}

}  // namespace

extern "C" {

uint32_t sle_sample_performance_cfg(const sle_performance_cfg_t *cfg) {
    if (cfg == nullptr || cfg->send_id >= SLE_PERFORMANCE_SEND_IDS) {
        BT_LOGE("sle sample performance cfg par error, send_id %d \r\n", cfg != nullptr ? cfg->send_id : -1);
        return SLE_PERFORMANCE_PARAM_ERROR;
    }
    sle_performance_entry_t &e = g_sle_performance_cfg[cfg->send_id];
    if (e.state.load(std::memory_order_acquire) != kIdle) {
        BT_LOGE("sle sample performance cfg state is busy, cfg->send_id %d \r\n", cfg->send_id);
        return SLE_PERFORMANCE_BUSY;
    }
    e.total_num = cfg->total_num;
    e.delay = cfg->delay;
    // In units of 125 us, kept as whole milliseconds; 65535 * 125 fits 32 bits.
    e.interval = static_cast<uint16_t>(uint32_t{cfg->interval} * 125u / 1000u);
    e.send_id = cfg->send_id;
    BT_LOGI("cfg param: cfg->send_id = %d total_num = %d delay = %d interval = %d \n", cfg->send_id, cfg->total_num,
            cfg->delay, cfg->interval);
    return SLE_PERFORMANCE_OK;
}

uint32_t sle_sample_get_ssapc_write_param(const sle_performance_send_req_t *req) {
    if (req == nullptr || req->send_id >= SLE_PERFORMANCE_SEND_IDS) {
        return SLE_PERFORMANCE_PARAM_ERROR;
    }
    sle_performance_entry_t &e = g_sle_performance_cfg[req->send_id];
    e.client_id = static_cast<uint8_t>(req->id);
    e.write_conn_id = static_cast<uint16_t>(req->conn_id);
    e.write_param.handle = static_cast<uint16_t>(req->handle);
    e.write_param.type = static_cast<uint8_t>(req->type);
    e.write_param.data_len = static_cast<uint16_t>(req->data_len);
    e.write_param.data = nullptr;
    if (req->data_len == 0) {
        BT_LOGE("err, send_id %d cmd ssapc write trans data len is 0.\n", req->send_id);
        return SLE_PERFORMANCE_PARAM_ERROR;
    }
    uint8_t *copy = nullptr;
    uint32_t ret = copy_data(req->data, req->data_len, SLE_PERFORMANCE_PARAM_ERROR, &copy,
                             "err, cmd ssapc write new fail.\n", "err, string to data error!\n");
    e.write_param.data = copy;
    return ret;
}

uint32_t sle_sample_get_ssaps_notify_param(const sle_performance_send_req_t *req) {
    if (req == nullptr || req->send_id >= SLE_PERFORMANCE_SEND_IDS) {
        return SLE_PERFORMANCE_PARAM_ERROR;
    }
    sle_performance_entry_t &e = g_sle_performance_cfg[req->send_id];
    e.server_id = static_cast<uint8_t>(req->id);
    e.notify_conn_id = static_cast<uint16_t>(req->conn_id);
    e.notify_param.handle = static_cast<uint16_t>(req->handle);
    e.notify_param.type = static_cast<uint8_t>(req->type);
    e.notify_param.value_len = static_cast<uint16_t>(req->data_len);
    e.notify_param.value = nullptr;
    if (req->data_len == 0) {
        return SLE_PERFORMANCE_OK;
    }
    return copy_data(req->data, req->data_len, SLE_PERFORMANCE_COPY_ERROR, &e.notify_param.value,
                     "err, ssaps notify new fail.\n", "err, string to data error!\n");
}

uint32_t sle_sample_performance_ssapc_write(const sle_performance_send_req_t *req) { return start_run(req, kWriteRun); }

uint32_t sle_sample_performance_ssaps_notify(const sle_performance_send_req_t *req) {
    return start_run(req, kNotifyRun);
}

int sle_sample_performance_ssapc_write_task(void *arg) { return run_task(arg, kWriteRun); }

int sle_sample_ssaps_notify_performance_task(void *arg) { return run_task(arg, kNotifyRun); }

uint32_t sle_sample_performance_clean_server_recv_pkt_count(void) {
    g_server_recv_notification_pkt_count.store(0, std::memory_order_relaxed);
    g_server_recv_indication_pkt_count.store(0, std::memory_order_relaxed);
    return 0;
}

uint32_t sle_sample_performance_clean_client_recv_pkt_count(void) {
    g_client_recv_data_pkt_count.store(0, std::memory_order_relaxed);
    return 0;
}

void sle_sample_performance_ssaps_write_request_cbk(uint8_t server_id, uint16_t conn_id,
                                                    const ssaps_req_write_t *request, uint32_t status) {
    if (request == nullptr) {
        return;
    }
    const uint32_t count = g_client_recv_data_pkt_count.fetch_add(1, std::memory_order_relaxed) + 1;
    printf("sle sample performance server_id %d conn_id %d status %d recv pkt count %u, data_len %u \n", server_id,
           conn_id, static_cast<int>(status), count, static_cast<unsigned>(request->length));
    print_data(request->value, request->length);
}

void sle_sample_performance_ssapc_notification_cbk(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                                   uint32_t status) {
    if (value == nullptr) {
        return;
    }
    const uint32_t count = g_server_recv_notification_pkt_count.fetch_add(1, std::memory_order_relaxed) + 1;
    printf("sle sample performance notification recv client_id %d conn_id %d status %d pkt count %u, data_len %u\n",
           client_id, conn_id, static_cast<int>(status), count, static_cast<unsigned>(value->data_len));
    print_data(value->data, value->data_len);
}

void sle_sample_performance_ssapc_indication_cbk(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                                 uint32_t status) {
    if (value == nullptr) {
        return;
    }
    const uint32_t count = g_server_recv_indication_pkt_count.fetch_add(1, std::memory_order_relaxed) + 1;
    printf("sle sample performance indication recv client_id %d conn_id %d status %d pkt count %u, data_len %u\n",
           client_id, conn_id, static_cast<int>(status), count, static_cast<unsigned>(value->data_len));
    print_data(value->data, value->data_len);
}

uint32_t sle_sample_performance_reg_recv_cbks(void) {
    ssaps_callbacks_t server = {};
    server.write_request_cb = sle_sample_performance_ssaps_write_request_cbk;
    ssapc_callbacks_t client = {};
    client.notification_cb = sle_sample_performance_ssapc_notification_cbk;
    client.indication_cb = sle_sample_performance_ssapc_indication_cbk;
    const uint32_t server_ret = ssaps_register_callbacks(&server);
    return server_ret | ssapc_register_callbacks(&client);
}

}  // extern "C"
