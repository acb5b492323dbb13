// LE addresses under input-made remote records, addresses and list
// operations, each input from a freshly started core whose transport
// swallows what the host writes (and checks its framing); the controller's
// answers are records of the input.
//
// Input: byte 0: bits 0-2 the accept-list size, bits 3-5 the resolving-list
// size. Then records, each a u16 length (little-endian) and that many bytes,
// the last one cut to what is left. A record's first byte says what it is:
//   0x01 addr(6) type irk(16)  a bonded record with that identity and IRK
//   0x02 addr(6) type          an address through the classes, comparisons
//                              and look-ups
//   0x03 i prand(3)            an RPA of bonded record i's IRK, the same way
//   0x10/0x11 addr(6) type     accept-list add / remove
//   0x12 at_once               accept-list clear
//   0x13 addr(6) type irk(16)  resolving-list add (the local IRK all 0x11)
//   0x14 addr(6) type, 0x15 at_once   resolving-list remove / clear
//   0x16 byte                  every link's LE feature byte 0 becomes byte
//   0x20 kind mode renew       own address (le_local_set_own_addr)
//   0x24                       every running stack timer expires
//   0x30 rest                  a controller packet: the rest, H4 type first
// Other kinds are skipped.
//
// Oracles besides the sanitizers, after every step: smp_compare_addr is
// symmetric over the input's addresses and the records' ones; the host copy
// holds at most accept_size accept entries and resolving_size resolving
// ones; every node carries a list bit; le_get_white_list's count equals the
// nodes it copied.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "data/global_ram.h"
#include "fuzz_le_records.h"
#include "fuzz_touch.h"
#include "hci/hci_addr.h"
#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "hci/hci_link.h"
#include "hci/hci_remote.h"
#include "os/btos.h"
#include "sched/stack_timer.h"
#include "smp/smp_crypto.h"

namespace {

constexpr uint32_t kTl = 7;
constexpr size_t kMaxPacket = 300;
constexpr size_t kMaxAddrs = 16;

using fuzz_support::touch;
using le_fuzz::fail;
using le_fuzz::on_stack;
using le_fuzz::registrant;

void deliver(const uint8_t *raw, size_t n) { le_fuzz::Transport::deliver(kTl, raw, n); }

const le::hci_cbk_row_t kRows[] = {
    {le::kKeyCommandError, registrant}, {le::kKeyCommandComplete, registrant}, {le::kKeyLeLink, registrant},
    {le::kKeyRemoteChanged, registrant},
};

std::vector<bt_addr_t> g_addrs;  // addresses the input used

// A record's bytes after its kind, zero-filled past its end.
struct Bytes {
    uint8_t b[32] = {};
    explicit Bytes(std::span<const uint8_t> rec) {
        std::memcpy(b, rec.data() + 1, std::min<size_t>(rec.size() - 1, sizeof b));
    }
    bt_addr_t addr() const {
        bt_addr_t a{};
        std::memcpy(a.addr, b, 6);
        a.type = uint8_t(b[6] & 3);
        return a;
    }
};

void remember(const bt_addr_t &a) {
    if (g_addrs.size() >= kMaxAddrs) g_addrs.erase(g_addrs.begin());
    g_addrs.push_back(a);
}

void bonded(const Bytes &in) {
    const bt_addr_t a = in.addr();
    on_stack([&] {
        le::hci_remote_t *r = le::hci_remote_find_create(a.addr, a.type, le::kCapLe | le::kCapKeep);
        if (r == nullptr) return;
        if (r->le_keys == nullptr) r->le_keys = static_cast<smp_key_base_t *>(btos_new(sizeof(smp_key_base_t)));
        if (r->le_keys == nullptr) fail("no memory for keys");
        std::memset(r->le_keys, 0, sizeof(smp_key_base_t));
        r->le_keys->key_flags = le::kPeerIrkKnown;
        std::memcpy(r->le_keys->irk, in.b + 7, 16);
    });
    remember(a);
}

void look_up(const bt_addr_t &a) {
    remember(a);
    on_stack([&] {
        touch(&a, sizeof a);
        (void)le::le_addr_type_get(a.addr, a.type);
        le::hci_remote_t *found = le::hci_remote_find_by_addr(&a);
        if (found != nullptr) touch(found, sizeof *found);
        for (auto *r = static_cast<le::hci_remote_t *>(le::hci_context()->remotes.first); r != nullptr;
             r = static_cast<le::hci_remote_t *>(list_next(r))) {
            le::hci_remote_t *res = le::le_remote_resolve_rpa(&a, r);
            if (res != nullptr && res != r) fail("resolution gave another record");
        }
    });
}

void rpa_of_record(const Bytes &in) {
    bt_addr_t a{};
    a.type = 1;
    bool made = false;
    on_stack([&] {
        uint32_t i = in.b[0];
        auto *r = static_cast<le::hci_remote_t *>(le::hci_context()->remotes.first);
        for (; r != nullptr && i != 0; --i) r = static_cast<le::hci_remote_t *>(list_next(r));
        if (r == nullptr || r->le_keys == nullptr) return;
        const uint8_t prand[3] = {in.b[1], in.b[2], uint8_t((in.b[3] & 0x3F) | 0x40)};
        le::smp_calc_resolvable_private_addr(r->le_keys->irk, 16, prand, 3, a.addr, 6);
        made = true;
    });
    if (made) look_up(a);
}

void record(std::span<const uint8_t> rec) {
    const uint8_t kind = rec[0];
    const Bytes in(rec);
    const bt_addr_t a = in.addr();
    switch (kind) {
        case 0x01: bonded(in); break;
        case 0x02: look_up(a); break;
        case 0x03: rpa_of_record(in); break;
        case 0x10: on_stack([&] { le::le_white_list_add(&a); }); remember(a); break;
        case 0x11: on_stack([&] { le::le_white_list_remove(&a); }); break;
        case 0x12: on_stack([&] { le::le_white_list_clear(in.b[0] & 1); }); break;
        case 0x13: {
            uint8_t local_irk[16];
            std::memset(local_irk, 0x11, sizeof local_irk);
            on_stack([&] { le::le_resolving_list_add(&a, in.b + 7, 16, local_irk, 16); });
            remember(a);
            break;
        }
        case 0x14: on_stack([&] { le::le_resolving_list_remove(&a); }); break;
        case 0x15: on_stack([&] { le::le_resolving_list_clear(in.b[0] & 1); }); break;
        case 0x16:
            on_stack([&] {
                for (auto *l = static_cast<le::hci_acl_link_t *>(le::hci_context()->links.first); l != nullptr;
                     l = static_cast<le::hci_acl_link_t *>(list_next(l)))
                    l->le_features[0] = in.b[0];
            });
            break;
        case 0x20:
            on_stack([&] {
                le::hci_local_t *l = le::hci_local_find_by_id(0);
                (void)le::le_local_set_own_addr(l, uint8_t(in.b[0] % 5), uint8_t(in.b[1] % 3), in.b[2] & 1);
            });
            break;
        case 0x24: stack_timer_expire_all(); break;
        case 0x30: deliver(rec.data() + 1, std::min(rec.size() - 1, kMaxPacket)); break;
        default: break;
    }
}

void check() {
    on_stack([] {
        le::hci_local_t *l = le::hci_local_find_by_id(0);
        if (l == nullptr) return;
        std::vector<bt_addr_t> all = g_addrs;
        for (auto *r = static_cast<le::hci_remote_t *>(le::hci_context()->remotes.first); r != nullptr;
             r = static_cast<le::hci_remote_t *>(list_next(r))) {
            all.push_back(r->id_addr);
            all.push_back(r->cur_addr);
        }
        for (const bt_addr_t &x : all)
            for (const bt_addr_t &y : all)
                if (le::smp_compare_addr(&x, &y) != le::smp_compare_addr(&y, &x)) fail("comparison not symmetric");
        uint32_t nodes = 0;
        for (auto *n = static_cast<le::hci_addr_node_t *>(l->addr_nodes.first); n != nullptr;
             n = static_cast<le::hci_addr_node_t *>(list_next(n))) {
            if (n->lists == 0) fail("a node without a list bit");
            ++nodes;
        }
        const uint32_t accept = le::le_controller_addr_node_list_count(l, le::kListAccept);
        if (accept > l->accept_size) fail("more accept entries than the list holds");
        if (le::le_controller_addr_node_list_count(l, le::kListResolving) > l->resolving_size)
            fail("more resolving entries than the list holds");
        le::le_white_list_t wl{};
        le::le_get_white_list(&wl);
        if (wl.count != std::min<uint32_t>(accept, le::kAddrListCopyMax) || (wl.count == 0) != (wl.nodes == nullptr))
            fail("the copy's count is not what it copied");
        for (uint8_t i = 0; i < wl.count; ++i)
            if ((wl.nodes[i].lists & le::kListAccept) == 0) fail("a copied node is not on the accept list");
        touch(wl.nodes, uint32_t(wl.count) * sizeof(le::hci_addr_node_t));
        btos_free(wl.nodes);
    });
}

void host_up(uint8_t flags) {
    g_addrs.clear();
    on_stack([&] {
        le::hci_local_t *l = le::hci_local_find_by_id(0);
        if (l == nullptr) fail("no controller record");
        l->accept_size = uint8_t(flags & 7);
        l->resolving_size = uint8_t((flags >> 3) & 7);
    });
}

const le_fuzz::Target kTarget = {"fuzz_le_addr", kTl, kRows, nullptr, host_up, record, check};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return le_fuzz::run_input(kTarget, data, size);
}
