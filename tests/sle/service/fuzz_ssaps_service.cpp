// A peer's channel-10 payloads through the SSAP server service's way up:
// the stack (the shared SSAP fuzz set-up, tests/sle/host/fuzz_ssap_harness.h)
// serves the tree and reports to this layer's module-6 table, which copies
// and posts to the service task, where the application's request callbacks
// read every record they get; writes to the property taken as the OTA
// data-transfer property go to its data path on the scheduler thread. The
// peer has a connection record of the connection service.
//
// Input: byte 0 bits 0-1 pick the OTA property (none, the plain item 21,
// the held item 18, the CCC item 17); then frames as in fuzz_ssap_recv:
// each a u16 length (little endian, modulo 1600) and that many bytes, the
// last one cut to what is left. The service task is drained and the link
// removed after every input.
#include <semaphore>

#include "fuzz_ssap_harness.h"
#include "sched/btsrv_task.h"
#include "sle_connection_list.h"
#include "sle_ota.h"
#include "sle_ssap_server.h"
#include "srv/sle_srv_ota.h"
#include "srv/sle_srv_ssap_server.h"

namespace {

using namespace fuzz_ssap;

constexpr uint32_t kDrainModule = 22;

void sum(const uint8_t *p, size_t n) {
    volatile uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
    (void)s;
}

void on_read(uint8_t, uint16_t, const ssaps_req_read_t *r, uint32_t) { sum(reinterpret_cast<const uint8_t *>(r), sizeof *r); }
void on_read_by_uuid(uint8_t, uint16_t, const ssaps_req_read_by_uuid_t *r, uint32_t) {
    sum(reinterpret_cast<const uint8_t *>(r), sizeof *r);
}
void on_write(uint8_t, uint16_t, const ssaps_req_write_t *r, uint32_t) {
    if (r->length != 0 && r->value == nullptr) abort();
    if (r->value != nullptr) sum(r->value, r->length);
}
void on_mtu(uint8_t, uint16_t, const ssap_mtu_info_t *info, uint32_t) { sum(reinterpret_cast<const uint8_t *>(info), sizeof *info); }
void on_cfm(uint8_t, uint16_t, uint32_t, uint32_t) {}
void on_ota(const uint8_t *data, uint16_t length) {
    if (length != 0 && data == nullptr) abort();
    if (data != nullptr) sum(data, length);
}

std::binary_semaphore g_drained{0};

// Every message posted before has been handled on the service task.
void drain() {
    if (btsrv_send_simple_msg(kDrainModule, 0, 0, 0, 0) == 0) g_drained.acquire();
}

void start() {
    start_stack();
    btsrv_task_init();
    btsrv_register_msg_handle_func(kDrainModule, [](btsrv_msg_t *) { g_drained.release(); });
    if (btsrv_sle_ssap_server_callback_register() != 0) abort();
    ssaps_callbacks_t t{};
    t.read_request_cb = on_read;
    t.read_by_uuid_request_cb = on_read_by_uuid;
    t.write_request_cb = on_write;
    t.mtu_changed_cb = on_mtu;
    t.indicate_cfm_cb = on_cfm;
    if (ssaps_register_callbacks(&t) != 0) abort();
    sle_ota_reg_chan_data_report_cbk(on_ota);
    sle_addr_t peer{};
    std::memcpy(peer.addr, kPeer, sizeof kPeer);
    sle_conn_node_t *node = create_conn_node_by_addr(&peer);
    if (node == nullptr) abort();
    node->conn_id = kLcid;  // nothing else runs yet
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        start();
    }
    if (size == 0) return 0;
    static constexpr uint16_t kOtaChoice[4] = {0xFFFF, 21, 18, 17};
    sle_ota_set_property_for_test(kOtaChoice[data[0] & 3]);
    runtime::ByteReader in(std::span<const uint8_t>(data + 1, size - 1));
    nox_test::run_on_stack([] { make_link(); });
    for_each_frame(in, [](std::span<const uint8_t> bytes, bool) {
        frame(bytes);
        nox_test::run_on_stack([] {});
    });
    drain();
    nox_test::run_on_stack([] {
        remove_links();
        forget_held();
    });
    return 0;
}
