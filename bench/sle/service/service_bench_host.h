// This process's host of the service-layer benchmarks with two hosts
// (bench/sle/two_hosts_bench.h forks the other): the simulator started, the
// child told to go, its address read, this host brought up through
// enable_sle with a store of its own, and connected to the child with
// sle_connect_remote_device.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sle_connection_manager.h"
#include "sle_device_discovery.h"
#include "sle_sim_server.h"
#include "ssap/ssap_pdu.h"
#include "../two_hosts_bench.h"

namespace service_bench {

inline std::mutex g_up_mu;
inline std::condition_variable g_up_cv;
inline bool g_enabled = false;
inline uint16_t g_conn = 0xFFFF;

// register_tables runs before enable_sle, after_enable once it reported
// success (false stops the bring-up); the peer's address and this host's
// connection id come back. False when a step failed or timed out.
inline bool up(const std::string &name, bool (*register_tables)(), bool (*after_enable)(), sle_addr_t &peer,
               uint16_t &conn) {
    constexpr auto kWait = std::chrono::seconds(20);
    const std::string dir = "/tmp/" + name + "_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    static sle::sim::Server sim(two_hosts::g_path);
    if (!sim.start()) return false;
    const char go = 1;
    if (write(two_hosts::g_to_child, &go, 1) != 1) return false;
    uint8_t addr[6];
    if (read(two_hosts::g_from_child, addr, 6) != 6) return false;
    peer = sle_addr_t{};
    memcpy(peer.addr, addr, 6);
    sle_dev_manager_register_file_path(dir.c_str());
    sle_announce_seek_callbacks_t dd{};
    dd.sle_enable_cb = [](uint32_t status) {
        std::lock_guard<std::mutex> l(g_up_mu);
        g_enabled = status == 0;
        g_up_cv.notify_all();
    };
    sle_announce_seek_register_callbacks(&dd);
    sle_connection_callbacks_t cm{};
    cm.connect_state_changed_cb = [](uint16_t conn_id, const sle_addr_t *, uint8_t state, uint8_t, uint8_t) {
        std::lock_guard<std::mutex> l(g_up_mu);
        if (state == 1) g_conn = conn_id;
        g_up_cv.notify_all();
    };
    sle_connection_register_callbacks(&cm);
    if (!register_tables() || enable_sle() != 0) return false;
    {
        std::unique_lock<std::mutex> l(g_up_mu);
        if (!g_up_cv.wait_for(l, kWait, [] { return g_enabled; })) return false;
    }
    if (!after_enable() || sle_connect_remote_device(&peer) != 0) return false;
    std::unique_lock<std::mutex> l(g_up_mu);
    if (!g_up_cv.wait_for(l, kWait, [] { return g_conn != 0xFFFF; })) return false;
    conn = g_conn;
    return true;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The record the SSAP entry points beneath the service layer take: the value
// header for this handle, peer and client, then n bytes of 0x5A.
inline std::vector<uint8_t> raw_record(uint16_t handle, size_t n, const sle_addr_t &peer, uint8_t client_id = 0) {
    std::vector<uint8_t> rec(SSAP_PROPERTY_VALUE_HEADER_LEN + n, 0x5A);
    sle::ssap::PropertyValue h;
    h.client_id = client_id;
    h.handle = handle;
    memcpy(h.addr.data(), peer.addr, 6);
    sle::ssap::write_property_value(rec, h, std::span<const uint8_t>(rec.data(), n));
    return rec;
}

}  // namespace service_bench
