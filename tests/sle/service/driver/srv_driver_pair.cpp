// Pairing commands of the service-layer driver: one command per pairing and
// key function of the connection service, reads of the key store, reads of
// the security manager's record and queries on the scheduler thread, and a
// stress load of application threads.
//
// Commands:  store DIR (the store directory; before enable, kept at quit)
//            pubannounce (announce set 1, connectable, under the public
//            address, through the discovery user API; the outcome is the
//            controller's)
//            pair TYPE ADDR | unpair TYPE ADDR | unpairall | getpair TYPE ADDR
//            pairednum | paired CAP | bonded
//            smpkeys TYPE ADDR KEY ALGO3 SPARE [TYPE ADDR KEY ALGO3 SPARE ...] | smpkeys - (none)
//            keys | keyof ADDR | secu ADDR | query HANDLE
//            pairstress TYPE ADDR (threads of the driver's stress load: stop them with stressstop)
// Lines out: STORE rc; PUBANNOUNCE rc; PAIR rc; UNPAIR rc; UNPAIRALL rc (hex);
//            GETPAIR rc state; PAIREDNUM rc num; PAIRED rc num type:addr...;
//            BONDED rc num type:addr...; SMPKEYS rc;
//            KEYS n (SLE keys in the store); KEYOF addr key crypt key_deriv integr_chk (or "none");
//            SECU addr state bound (or "none"); QUERY handle authenticated encrypted;
//            PAIRSTRESS started
// KEY is 32 hex digits, ADDR 12, ALGO3 6, byte 0 first.
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../host/nox_on_stack.h"
#include "discovery/nox_dd.h"
#include "managers/nox_dm.h"
#include "nox_database.h"
#include "sle_connection_manager.h"
#include "sle_device_discovery.h"
#include "sm/nox_sm.h"
#include "srv_driver.h"
#include "srv_driver_stress.h"
#include "uapi_nox_dev_discovery.h"

namespace srv_driver {
namespace {

bool read_bytes(Args &in, size_t n, std::string &out) { return read_hex(in, out) && out.size() == n; }

bool read_addr(Args &in, sle_addr_t &a) {
    unsigned type = 0;
    std::string bytes;
    in >> type;
    if (!read_bytes(in, 6, bytes)) return false;
    a.type = uint8_t(type);
    memcpy(a.addr, bytes.data(), 6);
    return true;
}

std::string addr_list(const sle_addr_t *a, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += " " + std::to_string(a[i].type) + ":" + hex_or_dash(a[i].addr, 6);
    return s;
}

void result(const char *name, uint32_t rc) { say("%s %x", name, unsigned(rc)); }

void store(Args &in) {
    std::string dir;
    in >> dir;
    say("STORE %u", unsigned(sle_dev_manager_register_file_path(dir.c_str())));
}

// Waits (read on the scheduler thread) until announce set 1 satisfies ok.
template <typename Ok>
bool announce_set_is(Ok ok) {
    for (int i = 0; i < 2000; ++i) {
        bool done = false;
        nox_test::run_on_stack([&] {
            const nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(1);
            done = item != nullptr && ok(*item);
        });
        if (done) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The T node binds the own address of its last announce request into the
// check values, so a host that is paired with announces under its public
// address first.
void pubannounce(Args &) {
    nox_adv_param_t p{};  // the default extended block, no connection block
    p.version = 2;
    p.adv_handle = 1;
    p.adv_mode = 0;
    p.interval_min = 0x20;
    p.interval_max = 0x40;
    p.channel_map = 7;
    uint32_t rc = uapi_nox_get_public_address(&p.own_addr);
    p.own_addr.type = 0;
    if (rc == 0) rc = uapi_nox_set_adv(&p);
    // The set takes its enable only once its parameters and data are in.
    if (rc == 0 && !announce_set_is([](const nox_dd_mgr_adv_item_t &i) { return i.status == NOX_DD_ITEM_IDLE; })) {
        rc = 0xFFFFFFFFu;
    }
    const uint8_t enable[5] = {1, 1, 0, 0, 0};
    if (rc == 0) rc = uapi_nox_enable_adv(enable);
    if (rc == 0 && !announce_set_is([](const nox_dd_mgr_adv_item_t &i) { return i.adv_status == 1; })) {
        rc = 0xFFFFFFFEu;
    }
    result("PUBANNOUNCE", rc);
}

void pair(Args &in) {
    sle_addr_t a{};
    result("PAIR", read_addr(in, a) ? sle_pair_remote_device(&a) : 0xFFFFFFFFu);
}

void unpair(Args &in) {
    sle_addr_t a{};
    result("UNPAIR", read_addr(in, a) ? sle_remove_paired_remote_device(&a) : 0xFFFFFFFFu);
}

void unpairall(Args &) { result("UNPAIRALL", sle_remove_all_pairs()); }

void getpair(Args &in) {
    sle_addr_t a{};
    uint8_t state = 0;
    const uint32_t rc = read_addr(in, a) ? sle_get_pair_state(&a, &state) : 0xFFFFFFFFu;
    say("GETPAIR %x %u", unsigned(rc), state);
}

void pairednum(Args &) {
    uint16_t n = 0;
    const uint32_t rc = sle_get_paired_devices_num(&n);
    say("PAIREDNUM %x %u", unsigned(rc), n);
}

void paired(Args &in) {
    unsigned cap = 0;
    in >> cap;
    std::vector<sle_addr_t> a(cap == 0 ? 1 : cap);
    uint16_t n = uint16_t(cap);
    const uint32_t rc = sle_get_paired_devices(a.data(), &n);
    say("PAIRED %x %u%s", unsigned(rc), n, rc == 0 ? addr_list(a.data(), n).c_str() : "");
}

void bonded(Args &) {
    sle_addr_t a[4] = {};
    uint16_t n = 0;
    const uint32_t rc = sle_get_bonded_devices(a, &n);
    say("BONDED %x %u%s", unsigned(rc), n, rc == 0 && n <= 4 ? addr_list(a, n).c_str() : "");
}

// "-" (or nothing): a null list.
void smpkeys(Args &in) {
    std::vector<sle_smp_key_t> keys;
    std::string type;
    while (in >> type && type != "-") {
        sle_smp_key_t k{};
        std::string addr, key, algo;
        unsigned spare = 0;
        if (!read_bytes(in, 6, addr) || !read_bytes(in, 16, key) || !read_bytes(in, 3, algo) || !(in >> spare)) {
            result("SMPKEYS", 0xFFFFFFFFu);
            return;
        }
        k.addr.type = uint8_t(std::stoul(type));
        memcpy(k.addr.addr, addr.data(), 6);
        memcpy(k.key, key.data(), 16);
        memcpy(k.algo, algo.data(), 3);
        k.reserved = uint8_t(spare);
        keys.push_back(k);
    }
    result("SMPKEYS", sle_set_smp_keys(keys.empty() ? nullptr : keys.data(), uint8_t(keys.size())));
}

void keys(Args &) {
    nox_sm_key_t k[NOX_KEY_SLOTS] = {};
    uint8_t n = 0;
    nox_get_sm_keys(k, &n);
    memset(k, 0, sizeof k);
    say("KEYS %u", n);
}

void keyof(Args &in) {
    std::string addr;
    if (!read_bytes(in, 6, addr)) return;
    const std::string h = hex_or_dash(reinterpret_cast<const uint8_t *>(addr.data()), 6);
    nox_sm_key_t k[NOX_KEY_SLOTS] = {};
    uint8_t n = 0;
    nox_get_sm_keys(k, &n);
    std::string line = "KEYOF " + h + " none";
    for (uint8_t i = 0; i < n && i < NOX_KEY_SLOTS; ++i) {
        if (memcmp(k[i].peer_addr, addr.data(), 6) != 0) continue;
        line = "KEYOF " + h + " " + hex_or_dash(k[i].link_key, 16) + " " + std::to_string(k[i].crypt) + " " +
               std::to_string(k[i].key_deriv) + " " + std::to_string(k[i].integr_chk);
    }
    memset(k, 0, sizeof k);
    say("%s", line.c_str());
}

// The security manager's record of a peer, read on the scheduler thread.
void secu(Args &in) {
    std::string addr;
    if (!read_bytes(in, 6, addr)) return;
    const std::string h = hex_or_dash(reinterpret_cast<const uint8_t *>(addr.data()), 6);
    std::string line = "SECU " + h + " none";
    nox_test::run_on_stack([&] {
        const nox_secu_link_t *r = nox_dm_secu_link_find_by_rmt_addr(reinterpret_cast<const uint8_t *>(addr.data()));
        if (r != nullptr) {
            line = "SECU " + h + " " + std::to_string(r->status) + " " + std::to_string(r->device_link != nullptr);
        }
    });
    say("%s", line.c_str());
}

void query(Args &in) {
    unsigned handle = 0;
    in >> handle;
    uint8_t auth = 0, enc = 0;
    nox_test::run_on_stack([&] {
        auth = nox_sm_link_is_authenticated(uint16_t(handle));
        enc = nox_sm_link_is_encrypted(uint16_t(handle));
    });
    say("QUERY %u %u %u", handle, auth, enc);
}

// Application threads that loop over the pair-state reads and pairing
// starts while a peer comes and goes (stopped by "stressstop").
void pairstress(Args &in) {
    sle_addr_t peer{};
    if (!read_addr(in, peer)) {
        say("PAIRSTRESS bad");
        return;
    }
    stress_add([peer] {
        uint8_t state = 0;
        const uint32_t r = sle_get_pair_state(&peer, &state);
        stress_check((r == 0 && state >= 1 && state <= 3) || r == SLE_ERR_WRONG_STATE);
        uint16_t n = 0;
        stress_check(sle_get_paired_devices_num(&n) == 0 && n <= 1);
        sle_addr_t a[2] = {};
        uint16_t cap = 2;
        const uint32_t p = sle_get_paired_devices(a, &cap);
        stress_check(p == 0 && cap <= 1 && (cap == 0 || memcmp(&a[0], &peer, sizeof peer) == 0));
    });
    stress_add([peer] {
        const uint32_t r = sle_pair_remote_device(&peer);
        stress_check(r == 0 || r == SLE_ERR_WRONG_STATE);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    });
    say("PAIRSTRESS started");
}

const Commands kPair{
    {"store", "DIR", store},
    {"pubannounce", "", pubannounce},
    {"pair", "TYPE ADDR", pair},
    {"unpair", "TYPE ADDR", unpair},
    {"unpairall", "", unpairall},
    {"getpair", "TYPE ADDR", getpair},
    {"pairednum", "", pairednum},
    {"paired", "CAP", paired},
    {"bonded", "", bonded},
    {"smpkeys", "TYPE ADDR KEY ALGO3 SPARE ... | -", smpkeys},
    {"keys", "", keys},
    {"keyof", "ADDR", keyof},
    {"secu", "ADDR", secu},
    {"query", "HANDLE", query},
    {"pairstress", "TYPE ADDR", pairstress},
};

}  // namespace
}  // namespace srv_driver
