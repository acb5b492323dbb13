// Arbitrary controller packets through the receive dispatcher and the event
// decoding, with a command waiting in the queue so completions, refusals and
// the event tables all run. No node: the packets enter where the processing
// thread hands them over.
#include <stddef.h>
#include <stdint.h>

#include <semaphore>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "transport/nox_adapter.h"
#include "hci/nox_hci.h"
#include "managers/nox_manager.h"
#include "sched/wait_handle.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

std::binary_semaphore g_done{0};

void barrier(fsm_inst_t *, uint8_t, void *) { g_done.release(); }

// Waits until the scheduler has run everything posted before (the ring is
// served after the internal list, in order).
void settle() {
    fsm_event_func_external(hci_fsminst, barrier, barrier, nullptr, 1);
    g_done.acquire();
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    h_logger_register(quiet);
    init_handle();
    init_schedule();
    nox_hci_fsm_inst();
    nox_manager_init();
    nox_post_stack_event(nox_stack_init, nullptr);
    settle();
}

struct Cmd {
    uint32_t op_index;
    uint8_t type;
};
constexpr Cmd kCmds[] = {
    {0x0402, 27},
    {0x0406, 29},
    {0x040A, 21},
    {0x0C06, 3},
    {0x0C07, 4},
    {0x1C07, 40},
    {0x0408, 42},
    {0xFF9801, NOX_CFM_NONE},
    {0x00118000u | 0x1C03, NOX_CFM_NONE},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    if (size == 0 || size > SLE_MAX_PACKET + 1) return 0;
    if (nox_hci_get_command_list_head() == nullptr) {
        const Cmd &c = kCmds[data[0] % (sizeof kCmds / sizeof kCmds[0])];
        nox_hci_cmd_t *node = pack_hci_nox_par(c.op_index, c.type);
        if (node != nullptr) nox_hci_cmd_send_proc(node, nullptr, 0, data[0]);
    }
    const uint8_t *pkt = data + 1;
    const size_t n = size - 1;
    auto *buf = static_cast<nox_hci_rx_buf_t *>(btos_new(uint32_t(sizeof(nox_hci_rx_buf_t) + n + 1)));
    if (buf == nullptr) return 0;
    if (n != 0) memcpy_s(buf->data, n, pkt, n);
    buf->end = uint16_t(n);
    buf->offset = 0;
    hci_tl_recv_data_buff(0, buf);
    settle();
    return 0;
}
