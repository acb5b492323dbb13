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
//   timescale N        the stack timers run N times faster (before start)
//   start              core, transport and controller start; prints
//                      STARTED status bd_addr (12 hex digits, byte 0 first)
//   quit               the core goes down; prints BYE
// Lines out: READY (once the driver reads commands), STARTED, BYE, and
//   ERROR text for a command it cannot run.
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
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "gap/gap_api.h"
#include "hci/hci_cbk.h"
#include "hci/hci_controller.h"
#include "hci/hci_core.h"
#include "hci/hci_local.h"
#include "le_seqpacket_transport.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "stack/bt_init.h"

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

std::string hex(const uint8_t *a, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", a[i]);
        s += b;
    }
    return s;
}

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

const le::hci_cbk_row_t kLifeRows[] = {
    {le::kKeyLocalChanged, on_local_changed},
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

void cmd_start(std::istream &) {
    const char *node = getenv("LE_DEVICE_NODE");
    if (g_started || node == nullptr) {
        out("ERROR start %s", g_started ? "twice" : "without LE_DEVICE_NODE");
        return;
    }
    init_schedule();
    le::hcih_init();
    le::hci_cbk_reg(kLifeRows, std::size(kLifeRows));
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

// The core goes down; everything posted before has run when this returns.
void stop_host() {
    if (!g_started) return;
    le::hci_done();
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
    g_transport.close_now();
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
    {"start", cmd_start},
    {"quit", cmd_quit},
};

// ---- GAP ----

// The hex digits of a word, or the bytes of a hex string ("-": none).
bool parse_bytes(const std::string &text, std::vector<uint8_t> &out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string b = text.substr(i, 2);
        const unsigned long v = strtoul(b.c_str(), &end, 16);
        if (end == nullptr || *end != '\0') return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

std::string hex_or_dash(const uint8_t *a, size_t n) { return n == 0 ? std::string("-") : hex(a, n); }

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

// Every area's table; an area that adds commands adds its table here.
const std::span<const Command> kAreas[] = {
    kLifeCommands,
    kGapCommands,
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
