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
bool g_enabled = false;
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

bool up() {
    const std::string dir = "/tmp/sle_ssaps_cb_bench_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    static sle::sim::Server sim(two_hosts::g_path);
    if (!sim.start()) return false;
    const char go = 1;
    if (write(two_hosts::g_to_child, &go, 1) != 1) return false;
    uint8_t peer[6];
    if (read(two_hosts::g_from_child, peer, 6) != 6) return false;
    memcpy(g_peer.addr, peer, 6);
    sle_dev_manager_register_file_path(dir.c_str());
    sle_announce_seek_callbacks_t dd{};
    dd.sle_enable_cb = [](uint32_t status) {
        std::lock_guard<std::mutex> l(g_mu);
        g_enabled = status == 0;
        g_cv.notify_all();
    };
    sle_announce_seek_register_callbacks(&dd);
    sle_connection_callbacks_t cm{};
    cm.connect_state_changed_cb = [](uint16_t conn_id, const sle_addr_t *, uint8_t state, uint8_t, uint8_t) {
        std::lock_guard<std::mutex> l(g_mu);
        if (state == 1) g_conn = conn_id;
        g_cv.notify_all();
    };
    sle_connection_register_callbacks(&cm);
    ssaps_callbacks_t s{};
    s.indicate_cfm_cb = [](uint8_t, uint16_t, uint32_t, uint32_t) { bump_confirms(); };
    ssaps_register_callbacks(&s);
    if (enable_sle() != 0) return false;
    {
        std::unique_lock<std::mutex> l(g_mu);
        if (!g_cv.wait_for(l, kWait, [] { return g_enabled; })) return false;
    }
    if (!serve()) return false;
    if (sle_connect_remote_device(&g_peer) != 0) return false;
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, kWait, [] { return g_conn != 0xFFFF; });
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// MB/s of n notifications of kValue bytes, each sent by send().
template <typename Send>
double throughput(Send send) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!two_hosts::send_batch(kNotifications, kWindow, [&](unsigned) { send(); })) return 0;
    return double(kNotifications) * kValue / 1e6 / seconds_since(t0);
}

std::vector<uint8_t> raw_record(uint16_t handle, size_t n) {
    std::vector<uint8_t> rec(SSAP_PROPERTY_VALUE_HEADER_LEN + n, 0x5A);
    sle::ssap::PropertyValue h;
    h.handle = handle;
    memcpy(h.addr.data(), g_peer.addr, 6);
    sle::ssap::write_property_value(rec, h, std::span<const uint8_t>(rec.data(), n));
    return rec;
}

}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    two_hosts::g_path = "/tmp/sle_ssaps_cb_bench_" + std::to_string(getpid()) + ".sock";
    setenv("SLE_DEVICE_NODE", two_hosts::g_path.c_str(), 1);
    int down[2], upp[2];
    if (pipe(down) != 0 || pipe(upp) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(down[1]);
        close(upp[0]);
        two_hosts::receiver_main(down[0], upp[1], nullptr, receiver_after_enable);
    }
    close(down[0]);
    close(upp[1]);
    two_hosts::g_to_child = down[1];
    two_hosts::g_from_child = upp[0];
    two_hosts::maybe_quiet();
    if (!up()) {
        fprintf(stderr, "hosts did not come up\n");
        return 1;
    }
    sle_set_ssap_waitfor_time(2000);
    std::vector<uint8_t> big(kValue, 0x5A);
    ssaps_ntf_ind_t ntf{g_notify_handle, 0, uint16_t(kValue), big.data()};
    const auto rec = raw_record(g_notify_handle, kValue);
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
    const double service_rt = kRoundTrips / seconds_since(t0);
    nox_ssaps_cbks_t raw{};
    raw.slot[NOX_SSAPS_SLOT_INDICATION_CFM] = [](void *) { bump_confirms(); };
    uapi_ssaps_register_cbks(&raw);
    const auto irec = raw_record(g_indicate_handle, kIndicationValue);
    const auto *ivalue = reinterpret_cast<const ssap_property_value_t *>(irec.data());
    t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < kRoundTrips; ++i) {
        if (nox_ssaps_update_item_value_by_handle(ivalue) != 0 || !wait_confirms(kRoundTrips + i + 1)) {
            fprintf(stderr, "raw round trip %u failed\n", i);
            return 1;
        }
    }
    const double raw_rt = kRoundTrips / seconds_since(t0);

    printf("notifications of %zu bytes, waiting on (%u each)\n", kValue, kNotifications);
    printf("  service API (ssaps_notify_indicate):               %8.2f MB/s (%u busy retries)\n", service_mbps,
           retries);
    printf("  SSAP layer (waitfor + update by handle):           %8.2f MB/s\n", raw_mbps);
    printf("  ratio service / SSAP layer:                        %8.2f (goal >= 0.90)\n", service_mbps / raw_mbps);
    printf("indication round trips of %zu bytes (%u each)\n", kIndicationValue, kRoundTrips);
    printf("  service API (until indicate_cfm_cb):               %8.0f /s, %8.1f us\n", service_rt, 1e6 / service_rt);
    printf("  SSAP layer (until module-6 slot 9):                %8.0f /s, %8.1f us\n", raw_rt, 1e6 / raw_rt);
    printf("  ratio service time / SSAP layer time:              %8.2f (goal <= 1.20)\n", raw_rt / service_rt);
    fflush(stdout);
    close(two_hosts::g_to_child);
    int status = 0;
    waitpid(child, &status, 0);
    _exit(0);
}
