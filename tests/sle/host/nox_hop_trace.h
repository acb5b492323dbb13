// Benchmark helpers shared by a benchmark and the host process it drives:
// the recorder of the hop trace (os/hop_trace.h) and the raw ping records
// of the round-trip floor, which the peer answers at its HCI data handler
// (no transmission manager, no SSAP).
#pragma once

#include <time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "data/buff.h"
#include "hci/nox_hci_data.h"
#include "os/btos.h"
#include "os/hop_trace.h"
#include "tm/nox_tm.h"

namespace nox_hops {

// ---- the recorder ----

struct Hop {
    uint8_t id;
    int64_t ns;  // CLOCK_MONOTONIC: one clock for every process of the machine
};

inline int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline constexpr size_t kMaxHops = 512;
inline std::array<Hop, kMaxHops> g_hops;
inline std::atomic<unsigned> g_count{0};

inline void record(uint8_t hop) {
    const unsigned i = g_count.fetch_add(1, std::memory_order_relaxed);
    if (i < kMaxHops) g_hops[i] = Hop{hop, now_ns()};
}

inline void start() {
    g_count.store(0);
    hop_trace_set_hook(record);
}

// Stops recording; what was recorded, in order.
inline std::vector<Hop> stop() {
    hop_trace_set_hook(nullptr);
    const unsigned n = g_count.load() < kMaxHops ? g_count.load() : unsigned(kMaxHops);
    return {g_hops.begin(), g_hops.begin() + n};
}

// "id:ns id:ns ...", as a driver prints it and parse() reads it back.
inline std::string format(const std::vector<Hop> &hops) {
    std::string s;
    for (const Hop &h : hops) s += (s.empty() ? "" : " ") + std::to_string(h.id) + ":" + std::to_string(h.ns);
    return s;
}

inline std::vector<Hop> parse(const std::string &text) {
    std::vector<Hop> hops;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
        const size_t colon = item.find(':');
        if (colon == std::string::npos) continue;
        hops.push_back(Hop{uint8_t(std::stoul(item.substr(0, colon))), std::stoll(item.substr(colon + 1))});
    }
    return hops;
}

inline const char *name(uint8_t id) {
    switch (id) {
        case HOP_POST_EXTERNAL: return "post to the scheduler's ring";
        case HOP_POST_INTERNAL: return "post to the scheduler's internal list";
        case HOP_SCHED_RUN: return "scheduler takes the event";
        case HOP_NODE_WRITE: return "HCI write to the node";
        case HOP_NODE_READ: return "receive thread read a packet";
        case HOP_PROC_TAKE: return "processing thread took it";
        case HOP_TM_SEND: return "TM send";
        case HOP_TM_RECV: return "TM takes the received frame";
        case HOP_SSAP_RECV: return "SSAP dispatch";
        case HOP_SSAP_SLOT: return "SSAP client slot (application callback)";
        case HOP_TIMER_ADD: return "stack timer created";
        case HOP_TIMER_DEL: return "stack timer deleted";
        case HOP_SIM_RELAY: return "simulator relays the record to the peer";
        case HOP_APP: return "application calls";
        case HOP_APP + 1: return "application woken";
        default: return "?";
    }
}

// ---- ping records ----

// A raw record: {0xFFFF (no channel of the transmission manager), 'P', 'G',
// u32 sequence}, with the head room the HCI step writes its header into.
inline constexpr uint8_t kPingHead[] = {0xFF, 0xFF, 'P', 'G'};
inline constexpr uint16_t kPingLen = 8;
inline constexpr uint16_t kHeadRoom = 13;

inline bool is_ping(const nox_acb_data_t *r) {
    return r != nullptr && r->buf != nullptr && buff_len(r->buf) == kPingLen &&
           std::memcmp(buff_data(r->buf), kPingHead, sizeof kPingHead) == 0;
}

inline uint32_t ping_seq(const nox_acb_data_t *r) {
    uint32_t v = 0;
    std::memcpy(&v, buff_data(r->buf) + sizeof kPingHead, sizeof v);
    return v;
}

// Null without memory.
inline nox_acb_data_t *new_ping(uint16_t handle, uint32_t seq) {
    buff_t *b = _buff_new_s(uint16_t(kPingLen + kHeadRoom), kHeadRoom);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (b == nullptr || r == nullptr) {
        btos_free(b);
        btos_free(r);
        return nullptr;
    }
    std::memcpy(buff_data(b), kPingHead, sizeof kPingHead);
    std::memcpy(buff_data(b) + sizeof kPingHead, &seq, sizeof seq);
    *r = nox_acb_data_t{handle, 0, 0, 0, b};
    return r;
}

// The peer's HCI data handler: a ping goes back at once, in the record it
// came in; everything else goes on to the transmission manager.
inline void echo_or_tm(nox_acb_data_t *r) {
    if (!is_ping(r)) {
        nox_tm_data_recv(r);
        return;
    }
    r->channel = 0;
    r->priority = 0;
    nox_hci_async_data_send(r);
}

}  // namespace nox_hops
