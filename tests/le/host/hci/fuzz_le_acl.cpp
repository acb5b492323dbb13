// The LE host's links and ACL data path under sequences of controller
// packets and host steps, each input from a freshly started core with LE
// buffers and a transport that swallows what the host writes (and checks
// its framing).
//
// Input: byte 0 holds flags:
//   bit 0    controller-to-host flow control on (8 host buffers announced)
//   bits 1-2 the LE buffer length: 27, 64, 251 or 0 (a pool that cannot send)
//   bits 3-5 the LE buffer count, minus 1
// Then records, each a u16 length (little-endian) and that many bytes, the
// last one cut to what is left. A record's first byte says what it is:
//   0x02, 0x03, 0x04     a controller packet, H4 type included
//   0x20 peer            a reference to the LE link of peer 0-3
//   0x21 peer, 0x22 peer the release of that reference, a forced release
//   0x23 handle class tag report n(2)
//                        a frame of n bytes (at most 2048) on handle
//                        0x040, 0x041, 0x000 or 0xFFF, with that class, tag
//                        and release report bit
//   0x24                 time passes: every running stack timer expires
//   0x25 handle          hci_disconnect of that handle
// Other kinds are skipped.
//
// Oracles besides the sanitizers, after every step: a pool's credits never
// exceed the controller's count, nor do the packets its links have
// outstanding; the host-buffer count never exceeds the 8 announced; every
// frame handed to L2CAP is as long as its basic header says plus 4 and
// carries the handle of a link that is ready or disconnecting; every packet
// the host writes is well framed.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "data/buff.h"
#include "fuzz_le_records.h"
#include "fuzz_touch.h"
#include "hci/hci_acl.h"
#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "os/btos.h"
#include "sched/stack_timer.h"
#include "stack/bt_layers.h"

namespace {

constexpr uint32_t kTl = 6;
constexpr size_t kMaxPacket = 1100;
constexpr uint16_t kHostBuffers = 8;
constexpr uint16_t kHandles[4] = {0x040, 0x041, 0x000, 0xFFF};

using fuzz_support::touch;
using le_fuzz::fail;
using le_fuzz::on_stack;
using le_fuzz::registrant;

// ---- the controller side ----

void deliver(const uint8_t *raw, size_t n) { le_fuzz::Transport::deliver(kTl, raw, n); }

// ---- the layers above ----

const le::hci_cbk_row_t kRows[] = {
    {le::kKeyLeLink, registrant},   {le::kKeyAclReleased, registrant}, {le::kKeyScoData, registrant},
    {le::kKeyCommandError, registrant}, {le::kKeyCommandComplete, registrant},
};

// On the scheduler thread: L2CAP's receive entry.
void on_frame(buff_t *frame, uint8_t) {
    const auto *raw = reinterpret_cast<const uint8_t *>(frame);
    const uint16_t handle = uint16_t(raw[6] | (raw[7] << 8));
    const uint8_t *p = buff_data(frame);
    const size_t n = buff_len(frame);
    touch(p, n);
    if (n < 4 || size_t(p[0] | (p[1] << 8)) + 4 != n) fail("a frame whose length is not its header's");
    const le::hci_acl_link_t *link = le::hci_link_find_by_hdl(le::hci_local_find_by_id(0), handle);
    if (link == nullptr || (link->state != le::kLinkReady && link->state != le::kLinkDisconnecting))
        fail("a frame of a link that is not ready");
    btos_free(frame);
}

le::hci_acl_link_t *g_links[4];

bt_addr_t peer(uint8_t i) {
    bt_addr_t a{};
    const uint8_t bytes[6] = {0x10, 0x20, 0x30, 0x40, 0x50, uint8_t(0x60 + (i & 3))};
    std::memcpy(a.addr, bytes, 6);
    return a;
}

void frame(std::span<const uint8_t> body) {
    uint8_t h[6] = {};
    std::memcpy(h, body.data(), std::min<size_t>(body.size(), 6));
    const size_t n = std::min<size_t>(size_t(h[4] | (h[5] << 8)), 2048);
    buff_t *b = _buff_new_s(uint16_t(n + 4 + 8), 8);
    if (b == nullptr) fail("no buffer for a frame");
    uint8_t *d = buff_data(b);
    d[0] = uint8_t(n);
    d[1] = uint8_t(n >> 8);
    d[2] = 4;
    d[3] = 0;
    for (size_t i = 0; i < n; ++i) d[4 + i] = uint8_t(i);
    auto *raw = reinterpret_cast<uint8_t *>(b);
    raw[8] = uint8_t(h[1] % 3);
    raw[10] = (h[3] & 1) != 0 ? le::kAclReportRelease : 0;
    le::hci_acl_data_send(b, (uint32_t(h[2]) << 16) | kHandles[h[0] & 3], 0);
}

void record(std::span<const uint8_t> rec) {
    const uint8_t kind = rec[0];
    const uint8_t arg = rec.size() > 1 ? rec[1] : 0;
    switch (kind) {
        case 0x02:
        case 0x03:
        case 0x04: deliver(rec.data(), std::min(rec.size(), kMaxPacket)); break;
        case 0x20: {
            const bt_addr_t a = peer(arg);
            on_stack([&] { g_links[arg & 3] = le::hci_acl_link_ref(&a, le::kRefLe); });
            break;
        }
        case 0x21: le::hci_acl_link_un_ref(g_links[arg & 3]); break;
        case 0x22: le::hci_acl_link_kill(g_links[arg & 3]); break;
        case 0x23: frame(rec.subspan(1)); break;
        case 0x24: stack_timer_expire_all(); break;
        case 0x25: le::hci_disconnect(kHandles[arg & 3], 0x13); break;
        default: break;
    }
}

void check() {
    on_stack([] {
        le::hci_local_t *l = le::hci_local_find_by_id(0);
        if (l == nullptr) return;
        if (l->credits_le > l->le_num || l->credits_acl > l->acl_num) fail("credits above the controller's count");
        uint32_t out = 0;
        le::hci_context_t *ctx = le::hci_context();
        for (auto *k = static_cast<le::hci_acl_link_t *>(ctx->links.first); k != nullptr;
             k = static_cast<le::hci_acl_link_t *>(list_next(k))) {
            out += k->tx_outstanding;
        }
        if (out > l->le_num) fail("more packets outstanding than the controller has buffers");
        if (l->host_acl_num > kHostBuffers) fail("more host buffers than announced");
    });
}

void host_up(uint8_t flags) {
    for (auto &l : g_links) l = nullptr;
    static constexpr uint16_t kLens[4] = {27, 64, 251, 0};
    on_stack([&] {
        le::hci_local_t *l = le::hci_local_find_by_id(0);
        if (l == nullptr) fail("no controller record");
        l->tl_caps |= 1;
        l->le_len = kLens[(flags >> 1) & 3];
        l->credits_le = l->le_num = uint16_t(1 + ((flags >> 3) & 7));
        if ((flags & 1) != 0) {
            l->flags |= le::kLocalHostFlowControl;
            l->host_acl_num = l->host_acl_announced = kHostBuffers;
        }
    });
}

const le_fuzz::Target kTarget = {
    "fuzz_le_acl", kTl, kRows, [] { le::l2cap_acl_data_hook = on_frame; }, host_up, record, check};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return le_fuzz::run_input(kTarget, data, size);
}
