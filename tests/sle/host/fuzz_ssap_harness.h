// The set-up the SSAP fuzz targets share: the scheduler and the stack
// instance without a socket or a controller, protocol 1 registered with a
// sender that drops what it is given, manual "CSRTX" timers, one transport
// link to kPeer on connection handle kLcid, the server's tree
// (configuration descriptors, an item the application authorises, items
// needing authentication and encryption, two items of one UUID, a 16-byte
// UUID off the base) and channel-10 frames through the receive callback.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstring>
#include <span>

#include "data/buff.h"
#include "data/byte_io.h"
#include "managers/nox_manager.h"
#include "nox_on_stack.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "ssap/cs_db.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "tm/nox_tm.h"

namespace fuzz_ssap {

inline constexpr uint8_t kPeer[6] = {1, 2, 3, 4, 5, 6};

inline constexpr uint16_t kLcid = 1;

inline int quiet(uint32_t, const char *, ...) { return 0; }

inline list_t g_ranges, g_items, g_links;

inline uint32_t drop_send(buff_t *b, cs_tl_t *) {
    // Every byte the host built is defined.
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < buff_len(b); ++i) sum = uint8_t(sum + buff_data(b)[i]);
    (void)sum;
    btos_free(b);
    return 0;
}

inline cs_tl_t *make_link() {
    auto *l = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
    if (l == nullptr) abort();
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(l->addr, addr, sizeof addr);
    l->lcid = kLcid;
    l->tcid = SSAP_TCID;
    l->protocol = CS_PROTOCOL_SSAP;
    l->mtu = 251;
    l->status = CS_TL_STATUS_READY;
    list_add_tail(&g_links, l);
    return l;
}

inline void remove_links() {
    while (auto *l = static_cast<cs_tl_t *>(list_remove_head(&g_links))) {
        cs_tl_done(l, 2);
        list_node_free(l);
    }
}

inline bt_uuid_t short_uuid(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

inline void add_ccc(cs_property_node_t *p) {
    const uint8_t ccc[] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, 0, 0};
    if (p != nullptr)
        cs_add_descriptor_ccc(p, 0, SSAP_OP_IND_WRITE_CCC | SSAP_OP_IND_READ,
                              reinterpret_cast<const cs_descriptor_data_t *>(ccc));
}

// The server's tree, handed to the stack as the service API does.
inline void register_tree() {
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    if (s == nullptr) abort();
    std::memset(s, 0, sizeof *s);
    s->protocol = CS_PROTOCOL_SSAP;
    s->uuid = short_uuid(0x1870);
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    const cs_value_data_t v{sizeof bytes, bytes}, one{1, bytes};
    bt_uuid_t custom{};
    custom.len = 16;
    for (uint8_t i = 0; i < 16; ++i) custom.uuid[i] = uint8_t(0xA0 + i);
    const bt_uuid_t shared = short_uuid(0x2F01), held = short_uuid(0x2F02), secure = short_uuid(0x2F03);
    add_ccc(cs_add_property(s, &v, &shared, 0, 0x61F));
    cs_add_property(s, &one, &held, SSAP_PERM_AUTHORISATION, 0x1F);
    cs_add_property(s, &v, &custom, 0, SSAP_OP_IND_READ);
    add_ccc(cs_add_property(s, &one, &secure, SSAP_PERM_AUTHENTICATION | SSAP_PERM_ENCRYPTION, 0x1F));
    cs_add_property(s, &one, &shared, 0, 0x07);
    ssaps_reg_tree(g_nox_fsminst, 1, s);  // registers it and frees the tree
}

// Held accesses of this input are forgotten, so nothing grows across inputs.
inline void forget_held() {
    while (void *p = list_remove_head(&g_ssap_pending_list)) list_node_free(p);
}

// The stack without a controller, protocol 1 and the server's tree.
inline void start_stack() {
    h_logger_register(quiet);
    init_handle();
    init_schedule();
    auto *ctx = static_cast<nox_stack_ctx_t *>(btos_new(sizeof(nox_stack_ctx_t)));
    if (ctx == nullptr) abort();
    std::memset(ctx, 0, sizeof *ctx);
    g_nox_fsminst = fsm_inst_new_(ctx);
    if (g_nox_fsminst == nullptr) abort();
    stack_timer_set_manual(1);
    nox_test::run_on_stack([] {
        const cs_module_t m{CS_PROTOCOL_SSAP, &g_ranges, &g_items, &g_links, drop_send};
        if (cs_module_reg(&m) != 0) abort();
        register_tree();
    });
}

inline void frame(std::span<const uint8_t> bytes) {
    buff_t *b = _buff_new_s(uint16_t(bytes.size() + 9), 9);
    if (b == nullptr) return;
    if (!bytes.empty()) std::memcpy(buff_data(b), bytes.data(), bytes.size());
    nox_acb_data_t r{kLcid, SSAP_TCID, 0, 0, b};
    nox_test::run_on_stack([&] { ssap_recv_tm_data_cbk(NOX_TM_EVT_DATA_IND, &r); });
    btos_free(b);
}

// The frames of an input: each a u16 length (little endian, taken modulo
// 1600) and that many bytes, the last one cut to what is left; a last odd
// byte is a frame of its own. fn(bytes, last).
template <typename Fn>
void for_each_frame(runtime::ByteReader &in, Fn fn) {
    while (in.left() > 0) {
        uint16_t n = 0;
        if (!in.u16le(n)) n = uint16_t(in.left());
        n = uint16_t(n % 1600);
        if (n > in.left()) n = uint16_t(in.left());
        std::span<const uint8_t> bytes;
        if (!in.view(n, bytes)) break;
        fn(bytes, in.left() == 0);
    }
}

}  // namespace fuzz_ssap
