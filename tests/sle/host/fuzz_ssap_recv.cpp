// Channel-10 payloads from a peer through the SSAP receive callback and the
// posted dispatch, on one transport link (no socket, no controller: the
// scheduler and the stack instance only, protocol 1 registered with a sender
// that drops what it is given, "CSRTX" timers manual), served by the SSAP
// server's handlers from a registered tree: configuration descriptors, an
// item the application authorises, items needing authentication and
// encryption, two items of one UUID, a 16-byte UUID off the base; beside
// it, many small services (standard and custom) that discovery requests
// select from. The client tasks are the SSAP client's own requests, and
// every frame is also fed to the two discovery decoders and to the server's
// discovery answer in the old form.
//
// Input: byte 0 sets the scene: bits 0-1 the number of client tasks queued
// (their PDUs open client transactions; bits 2-4 read as a number give the
// kind of the first, the next ones follow in turn: read, read by UUID,
// write, exchange, and discovery of services and properties, each also by
// UUID), bit 2 an indication opened before
// the frames (a server transaction), bit 3 the timers expired after each
// frame, bit 4 the link's removal before the last frame, bit 5 a value
// update of the first property to every peer after each frame, bit 6 the
// application's answer (status bit 7 of the scene) to the oldest held access
// after each frame. Then frames, each a
// u16 length (little endian, taken modulo 1600) and that many bytes, the
// last one cut to what is left. Every input ends with the link removed, so
// nothing stays from one input to the next.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <span>

#include "data/buff.h"
#include "data/byte_io.h"
#include "nox_on_stack.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "ssap/cs_db.h"
#include "ssap/cs_pdu.h"
#include "managers/nox_manager.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssapc.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "tm/nox_tm.h"
#include "fuzz_ssap_harness.h"

namespace {

using namespace fuzz_ssap;


// Every module-7 record is read (as far as the shortest goes).
void slot_read(void *record) {
    volatile uint8_t sum = 0;
    const auto *p = static_cast<const uint8_t *>(record);
    for (size_t i = 0; i < SSAP_EXCHANGE_INFO_LEN + 1; ++i) sum = uint8_t(sum + p[i]);  // the shortest record
    (void)sum;
}

// A client request of the kind, as its entry point posts it.
void queue_client_task(uint8_t kind) {
    bt_uuid_t uuid{};
    uuid_setu2(&uuid, 0x2A01);
    switch (kind % 8) {
        case 0:
        case 2: {
            const uint32_t size = SSAP_PROPERTY_VALUE_HEADER_LEN + 3;
            auto *v = static_cast<uint8_t *>(btos_new(size));
            std::memset(v, 0, size);
            std::memcpy(v + offsetof(ssap_property_value_t, addr), kPeer, 6);
            v[offsetof(ssap_property_value_t, handle)] = 0x11;
            v[offsetof(ssap_property_value_t, value_len)] = 3;
            (kind % 8 == 0 ? ssapc_read_value_req : ssapc_write_value_req)(g_nox_fsminst, 1, v);
            break;
        }
        case 1: {
            auto *r = static_cast<ssap_read_by_uuid_req_t *>(btos_new(sizeof(ssap_read_by_uuid_req_t)));
            std::memset(r, 0, sizeof *r);
            std::memcpy(r->addr.addr, kPeer, 6);
            r->uuid = uuid;
            r->end_handle = 0xFFFF;
            ssapc_read_by_uuid_req(g_nox_fsminst, 1, r);
            break;
        }
        case 3: {
            auto *x = static_cast<ssap_exchange_info_t *>(btos_new(sizeof(ssap_exchange_info_t)));
            std::memset(x, 0, sizeof *x);
            std::memcpy(x->addr.addr, kPeer, 6);
            x->mtu = 512;
            ssapc_exchange_info_req_handle(g_nox_fsminst, 1, x);
            break;
        }
        default: {
            auto *d = static_cast<ssap_discovery_req_t *>(btos_new(sizeof(ssap_discovery_req_t)));
            std::memset(d, 0, sizeof *d);
            std::memcpy(d->addr.addr, kPeer, 6);
            d->type = kind % 2 == 0 ? SSAP_DISC_KIND_SERVICE : SSAP_DISC_KIND_PROPERTY;
            if (kind % 8 >= 6) d->uuid = uuid;
            ssapc_services_discovery(g_nox_fsminst, 1, d);
            break;
        }
    }
}

// The served database: standard services with properties and CCCs, a
// custom service, and enough small services for groups above 127.
void register_trees() {
    for (int i = 0; i < 140; ++i) {
        auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
        std::memset(s, 0, sizeof *s);
        s->protocol = CS_PROTOCOL_SSAP;
        if (i % 20 == 19) {
            s->uuid.len = 16;
            for (uint8_t b = 0; b < 16; ++b) s->uuid.uuid[b] = uint8_t(0xC0 + b + i);
        } else {
            uuid_setu2(&s->uuid, uint16_t(0x1800 + i));
        }
        if (i < 4) {
            bt_uuid_t pu{};
            uuid_setu2(&pu, uint16_t(0x2A01 + i));
            const uint8_t val[2] = {1, 2};
            const cs_value_data_t v{2, val};
            cs_property_node_t *p = cs_add_property(s, &v, &pu, 0x01, 0x1F);
            if (p != nullptr) {
                p->item_type = CS_ITEM_PROPERTY;
                const uint8_t block[8] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, 0, 0};
                cs_add_descriptor_ccc(p, 0x03, 0x200, reinterpret_cast<const cs_descriptor_data_t *>(block));
            }
        }
        cs_server_reg_tree(s);
        cs_free_service(s);
    }
}

void decode_sink(void *, uint8_t, void *) {}

// The two decoders and the old-form answer over the frame itself.
void feed_discovery(std::span<const uint8_t> bytes) {
    if (bytes.size() < SSAPC_DISCOVERY_RSP_MIN || bytes.size() > 0xFFFF) return;
    for (uint8_t type : {SSAP_DISC_KIND_SERVICE, SSAP_DISC_KIND_PROPERTY}) {
        ssapc_discovery_view_t view{};
        view.type = type;
        view.cbk = decode_sink;
        for (bool old_form : {false, true})
            ssapc_discovery_rsp_decode(bytes.data(), uint16_t(bytes.size()), old_form, &view);
    }
    sle::ssapc::DiscoveryAnswer a;
    sle::ssapc::discovery_answer(bytes[0], bytes, 251, SSAPC_DEV_TYPE_OLD, a);
    if (a.error == 0) {
        auto *out = static_cast<uint8_t *>(btos_new(a.layout.length));
        if (out != nullptr) {
            if (sle::ssapc::discovery_rsp_encode(a.layout, {out, a.layout.length}) > 251) abort();
            btos_free(out);
        }
    }
}

// A value for the first property, to every peer.
void update_all(uint8_t seed) {
    auto *rec = static_cast<ssap_property_value_t *>(btos_new(SSAP_PROPERTY_VALUE_HEADER_LEN + 3));
    if (rec == nullptr) return;
    std::memset(rec, 0, SSAP_PROPERTY_VALUE_HEADER_LEN + 3);
    rec->handle = 17;
    rec->value_len = 3;
    rec->value[0] = seed;
    ssaps_update_item_value_by_handle(g_nox_fsminst, FSM_EVENT_DATA, rec);  // frees it
}

// The application answers the oldest held access.
void answer(uint8_t status) {
    const auto *oldest = static_cast<const ssap_property_value_t *>(g_ssap_pending_list.first);
    if (oldest == nullptr) return;
    auto *rsp = static_cast<ssap_user_response_t *>(btos_new(SSAP_USER_RESPONSE_HEADER_LEN + 2));
    if (rsp == nullptr) return;
    rsp->status = status;
    rsp->request_id = oldest->request_id;
    rsp->value_len = 2;
    rsp->value[0] = 0xAB;
    rsp->value[1] = 0xCD;
    ssaps_send_user_response(g_nox_fsminst, 1, rsp);  // frees it
}

void start() {
    start_stack();
    nox_test::run_on_stack(register_trees);
    nox_ssapc_cbks_t table{};
    for (auto &slot : table.slot) slot = slot_read;
    if (nox_manager_reg_exter_cbks(NOX_MODULE_SSAPC, &table, sizeof table) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        start();
    }
    if (size == 0) return 0;
    const uint8_t scene = data[0];
    runtime::ByteReader in(std::span<const uint8_t>(data + 1, size - 1));
    nox_test::run_on_stack([&] {
        cs_tl_t *l = make_link();
        for (uint8_t i = 0; i < (scene & 3); ++i) queue_client_task(uint8_t(((scene >> 2) & 7) + i));
        if ((scene & 4) != 0) {
            cs_value_t v{0};
            cs_general_write_req(l, 0x0010, &v, SSAP_OP_INDICATION, CS_TRANS_INDICATION);
        }
    });
    for_each_frame(in, [&](std::span<const uint8_t> bytes, bool last) {
        if ((scene & 16) != 0 && last) nox_test::run_on_stack(remove_links);
        frame(bytes);
        nox_test::run_on_stack([&] { feed_discovery(bytes); });
        if ((scene & 8) != 0) stack_timer_expire_all();
        if ((scene & 32) != 0) nox_test::run_on_stack([&] { update_all(uint8_t(bytes.size())); });
        if ((scene & 64) != 0) nox_test::run_on_stack([&] { answer(uint8_t(scene >> 7)); });
        nox_test::run_on_stack([] {});  // the posted dispatch and expiries have run
    });
    nox_test::run_on_stack([] {
        remove_links();
        forget_held();
    });
    return 0;
}
