// Sequences of controller packets (and of the application's commands and of
// time passing) through the LE host core, each input from a freshly started
// host, so that every finding replays from its file.
//
// Per input: the core is initialised, a transport registered and the
// controller start posted; the records are fed one at a time and the
// scheduler is let run until nothing is left to do after each; then the
// transport is unregistered and the core taken down (hci_done), so no input
// sees what an earlier one left. The packets enter where the transport hands
// them over (hci_tl_recv_data_buff); what the host writes reaches send()
// below.
//
// Input: byte 0 holds flags:
//   bit 0    the start's commands are answered by a fixed LE 5 controller
//            (fuzz_le_start_answers.h) as the host writes them; clear, the
//            records answer them;
//   bit 1    every other command the host writes is answered with a
//            success: Command Status when it awaits an event of its own,
//            else Command Complete {0, its first parameter bytes};
//   bits 2-3 the credits of those answers, minus 1.
// Then records, each a u16 length (little-endian) and that many bytes, the
// last one cut to what is left. A record's first byte says what it is:
//   0x02, 0x03, 0x04     a controller packet, H4 type included (ACL, SCO,
//                        event), at most 1100 bytes
//   0x10 owner index opcode(2) params
//                        a command of owner (0: none, 1-3: three owners);
//                        index 0: it completes by Command Complete, else by
//                        its own event of that index
//   0x11                 time passes: every running stack timer expires
//   0x12                 the transport is unregistered (the controller
//                        record goes); 0x13 registered again
//   0x14                 the controller start is posted again
//   0x15 offset bytes    a received block read from that offset
//   0x16 owner index opcode(2) params
//                        a vendor command (all 16 opcode bits)
// Other kinds are skipped. Stack timers run on a manual clock: they expire
// only at a 0x11 record.
//
// Oracles besides the sanitizers: every packet the host writes is well
// framed; no command goes beyond the credits the controller granted
// (le_command_credits.h: a command never answered with Command Complete or
// Status lets the host write one more after time passed, and so do the
// commands a Hardware Error ended; Host Number Of Completed Packets and a
// vendor command sent with event index 0xFF, flow control, use none);
// every record handed to a registrant is read to its stated length.
//
// LE_FUZZ_LOG=1 prints every packet in and out on standard error.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "data/global_ram.h"
#include "fuzz_le_start_answers.h"
#include "fuzz_le_records.h"
#include "fuzz_scheduler.h"
#include "fuzz_touch.h"
#include "hci/hci_cbk.h"
#include "hci/hci_controller.h"
#include "hci/hci_core.h"
#include "hci/hci_local.h"
#include "le_command_credits.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"

namespace {

constexpr uint32_t kTl = 5;
constexpr size_t kMaxPacket = 1100;

bool g_verbose = false;

int quiet(uint32_t, const char *, ...) { return 0; }

void dump(const char *dir, const uint8_t *p, size_t n) {
    if (!g_verbose) return;
    std::fprintf(stderr, "%s", dir);
    for (size_t i = 0; i < n; ++i) std::fprintf(stderr, " %02x", p[i]);
    std::fprintf(stderr, "\n");
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "fuzz_le_packet_sequence: %s\n", what);
    abort();
}

using fuzz_support::touch;

// ---- the scheduler ----

fsm_inst_t *g_own = nullptr;  // the target's own instance: it outlives the core's

void settle() { fuzz_support::settle(g_own); }

// ---- the controller side ----

struct Controller {
    bool answer_start = false;
    bool answer_all = false;
    uint8_t credits = 1;
    bool starting = false;  // the start's queue is being answered
    le_sim::CommandCredits grants;
    std::vector<uint16_t> outstanding;  // written, no Command Complete or Status yet
    std::vector<uint16_t> flow_control;  // vendor commands asked for with no event to wait for
    bool written_since_time = false;
    bool unregistered = false;  // a 0x12 record came: the next 0x13 makes a new controller record

    // A new controller record: the host starts again with one credit.
    void power_on() {
        grants.power_on();
        outstanding.clear();
        written_since_time = false;
        unregistered = false;
    }
};
Controller g_ctrl;

// Hands one packet to the host as a transport's reader does.
void deliver(const uint8_t *raw, size_t raw_n, uint16_t offset = 0) {
    dump("C->H", raw, raw_n);
    // The host reads the block from its offset on.
    if (offset < raw_n) {
        const uint8_t *p = raw + offset;
        const size_t n = raw_n - offset;
        if (auto c = le_sim::CommandCredits::carried(std::span<const uint8_t>(p, n))) {
            g_ctrl.grants.granted(*c);
            const size_t at = p[1] == 0x0E ? 4 : 5;
            if (n >= at + 2) {
                const auto op = uint16_t(p[at] | (p[at + 1] << 8));
                auto it = std::find(g_ctrl.outstanding.begin(), g_ctrl.outstanding.end(), op);
                if (it != g_ctrl.outstanding.end()) g_ctrl.outstanding.erase(it);
            }
        } else if (n >= 2 && p[0] == 0x04 && p[1] == 0x10) {
            // A Hardware Error ends every command: the host may send again.
            for (size_t i = 0; i < g_ctrl.outstanding.size() + 1; ++i) g_ctrl.grants.lost();
            g_ctrl.outstanding.clear();
        }
    }
    auto *buf = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + raw_n)));
    if (buf == nullptr) fail("no memory for a packet");
    buf->length = uint16_t(raw_n);
    buf->offset = offset;
    if (raw_n != 0) std::memcpy(buf->data, raw, raw_n);
    le::hci_tl_recv_data_buff(kTl, buf);
}

void deliver_event(uint8_t code, const std::vector<uint8_t> &params) {
    std::vector<uint8_t> p{0x04, code, uint8_t(params.size())};
    p.insert(p.end(), params.begin(), params.end());
    deliver(p.data(), p.size());
}

// On the scheduler thread, from the send loop: the command's node is
// outstanding.
void answer(uint16_t opcode, std::span<const uint8_t> params) {
    if (g_ctrl.starting && g_ctrl.answer_start) {
        const le_fuzz::Bytes v = le_fuzz::start_answer(opcode);
        if (!v.empty()) {
            std::vector<uint8_t> cc{g_ctrl.credits, uint8_t(opcode), uint8_t(opcode >> 8)};
            cc.insert(cc.end(), v.begin(), v.end());
            deliver_event(0x0E, cc);
            if (opcode == le_fuzz::start_commands().back().opcode) g_ctrl.starting = false;
            return;
        }
    }
    if (!g_ctrl.answer_all) return;
    hci_command_node_t *node = le::hci_command_find_by_op_code(le::hci_local_find_by_id(0), opcode);
    if (node != nullptr && node->ev_index != le::kEvCommandComplete) {
        deliver_event(0x0F, {0x00, g_ctrl.credits, uint8_t(opcode), uint8_t(opcode >> 8)});
        return;
    }
    std::vector<uint8_t> cc{g_ctrl.credits, uint8_t(opcode), uint8_t(opcode >> 8), 0x00};
    for (size_t i = 0; i < params.size() && i < 16; ++i) cc.push_back(params[i]);
    deliver_event(0x0E, cc);
}

uint8_t get_type(uint32_t) { return 0; }
uint32_t startup(uint32_t, hci_receive_block_t *, void *, void *) { return 0; }
void shutdown(uint32_t) {}
// Every packet the host writes: framed as H4 expects, and a command within
// the controller's credits.
uint32_t send(uint32_t, uint8_t *packet, uint32_t length, void *) {
    dump("H->C", packet, length);
    touch(packet, length);
    if (const char *fault = le_fuzz::framing_fault(packet, length)) fail(fault);
    if (packet[0] == 0x01) {
        const auto opcode = uint16_t(packet[1] | (packet[2] << 8));
        // A vendor command the application sent without an answer to wait
        // for is flow control, as Host Number Of Completed Packets is.
        const bool flow_control = std::find(g_ctrl.flow_control.begin(), g_ctrl.flow_control.end(), opcode) !=
                                  g_ctrl.flow_control.end();
        if (!flow_control && !g_ctrl.grants.command(opcode))
            fail("host wrote a command beyond the controller's credits");
        if (!flow_control) {
            g_ctrl.outstanding.push_back(opcode);
            g_ctrl.written_since_time = true;
        }
        answer(opcode, std::span<const uint8_t>(packet + 4, length - 4));
    }
    return 0;
}
uint32_t start_sco(uint32_t) { return 0; }
void stop_sco(uint32_t) {}
const hci_tl_ops_t kOps = {get_type, startup, shutdown, send, start_sco, stop_sco};

// ---- the layers above ----

void registrant(uint32_t length_shifted, void *, void *data, uint32_t) {
    touch(data, length_shifted >> 16);
    mem_frees(data);
}
const le::hci_cbk_row_t kRows[] = {
    {le::kKeyCommandComplete, registrant}, {le::kKeyCommandError, registrant}, {le::kKeyFlowControlWritten, registrant},
    {le::kKeyLocalChanged, registrant},    {0x44, registrant},                 {0x4A, registrant},
    {0x51, registrant},                    {0x54, registrant},                 {le::kEvDisconnectionComplete, registrant},
    {le::kEvEncryptionChange, registrant}, {0x40, registrant},                 {0xB0, registrant},
};
const le::hci_cbk_row_t kReports[] = {{le::kKeyAdvertisingReport, registrant}};

int g_owners[3];
void *owner_of(uint8_t i) { return (i & 3) == 0 ? nullptr : &g_owners[(i & 3) - 1]; }
int g_start_owner;
void start_done(void *, void *, void *, uint32_t) {}

void *copy(std::span<const uint8_t> b) {
    if (b.empty()) return nullptr;
    void *p = btos_new(uint32_t(b.size()));
    if (p == nullptr) fail("no memory for parameters");
    std::memcpy(p, b.data(), b.size());
    return p;
}

void command(std::span<const uint8_t> body, bool vendor) {
    uint8_t head[4] = {};
    std::memcpy(head, body.data(), std::min<size_t>(body.size(), 4));
    const std::span<const uint8_t> params = body.size() > 4 ? body.subspan(4, std::min<size_t>(body.size() - 4, 255))
                                                            : std::span<const uint8_t>();
    const auto opcode = uint16_t(head[2] | (head[3] << 8));
    const auto plen = uint8_t(params.size());
    if (vendor) {
        if (head[1] == le::kNoEventIndex) g_ctrl.flow_control.push_back(opcode);
        le::hci_command_send_vendor(owner_of(head[0]), copy(params), opcode, head[1], plen, 0);
        return;
    }
    uint32_t word = uint32_t(opcode & 0x7FFF) | (uint32_t(plen) << 16);
    if (head[1] != 0) word |= le::kWordOwnEvent | (uint32_t(head[1]) << 24);
    le::hci_cmd_send_func(owner_of(head[0]), copy(params), word);
}

void start() {
    g_ctrl.starting = true;
    le::hci_controller_init(start_done, &g_start_owner, 0);
}

void time_passes() {
    // Every command the controller did not answer may end by its time-out,
    // and one that waited for its event after a status may too: each lets
    // the host write one more.
    size_t n = g_ctrl.outstanding.size() + (g_ctrl.written_since_time ? 1 : 0);
    for (size_t i = 0; i < n; ++i) g_ctrl.grants.lost();
    g_ctrl.outstanding.clear();
    g_ctrl.written_since_time = false;
    stack_timer_expire_all();
}

void record(std::span<const uint8_t> rec) {
    const uint8_t kind = rec[0];
    const std::span<const uint8_t> body = rec.subspan(1);
    switch (kind) {
        case 0x02:
        case 0x03:
        case 0x04: deliver(rec.data(), std::min(rec.size(), kMaxPacket)); break;
        case 0x10: command(body, false); break;
        case 0x11: time_passes(); break;
        case 0x12:
            g_ctrl.unregistered = true;
            le::hci_tl_un_reg(kTl);
            break;
        case 0x13:
            // A second registration while one stands adds a record the
            // host does not send through.
            if (g_ctrl.unregistered) g_ctrl.power_on();
            le::hci_tl_reg(kTl, &kOps);
            break;
        case 0x14: start(); break;
        case 0x15:
            if (!body.empty()) deliver(body.data() + 1, std::min(body.size() - 1, kMaxPacket), body[0]);
            break;
        case 0x16: command(body, true); break;
        default: break;
    }
}

void start_process() {
    g_verbose = std::getenv("LE_FUZZ_LOG") != nullptr;
    if (!g_verbose) h_logger_register(quiet);
    stack_timer_set_manual(1);
    init_schedule();
    g_own = fsm_inst_new_(nullptr);
}

void host_up(uint8_t flags) {
    g_ctrl.answer_start = (flags & 1) != 0;
    g_ctrl.answer_all = (flags & 2) != 0;
    g_ctrl.credits = uint8_t(1 + ((flags >> 2) & 3));
    g_ctrl.flow_control.clear();
    g_ctrl.power_on();
    le::hcih_init();
    le::hci_cbk_reg(kRows, std::size(kRows));
    le::hci_cbk_reg(kReports, std::size(kReports));
    le::hci_tl_reg(kTl, &kOps);
    settle();
    start();
    settle();
}

void host_down() {
    if (!le_fuzz::core_down(kTl, g_own)) fail("the core outlived its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        start_process();
    }
    if (size == 0) return 0;
    host_up(data[0]);
    le_fuzz::each_record(data, size, [](const std::vector<uint8_t> &rec) {
        record(rec);
        settle();
    });
    host_down();
    return 0;
}
