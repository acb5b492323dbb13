// The SSAP client service between two hosts on the simulated air, each
// figure measured through the service API and through the SSAP client
// entry points beneath it, in one run. This process is B, brought up with
// enable_sle, with client 1 and its callbacks registered; A is a host in a
// child process (bench/sle/two_hosts_bench.h) serving, at MTU 1500 set
// before the connection, a 100-byte readable property (17) and a property
// that takes write commands (18), and counting the write commands it
// receives. B connects with sle_connect_remote_device and exchanges MTU
// 1500.
//
// - Read round trips, one at a time: ssapc_read_req until read_cfm_cb
//   against nox_ssapc_read_req until module-7 slot 4 (the raw phase, last,
//   registers this program's own module-7 table, which replaces the
//   layer's). Goal: the service layer's hops add at most 20 %.
// - Write-command throughput, values of MTU - 5 bytes, waiting switched on:
//   ssapc_write_cmd against ssap_waitfor_single_time followed by
//   nox_ssapc_write_cmd. Goal: the service API within 10 % of the raw
//   figure.
// Figures and ratios are printed; nothing fails on a missed goal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sle_ssap_client.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssapc.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "../two_hosts_bench.h"
#include "service_bench_host.h"
#include "uapi_nox_ssap_client.h"

namespace {

constexpr uint16_t kMtu = 1500;
constexpr size_t kValue = kMtu - 5;
constexpr size_t kReadValue = 100;
constexpr uint16_t kReadHandle = 17;
constexpr uint16_t kWriteHandle = 18;
constexpr unsigned kWrites = 2048;  // a multiple of the receiver's report step
constexpr unsigned kWindow = 32;
constexpr unsigned kRoundTrips = 1000;
constexpr auto kWait = std::chrono::seconds(20);

// ---- A, in the child ----

void on_pdu(cs_tl_t *, const uint8_t *pdu, uint16_t length) {
    if (length != 0 && pdu[0] == SSAP_OP_WRITE_CMD) two_hosts::count_one();
}

bt_uuid_t u16(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

void server_after_enable() {
    const ssaps_mtu_req_t mtu{kMtu, SSAP_PROTOCOL_VERSION};
    nox_ssaps_mtu_set(&mtu);
    ssap_set_recv_observer_for_test(on_pdu);
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    memset(s, 0, sizeof *s);
    s->protocol = CS_PROTOCOL_SSAP;
    s->uuid = u16(0x18A0);
    std::vector<uint8_t> value(kReadValue, 0x42);
    const cs_value_data_t v{uint16_t(value.size()), value.data()};
    const bt_uuid_t r = u16(0x2FA0), w = u16(0x2FA1);
    cs_property_node_t *p = cs_add_property(s, &v, &r, 0, SSAP_OP_IND_READ);
    cs_property_node_t *q = cs_add_property(s, &v, &w, 0, SSAP_OP_IND_WRITE_CMD);
    if (p == nullptr || q == nullptr) _exit(1);
    p->item_type = CS_ITEM_PROPERTY;
    q->item_type = CS_ITEM_PROPERTY;
    nox_ssaps_reg_tree(s);
}

// ---- B, here ----

std::mutex g_mu;
std::condition_variable g_cv;
uint16_t g_conn = 0xFFFF;
sle_addr_t g_peer{};
unsigned g_reads = 0;
uint32_t g_exchanged = 0;

void bump_reads() {
    std::lock_guard<std::mutex> l(g_mu);
    ++g_reads;
    g_cv.notify_all();
}
bool wait_reads(unsigned n) {
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, kWait, [&] { return g_reads >= n; });
}
template <typename Pred>
bool wait_for(Pred p) {
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, kWait, p);
}

uint8_t g_client = 0;

bool register_tables() {
    ssapc_callbacks_t c{};
    c.read_cfm_cb = [](uint8_t, uint16_t, ssapc_handle_value_t *, uint32_t) { bump_reads(); };
    c.exchange_info_cb = [](uint8_t, uint16_t, ssap_mtu_info_t *info, uint32_t) {
        std::lock_guard<std::mutex> l(g_mu);
        g_exchanged = info->mtu_size;
        g_cv.notify_all();
    };
    return ssapc_register_callbacks(&c) == 0;
}

bool take_client() { return ssapc_register_client(nullptr, &g_client) == 0; }

bool up() {
    if (!service_bench::up("sle_ssapc_bench", register_tables, take_client, g_peer, g_conn)) return false;
    const ssap_mtu_info_t mtu{kMtu, SSAP_PROTOCOL_VERSION};
    if (ssapc_exchange_info_req(g_client, g_conn, &mtu) != 0) return false;
    return wait_for([] { return g_exchanged == kMtu; });
}


// MB/s of kWrites write commands of kValue bytes, each sent by send().
template <typename Send>
double throughput(Send send) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!two_hosts::send_batch(kWrites, kWindow, [&](unsigned) { send(); })) return 0;
    return double(kWrites) * kValue / 1e6 / service_bench::seconds_since(t0);
}

// Read round trips per second: read() sends one, and each ends when the
// read count reaches its number.
template <typename Read>
double round_trips(Read read) {
    const unsigned base = g_reads;
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < kRoundTrips; ++i) {
        if (read() != 0 || !wait_reads(base + i + 1)) {
            fprintf(stderr, "round trip %u failed\n", i);
            return 0;
        }
    }
    return kRoundTrips / service_bench::seconds_since(t0);
}


}  // namespace

int main(int argc, char **argv) {
    (void)argc;
    (void)argv;
    const pid_t child = two_hosts::fork_receiver("sle_ssapc_bench", nullptr, server_after_enable);
    if (child < 0) return 1;
    two_hosts::maybe_quiet();
    if (!up()) {
        fprintf(stderr, "hosts did not come up\n");
        return 1;
    }

    // Service API first: the raw read phase replaces the layer's table.
    const double service_rt = round_trips([] { return ssapc_read_req(g_client, g_conn, kReadHandle, 0); });
    sle_set_ssap_waitfor_time(2000);
    std::vector<uint8_t> big(kValue, 0x5A);
    const ssapc_write_param_t w{kWriteHandle, 0, uint16_t(kValue), big.data()};
    const auto wrec = service_bench::raw_record(kWriteHandle, kValue, g_peer, g_client);
    const auto *wvalue = reinterpret_cast<const ssap_property_value_t *>(wrec.data());
    auto raw_write = [&] {
        ssap_waitfor_single_time(g_conn);
        nox_ssapc_write_cmd(wvalue);
    };
    throughput(raw_write);  // not measured: both phases start on a link that has carried data
    unsigned retries = 0;
    const double service_mbps = throughput([&] {
        while (ssapc_write_cmd(g_client, g_conn, &w) == 0x80006010u) ++retries;
    });
    const double raw_mbps = throughput(raw_write);
    nox_ssapc_cbks_t raw{};
    raw.slot[NOX_SSAPC_SLOT_READ_COMPLETE] = [](void *) { bump_reads(); };
    uapi_nox_ssapc_register_cbks(&raw);
    const auto rrec = service_bench::raw_record(kReadHandle, 0, g_peer, g_client);
    const auto *rvalue = reinterpret_cast<const ssap_property_value_t *>(rrec.data());
    const double raw_rt = round_trips([&] { return nox_ssapc_read_req(rvalue); });

    printf("read round trips of %zu bytes, one at a time (%u each)\n", kReadValue, kRoundTrips);
    printf("  service API (ssapc_read_req until read_cfm_cb):     %8.0f /s, %8.1f us\n", service_rt,
           1e6 / service_rt);
    printf("  SSAP layer (nox_ssapc_read_req until slot 4):       %8.0f /s, %8.1f us\n", raw_rt, 1e6 / raw_rt);
    printf("  ratio service time / SSAP layer time:               %8.2f (goal <= 1.20)\n", raw_rt / service_rt);
    printf("write commands of %zu bytes, waiting on (%u each)\n", kValue, kWrites);
    printf("  service API (ssapc_write_cmd):                      %8.2f MB/s (%u busy retries)\n", service_mbps,
           retries);
    printf("  SSAP layer (waitfor + nox_ssapc_write_cmd):         %8.2f MB/s\n", raw_mbps);
    printf("  ratio service / SSAP layer:                         %8.2f (goal >= 0.90)\n", service_mbps / raw_mbps);
    two_hosts::end_run(child);
}
