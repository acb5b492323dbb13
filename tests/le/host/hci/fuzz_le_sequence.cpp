// The LE arbiter and LE events under sequences of controller packets and
// requests from above, each input from a freshly started core.
//
// Input: byte 0 holds flags:
//   bit 0    LE features bit 12 (LE Extended Advertising)
//   bit 1    sparse LE states (only advertising and scanning alone)
// Then records, each a u16 length (little-endian) and that many bytes, the
// last one cut to what is left. A record's first byte says what it is:
//   0x02, 0x04           a controller packet, H4 type included
//   0x10 en type limited kind filter     le_set_advertise
//   0x11 en type limited kind            le_set_scan
//   0x12 en [16 bytes]   le_ext_set_advertise (a record when 16 bytes follow)
//   0x13 en [12 bytes [6 bytes]]         le_ext_set_scan
//   0x20 peer            a reference to the LE link of peer 0-3
//   0x21 peer            its release
//   0x24                 time passes: every running stack timer expires
//   0x25 handle          hci_disconnect of handle 0x040 + (handle & 3)
//   0x30 status          every sent command is answered: Command Status for
//                        those that complete with their own event, Command
//                        Complete {status} for the others
// Other kinds are skipped.
//
// Oracles besides the sanitizers, after every record: current is 0-4 or a
// transit value (0x80 | from << 3 | to, 0x40 | from << 3 | to, or 0x60);
// above 63 an enable or disable is queued or outstanding, and at most one
// of them except at 0x60; at 1 a create-connection command or a connecting
// link exists.
#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_le_records.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "sched/stack_timer.h"

namespace {

constexpr uint32_t kTl = 7;
constexpr size_t kMaxPacket = 300;

using le_fuzz::fail;
using le_fuzz::on_stack;
using le_fuzz::registrant;
using le_fuzz::settle;

// ---- the controller side ----

void deliver(const uint8_t *raw, size_t n) { le_fuzz::Transport::deliver(kTl, raw, n); }

// ---- the layers above ----

const le::hci_cbk_row_t kRows[] = {
    {le::kKeyLeLink, registrant},         {le::kKeyRemoteChanged, registrant},
    {le::kKeyArbiterReport, registrant},  {le::kKeyCommandError, registrant},
    {le::kKeyCommandComplete, registrant},
};

le::hci_acl_link_t *g_links[4];

bt_addr_t peer(uint8_t i) {
    bt_addr_t a{};
    const uint8_t bytes[6] = {0x10, 0x20, 0x30, 0x40, 0x50, uint8_t(0x60 + (i & 3))};
    std::memcpy(a.addr, bytes, 6);
    return a;
}

uint8_t at(std::span<const uint8_t> rec, size_t i) { return i < rec.size() ? rec[i] : 0; }

bool own_event(uint16_t opcode) {
    return opcode == le::kOpLeCreateConnection || opcode == le::kOpLeExtendedCreateConnection ||
           opcode == le::kOpLeEnableEncryption || opcode == 0x2016 || opcode == le::kOpDisconnect;
}

void answer_all(uint8_t st) {
    std::vector<uint16_t> sent;
    on_stack([&] {
        le::hci_local_t *l = le::hci_local_find_by_id(0);
        if (l == nullptr) return;
        for (auto *n = static_cast<hci_command_node_t *>(l->commands.first); n != nullptr && n != l->pending;
             n = static_cast<hci_command_node_t *>(list_next(n))) {
            if (n->status_seen == 0) sent.push_back(n->opcode);
        }
    });
    for (uint16_t op : sent) {
        if (std::getenv("LE_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "  answer %04x\n", op);
        if (own_event(op)) {
            const uint8_t ev[] = {0x04, 0x0F, 4, st, 1, uint8_t(op), uint8_t(op >> 8)};
            deliver(ev, sizeof ev);
        } else {
            const uint8_t ev[] = {0x04, 0x0E, 4, 1, uint8_t(op), uint8_t(op >> 8), st};
            deliver(ev, sizeof ev);
        }
        settle();
    }
}

void record(std::span<const uint8_t> rec) {
    const uint8_t kind = rec[0];
    if (std::getenv("LE_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "record 0x%x len %zu\n", kind, rec.size());
    const uint8_t arg = at(rec, 1);
    switch (kind) {
        case 0x02:
        case 0x04: deliver(rec.data(), std::min(rec.size(), kMaxPacket)); break;
        case 0x10: le::le_set_advertise(arg, at(rec, 2), at(rec, 3), at(rec, 4), at(rec, 5)); break;
        case 0x11: le::le_set_scan(arg, at(rec, 2), at(rec, 3), at(rec, 4)); break;
        case 0x12: {
            le::le_adv_params_t p{};
            const bool has = rec.size() >= 2 + sizeof p;
            if (has) std::memcpy(&p, rec.data() + 2, sizeof p);
            le::le_ext_set_advertise(has ? &p : nullptr, arg);
            break;
        }
        case 0x13: {
            le::le_scan_params_pending_t p{};
            le::le_ext_scan_enable_t e{};
            const bool has_p = rec.size() >= 2 + sizeof p;
            const bool has_e = rec.size() >= 2 + sizeof p + sizeof e;
            if (has_p) std::memcpy(&p, rec.data() + 2, sizeof p);
            if (has_e) std::memcpy(&e, rec.data() + 2 + sizeof p, sizeof e);
            le::le_ext_set_scan(has_p ? &p : nullptr, has_e ? &e : nullptr, arg);
            break;
        }
        case 0x20: {
            const bt_addr_t a = peer(arg);
            on_stack([&] { g_links[arg & 3] = le::hci_acl_link_ref(&a, le::kRefLe); });
            break;
        }
        case 0x21:
            le::hci_acl_link_un_ref(g_links[arg & 3]);
            g_links[arg & 3] = nullptr;
            break;
        case 0x24: stack_timer_expire_all(); break;
        case 0x25: le::hci_disconnect(uint16_t(0x040 + (arg & 3)), 0x13); break;
        case 0x30: answer_all(arg); break;
        default: break;
    }
}

bool transit_ok(uint8_t c) {
    if (c <= 4) return true;
    if (c == le::kArbBothOff) return true;
    if ((c & 0xC0) != le::kArbEnabling && (c & 0xC0) != le::kArbDisabling) return false;
    return ((c >> 3) & 7) <= 4 && (c & 7) <= 4;
}

void check() {
    on_stack([] {
        le::hci_local_t *l = le::hci_local_find_by_id(0);
        if (l == nullptr) return;
        const uint8_t c = l->le_arbiter[le::kArbCurrent];
        if (std::getenv("LE_FUZZ_TRACE") != nullptr) {
            std::fprintf(stderr, "  current 0x%x target 0x%x flags 0x%x:", c, l->le_arbiter[0], unsigned(l->flags));
            for (auto *n = static_cast<hci_command_node_t *>(l->commands.first); n != nullptr;
                 n = static_cast<hci_command_node_t *>(list_next(n)))
                std::fprintf(stderr, " %04x%s", n->opcode, n == l->pending ? "*" : "");
            std::fprintf(stderr, "\n");
        }
        if (!transit_ok(c)) fail("current is no state");
        unsigned enables = 0, creates = 0;
        for (auto *n = static_cast<hci_command_node_t *>(l->commands.first); n != nullptr;
             n = static_cast<hci_command_node_t *>(list_next(n))) {
            enables += n->opcode == le::kOpLeSetAdvertisingEnable || n->opcode == le::kOpLeSetScanEnable ||
                       n->opcode == le::kOpLeSetExtendedScanEnable;
            creates += n->opcode == le::kOpLeCreateConnection || n->opcode == le::kOpLeExtendedCreateConnection;
        }
        if (c > le::kArbChangeAwaited && enables == 0) {
            std::fprintf(stderr, "current 0x%x target 0x%x, commands:", c, l->le_arbiter[0]);
            for (auto *n = static_cast<hci_command_node_t *>(l->commands.first); n != nullptr;
                 n = static_cast<hci_command_node_t *>(list_next(n)))
                std::fprintf(stderr, " %04x", n->opcode);
            std::fprintf(stderr, "\n");
            fail("a change awaits a result no command will give");
        }
        if (c > le::kArbChangeAwaited && c != le::kArbBothOff && enables > 1) fail("two enables at once");
        if (c == le::kArbInitiating && creates == 0) {
            bool connecting = false;
            le::hci_context_t *ctx = le::hci_context();
            for (auto *k = static_cast<le::hci_acl_link_t *>(ctx->links.first); k != nullptr;
                 k = static_cast<le::hci_acl_link_t *>(list_next(k))) {
                connecting = connecting || (k->state & le::kLinkStateConnecting) != 0;
            }
            if (!connecting) fail("initiating with nothing to connect");
        }
    });
}

void host_up(uint8_t flags) {
    for (auto &l : g_links) l = nullptr;
    on_stack([&] {
        le::hci_local_t *l = le::hci_local_find_by_id(0);
        if (l == nullptr) fail("no controller record");
        l->tl_caps |= 1;
        l->le_len = 27;
        l->credits_le = l->le_num = 4;
        if ((flags & 1) != 0) l->le_features[1] |= 0x10;
        static constexpr uint8_t kFull[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
        static constexpr uint8_t kSparse[8] = {0x7F, 0x00, 0x00, 0x00, 0, 0, 0, 0};
        std::memcpy(l->le_states, (flags & 2) != 0 ? kSparse : kFull, 8);
    });
}

const le_fuzz::Target kTarget = {"fuzz_le_sequence", kTl, kRows, nullptr, host_up, record, check};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return le_fuzz::run_input(kTarget, data, size);
}
