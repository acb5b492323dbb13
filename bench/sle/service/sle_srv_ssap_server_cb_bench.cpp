// The SSAP server service's notifications and indications between two hosts
// on the simulated air, each measured through the service API and through
// the SSAP layer beneath it, in one run. This process is A, brought up with
// enable_sle, serving at MTU 1500 (ssaps_set_info before the connection);
// B is a host in a child process (bench/sle/two_hosts_bench.h) that counts
// the notifications it receives and confirms every indication with 1. A's
// two properties carry configuration values 01 00 (notify) and 02 00
// (indicate), so B writes nothing.
//
// - Throughput, 1494-byte values, waiting switched on: ssaps_notify_indicate
//   to B's connection id against ssap_waitfor_single_time followed by
//   nox_ssaps_update_item_value_by_handle for B's address. Goal: the service
//   API within 10 % of the raw figure.
// - Indication round trips, 100-byte values: ssaps_notify_indicate until
//   indicate_cfm_cb against nox_ssaps_update_item_value_by_handle until
//   module-6 slot 9 (the raw phase registers this program's own module-6
//   table, which replaces the layer's). Goal: the service layer adds at most
//   20 %.
// Figures and ratios are printed; nothing fails on a missed goal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sle_connection_manager.h"
#include "sle_device_discovery.h"
#include "sle_sim_server.h"
#include "sle_ssap_server.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssapc.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "../two_hosts_bench.h"
#include "service_bench_host.h"
#include "uapi_nox_ssap_server.h"

namespace {

constexpr size_t kValue = 1494;
constexpr unsigned kNotifications = 2048;  // a multiple of the receiver's report step
constexpr unsigned kWindow = 32;
constexpr unsigned kRoundTrips = 1000;
constexpr size_t kIndicationValue = 100;
constexpr auto kWait = std::chrono::seconds(20);

// ---- B, in the child ----

void on_pdu(cs_tl_t *, const uint8_t *pdu, uint16_t length) {
    if (length != 0 && pdu[0] == SSAP_OP_NOTIFICATION) two_hosts::count_one();
}

// Every indication is confirmed with 1.
void on_value(void *record) {
    ssap_value_pdu_t v;
    memcpy(&v, record, sizeof v);
    if (v.opcode != SSAP_OP_INDICATION) return;
    ssap_indication_ack_t ack{};
    memcpy(ack.addr.addr, v.addr, 6);
    ack.value = 1;
    nox_ssapc_indication_ack(&ack);
}

void receiver_after_enable() {
    ssap_set_recv_observer_for_test(on_pdu);
    nox_ssapc_cbks_t t{};
    t.slot[3] = on_value;
    nox_manager_reg_exter_cbks(NOX_MODULE_SSAPC, &t, sizeof t);
}

// ---- A, here ----

std::mutex g_mu;
std::condition_variable g_cv;
uint16_t g_conn = 0xFFFF;
sle_addr_t g_peer{};
unsigned g_confirms = 0;

void bump_confirms() {
    std::lock_guard<std::mutex> l(g_mu);
    ++g_confirms;
    g_cv.notify_all();
}
bool wait_confirms(unsigned n) {
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, kWait, [&] { return g_confirms >= n; });
}

uint8_t g_server = 0;
uint16_t g_notify_handle = 0, g_indicate_handle = 0;

bool serve() {
    const bt_uuid_t app{};
    if (ssaps_register_server(&app, &g_server) != 0) return false;
    const ssap_mtu_info_t mtu{1500, SSAP_PROTOCOL_VERSION};
    if (ssaps_set_info(g_server, &mtu) != 0) return false;
    bt_uuid_t u{};
    uuid_setu2(&u, 0x1890);
    uint16_t service = 0;
    if (ssaps_add_service_sync(g_server, &u, true, &service) != 0) return false;
    uint8_t zero = 0;
    struct {
        uint16_t uuid;
        uint32_t op;
        uint8_t ccc;
        uint16_t *handle;
    } props[] = {{0x2F90, 0x09, 1, &g_notify_handle}, {0x2F91, 0x11, 2, &g_indicate_handle}};
    for (auto &p : props) {
        ssaps_property_info_t info{};
        uuid_setu2(&info.uuid, p.uuid);
        info.operate_indication = p.op;
        info.value_len = 1;
        info.value = &zero;
        if (ssaps_add_property_sync(g_server, service, &info, p.handle) != 0) return false;
        uint8_t ccc[2] = {p.ccc, 0};
        ssaps_desc_info_t d{};
        uuid_setu2(&d.uuid, 0x2902);
        d.type = 2;
        d.operate_indication = 0x201;
        d.value_len = 2;
        d.value = ccc;
        if (ssaps_add_descriptor_sync(g_server, service, *p.handle, &d) != 0) return false;
    }
    return ssaps_start_service(g_server, service) == 0;
}

bool register_tables() {
    ssaps_callbacks_t s{};
    s.indicate_cfm_cb = [](uint8_t, uint16_t, uint32_t, uint32_t) { bump_confirms(); };
    return ssaps_register_callbacks(&s) == 0;
}

bool up() { return service_bench::up("sle_ssaps_cb_bench", register_tables, serve, g_peer, g_conn); }


// MB/s of n notifications of kValue bytes, each sent by send().
template <typename Send>
double throughput(Send send) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!two_hosts::send_batch(kNotifications, kWindow, [&](unsigned) { send(); })) return 0;
    return double(kNotifications) * kValue / 1e6 / service_bench::seconds_since(t0);
}


}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    const pid_t child = two_hosts::fork_receiver("sle_ssaps_cb_bench", nullptr, receiver_after_enable);
    if (child < 0) return 1;
    two_hosts::maybe_quiet();
    if (!up()) {
        fprintf(stderr, "hosts did not come up\n");
        return 1;
    }
    sle_set_ssap_waitfor_time(2000);
    std::vector<uint8_t> big(kValue, 0x5A);
    ssaps_ntf_ind_t ntf{g_notify_handle, 0, uint16_t(kValue), big.data()};
    const auto rec = service_bench::raw_record(g_notify_handle, kValue, g_peer);
    const auto *value = reinterpret_cast<const ssap_property_value_t *>(rec.data());
    // A batch not measured: both phases start on a link that has carried data.
    throughput([&] {
        ssap_waitfor_single_time(g_conn);
        nox_ssaps_update_item_value_by_handle(value);
    });
    unsigned retries = 0;
    const double service_mbps = throughput([&] {
        while (ssaps_notify_indicate(g_server, g_conn, &ntf) == 0x80006010u) ++retries;
    });
    const double raw_mbps = throughput([&] {
        ssap_waitfor_single_time(g_conn);
        nox_ssaps_update_item_value_by_handle(value);
    });

    std::vector<uint8_t> small(kIndicationValue, 0x33);
    ssaps_ntf_ind_t ind{g_indicate_handle, 0, uint16_t(kIndicationValue), small.data()};
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < kRoundTrips; ++i) {
        if (ssaps_notify_indicate(g_server, g_conn, &ind) != 0 || !wait_confirms(i + 1)) {
            fprintf(stderr, "service round trip %u failed\n", i);
            return 1;
        }
    }
    const double service_rt = kRoundTrips / service_bench::seconds_since(t0);
    nox_ssaps_cbks_t raw{};
    raw.slot[NOX_SSAPS_SLOT_INDICATION_CFM] = [](void *) { bump_confirms(); };
    uapi_ssaps_register_cbks(&raw);
    const auto irec = service_bench::raw_record(g_indicate_handle, kIndicationValue, g_peer);
    const auto *ivalue = reinterpret_cast<const ssap_property_value_t *>(irec.data());
    t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < kRoundTrips; ++i) {
        if (nox_ssaps_update_item_value_by_handle(ivalue) != 0 || !wait_confirms(kRoundTrips + i + 1)) {
            fprintf(stderr, "raw round trip %u failed\n", i);
            return 1;
        }
    }
    const double raw_rt = kRoundTrips / service_bench::seconds_since(t0);

    printf("notifications of %zu bytes, waiting on (%u each)\n", kValue, kNotifications);
    printf("  service API (ssaps_notify_indicate):               %8.2f MB/s (%u busy retries)\n", service_mbps,
           retries);
    printf("  SSAP layer (waitfor + update by handle):           %8.2f MB/s\n", raw_mbps);
    printf("  ratio service / SSAP layer:                        %8.2f (goal >= 0.90)\n", service_mbps / raw_mbps);
    printf("indication round trips of %zu bytes (%u each)\n", kIndicationValue, kRoundTrips);
    printf("  service API (until indicate_cfm_cb):               %8.0f /s, %8.1f us\n", service_rt, 1e6 / service_rt);
    printf("  SSAP layer (until module-6 slot 9):                %8.0f /s, %8.1f us\n", raw_rt, 1e6 / raw_rt);
    printf("  ratio service time / SSAP layer time:              %8.2f (goal <= 1.20)\n", raw_rt / service_rt);
    two_hosts::end_run(child);
}
