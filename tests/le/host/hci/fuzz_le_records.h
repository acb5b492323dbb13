// What the LE host's fuzz targets share: the input's records after the flags
// byte, the framing every packet the host writes must have, taking the core
// down at the end of an input, and the frame of an input (Target, run_input).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "data/global_ram.h"
#include "fuzz_scheduler.h"
#include "fuzz_touch.h"
#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"

namespace le_fuzz {

// Calls fn(record) for every record {u16 length (little-endian); bytes}
// from data + 1 on, the last one cut to what is left; empty ones are skipped.
template <typename Fn>
void each_record(const uint8_t *data, size_t size, Fn fn) {
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t n = size_t(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        n = std::min(n, size - pos);
        const std::vector<uint8_t> rec(data + pos, data + pos + n);
        pos += n;
        if (!rec.empty()) fn(rec);
    }
}

// What is wrong with an H4 packet the host wrote (a command or ACL data
// whose length disagrees with its size, another type), or null.
inline const char *framing_fault(const uint8_t *packet, uint32_t length) {
    if (length < 1) return "host wrote an empty packet";
    if (packet[0] == 0x01) {
        if (length < 4 || packet[3] != length - 4) return "host wrote a command whose length disagrees with its size";
    } else if (packet[0] == 0x02) {
        if (length < 5 || uint32_t(packet[3] | (packet[4] << 8)) != length - 5)
            return "host wrote ACL data whose length disagrees with its size";
    } else {
        return "host wrote a packet of an unknown type";
    }
    return nullptr;
}

// A transport that swallows what the host writes and checks its framing;
// a fault goes to Fail (which does not return).
template <void (*Fail)(const char *)>
struct SwallowingTransport {
    static uint8_t get_type(uint32_t) { return 0; }
    static uint32_t startup(uint32_t, hci_receive_block_t *, void *, void *) { return 0; }
    static void shutdown(uint32_t) {}
    static uint32_t send(uint32_t, uint8_t *packet, uint32_t length, void *) {
        fuzz_support::touch(packet, length);
        if (const char *fault = framing_fault(packet, length)) Fail(fault);
        return 0;
    }
    static uint32_t start_sco(uint32_t) { return 0; }
    static void stop_sco(uint32_t) {}
    static constexpr hci_tl_ops_t kOps = {get_type, startup, shutdown, send, start_sco, stop_sco};

    // Hands n raw bytes (H4 type first) to the host's receive entry.
    static void deliver(uint32_t tl_id, const uint8_t *raw, size_t n) {
        auto *buf = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + n)));
        if (buf == nullptr) Fail("no memory for a packet");
        buf->length = uint16_t(n);
        buf->offset = 0;
        if (n != 0) std::memcpy(buf->data, raw, n);
        le::hci_tl_recv_data_buff(tl_id, buf);
    }
};

// The transport goes, then the core; false when the core outlived its end.
inline bool core_down(uint32_t tl_id, fsm_inst_t *own) {
    le::hci_tl_un_reg(tl_id);
    fuzz_support::settle(own);
    le::hci_done();
    fuzz_support::settle(own);
    return le::hci_fsminst == nullptr;
}

// ---- the frame of an input ----

inline const char *g_target = "fuzz_le";  // the running target's name
inline fsm_inst_t *g_own = nullptr;       // the target's own instance: it outlives the core's

[[noreturn]] inline void fail(const char *what) {
    std::fprintf(stderr, "%s: %s\n", g_target, what);
    std::abort();
}

inline void settle() { fuzz_support::settle(g_own); }

template <typename Fn>
void on_stack(Fn fn) {
    fuzz_support::on_scheduler(g_own, fn);
}

using Transport = SwallowingTransport<fail>;

// The layers above: every record they get is read to its length and freed.
inline void registrant(uint32_t length_shifted, void *, void *data, uint32_t) {
    fuzz_support::touch(data, length_shifted >> 16);
    mem_frees(data);
}

// One fuzz target: its transport, the registrant rows of the layers above,
// and its own steps.
struct Target {
    const char *name;
    uint32_t tl_id;
    std::span<const le::hci_cbk_row_t> rows;
    void (*once)();                                  // before the first input, or null
    void (*up)(uint8_t flags);                       // after the core and the transport are up
    void (*record)(std::span<const uint8_t> rec);    // one record
    void (*check)();                                 // the oracles, after every record
};

inline int quiet_log(uint32_t, const char *, ...) { return 0; }

// One input: a fresh core with the target's transport and rows, flags byte,
// every record followed by the oracles, the core down.
inline int run_input(const Target &t, const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        g_target = t.name;
        if (std::getenv("LE_FUZZ_LOG") == nullptr) h_logger_register(quiet_log);
        stack_timer_set_manual(1);
        init_schedule();
        g_own = fsm_inst_new_(nullptr);
        if (t.once != nullptr) t.once();
    }
    if (size == 0) return 0;
    le::hcih_init();
    le::hci_cbk_reg(t.rows.data(), uint32_t(t.rows.size()));
    le::hci_tl_reg(t.tl_id, &Transport::kOps);
    settle();
    t.up(data[0]);
    each_record(data, size, [&t](const std::vector<uint8_t> &rec) {
        t.record(rec);
        settle();
        t.check();
    });
    if (!core_down(t.tl_id, g_own)) fail("the core outlived its end");
    return 0;
}

}  // namespace le_fuzz
