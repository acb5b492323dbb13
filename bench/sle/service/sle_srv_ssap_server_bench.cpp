// Services started per second, in one process against the simulator started
// here: first through the SSAP server service (register a server, a service
// with four properties and a CCC each by the sync adds, ssaps_start_service,
// wait for start_service_cb, unregister), then the same tree built with the
// cs layer's node functions and handed to the stack with nox_ssaps_reg_tree
// (wait for module-6 slot 3, then nox_ssaps_delete_all_service). The raw
// phase registers this program's own module-6 table, which replaces the
// layer's. Both rates and their ratio are printed; there is no goal.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "bt_log_api.h"
#include "os/btos.h"
#include "sle_device_discovery.h"
#include "sle_sim_server.h"
#include "sle_ssap_server.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "uapi_nox_ssap_server.h"

namespace {

// Rounds per phase. Each round starts one service, so the round count is also the number of
// services started.
constexpr int kRounds = 300;
constexpr int kProperties = 4;
// Limit on each single wait, not on a whole phase.
constexpr auto kWait = std::chrono::seconds(20);

// g_mu guards g_started and g_enabled, which callbacks write while main waits. Both share g_cv, so
// every wait checks its own predicate.
std::mutex g_mu;
std::condition_variable g_cv;
int g_started = 0;
bool g_enabled = false;

void bump(int &counter) {
    std::lock_guard<std::mutex> l(g_mu);
    ++counter;
    g_cv.notify_all();
}
// Tests for at least n, so a callback that ran before this call still counts and the wait returns
// at once.
bool wait_for(const int &counter, int n) {
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, kWait, [&] { return counter >= n; });
}

int silent(uint32_t, const char *, ...) { return 0; }

bt_uuid_t u16(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

// One timed round. The round number is 0-based and g_started accumulates over a phase, so round 0
// waits for 1 and round 299 for 300.
bool service_api_round(int round) {
    uint8_t id = 0;
    const bt_uuid_t app = u16(0x1234);
    if (ssaps_register_server(&app, &id) != 0) return false;
    uint16_t s = 0;
    const bt_uuid_t su = u16(0x1880);
    if (ssaps_add_service_sync(id, &su, true, &s) != 0) return false;
    uint8_t value[2] = {1, 2};
    uint8_t ccc[2] = {0, 0};
    for (int i = 0; i < kProperties; ++i) {
        ssaps_property_info_t p{};
        p.uuid = u16(uint16_t(0x2F80 + i));
        p.operate_indication = SSAP_OP_IND_READ | SSAP_OP_IND_NOTIFY;
        p.value_len = sizeof value;
        p.value = value;
        uint16_t h = 0;
        if (ssaps_add_property_sync(id, s, &p, &h) != 0) return false;
        // The descriptor is attached through h, the handle the property add has just returned, so
        // the two adds cannot be swapped.
        ssaps_desc_info_t d{};
        d.uuid = u16(0x2902);
        d.type = CS_DESCRIPTOR_CCC;
        d.operate_indication = SSAP_OP_IND_WRITE_CCC;
        d.value_len = sizeof ccc;
        d.value = ccc;
        if (ssaps_add_descriptor_sync(id, s, h, &d) != 0) return false;
    }
    if (ssaps_start_service(id, s) != 0) return false;
    if (!wait_for(g_started, round + 1)) return false;
    // The teardown lies inside the timed round, as the delete in raw_round does, so the two rates
    // cover comparable work.
    return ssaps_unregister_server(id) == 0;
}

bool raw_round(int round) {
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    if (s == nullptr) return false;
    // Fields not assigned below start out as zero.
    memset(s, 0, sizeof *s);
    s->protocol = CS_PROTOCOL_SSAP;
    s->uuid = u16(0x1880);
    const uint8_t value[2] = {1, 2};
    const cs_value_data_t v{sizeof value, value};
    // Passed through a cast to cs_descriptor_data_t, so the byte order here must match that
    // struct's layout.
    const uint8_t ccc[] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, 0, 0};
    for (int i = 0; i < kProperties; ++i) {
        const bt_uuid_t u = u16(uint16_t(0x2F80 + i));
        cs_property_node_t *p = cs_add_property(s, &v, &u, 0, SSAP_OP_IND_READ | SSAP_OP_IND_NOTIFY);
        if (p == nullptr) return false;
        p->item_type = CS_ITEM_PROPERTY;
        cs_add_descriptor_ccc(p, 0, SSAP_OP_IND_WRITE_CCC, reinterpret_cast<const cs_descriptor_data_t *>(ccc));
    }
    // The tree is complete before it is handed over, and s is not touched afterwards; removal goes
    // through the stack.
    nox_ssaps_reg_tree(s);
    if (!wait_for(g_started, round + 1)) return false;
    return nox_ssaps_delete_all_service(0) == 0;
}

// Runs one phase and returns rounds per second: 300 rounds in 0.5 s give 600. A failed round ends
// the program, so no rate comes from a partial phase.
template <typename Round>
double rate(Round round) {
    {
        // The first phase leaves the count at 300. Without this reset, the second phase's waits
        // for 1 to 300 would all return at once.
        std::lock_guard<std::mutex> l(g_mu);
        g_started = 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
        if (!round(i)) {
            fprintf(stderr, "round %d failed\n", i);
            exit(1);
        }
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return kRounds / d.count();
}

}  // namespace

int main() {
    h_logger_register(silent);
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/sle_ssaps_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string sock = std::string(dir) + "/ctrl.sock";
    sle::sim::Server sim(sock);
    if (!sim.start()) return 1;
    setenv("SLE_DEVICE_NODE", sock.c_str(), 1);
    sle_dev_manager_register_file_path(dir);
    sle_announce_seek_callbacks_t dd{};
    dd.sle_enable_cb = [](uint32_t status) {
        std::lock_guard<std::mutex> l(g_mu);
        g_enabled = status == 0;
        g_cv.notify_all();
    };
    // Registered before enable_sle so that its report cannot be missed.
    sle_announce_seek_register_callbacks(&dd);
    ssaps_callbacks_t cbs{};
    cbs.start_service_cb = [](uint8_t, uint16_t, uint32_t) { bump(g_started); };
    ssaps_register_callbacks(&cbs);
    if (enable_sle() != 0) return 1;
    {
        std::unique_lock<std::mutex> l(g_mu);
        // A zero return from enable_sle is not yet success; the callback reports that. The
        // enclosing block releases g_mu before rate locks it again.
        if (!g_cv.wait_for(l, kWait, [] { return g_enabled; })) return 1;
    }

    // Must precede the raw table's registration, after which start_service_cb would no longer
    // raise g_started.
    const double service_api = rate(service_api_round);
    nox_ssaps_cbks_t raw{};
    // Bumps the same counter as start_service_cb, so both kinds of round can share wait_for.
    raw.slot[NOX_SSAPS_SLOT_START_SERVICE] = [](void *) { bump(g_started); };
    uapi_ssaps_register_cbks(&raw);
    const double direct = rate(raw_round);

    printf("services started per second (%d rounds, %d properties with a CCC each)\n", kRounds, kProperties);
    printf("  service API (ssaps_ functions):          %10.0f /s\n", service_api);
    printf("  cs tree and nox_ssaps_reg_tree directly: %10.0f /s\n", direct);
    printf("  ratio service API / direct:              %10.2f\n", service_api / direct);
    // The host goes down while the simulator it talks to is still running.
    disable_sle();
    sim.stop();
    // Removed last, since the directory holds the simulator's socket and the host's files.
    std::string rm = std::string("rm -rf ") + dir;
    (void)system(rm.c_str());
    return 0;
}
