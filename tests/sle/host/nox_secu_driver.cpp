// A host under test in its own process for the security tests: the link
// commands of the host driver plus enable encryption, the answer to the
// controller's encryption-parameter request (given the way the security
// manager gives it), and controller data. Started through HostProcess
// (nox_host_process.h) with SLE_DEVICE_NODE naming the simulator's socket.
//
// With "smenable" the security manager's own handlers stay, and the driver
// sets up what the service layer would: its own store directory, keys seeded
// into the store before enable and recovered after it. Its module-5 table
// only reports the security manager's events (handles, raw statuses, the
// authentication results); it writes no key. Keys saved and removed by
// pairing are the service layer's (tests/sle/service).
//
// Commands:  enable | connect TYPE ADDR | encrypt HANDLE KEY ALGO3 |
//            answer reply KEY ALGO2 | answer negative | cdata HANDLE OPCODE HEX |
//            data HANDLE CHANNEL HEX | quit
//            store DIR (before smenable) | seed TYPE ADDR KEY CRYPT KD IC (a key
//            stored before smenable) | smenable | pair TYPE ADDR |
//            query HANDLE | record ADDR | params HEX (the 12 parameter bytes) |
//            secu ADDR | timescale N (before smenable) | pubkey |
//            paramflip HEX HEX (a thread sets the two in turn) | paramstop | the discovery commands of nox_dd_driver.h
//            | remove TYPE ADDR | removeall | unpairall | stored | storedkey ADDR |
//            restart (disable, then smenable again) | the SSAP server commands of
//            nox_ssaps_driver.h
// Lines out: READY, ENABLED rc addr, CONN state status handle addr,
//            KEYZERO 0|1 (the caller's key bytes after a key-carrying command),
//            REQ handle, ENC handle status on, CDATA handle opcode len hex,
//            DATA handle channel hex (a whole record received), BYE,
//            STORE rc, SEEDED, KEYS n (recovered at smenable),
//            SMEV event handle type addr status (module-5 events),
//            QUERY handle authenticated encrypted,
//            RECORD addr state bound (state 255: no record),
//            PUBKEY hex (the process-wide public key), PARAMS rc, PARAMFLIP, PARAMSTOP, SECU addr state wait method
//            key_size algohex (or "none"),
//            AUTH handle key crypt key_deriv integr_chk bond reserved (after
//            every SMEV 2 line), REMOVING, REMOVEDALL, UNPAIRING, STORED n
//            (keys in the store), STOREDKEY addr key crypt key_deriv integr_chk
//            (or "none"),
//            DISABLED (restart, before its KEYS and ENABLED lines), and the SSAP
//            server's lines (SLOT ...)
// KEY is 32 hex digits, ADDR 12, byte 0 first.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/btos.h"
#include "data/buff.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"
#include "managers/nox_cm.h"
#include "nox_dd_driver.h"
#include "nox_ssaps_driver.h"
#include "nox_driver_io.h"
#include "nox_driver_life.h"
#include "managers/nox_manager.h"
#include "nox_on_stack.h"
#include "nox_database.h"
#include "sched/stack_timer.h"
#include "crypto/smp_ecc_reserv.h"
#include "data/nv_store.h"
#include "managers/nox_dm.h"

namespace {

using nox_driver::hex;
using nox_driver::out;
using nox_driver::parse_hex;
using nox_test::run_on_stack;

// An application thread that keeps setting two parameter sets in turn.
std::atomic<bool> g_flipping{false};
std::thread g_flipper;

void stop_flipping() {
    g_flipping = false;
    if (g_flipper.joinable()) g_flipper.join();
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// How this host answers the controller's encryption-parameter request; read
// and written on the scheduler thread only.
struct Answer {
    bool reply = false;
    uint8_t key[16] = {};
    uint8_t algo[2] = {};
} g_answer;

void on_conn_state(void *r) {
    nox_conn_state_t s;
    memcpy(&s, r, sizeof s);
    out("CONN %u %u %u %s", s.state, s.status, s.conn_handle, hex(s.peer.addr, 6).c_str());
}

// Confirmation 37, answered the way the security manager answers it.
void on_param_req(const nox_aa_cfm_t *cfm) {
    if (cfm->params == nullptr || cfm->param_len < 2) return;
    const uint16_t handle = uint16_t(cfm->params[0] | (cfm->params[1] << 8));
    out("REQ %u", handle);
    if (!g_answer.reply) {
        nox_aa_encrypt_param_neg_reply_req_t neg{handle};
        nox_aa_encrypt_param_req_negative_reply(&neg);
        return;
    }
    nox_aa_encrypt_param_reply_req_t req{};
    req.conn_handle = handle;
    memcpy(req.key, g_answer.key, 16);
    memcpy(req.algo, g_answer.algo, 2);
    nox_aa_encrypt_param_req_reply(&req);
    out("KEYZERO %d", all_zero(req.key, 16) ? 1 : 0);
}

void on_change(const nox_aa_cfm_t *cfm) {
    if (cfm->params == nullptr || cfm->param_len < 3) return;
    out("ENC %u %u %u", unsigned(cfm->params[0] | (cfm->params[1] << 8)), cfm->params[2],
        cfm->param_len > 3 ? cfm->params[3] : 0u);
}

void on_controller_data(const nox_aa_cfm_t *cfm) {
    if (cfm->params == nullptr || cfm->param_len < 5) return;
    const uint8_t *p = cfm->params;
    out("CDATA %u %u %u %s", unsigned(p[0] | (p[1] << 8)), unsigned(p[2] | (p[3] << 8)), p[4],
        hex(p + 5, cfm->param_len - 5).c_str());
}

void on_data(nox_acb_data_t *r) {
    if (r == nullptr) return;
    if (r->buf != nullptr) {
        out("DATA %u %u %s", unsigned(r->conn_handle), unsigned(r->channel),
            hex(buff_data(r->buf), buff_len(r->buf)).c_str());
        btos_free(r->buf);
    }
    btos_free(r);
}

// A module-5 table that reports every event as the security manager raises it.
void print_status(int event, const nox_sm_pair_status_t *r) {
    out("SMEV %d %u %u %s %u", event, unsigned(r->conn_handle), r->peer.type, hex(r->peer.addr, 6).c_str(), r->status);
}
void on_pairing_start(const nox_sm_pair_status_t *r) { print_status(0, r); }
void on_pairing_remove(const nox_sm_pair_status_t *r) { print_status(1, r); }
void on_encrypt_complete(const nox_sm_pair_status_t *r) { print_status(3, r); }
void on_auth_complete(const nox_sm_auth_result_t *r) {
    out("SMEV 2 %u %u %s %u", unsigned(r->conn_handle), r->peer.type, hex(r->peer.addr, 6).c_str(), r->status);
    out("AUTH %u %s %u %u %u %u %s", unsigned(r->conn_handle), hex(r->link_key, 16).c_str(), r->crypt, r->key_deriv,
        r->integr_chk, r->bond, hex(r->reserved, 2).c_str());
}
void on_recover_key(const nox_sm_key_t *, uint8_t) {}

void sm_enable() {
    uint32_t rc = nox_file_store_init();
    if (rc == 0) rc = nox_driver::init_host();
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn_state;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
    const nox_sm_cbks_t sm{on_pairing_start, on_pairing_remove, on_auth_complete, on_encrypt_complete, on_recover_key};
    nox_manager_reg_exter_cbks(NOX_MODULE_SM, &sm, sizeof sm);
    if (rc == 0) nox_sync_config_from_file_to_global();
    if (rc == 0) rc = nox_enable();
    // The recovery after enable, as uapi_nox_recover_key(null, 0) makes it.
    nox_sm_key_t keys[NOX_KEY_SLOTS] = {};
    uint8_t count = 0;
    nox_get_sm_keys(keys, &count);
    if (count > 0) nox_sm_recover_key(keys, count);
    memset(keys, 0, sizeof keys);
    run_on_stack([] {});  // the recovery has run
    out("KEYS %u", count);
    nox_driver::report_enabled(rc);
}

bool read_addr(std::istringstream &in, sle_addr_t &a) {
    unsigned type = 0;
    std::string h;
    std::vector<uint8_t> addr;
    in >> type >> h;
    if (!parse_hex(h, addr) || addr.size() != 6) return false;
    a.type = uint8_t(type);
    memcpy(a.addr, addr.data(), 6);
    return true;
}

void enable() {
    uint32_t rc = nox_driver::init_host();
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn_state;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
    if (rc == 0) rc = nox_enable();
    // In place of the layers' own handlers, registered at init before this.
    run_on_stack([] {
        nox_aa_reg_cfm_cbk(37, on_param_req);
        nox_aa_reg_cfm_cbk(41, on_change);
        nox_aa_reg_cfm_cbk(34, on_controller_data);
        nox_access_trans_acb_data_handler_reg(on_data);
    });
    nox_driver::report_enabled(rc);
}

}  // namespace

int main() {
    nox_driver::log_to_stderr();
    out("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "enable") {
            enable();
        } else if (cmd == "connect") {
            unsigned type = 0;
            std::string a;
            std::vector<uint8_t> addr;
            in >> type >> a;
            if (!parse_hex(a, addr) || addr.size() != 6) continue;
            auto *r = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
            if (r == nullptr) continue;
            memset(r, 0, sizeof *r);
            r->version = 0x10;
            r->peer.type = uint8_t(type);
            memcpy(r->peer.addr, addr.data(), 6);
            nox_connection_establish_request(r);
        } else if (cmd == "encrypt") {
            unsigned handle = 0;
            std::string k, al;
            std::vector<uint8_t> key, algo;
            in >> handle >> k >> al;
            if (!parse_hex(k, key) || key.size() != 16 || !parse_hex(al, algo) || algo.size() != 3) continue;
            nox_aa_enable_encryption_req_t req{};
            req.conn_handle = uint16_t(handle);
            memcpy(req.key, key.data(), 16);
            memcpy(req.algo, algo.data(), 3);
            run_on_stack([&] { nox_aa_enable_encryption(&req); });
            out("KEYZERO %d", all_zero(req.key, 16) ? 1 : 0);
        } else if (cmd == "answer") {
            std::string mode, k, al;
            std::vector<uint8_t> key, algo;
            in >> mode >> k >> al;
            const bool reply = mode == "reply";
            if (reply && (!parse_hex(k, key) || key.size() != 16 || !parse_hex(al, algo) || algo.size() != 2)) continue;
            run_on_stack([&] {
                g_answer.reply = reply;
                if (reply) {
                    memcpy(g_answer.key, key.data(), 16);
                    memcpy(g_answer.algo, algo.data(), 2);
                }
            });
            out("ANSWER %s", mode.c_str());
        } else if (cmd == "cdata") {
            unsigned handle = 0, opcode = 0;
            std::string h;
            std::vector<uint8_t> payload;
            in >> handle >> opcode >> h;
            if (!parse_hex(h, payload) || payload.size() > 255) continue;
            auto *rec = static_cast<nox_sm_packet_t *>(btos_new(sizeof(nox_sm_packet_t) + payload.size()));
            if (rec == nullptr) continue;
            rec->conn_handle = uint16_t(handle);
            rec->opcode = uint16_t(opcode);
            rec->payload_len = uint8_t(payload.size());
            if (!payload.empty()) memcpy(rec->payload, payload.data(), payload.size());
            // The send frees the record; a host that is down leaves it here.
            if (!run_on_stack([&] { nox_tm_controller_data_send(rec); })) btos_free(rec);
            out("SENT");
        } else if (cmd == "data") {
            unsigned handle = 0, channel = 0;
            std::string h;
            std::vector<uint8_t> payload;
            in >> handle >> channel >> h;
            if (!parse_hex(h, payload) || payload.empty()) continue;
            buff_t *b = _buff_new_s(uint16_t(payload.size() + 5), 5);
            auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
            if (b == nullptr || r == nullptr) continue;
            memcpy(buff_data(b), payload.data(), payload.size());
            *r = nox_acb_data_t{uint16_t(handle), uint16_t(channel), 0, 0, b};
            out("SENT %u", nox_access_trans_async_data_send(r));  // from this (an application) thread
        } else if (cmd == "store") {
            std::string dir;
            in >> dir;
            out("STORE %u", bgh_register_file_path(dir.c_str()));
        } else if (cmd == "seed") {
            sle_addr_t a{};
            std::string k;
            unsigned crypt = 0, kd = 0, ic = 0;
            std::vector<uint8_t> key;
            if (!read_addr(in, a)) continue;
            in >> k >> crypt >> kd >> ic;
            if (!parse_hex(k, key) || key.size() != 16) continue;
            nox_file_store_init();
            nox_sm_key_t e{};
            e.peer_type = a.type;
            memcpy(e.peer_addr, a.addr, 6);
            memcpy(e.link_key, key.data(), 16);
            e.crypt = uint8_t(crypt);
            e.key_deriv = uint8_t(kd);
            e.integr_chk = uint8_t(ic);
            nox_save_sm_key(&e);
            out("SEEDED");
        } else if (cmd == "smenable") {
            sm_enable();
        } else if (cmd == "pair") {
            sle_addr_t a{};
            if (!read_addr(in, a)) continue;
            nox_sm_pairing_start(&a);
            out("PAIRING");
        } else if (cmd == "query") {
            unsigned handle = 0;
            in >> handle;
            uint8_t auth = 0, enc = 0;
            // Asked on the scheduler thread, as the SSAP server asks.
            run_on_stack([&] {
                auth = nox_sm_link_is_authenticated(uint16_t(handle));
                enc = nox_sm_link_is_encrypted(uint16_t(handle));
            });
            out("QUERY %u %u %u", handle, auth, enc);
        } else if (cmd == "record") {
            std::string h;
            std::vector<uint8_t> addr;
            in >> h;
            if (!parse_hex(h, addr) || addr.size() != 6) continue;
            unsigned state = 255, bound = 0;
            run_on_stack([&] {
                if (const nox_secu_link_t *r = nox_dm_secu_link_find_by_rmt_addr(addr.data())) {
                    state = r->status;
                    bound = r->device_link != nullptr;
                }
            });
            out("RECORD %s %u %u", h.c_str(), state, bound);
        } else if (cmd == "pubkey") {
            std::string key = "none";
            run_on_stack([&] {
                if (const uint8_t *k = smp_ecdh_get_global_public_key()) key = hex(k, 64);
            });
            out("PUBKEY %s", key.c_str());
        } else if (cmd == "paramflip") {
            std::string ha, hb;
            std::vector<uint8_t> a, b;
            in >> ha >> hb;
            if (!parse_hex(ha, a) || !parse_hex(hb, b) || a.size() != sizeof(nox_sm_security_params_t) ||
                b.size() != a.size())
                continue;
            stop_flipping();
            nox_sm_security_params_t pa, pb;
            memcpy(&pa, a.data(), sizeof pa);
            memcpy(&pb, b.data(), sizeof pb);
            g_flipping = true;
            nox_sm_set_security_params(&pb);  // in force before the line goes out
            g_flipper = std::thread([pa, pb] {
                for (unsigned i = 0; g_flipping; ++i) {
                    nox_sm_set_security_params((i & 1) != 0 ? &pb : &pa);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            out("PARAMFLIP");
        } else if (cmd == "paramstop") {
            stop_flipping();
            out("PARAMSTOP");
        } else if (cmd == "timescale") {
            unsigned n = 1;
            in >> n;
            stack_timer_set_time_scale(n == 0 ? 1 : n);
            out("TIMESCALE %u", n);
        } else if (cmd == "params") {
            std::string h;
            std::vector<uint8_t> b;
            in >> h;
            if (!parse_hex(h, b) || b.size() != sizeof(nox_sm_security_params_t)) continue;
            nox_sm_security_params_t p;
            memcpy(&p, b.data(), sizeof p);
            out("PARAMS %u", nox_sm_set_security_params(&p));
        } else if (cmd == "secu") {
            std::string h;
            std::vector<uint8_t> addr;
            in >> h;
            if (!parse_hex(h, addr) || addr.size() != 6) continue;
            std::string line = "SECU " + h + " none";
            run_on_stack([&] {
                const nox_secu_link_t *r = nox_dm_secu_link_find_by_rmt_addr(addr.data());
                if (r == nullptr) return;
                char buf[96];
                snprintf(buf, sizeof buf, "SECU %s %u %u %u %u %s", h.c_str(), r->status, r->wait, r->method,
                         r->key_size, hex(r->algo, 4).c_str());
                line = buf;
            });
            out("%s", line.c_str());
        } else if (cmd == "remove") {
            sle_addr_t a{};
            if (!read_addr(in, a)) continue;
            nox_sm_pairing_remove(&a);
            out("REMOVING");
        } else if (cmd == "removeall") {
            nox_sm_pairing_remove_all();
            out("REMOVEDALL");
        } else if (cmd == "unpairall") {
            nox_sm_set_all_unpaired();
            out("UNPAIRING");
        } else if (cmd == "stored") {
            nox_sm_key_t keys[NOX_KEY_SLOTS] = {};
            uint8_t count = 0;
            nox_get_sm_keys(keys, &count);
            memset(keys, 0, sizeof keys);
            out("STORED %u", count);
        } else if (cmd == "storedkey") {
            std::string h;
            std::vector<uint8_t> addr;
            in >> h;
            if (!parse_hex(h, addr) || addr.size() != 6) continue;
            nox_sm_key_t keys[NOX_KEY_SLOTS] = {};
            uint8_t count = 0;
            nox_get_sm_keys(keys, &count);
            std::string line = "STOREDKEY " + h + " none";
            for (uint8_t i = 0; i < count; ++i) {
                if (memcmp(keys[i].peer_addr, addr.data(), 6) != 0) continue;
                char buf[96];
                snprintf(buf, sizeof buf, "STOREDKEY %s %s %u %u %u", h.c_str(), hex(keys[i].link_key, 16).c_str(),
                         keys[i].crypt, keys[i].key_deriv, keys[i].integr_chk);
                line = buf;
            }
            memset(keys, 0, sizeof keys);
            out("%s", line.c_str());
        } else if (cmd == "restart") {
            nox_driver::disable_and_wait();
            out("%s", "");  // ends what the service task's teardown printed without a line end
            out("DISABLED");
            sm_enable();
        } else if (nox_dd_driver::command(cmd, in)) {
        } else if (nox_ssaps_driver::command(cmd, in)) {
        } else if (cmd == "quit") {
            stop_flipping();
            nox_driver::quit();
            return 0;
        }
    }
    return 0;
}
