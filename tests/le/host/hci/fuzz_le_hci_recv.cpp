// Received controller blocks through the LE host's receive entry into event
// handling and dispatch: the core's tables, a registrant table, and two sent
// commands waiting (one for Command Complete, one for its own LE sub-event).
// The controller initialisation queue runs alongside, so Command Complete
// answers to its opcodes reach the rows that store the controller's facts;
// those rows also see the raw input as an answer record. Then the sub-event
// programs on the raw input, both ways.
//
// Input: records [u8 read offset][u16 length][bytes], each a received block
// of exactly those bytes (an H4 type byte first, unless the offset skips
// it), as many as fit. After the records every sub-event program 0x01-0x14
// decodes the whole input and encodes it back as a record.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <vector>

#include "data/global_ram.h"
#include "hci/hci_cbk.h"
#include "hci/hci_coding.h"
#include "hci/hci_controller.h"
#include "hci/hci_core.h"
#include "hci/hci_local.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"

namespace {

constexpr uint32_t kTl = 3;

int quiet(uint32_t, const char *, ...) { return 0; }

uint8_t get_type(uint32_t) { return 0; }
uint32_t startup(uint32_t, hci_receive_block_t *, void *, void *) { return 0; }
void shutdown(uint32_t) {}
uint32_t send(uint32_t, uint8_t *packet, uint32_t length, void *) {
    // Touch every byte: a written packet must be wholly readable.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) sum = uint8_t(sum + packet[i]);
    (void)sum;
    return 0;
}
uint32_t start_sco(uint32_t) { return 0; }
void stop_sco(uint32_t) {}
const hci_tl_ops_t kOps = {get_type, startup, shutdown, send, start_sco, stop_sco};

void registrant(uint32_t length_shifted, void *, void *data, uint32_t) {
    const uint32_t n = length_shifted >> 16;
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; data != nullptr && i < n; ++i) sum = uint8_t(sum + static_cast<uint8_t *>(data)[i]);
    (void)sum;
    mem_frees(data);
}
const le::hci_cbk_row_t kRows[] = {{0x65, registrant}, {0x5E, registrant}, {0x4A, registrant},
                                   {0x0E, registrant}, {0x40, registrant}, {0xB0, registrant}};
const le::hci_cbk_row_t kReports[] = {{0x42, registrant}};

int g_owner;
int g_init_owner;

void init_done(void *, void *, void *, uint32_t) {}

using Row = void (*)(le::hci_local_t *, void *, uint32_t);
constexpr Row kInitRows[] = {
    le::hci_op_reset,
    le::hci_op_read_local_version_information,
    le::hci_op_read_local_supported_commands,
    le::hci_op_read_local_supported_features,
    le::hci_op_read_buffer_size,
    le::hci_op_read_bd_addr,
    le::hci_op_le_read_local_supported_features,
    le::hci_op_le_read_buffer_size,
    le::hci_op_le_read_white_list_size,
    le::hci_op_le_read_supported_states,
    le::hci_op_le_read_resolving_list_size,
    le::hci_op_le_rand,
    le::hci_op_le_read_maximum_advertising_data_length,
    le::hci_op_le_read_number_of_supported_advertising_sets,
    le::hci_op_le_read_periodic_avertiser_list_size,
};

// Runs fn on the scheduler thread and waits.
template <typename F>
void on_stack(F fn) {
    struct Job {
        F *fn;
        std::binary_semaphore done{0};
    } job{&fn};
    fsm_event_func_external(
        le::hci_fsminst,
        [](fsm_inst_t *inst, uint8_t, void *d) {
            auto *j = static_cast<Job *>(d);
            if (inst != nullptr) (*j->fn)();
            j->done.release();
        },
        [](fsm_inst_t *, uint8_t, void *d) { static_cast<Job *>(d)->done.release(); }, &job, 1);
    job.done.acquire();
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    h_logger_register(quiet);  // the runtime's codec lines; the LE lines go to standard output
    stack_timer_set_manual(1);
    init_schedule();
    le::hcih_init();
    le::hci_cbk_reg(kRows, std::size(kRows));
    le::hci_cbk_reg(kReports, 1);
    le::hci_tl_reg(kTl, &kOps);
    on_stack([] {});
}

void *copy(const std::vector<uint8_t> &b) {
    void *p = btos_new(uint32_t(b.size()));
    std::memcpy(p, b.data(), b.size());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    // Two commands waiting: LE Set Scan Parameters (Command Complete) and
    // LE Read Remote Features (its sub-event, index 0x44).
    le::hci_cmd_send_func(nullptr, copy(std::vector<uint8_t>(8, 0)), 0x0008200Bu);
    le::hci_cmd_send_func(&g_owner, copy({0x40, 0x00}), 0x4402A016u);
    le::hci_controller_init(init_done, &g_init_owner, 0);
    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t offset = data[pos];
        size_t n = size_t(data[pos + 1] | (data[pos + 2] << 8));
        pos += 3;
        if (n > size - pos) n = size - pos;
        auto *buf = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + n)));
        if (buf == nullptr) break;
        buf->length = uint16_t(n);
        buf->offset = offset;
        if (n != 0) std::memcpy(buf->data, data + pos, n);
        le::hci_tl_recv_data_buff(kTl, buf);
        pos += n;
    }
    // Everything posted has run; what is still queued goes, and the
    // controller record starts the next input as it started this one.
    on_stack([&] {
        le::hci_local_t *local = le::hci_local_find_by_id(0);
        if (local == nullptr) return;
        // The rows on the raw input as an answer record of exactly its length.
        for (Row row : kInitRows) {
            std::vector<uint8_t> answer(data, data + size);
            row(local, answer.empty() ? nullptr : answer.data(), uint32_t(answer.size()));
        }
        le::hci_command_remove_by_context(local, &g_init_owner, 260);
        le::hci_command_remove_by_context(local, &g_owner, 260);
        le::hci_command_remove_by_context(local, nullptr, 260);
        local->credits = 1;
        local->credits_granted = 1;
        std::memset(local->sup_cmds, 0xFF, sizeof local->sup_cmds);
    });
    for (uint8_t sub = 0x01; sub <= 0x14; ++sub) {
        const uint8_t *prog = le::hci_coding_program(uint8_t(0x40 + sub));
        const uint32_t n = le::hci_coding_len(data, data + size, prog, 0);
        std::vector<uint8_t> rec(n);
        const uint32_t w = le::hci_coding(data, data + size, rec.data(), prog, 0);
        if (w > n) abort();
        std::vector<uint8_t> wire(size + 1);
        const uint32_t e = le::hci_coding(data, data + size, wire.data(), prog, le::kCodingEncode);
        if (e > size) abort();
    }
    return 0;
}
