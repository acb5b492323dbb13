// GAP over a transport with no socket: for each input GAP comes up, the
// transport registers through it, an asynchronous execute and two
// asynchronous vendor commands wait, one synchronous execute context (made
// through the internal API, with a 4-byte result buffer) waits, and an
// indication callback listens. The input's records then interleave received
// blocks with GAP requests; at the end the transport goes and GAP shuts down,
// which completes whatever still waits.
//
// Input: records [u8 kind][u16 length][bytes], as many as fit:
//   0 received block (H4 bytes)          1 execute: u32 word, parameters
//   2 vendor: u8 event index, u16 opcode, parameters
//   3 register the transport             4 unregister the transport
//   5 register indication: i8 event      6 unregister indication: i8 event
//   7 reset (asynchronous)
//   8 pair: 9-byte request             9 encrypt: 9-byte request
//   10 disconnect: u16 handle          11 kill: u16 handle
//   12 read the peer's Appearance (an asynchronous context): 8-byte address
//   13 a GATT result for the last Appearance read: u8 kind, record
//   14 set the local name: the bytes   15 set the local Appearance: u16
#include <stddef.h>
#include <stdint.h>

#include <cstring>

#include "data/global_ram.h"
#include "fuzz_scheduler.h"
#include "fuzz_touch.h"
#include "gap/gap_api.h"
#include "gap/gap_link.h"
#include "gatt/gatt_server.h"
#include "hci/hci_core.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"

namespace {

constexpr uint32_t kTl = 4;

int quiet(uint32_t, const char *, ...) { return 0; }

uint8_t get_type(uint32_t) { return 0; }
uint32_t startup(uint32_t, hci_receive_block_t *, void *, void *) { return 0; }
void shutdown(uint32_t) {}
uint32_t send(uint32_t, uint8_t *packet, uint32_t length, void *) {
    fuzz_support::touch(packet, length);
    return 0;
}
uint32_t start_sco(uint32_t) { return 0; }
void stop_sco(uint32_t) {}
const hci_tl_ops_t kOps = {get_type, startup, shutdown, send, start_sco, stop_sco};

int g_ctx;
fsm_inst_t *g_own = nullptr;  // the fuzzer's barrier instance

void execute_done(void *, uint16_t, void *result) {
    if (const auto *r = static_cast<const le::gap_execute_result_t *>(result)) fuzz_support::touch(r->data, r->length);
}
void vendor_done(void *, uint16_t status, void *result) {
    // The rebuilt event: at least its two head bytes when there is one.
    if (result != nullptr && status == 0) fuzz_support::touch(result, 2);
}
void status_done(void *, uint16_t, void *) {}
uint32_t indication(void *, int32_t, void *data, uint32_t length) {
    fuzz_support::touch(data, length);
    return 0;
}

template <size_t N>
void padded(uint8_t (&out)[N], const uint8_t *p, size_t n) {
    std::memset(out, 0, N);
    if (n != 0) std::memcpy(out, p, n < N ? n : N);
}

// A GATT result handed to the Appearance read's result function on the
// scheduler thread, as the client would.
struct GattResult {
    uint8_t kind;
    uint32_t length;
    uint8_t bytes[64];
};

void feed_gatt(fsm_inst_t *inst, uint8_t, void *data) {
    auto *r = static_cast<GattResult *>(data);
    const le::GattStandInSeen seen = le::gatt_stand_in_seen();
    if (inst != nullptr && seen.reads != 0 && seen.read.fn != nullptr) {
        seen.read.fn(r->kind, r->bytes, r->length, seen.read.user);
    }
    btos_free(r);
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    h_logger_register(quiet);
    stack_timer_set_manual(1);
    init_handle();
    init_schedule();
    le::hcih_init();
    g_own = fsm_inst_new_(nullptr);
}

void receive(const uint8_t *bytes, size_t n) {
    auto *buf = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + n)));
    if (buf == nullptr) return;
    buf->length = uint16_t(n);
    buf->offset = 0;
    if (n != 0) std::memcpy(buf->data, bytes, n);
    le::hci_tl_recv_data_buff(kTl, buf);
}

void link_request(uint8_t kind, const uint8_t *p, size_t n) {
    le::gap_conn_req_t req{};
    padded(reinterpret_cast<uint8_t(&)[sizeof req]>(req), p, n);
    const uint16_t handle = n >= 2 ? uint16_t(p[0] | (p[1] << 8)) : 0;
    switch (kind) {
        case 8: le::gap_pair_devicea(&g_ctx, &req, status_done); break;
        case 9: le::gap_encrypt_linka(&g_ctx, &req, status_done); break;
        case 10: le::gap_disconnect(handle); break;
        case 11: le::gap_kill(handle); break;
        case 12: {
            // Asynchronous, so that an unanswered read never blocks the input.
            const uint32_t op = (uint32_t(le::kGapOpReadAppearance) << 8) | le::kGapOpAsync;
            le::gap_context_t *ctx = le::gaph_create_context(&g_ctx, op, &req.peer, sizeof req.peer,
                                                             reinterpret_cast<void *>(status_done));
            if (ctx != nullptr) le::gap_post(le::gaph_get_le_device_appearance, le::gaph_fsm_free_context_arg, ctx);
            break;
        }
        case 13: {
            auto *r = static_cast<GattResult *>(btos_new(sizeof(GattResult)));
            if (r == nullptr) break;
            r->kind = n > 0 ? p[0] : 0;
            r->length = n > 1 ? uint32_t(n - 1 < sizeof r->bytes ? n - 1 : sizeof r->bytes) : 0;
            if (r->length != 0) std::memcpy(r->bytes, p + 1, r->length);
            le::gap_post(feed_gatt, feed_gatt, r);
            break;
        }
        case 14: {
            char name[250];
            padded(reinterpret_cast<uint8_t(&)[sizeof name]>(name), p, n);
            le::gap_set_local_name(name, uint32_t(n));
            break;
        }
        case 15: le::gap_le_set_local_appearance(&g_ctx, handle, status_done); break;
    }
}

void request(uint8_t kind, const uint8_t *p, size_t n) {
    if (kind % 16 >= 8) {
        link_request(uint8_t(kind % 16), p, n);
        return;
    }
    switch (kind % 8) {
        case 0: receive(p, n); break;
        case 1: {
            uint32_t word = 0;
            if (n < 4) break;
            std::memcpy(&word, p, 4);
            le::gap_execute_commanda(&g_ctx, word, n > 4 ? p + 4 : nullptr, uint32_t(n - 4), execute_done);
            break;
        }
        case 2:
            if (n < 3) break;
            le::gap_vendor_commanda(&g_ctx, p[0], uint16_t(p[1] | (p[2] << 8)), n > 3 ? p + 3 : nullptr,
                                    uint32_t(n - 3), vendor_done);
            break;
        case 3: le::gap_register_transport_layer(kTl, &kOps, nullptr); break;
        case 4: le::gap_unregister_transport_layer(kTl); break;
        case 5: le::gap_register_ind_cbk(&g_ctx, n > 0 ? int8_t(p[0]) : -1, indication); break;
        case 6: le::gap_unregister_ind_cbk(&g_ctx, n > 0 ? int8_t(p[0]) : -1, indication); break;
        case 7: le::gap_reset_hardwarea(&g_ctx, status_done); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    le::gap_init();
    le::gap_register_transport_layer(kTl, &kOps, nullptr);
    le::gap_register_ind_cbk(&g_ctx, -1, indication);
    const uint8_t scan[8] = {1, 0x10, 0, 0x10, 0, 0, 0, 0};
    le::gap_execute_commanda(&g_ctx, 0x0008200B, scan, sizeof scan, execute_done);
    const uint8_t vp[2] = {1, 2};
    le::gap_vendor_commanda(&g_ctx, 0x40, 0xFC32, vp, sizeof vp, vendor_done);
    le::gap_vendor_commanda(&g_ctx, 0x0D, 0xFC33, vp, sizeof vp, vendor_done);
    // A synchronous context with a small buffer, waited for at the end.
    uint16_t sync_status = le::kGapNotUp;
    uint8_t small[4];
    le::gap_context_t *sync = le::gaph_create_context(&sync_status, uint32_t(le::kGapOpExecute) << 8, nullptr, 0,
                                                       small, sizeof small);
    wait_handle_t *handle = nullptr;
    if (sync != nullptr) {
        sync->word = le::kGapReadBdAddrWord;
        handle = static_cast<wait_handle_t *>(sync->waiter);
        le::gap_post(le::gaph_execute_command, le::gaph_fsm_free_context_arg, sync);
    }

    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t kind = data[pos];
        size_t n = size_t(data[pos + 1] | (data[pos + 2] << 8));
        pos += 3;
        if (n > size - pos) n = size - pos;
        request(kind, data + pos, n);
        pos += n;
    }
    fuzz_support::settle(g_own);
    // The transport goes (its commands end with 260), then GAP.
    le::gap_unregister_transport_layer(kTl);
    le::gap_done();
    fuzz_support::settle(g_own);
    if (handle != nullptr) {
        bth_wait_handle(handle);
        list_node_free(sync);
    }
    return 0;
}
