// An LE host under test in its own process: the real LE host core against
// the simulated LE controller at LE_DEVICE_NODE (through
// le_sim::SeqpacketTransport), driven by command lines on stdin, one line
// per event on stdout. Tests and benchmarks start it through HostProcess
// (host_child.h) with LE_DEVICE_NODE naming the simulator's socket. The host
// keeps one instance per process, so tests with two hosts run two drivers.
//
// Standard output carries the driver's lines only: the host's own log
// (which the LE build prints to standard output) goes to standard error.
//
// Commands are rows of the tables below, one table per area of the host;
// an area that grows adds its own table and lists it in kAreas.
//
// Host life:
//   timescale N        the stack timers started from then on run N times faster
//   fc on              controller-to-host flow control (before start)
//   start              core, transport and controller start; prints
//                      STARTED status bd_addr (12 hex digits, byte 0 first)
//   quit               the core goes down; prints BYE
//
// GAP (instead of start; the host then runs through GAP):
//   gapstart           core, bth_init, gap_register_transport_layer and
//                      gap_reset_hardware; prints GAPSTARTED reg reset addr
//                      (addr: gap_get_local_device_address, 12 hex digits,
//                      byte 0 first, or - when unknown)
//   exec WORD HEX      synchronous gap_execute_command (WORD in hex, the
//                      parameters as hex digits or -); prints EXEC status
//                      bytes (the return parameters, - when none)
//   vendor EV OPCODE HEX
//                      synchronous gap_vendor_command; prints VENDOR status
//                      bytes (the rebuilt event)
//   ind EVENT          registers an indication callback for EVENT (-1 for
//                      all) that prints IND event length bytes
//
// GAP links (after gapstart; every indication 90 prints IND90 addr handle
// connected reason transport):
//   gapadv P0 P1 P2 P3 gap_le_set_advertising_parameters (decimal bytes)
//   gapscan P0 P1 P2   gap_le_set_scan_parameters
//   gapconnect ADDR TYPE
//                      synchronous gap_create_connection; prints CONNECTED
//                      status handle (the handle from gap_get_conn_handle)
//   gapdisc HANDLE, gapkill HANDLE   gap_disconnect / gap_kill (hex handle)
//   gapname TEXT       gap_set_local_name; prints NAME status
//   gaplinks           GAPLINKS n addr:handle:encrypted ... for the peers
//                      indication 90 reported connected, through the getters
//
// Links and data:
//   adv on|off         connectable advertising through the arbiter (below)
//   ref ADDR TYPE      takes a reference to the LE link of the peer;
//                      prints REF ADDR 1|0
//   unref ADDR, kill ADDR   release / force off the link referenced by ADDR
//   disconnect HANDLE REASON
//   feat HANDLE        LE Read Remote Features; prints FEAT handle status bytes
//   send HANDLE CID COUNT SIZE SEED [CLASS [REPORT]]
//                      COUNT frames of SIZE payload bytes (stream SEED) as
//                      L2CAP basic frames, each in a buffer with 12 bytes of
//                      head room; REPORT 1 asks for every release report
//   expect HANDLE CID COUNT SIZE SEED
//                      the frames of stream SEED that are to come; prints
//                      DONE handle seed received errors once all came
//   links              LINKS n handle:state:flags:refs ...
//   stats              STATS frames errors credits_le le_num
//
// Advertising, scanning and connecting through the arbiter:
//   cmd OPCODE HEX     any command (OPCODE hex, parameters as hex digits or -)
//   adv EN TYPE LIMITED KIND FILTER
//                      le_set_advertise ("adv on" sets flags data and asks
//                      for connectable advertising, "adv off" stops it)
//   advrecord HEX16 EN le_ext_set_advertise with a 16-byte parameter record
//                      (or -)
//   scan EN TYPE LIMITED KIND
//   connect ADDR TYPE  a reference (0x4002) to the peer's LE link, kept;
//                      prints CONNECT ADDR 1|0
//   release ADDR       gives it back
//   Lines out: REPORT kind type addr rssi data (0x59), ARB op value (0x6A),
//   CMDERR opcode status (0x5E).
//
// Addresses and privacy (ADDR 12 hex digits, byte 0 first; IRKs 32 hex
// digits, least significant byte first):
//   set NAME VALUE     a configuration variable: le_privacy, slave_privacy,
//                      master_privacy, use_static, pts
//   irk                IRK hex (the device IRK; a test line only)
//   keys ADDR TYPE IRK hands in a key record with the peer's IRK; prints KEYS
//   wl add|remove ADDR TYPE, wl clear, wl list
//                      wl list prints WL n addr:type ... (le_get_white_list)
//   rl add ADDR TYPE PEER_IRK LOCAL_IRK, rl remove ADDR TYPE, rl clear
//   own                OWN type addr (le_local_get_own_addr)
//   hci OPCODE HEX     queues a command with those parameter bytes (the
//                      answer is not waited for)
//   adv on             advertises with the own address type that gives;
//                      prints ADV type addr (the address it shows)
// Lines out: READY (once the driver reads commands), STARTED, GAPSTARTED, ADV,
//   IRK, KEYS, WL, OWN,
//   EXEC, VENDOR, IND, BYE, LINK
//   event handle reason flags peer (every link report), RELEASED tag
//   (every release report), FRAMEERR handle length (a frame of no stream),
//   FEAT, DONE, LINKS, STATS, and ERROR text for a command it cannot run.
//
// Stream frames: payload byte 0 is the seed, the rest come from a generator
// seeded by (seed, frame index); the receiver checks each frame against the
// next one of its stream.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "data/buff.h"
#include "data/global_ram.h"
#include "driver_text.h"
#include "gap/gap_api.h"
#include "hci/hci_acl.h"
#include "hci/hci_addr.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_cbk.h"
#include "hci/hci_conf.h"
#include "hci/hci_controller.h"
#include "hci/hci_core.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "hci/hci_remote.h"
#include "hci/hci_security.h"
#include "smp/smp_crypto.h"
#include "stack/ble_conf.h"
#include "le_seqpacket_transport.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "stack/bt_init.h"
#include "stack/bt_layers.h"

namespace {

constexpr auto kWait = std::chrono::seconds(60);

// ---- output ----

FILE *g_out = nullptr;  // the driver's lines; standard output is the log's
std::mutex g_out_mu;

__attribute__((format(printf, 1, 2))) void out(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(g_out_mu);
    fputs(buf, g_out);
    fputc('\n', g_out);
    fflush(g_out);
}

// Our lines keep the original standard output; everything printed to
// standard output from now on (the host's log) goes to standard error.
bool split_output() {
    const int fd = dup(STDOUT_FILENO);
    if (fd < 0) return false;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    g_out = fdopen(fd, "w");
    if (g_out == nullptr) return false;
    fflush(stdout);
    return dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
}

using test_support::hex;
using test_support::Rng;

// ---- host life ----

// What the scheduler thread tells the command loop.
struct Signals {
    std::mutex mu;
    std::condition_variable cv;
    bool local_changed = false;
};
Signals g_sig;

le_sim::SeqpacketTransport g_transport{1};
bool g_started = false;

void on_local_changed(uint32_t, void *, void *data, uint32_t) {
    btos_free(data);
    std::lock_guard<std::mutex> l(g_sig.mu);
    g_sig.local_changed = true;
    g_sig.cv.notify_all();
}

void on_link_report(uint32_t, void *, void *data, uint32_t);
void on_released(uint32_t, void *, void *data, uint32_t);
void on_remote_features(uint32_t, void *, void *data, uint32_t);

const le::hci_cbk_row_t kLifeRows[] = {
    {le::kKeyLocalChanged, on_local_changed},
    {le::kKeyLeLink, on_link_report},
    {le::kKeyAclReleased, on_released},
    {0x44, on_remote_features},
};

// The controller start has ended: its status and the controller's address.
void on_started(void *, void *, void *record, uint32_t length) {
    uint16_t status = 0xFFFF;
    if (record != nullptr && length >= sizeof(le::hci_command_error_t))
        status = static_cast<le::hci_command_error_t *>(record)->status;
    const le::hci_local_t *local = le::hci_local_find_by_id(0);
    out("STARTED %u %s", unsigned(status), hex(local != nullptr ? local->bd_addr : nullptr, local ? 6 : 0).c_str());
}

void cmd_timescale(std::istream &in) {
    unsigned n = 1;
    in >> n;
    stack_timer_set_time_scale(n == 0 ? 1 : n);
}

void cmd_fc(std::istream &in) {
    std::string v;
    in >> v;
    le::g_config_hc2host_fc_enable = v == "on" ? 1 : 0;
}

void on_frame(buff_t *frame, uint8_t event);
void register_arbiter_rows();

void cmd_start(std::istream &) {
    const char *node = getenv("LE_DEVICE_NODE");
    if (g_started || node == nullptr) {
        out("ERROR start %s", g_started ? "twice" : "without LE_DEVICE_NODE");
        return;
    }
    init_schedule();
    le::l2cap_acl_data_hook = on_frame;
    le::hcih_init();
    le::hci_cbk_reg(kLifeRows, std::size(kLifeRows));
    register_arbiter_rows();
    if (!g_transport.connect_to(node)) {
        out("ERROR start: no controller at %s", node);
        return;
    }
    g_started = true;
    le::hci_tl_reg(g_transport.tl_id(), g_transport.ops());
    {
        std::unique_lock<std::mutex> l(g_sig.mu);
        if (!g_sig.cv.wait_for(l, kWait, [] { return g_sig.local_changed; })) {
            out("ERROR start: the controller was not registered");
            return;
        }
    }
    le::hci_controller_init(on_started, nullptr, 0);
}

// Waits until the scheduler has run everything posted before.
void scheduler_barrier() {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false;
    struct Barrier {
        std::mutex *mu;
        std::condition_variable *cv;
        bool *ran;
    } b{&mu, &cv, &ran};
    static fsm_inst_t *own = fsm_inst_new_(nullptr);
    auto signal = [](fsm_inst_t *, uint8_t, void *d) {
        auto *p = static_cast<Barrier *>(d);
        std::lock_guard<std::mutex> l(*p->mu);
        *p->ran = true;
        p->cv->notify_all();
    };
    fsm_event_func_external(own, signal, signal, &b, 1);
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, kWait, [&] { return ran; });
}

// The controller record goes first (the core writes nothing more to the
// transport), then the transport's reader stops (it hands packets to the
// receive block the core frees), then the core goes down.
void stop_host() {
    if (!g_started) return;
    le::hci_tl_un_reg(g_transport.tl_id());
    scheduler_barrier();
    g_transport.close_now();
    le::hci_done();
    scheduler_barrier();
    g_started = false;
}

bool g_quit = false;

void cmd_quit(std::istream &) {
    stop_host();
    g_quit = true;
}

// ---- command tables ----

struct Command {
    const char *name;
    void (*run)(std::istream &args);
};

const Command kLifeCommands[] = {
    {"timescale", cmd_timescale},
    {"fc", cmd_fc},
    {"start", cmd_start},
    {"quit", cmd_quit},
};

// ---- GAP ----

// The hex digits of a word, or the bytes of a hex string ("-": none).
bool parse_bytes(const std::string &text, std::vector<uint8_t> &out) {
    out.clear();
    return text == "-" || test_support::parse_hex(text, out);
}

std::string hex_or_dash(const uint8_t *a, size_t n) { return n == 0 ? std::string("-") : hex(a, n); }

// Peers indication 90 reported connected (scheduler thread writes, the
// command thread reads).
std::mutex g_gap_peers_mu;
std::vector<bt_addr_t> g_gap_peers;

uint32_t on_link_report(void *, int32_t, void *data, uint32_t length) {
    le::gap_link_report_t r{};
    if (data == nullptr || length < sizeof r) return 0;
    memcpy(&r, data, sizeof r);
    // The peer list first: a test that reads IND90 may ask for gaplinks at once.
    {
        std::lock_guard<std::mutex> l(g_gap_peers_mu);
        std::erase_if(g_gap_peers, [&](const bt_addr_t &p) { return memcmp(p.addr, r.peer.addr, 6) == 0; });
        if (r.connected != 0) g_gap_peers.push_back(r.peer);
    }
    out("IND90 %s %x %u %u %u", hex(r.peer.addr, 6).c_str(), unsigned(r.handle), unsigned(r.connected),
        unsigned(r.reason), unsigned(r.transport));
    return 0;
}

void cmd_gapstart(std::istream &) {
    const char *node = getenv("LE_DEVICE_NODE");
    if (g_started || node == nullptr) {
        out("ERROR gapstart %s", g_started ? "twice" : "without LE_DEVICE_NODE");
        return;
    }
    init_handle();
    init_schedule();
    le::hcih_init();
    le::bth_init();
    if (!g_transport.connect_to(node)) {
        out("ERROR gapstart: no controller at %s", node);
        return;
    }
    g_started = true;
    const uint16_t reg = le::gap_register_transport_layer(g_transport.tl_id(), g_transport.ops(), nullptr);
    const uint16_t reset = le::gap_reset_hardware();
    uint8_t addr[6];
    const bool known = le::gap_get_local_device_address(addr, sizeof addr) == 0;
    le::gap_register_ind_cbk(nullptr, le::kGapIndLink, on_link_report);
    out("GAPSTARTED %u %u %s", unsigned(reg), unsigned(reset), known ? hex(addr, 6).c_str() : "-");
}

void cmd_exec(std::istream &in) {
    std::string word_text;
    std::string params_text = "-";
    in >> word_text >> params_text;
    std::vector<uint8_t> params;
    if (word_text.empty() || !parse_bytes(params_text, params)) {
        out("ERROR exec WORD HEX");
        return;
    }
    const auto word = uint32_t(strtoul(word_text.c_str(), nullptr, 16));
    uint8_t result[257] = {};
    const uint16_t status = le::gap_execute_command(word, params.empty() ? nullptr : params.data(),
                                                    uint32_t(params.size()), result, sizeof result);
    // The return parameters' length is the controller's: the command's
    // Command Complete or event says it; here the bytes up to the last
    // non-zero one stand for it.
    size_t n = sizeof result;
    while (n > 0 && result[n - 1] == 0) --n;
    out("EXEC %u %s", unsigned(status), hex_or_dash(result, status == 0 ? n : 0).c_str());
}

void cmd_vendor(std::istream &in) {
    std::string ev_text;
    std::string op_text;
    std::string params_text = "-";
    in >> ev_text >> op_text >> params_text;
    std::vector<uint8_t> params;
    if (ev_text.empty() || op_text.empty() || !parse_bytes(params_text, params)) {
        out("ERROR vendor EV OPCODE HEX");
        return;
    }
    uint8_t result[257] = {};
    const uint16_t status =
        le::gap_vendor_command(uint8_t(strtoul(ev_text.c_str(), nullptr, 16)),
                               uint16_t(strtoul(op_text.c_str(), nullptr, 16)),
                               params.empty() ? nullptr : params.data(), uint32_t(params.size()), result, sizeof result);
    // The rebuilt event carries its length in byte 1.
    const size_t n = status == 0 && result[0] != 0 ? 2 + size_t(result[1]) : 0;
    out("VENDOR %u %s", unsigned(status), hex_or_dash(result, n).c_str());
}

uint32_t on_indication(void *, int32_t event, void *data, uint32_t length) {
    out("IND %d %u %s", int(event), unsigned(length),
        hex_or_dash(static_cast<const uint8_t *>(data), data != nullptr ? length : 0).c_str());
    return 0;
}

void cmd_ind(std::istream &in) {
    int event = -1;
    in >> event;
    if (le::gap_register_ind_cbk(nullptr, int32_t(event), on_indication) == nullptr) out("ERROR ind %d", event);
}

const Command kGapCommands[] = {
    {"gapstart", cmd_gapstart},
    {"exec", cmd_exec},
    {"vendor", cmd_vendor},
    {"ind", cmd_ind},
};

// ---- GAP links ----

template <size_t N>
bool read_bytes(std::istream &in, uint8_t (&out)[N]) {
    for (uint8_t &b : out) {
        unsigned v = 0;
        if (!(in >> v) || v > 0xFF) return false;
        b = uint8_t(v);
    }
    return true;
}

void cmd_gapadv(std::istream &in) {
    uint8_t p[4];
    if (!read_bytes(in, p)) return out("ERROR gapadv P0 P1 P2 P3");
    out("GAPADV %u", unsigned(le::gap_le_set_advertising_parameters(p)));
}

void cmd_gapscan(std::istream &in) {
    uint8_t p[3];
    if (!read_bytes(in, p)) return out("ERROR gapscan P0 P1 P2");
    out("GAPSCAN %u", unsigned(le::gap_le_set_scan_parameters(p, nullptr)));
}

bool parse_addr(const std::string &text, uint8_t out6[6]);

void cmd_gapconnect(std::istream &in) {
    std::string a;
    unsigned type = 0;
    le::gap_conn_req_t req{};
    if (!(in >> a >> type) || !parse_addr(a, req.peer.addr)) return out("ERROR gapconnect ADDR TYPE");
    req.peer.type = uint8_t(type);
    req.peer.flags = 1;
    req.transport = le::kGapTransportLe;
    const uint16_t status = le::gap_create_connection(&req);
    uint16_t handle = 0xFFFF;
    if (status == 0) le::gap_get_conn_handle(&req.peer, le::kGapTransportLe, &handle);
    out("CONNECTED %u %x", unsigned(status), unsigned(handle));
}

void cmd_gapdisc(std::istream &in) {
    std::string h;
    in >> h;
    le::gap_disconnect(uint16_t(strtoul(h.c_str(), nullptr, 16)));
}

void cmd_gapkill(std::istream &in) {
    std::string h;
    in >> h;
    le::gap_kill(uint16_t(strtoul(h.c_str(), nullptr, 16)));
}

void cmd_gapname(std::istream &in) {
    std::string name;
    std::getline(in >> std::ws, name);
    out("NAME %u", unsigned(le::gap_set_local_name(name.c_str(), uint32_t(name.size() + 1))));
}

void cmd_gaplinks(std::istream &) {
    std::vector<bt_addr_t> peers;
    {
        std::lock_guard<std::mutex> l(g_gap_peers_mu);
        peers = g_gap_peers;
    }
    std::string line = "GAPLINKS " + std::to_string(peers.size());
    for (const bt_addr_t &p : peers) {
        uint16_t handle = 0xFFFF;
        le::gap_get_conn_handle(&p, le::kGapTransportLe, &handle);
        char item[48];
        snprintf(item, sizeof item, " %s:%x:%u", hex(p.addr, 6).c_str(), unsigned(handle),
                 unsigned(le::gap_is_link_encrypted(&p, le::kGapTransportLe)));
        line += item;
    }
    out("%s", line.c_str());
}

const Command kGapLinkCommands[] = {
    {"gapadv", cmd_gapadv},   {"gapscan", cmd_gapscan}, {"gapconnect", cmd_gapconnect}, {"gapdisc", cmd_gapdisc},
    {"gapkill", cmd_gapkill}, {"gapname", cmd_gapname}, {"gaplinks", cmd_gaplinks},
};

void cmd_adv(std::istream &in);
void cmd_ref(std::istream &in);
void cmd_unref(std::istream &in);
void cmd_kill(std::istream &in);
void cmd_disconnect(std::istream &in);
void cmd_feat(std::istream &in);
void cmd_send(std::istream &in);
void cmd_expect(std::istream &in);
void cmd_links(std::istream &in);
void cmd_stats(std::istream &in);

void cmd_set(std::istream &in);
void cmd_irk(std::istream &in);
void cmd_keys(std::istream &in);
void cmd_wl(std::istream &in);
void cmd_rl(std::istream &in);
void cmd_own(std::istream &in);
void cmd_hci(std::istream &in);

const Command kAddrCommands[] = {
    {"set", cmd_set}, {"irk", cmd_irk}, {"keys", cmd_keys}, {"wl", cmd_wl}, {"rl", cmd_rl}, {"own", cmd_own},
    {"hci", cmd_hci},
};

const Command kLinkCommands[] = {
    {"adv", cmd_adv},         {"ref", cmd_ref},   {"unref", cmd_unref},   {"kill", cmd_kill},
    {"disconnect", cmd_disconnect}, {"feat", cmd_feat}, {"send", cmd_send}, {"expect", cmd_expect},
    {"links", cmd_links},     {"stats", cmd_stats},
};

void cmd_cmd(std::istream &in);
void cmd_advrecord(std::istream &in);
void cmd_scan(std::istream &in);
void cmd_connect(std::istream &in);
void cmd_release(std::istream &in);

const Command kArbiterCommands[] = {
    {"cmd", cmd_cmd}, {"advrecord", cmd_advrecord}, {"scan", cmd_scan}, {"connect", cmd_connect},
    {"release", cmd_release},
};

// Every area's table; an area that adds commands adds its table here.
const std::span<const Command> kAreas[] = {
    kLifeCommands,
    kGapCommands,
    kGapLinkCommands,
    kLinkCommands,
    kAddrCommands,
    kArbiterCommands,
};

bool run_command(const std::string &name, std::istream &args) {
    for (const auto &area : kAreas)
        for (const Command &c : area)
            if (name == c.name) {
                c.run(args);
                return true;
            }
    return false;
}

// ---- links and data ----

bool parse_addr(const std::string &text, uint8_t out6[6]) {
    std::vector<uint8_t> v;
    if (!test_support::parse_hex(text, v) || v.size() != 6) return false;
    memcpy(out6, v.data(), 6);
    return true;
}

// Runs fn on the scheduler thread and waits; false when it could not run.
template <typename Fn>
bool on_stack(Fn fn) {
    return le::hci_run_and_wait([](void *arg) { (*static_cast<Fn *>(arg))(); }, &fn);
}

std::mutex g_links_mu;
std::map<std::string, le::hci_acl_link_t *> g_refs;  // the driver's references, by peer address

void on_link_report(uint32_t, void *, void *data, uint32_t length) {
    le::hci_acl_link_report_t r{};
    if (data != nullptr) memcpy(&r, data, std::min<size_t>(length, sizeof r));
    btos_free(data);
    out("LINK %u %u %u %u %s", unsigned(r.event), unsigned(r.handle), unsigned(r.reason), unsigned(r.flags),
        hex(r.peer.addr, 6).c_str());
}

void on_released(uint32_t, void *, void *data, uint32_t length) {
    uint32_t tag = 0;
    if (data != nullptr) memcpy(&tag, data, std::min<size_t>(length, sizeof tag));
    btos_free(data);
    out("RELEASED %u", unsigned(tag));
}

void on_remote_features(uint32_t length_shifted, void *, void *data, uint32_t key) {
    const auto *p = static_cast<const uint8_t *>(data);
    const uint32_t n = length_shifted >> 16;
    if (p != nullptr && (key & 0xFFFF) == 0x44 && n >= 12) {
        out("FEAT %u %u %s", unsigned(p[2] | (p[3] << 8)), unsigned(p[0]), hex(p + 4, 8).c_str());
    } else if (p != nullptr && (key & 0xFFFF) == le::kKeyCommandError && n >= 4) {
        out("FEAT 0 %u", unsigned(p[0] | (p[1] << 8)));
    }
    btos_free(data);
}

void cmd_adv(std::istream &in) {
    std::string v;
    in >> v;
    if (v == "on") {
        uint8_t own = 0;
        uint8_t own_addr[6] = {};
        on_stack([&] { own = le::le_local_get_own_addr(own_addr); });
        out("ADV %u %s", unsigned(own), hex(own_addr, 6).c_str());
        std::vector<uint8_t> data(32, 0);  // {u8 length; 31 bytes}: flags
        data[0] = 3;
        data[1] = 2;
        data[2] = 0x01;
        data[3] = 0x06;
        void *p = btos_new(uint32_t(data.size()));
        memcpy(p, data.data(), data.size());
        le::hci_cmd_send_func(nullptr, p, uint32_t(le::kOpLeSetAdvertisingData) | (uint32_t(data.size()) << 16));
        le::le_set_advertise(1, 0, 0, 0, 0);
    } else if (v == "off") {
        le::le_set_advertise(0, 0, 0, 0, 0);
    } else {
        unsigned type = 0, limited = 0, kind = 0, filter = 0;
        in >> type >> limited >> kind >> filter;
        le::le_set_advertise(uint8_t(std::stoul(v)), uint8_t(type), uint8_t(limited), uint8_t(kind), uint8_t(filter));
    }
}

void cmd_ref(std::istream &in) {
    std::string a;
    unsigned type = 0;
    in >> a >> type;
    bt_addr_t peer{};
    if (!parse_addr(a, peer.addr)) {
        out("ERROR ref: address %s", a.c_str());
        return;
    }
    peer.type = uint8_t(type);
    le::hci_acl_link_t *link = nullptr;
    on_stack([&] { link = le::hci_acl_link_ref(&peer, le::kRefLe); });
    if (link != nullptr) {
        std::lock_guard<std::mutex> l(g_links_mu);
        g_refs[a] = link;
    }
    out("REF %s %u", a.c_str(), link != nullptr ? 1u : 0u);
}

le::hci_acl_link_t *referenced(std::istream &in) {
    std::string a;
    in >> a;
    std::lock_guard<std::mutex> l(g_links_mu);
    auto it = g_refs.find(a);
    return it != g_refs.end() ? it->second : nullptr;
}

void cmd_unref(std::istream &in) {
    if (le::hci_acl_link_t *link = referenced(in)) le::hci_acl_link_un_ref(link);
}

void cmd_kill(std::istream &in) {
    if (le::hci_acl_link_t *link = referenced(in)) le::hci_acl_link_kill(link);
}

void cmd_disconnect(std::istream &in) {
    unsigned handle = 0, reason = 0;
    in >> handle >> reason;
    le::hci_disconnect(uint16_t(handle), uint8_t(reason));
}

void cmd_feat(std::istream &in) {
    unsigned handle = 0;
    in >> handle;
    auto *p = static_cast<uint8_t *>(btos_new(2));
    p[0] = uint8_t(handle);
    p[1] = uint8_t(handle >> 8);
    le::hci_cmd_send_func(nullptr, p, 0x2016u | le::kWordOwnEvent | (2u << 16) | (0x44u << 24));
}

// ---- advertising, scanning, connecting ----

void on_remote_report(uint32_t length_shifted, void *, void *data, uint32_t) {
    const uint32_t n = length_shifted >> 16;
    le::hci_remote_changed_t r{};
    if (data != nullptr && n >= sizeof r) {
        memcpy(&r, data, sizeof r);
        const uint32_t len = std::min<uint32_t>(r.n, n - uint32_t(sizeof r));
        out("REPORT %u %u %s %d %s", unsigned(r.kind), unsigned(r.addr.type), hex(r.addr.addr, 6).c_str(),
            int(r.rssi), len != 0 ? hex(static_cast<const uint8_t *>(data) + sizeof r, len).c_str() : "-");
    }
    btos_free(data);
}

void on_arbiter_report(uint32_t length_shifted, void *, void *data, uint32_t) {
    const auto *p = static_cast<const uint8_t *>(data);
    if (p != nullptr && (length_shifted >> 16) >= 2) out("ARB %u %u", unsigned(p[0]), unsigned(p[1]));
    btos_free(data);
}

void on_command_error(uint32_t length_shifted, void *, void *data, uint32_t key) {
    const auto *p = static_cast<const uint8_t *>(data);
    if (p != nullptr && (length_shifted >> 16) >= 2) {
        out("CMDERR %04x %u", unsigned(key >> 16), unsigned(p[0] | (p[1] << 8)));
    }
    btos_free(data);
}

const le::hci_cbk_row_t kArbiterRows[] = {
    {le::kKeyRemoteChanged, on_remote_report},
    {le::kKeyArbiterReport, on_arbiter_report},
    {le::kKeyCommandError, on_command_error},
};

void register_arbiter_rows() { le::hci_cbk_reg(kArbiterRows, std::size(kArbiterRows)); }

void cmd_cmd(std::istream &in) {
    std::string op_text, params_text;
    in >> op_text >> params_text;
    std::vector<uint8_t> params;
    if (params_text != "-" && !params_text.empty() && !test_support::parse_hex(params_text, params)) {
        out("ERROR cmd: parameters %s", params_text.c_str());
        return;
    }
    const auto opcode = uint16_t(std::stoul(op_text, nullptr, 16));
    void *p = nullptr;
    if (!params.empty()) {
        p = btos_new(uint32_t(params.size()));
        memcpy(p, params.data(), params.size());
    }
    le::hci_command_send_amp(nullptr, p, uint32_t(opcode) | (uint32_t(params.size()) << 16), 0);
}

void cmd_advrecord(std::istream &in) {
    std::string rec_text;
    unsigned en = 0;
    in >> rec_text >> en;
    std::vector<uint8_t> rec;
    if (rec_text == "-") {
        le::le_ext_set_advertise(nullptr, uint8_t(en));
        return;
    }
    if (!test_support::parse_hex(rec_text, rec) || rec.size() != sizeof(le::le_adv_params_t)) {
        out("ERROR advrecord: record %s", rec_text.c_str());
        return;
    }
    le::le_adv_params_t p{};
    memcpy(&p, rec.data(), sizeof p);
    le::le_ext_set_advertise(&p, uint8_t(en));
}

void cmd_scan(std::istream &in) {
    unsigned en = 0, type = 1, limited = 0, kind = 0;
    in >> en >> type >> limited >> kind;
    le::le_set_scan(uint8_t(en), uint8_t(type), uint8_t(limited), uint8_t(kind));
}

std::map<std::string, le::hci_acl_link_t *> g_connects;  // under g_links_mu

void cmd_connect(std::istream &in) {
    std::string a;
    unsigned type = 0;
    in >> a >> type;
    bt_addr_t peer{};
    if (!parse_addr(a, peer.addr)) {
        out("ERROR connect: address %s", a.c_str());
        return;
    }
    peer.type = uint8_t(type);
    le::hci_acl_link_t *link = nullptr;
    on_stack([&] { link = le::hci_acl_link_ref(&peer, 0x4002); });
    if (link != nullptr) {
        std::lock_guard<std::mutex> l(g_links_mu);
        g_connects[a] = link;
    }
    out("CONNECT %s %u", a.c_str(), link != nullptr ? 1u : 0u);
}

void cmd_release(std::istream &in) {
    std::string a;
    in >> a;
    le::hci_acl_link_t *link = nullptr;
    {
        std::lock_guard<std::mutex> l(g_links_mu);
        auto it = g_connects.find(a);
        if (it == g_connects.end()) return;
        link = it->second;
        g_connects.erase(it);
    }
    le::hci_acl_link_un_ref(link);
}

// ---- streams ----

void fill_payload(uint8_t *p, size_t n, unsigned seed, unsigned index) {
    if (n == 0) return;
    p[0] = uint8_t(seed);
    Rng r(uint64_t(seed) * 1000003u + index);
    for (size_t i = 1; i < n; ++i) p[i] = uint8_t(r.next() >> 18);
}

struct Stream {
    uint16_t handle = 0, cid = 0;
    unsigned count = 0, size = 0, received = 0, errors = 0;
};

std::mutex g_streams_mu;
std::map<unsigned, Stream> g_streams;  // by seed
unsigned g_frames = 0, g_frame_errors = 0;
std::atomic<unsigned> g_next_tag{1};

// On the scheduler thread: a whole frame from the ACL path.
void on_frame(buff_t *frame, uint8_t) {
    const auto *raw = reinterpret_cast<const uint8_t *>(frame);
    const uint16_t handle = uint16_t(raw[6] | (raw[7] << 8));
    const uint8_t *p = buff_data(frame);
    const size_t n = buff_len(frame);
    bool ok = false;
    bool finished = false;
    Stream done;
    unsigned seed = 0;
    {
        std::lock_guard<std::mutex> l(g_streams_mu);
        ++g_frames;
        if (n >= 5 && size_t(p[0] | (p[1] << 8)) == n - 4) {
            seed = p[4];
            auto it = g_streams.find(seed);
            if (it != g_streams.end() && it->second.handle == handle && it->second.received < it->second.count) {
                Stream &s = it->second;
                std::vector<uint8_t> want(s.size);
                fill_payload(want.data(), want.size(), seed, s.received);
                ok = n - 4 == s.size && uint16_t(p[2] | (p[3] << 8)) == s.cid && memcmp(p + 4, want.data(), s.size) == 0;
                if (!ok) ++s.errors;
                ++s.received;
                if (s.received == s.count) {
                    finished = true;
                    done = s;
                }
            }
        }
        if (!ok) ++g_frame_errors;
    }
    if (!ok) out("FRAMEERR %u %u", unsigned(handle), unsigned(n));
    if (finished) out("DONE %u %u %u %u", unsigned(done.handle), seed, done.received, done.errors);
    btos_free(frame);
}

void cmd_send(std::istream &in) {
    unsigned handle = 0, cid = 0, count = 0, size = 0, seed = 0, cls = 0, report = 0;
    in >> handle >> cid >> count >> size >> seed;
    in >> cls >> report;
    if (size == 0 || size + 4 + 12 > 0xFFF0) {
        out("ERROR send: size %u", size);
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        // The payload with 12 bytes of head room; the basic header goes in
        // front of it, as L2CAP prepends it.
        buff_t *b = _buff_new_s(uint16_t(size + 12), 12);
        if (b == nullptr) {
            out("ERROR send: no buffer");
            return;
        }
        fill_payload(buff_data(b), size, seed, i);
        buff_res(b, -4);
        uint8_t *h = buff_data(b);
        h[0] = uint8_t(size);
        h[1] = uint8_t(size >> 8);
        h[2] = uint8_t(cid);
        h[3] = uint8_t(cid >> 8);
        auto *raw = reinterpret_cast<uint8_t *>(b);
        raw[8] = uint8_t(cls);
        raw[10] = report != 0 ? le::kAclReportRelease : 0;
        const uint32_t tag = report != 0 ? g_next_tag++ : 0;
        le::hci_acl_data_send(b, (tag << 16) | handle, 0);
    }
    out("SENT %u %u", handle, count);
}

void cmd_expect(std::istream &in) {
    unsigned handle = 0, cid = 0, count = 0, size = 0, seed = 0;
    in >> handle >> cid >> count >> size >> seed;
    {
        std::lock_guard<std::mutex> l(g_streams_mu);
        Stream &s = g_streams[seed];
        s = Stream{uint16_t(handle), uint16_t(cid), count, size, 0, 0};
    }
    out("EXPECTING %u %u", handle, seed);
}

void cmd_links(std::istream &) {
    std::string line;
    unsigned n = 0;
    on_stack([&] {
        le::hci_context_t *ctx = le::hci_context();
        for (auto *l = ctx != nullptr ? static_cast<le::hci_acl_link_t *>(ctx->links.first) : nullptr; l != nullptr;
             l = static_cast<le::hci_acl_link_t *>(list_next(l))) {
            ++n;
            line += " " + std::to_string(l->handle) + ":" + std::to_string(l->state) + ":" +
                    std::to_string(l->flags) + ":" + std::to_string(l->refs);
        }
    });
    out("LINKS %u%s", n, line.c_str());
}

void cmd_stats(std::istream &) {
    unsigned credits = 0, count = 0;
    on_stack([&] {
        if (const le::hci_local_t *l = le::hci_local_find_by_id(0)) {
            credits = l->credits_le;
            count = l->le_num;
        }
    });
    std::lock_guard<std::mutex> l(g_streams_mu);
    out("STATS %u %u %u %u", g_frames, g_frame_errors, credits, count);
}

}  // namespace

int main() {
    if (!split_output()) return 1;
    out("READY");
    std::string line;
    while (!g_quit && std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string name;
        if (!(in >> name)) continue;
        if (!run_command(name, in)) out("ERROR unknown command %s", name.c_str());
    }
    stop_host();
    out("BYE");
    fclose(g_out);
    _exit(0);
}

namespace {

// ---- addresses and privacy ----

bool parse_key(const std::string &text, uint8_t out16[16]) {
    std::vector<uint8_t> v;
    if (!test_support::parse_hex(text, v) || v.size() != 16) return false;
    memcpy(out16, v.data(), 16);
    return true;
}

bool read_addr(std::istream &in, bt_addr_t &a, const char *cmd) {
    std::string text;
    unsigned type = 0;
    in >> text >> type;
    a = bt_addr_t{};
    a.type = uint8_t(type);
    if (!parse_addr(text, a.addr)) {
        out("ERROR %s: address", cmd);
        return false;
    }
    return true;
}

void cmd_set(std::istream &in) {
    std::string name;
    unsigned long v = 0;
    in >> name >> v;
    if (name == "le_privacy") {
        le::g_config_le_privacy = uint32_t(v);
    } else if (name == "slave_privacy") {
        le::g_config_le_slave_use_privacy = uint32_t(v);
    } else if (name == "master_privacy") {
        le::g_config_le_master_use_privacy = uint32_t(v);
    } else if (name == "use_static") {
        le::g_config_gap_use_static_addr = uint32_t(v);
    } else if (name == "pts") {
        le::bth_set_pts_mode(uint32_t(v));
    } else {
        out("ERROR set %s", name.c_str());
    }
}

void cmd_irk(std::istream &) {
    uint8_t irk[16] = {};
    on_stack([&] { le::smp_calc_irk(irk, 16); });
    out("IRK %s", hex(irk, 16).c_str());
}

void cmd_keys(std::istream &in) {
    bt_addr_t a{};
    std::string irk_text;
    if (!read_addr(in, a, "keys")) return;
    in >> irk_text;
    auto *k = static_cast<hci_le_keys_t *>(list_node_new_func(sizeof(hci_le_keys_t)));
    if (k == nullptr || !parse_key(irk_text, k->keys.irk)) {
        if (k != nullptr) list_node_free(k);
        out("ERROR keys: IRK");
        return;
    }
    k->peer = a;
    k->keys.key_flags = le::kPeerIrkKnown;
    k->keys.key_size = 16;
    auto *list = static_cast<list_t *>(btos_new(sizeof(list_t)));
    *list = list_t{};
    list_add_tail(list, k);
    le::hci_security_le_keys_recover(list);
    scheduler_barrier();
    out("KEYS");
}

void cmd_wl(std::istream &in) {
    std::string verb;
    in >> verb;
    bt_addr_t a{};
    if (verb == "add" || verb == "remove") {
        if (!read_addr(in, a, "wl")) return;
        on_stack([&] { verb == "add" ? le::le_white_list_add(&a) : le::le_white_list_remove(&a); });
    } else if (verb == "clear") {
        on_stack([] { le::le_white_list_clear(0); });
    } else if (verb == "list") {
        le::le_white_list_t wl{};
        on_stack([&] { le::le_get_white_list(&wl); });
        std::string line = "WL " + std::to_string(wl.count);
        for (uint8_t i = 0; i < wl.count; ++i)
            line += " " + hex(wl.nodes[i].addr.addr, 6) + ":" + std::to_string(wl.nodes[i].addr.type);
        btos_free(wl.nodes);
        out("%s", line.c_str());
    } else {
        out("ERROR wl %s", verb.c_str());
    }
}

void cmd_rl(std::istream &in) {
    std::string verb;
    in >> verb;
    bt_addr_t a{};
    if (verb == "add") {
        std::string peer_text, local_text;
        uint8_t peer_irk[16], local_irk[16];
        if (!read_addr(in, a, "rl")) return;
        in >> peer_text >> local_text;
        if (!parse_key(peer_text, peer_irk) || !parse_key(local_text, local_irk)) {
            out("ERROR rl: IRK");
            return;
        }
        on_stack([&] { le::le_resolving_list_add(&a, peer_irk, 16, local_irk, 16); });
    } else if (verb == "remove") {
        if (!read_addr(in, a, "rl")) return;
        on_stack([&] { le::le_resolving_list_remove(&a); });
    } else if (verb == "clear") {
        on_stack([] { le::le_resolving_list_clear(0); });
    } else {
        out("ERROR rl %s", verb.c_str());
    }
}

void cmd_own(std::istream &) {
    uint8_t a[6] = {};
    uint8_t type = 0;
    on_stack([&] { type = le::le_local_get_own_addr(a); });
    out("OWN %u %s", unsigned(type), hex(a, 6).c_str());
}

void cmd_hci(std::istream &in) {
    std::string op_text, bytes_text;
    in >> op_text >> bytes_text;
    std::vector<uint8_t> bytes;
    if (op_text.empty() || !parse_bytes(bytes_text, bytes) || bytes.size() > 255) {
        out("ERROR hci");
        return;
    }
    const uint16_t opcode = uint16_t(std::stoul(op_text, nullptr, 16));
    void *p = nullptr;
    if (!bytes.empty()) {
        p = btos_new(uint32_t(bytes.size()));
        memcpy(p, bytes.data(), bytes.size());
    }
    le::hci_cmd_send_func(nullptr, p, uint32_t(opcode) | (uint32_t(bytes.size()) << 16));
}

}  // namespace
