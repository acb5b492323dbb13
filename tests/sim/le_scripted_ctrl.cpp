/*
 * Plays the controller's side of an HCI transport for tests, answering the host's commands from
 * rules. The static transport functions find the controller by transport id in a global registry.
 * Each packet the host sends is recorded and matched in on_send(), which only queues answers; a
 * separate thread hands them to the receive block given at startup. One mutex guards the state and
 * one condition variable signals each change, both to that thread and to waiting tests. Command
 * credits are granted at delivery and used at sending.
 */
#include "le_scripted_ctrl.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "os/btos.h"

namespace le_sim {

namespace {

std::mutex g_registry_mu;
std::map<uint32_t, ScriptedController *> &registry() {
    // Allocated once and not destroyed, so a controller that outlives other static objects can
    // still remove itself at exit.
    static auto *m = new std::map<uint32_t, ScriptedController *>;
    return *m;
}

}  // namespace

// For opcode 0x0C03, return bytes 00 and one credit the packet is 04 0E 04 01 03 0C 00. The credit
// count sits at index 3, where on_send() and CommandCredits::carried() look for it.
Bytes command_complete(uint16_t opcode, const Bytes &ret, uint8_t credits) {
    Bytes p{credits, uint8_t(opcode), uint8_t(opcode >> 8)};
    p.insert(p.end(), ret.begin(), ret.end());
    return event(0x0E, p);
}

// Here the status comes first, so the credit count is at index 4, unlike in Command Complete.
Bytes command_status(uint16_t opcode, uint8_t status, uint8_t credits) {
    return event(0x0F, {status, credits, uint8_t(opcode), uint8_t(opcode >> 8)});
}

// The length field is one byte, so params may hold at most 255 bytes.
Bytes event(uint8_t code, const Bytes &params) {
    Bytes p{0x04, code, uint8_t(params.size())};
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

Bytes le_event(uint8_t sub, const Bytes &params) {
    Bytes p{sub};
    p.insert(p.end(), params.begin(), params.end());
    return event(0x3E, p);
}

Bytes acl(uint16_t handle, uint8_t boundary, const Bytes &payload) {
    // Packs the 12-bit handle and the two boundary bits above it: handle 0x0040 with boundary 2
    // gives 0x2040, sent as 40 20.
    const uint16_t word = uint16_t((handle & 0x0FFF) | (uint16_t(boundary & 3) << 12));
    Bytes p{0x02, uint8_t(word), uint8_t(word >> 8), uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The command's parameters must equal these bytes exactly. If a predicate is set as well, both
// have to hold.
Rule &Rule::with(Bytes params) {
    params_ = std::move(params);
    return *this;
}
Rule &Rule::when(std::function<bool(const Bytes &)> pred) {
    pred_ = std::move(pred);
    return *this;
}
// Answers add up in call order, and that is the order in which they are queued.
Rule &Rule::complete(Bytes ret, uint8_t credits) {
    answers_.push_back(command_complete(opcode_, ret, credits));
    return *this;
}
Rule &Rule::status(uint8_t st, uint8_t credits) {
    answers_.push_back(command_status(opcode_, st, credits));
    return *this;
}
Rule &Rule::then_event(uint8_t code, Bytes params) {
    answers_.push_back(event(code, params));
    return *this;
}
Rule &Rule::le_event(uint8_t sub, Bytes params) {
    answers_.push_back(le_sim::le_event(sub, params));
    return *this;
}
Rule &Rule::raw(Bytes packet) {
    answers_.push_back(std::move(packet));
    return *this;
}
// Removes the answers added so far but keeps the rule matching, so the command is not reported as
// unexpected; it counts as one that gets no answer.
Rule &Rule::silent() {
    answers_.clear();
    return *this;
}
// Applies to the whole rule, whether its answers were added before or after this call; they wait
// for release().
Rule &Rule::hold() {
    hold_ = true;
    return *this;
}
Rule &Rule::times(unsigned n) {
    left_ = n;
    return *this;
}

// A rule whose uses are spent no longer matches, so a later rule for the same opcode takes over:
// times(1) on the first rule leaves the second command to the next one.
bool Rule::matches(uint16_t opcode, const Bytes &params) const {
    if (opcode != opcode_ || left_ == 0) return false;
    if (params_ && *params_ != params) return false;
    if (pred_ && !pred_(params)) return false;
    return true;
}

ScriptedController::ScriptedController(uint32_t tl_id) : tl_id_(tl_id) {
    {
        std::lock_guard<std::mutex> l(g_registry_mu);
        registry()[tl_id_] = this;
    }
    // Started last, so the members the thread uses are already set.
    thread_ = std::thread([this] { deliver_loop(); });
}

ScriptedController::~ScriptedController() {
    {
        // stop_ is set under the mutex so that the thread cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> l(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> l(g_registry_mu);
    registry().erase(tl_id_);
}

const hci_tl_ops_t *ScriptedController::ops() const {
    static const hci_tl_ops_t kOps = {op_get_type, op_startup, op_shutdown, op_send, op_start_sco, op_stop_sco};
    return &kOps;
}

ScriptedController *ScriptedController::find(uint32_t tl_id) {
    std::lock_guard<std::mutex> l(g_registry_mu);
    auto it = registry().find(tl_id);
    return it != registry().end() ? it->second : nullptr;
}

uint8_t ScriptedController::op_get_type(uint32_t tl_id) {
    ScriptedController *c = find(tl_id);
    if (c == nullptr) return 0;
    std::lock_guard<std::mutex> l(c->mu_);
    return c->type_;
}

uint32_t ScriptedController::op_startup(uint32_t tl_id, hci_receive_block_t *recv, void *, void *) {
    ScriptedController *c = find(tl_id);
    if (c == nullptr) return 1;
    std::lock_guard<std::mutex> l(c->mu_);
    ++c->startups_;
    // A failed startup leaves the receive block, the credits and the failure state untouched, so
    // queued packets keep waiting.
    if (c->startup_result_ == 0) {
        c->recv_ = recv;
        c->credits_.power_on();
        c->failed_ = false;
    }
    c->cv_.notify_all();
    return c->startup_result_;
}

// A transport shut down stops reading as a real one does: the core frees the
// receive block once its transports are shut down, so nothing is handed to
// it from here on, and a packet being handed over now is done before this
// returns. What is still queued waits for the next startup.
void ScriptedController::op_shutdown(uint32_t tl_id) {
    ScriptedController *c = find(tl_id);
    if (c == nullptr) return;
    std::unique_lock<std::mutex> l(c->mu_);
    ++c->shutdowns_;
    c->recv_ = nullptr;
    // Must not be reached from inside the receive callback: delivering_ stays true until that
    // callback returns, so the wait would not end.
    c->cv_.wait(l, [&] { return !c->delivering_; });
    c->cv_.notify_all();
}

uint32_t ScriptedController::op_send(uint32_t tl_id, uint8_t *packet, uint32_t length, void *) {
    ScriptedController *c = find(tl_id);
    if (c == nullptr || packet == nullptr) return 1;
    c->on_send(packet, length);
    return 0;
}

uint32_t ScriptedController::op_start_sco(uint32_t tl_id) {
    ScriptedController *c = find(tl_id);
    if (c == nullptr) return 1;
    std::lock_guard<std::mutex> l(c->mu_);
    ++c->sco_calls_;
    return 0;
}

void ScriptedController::op_stop_sco(uint32_t tl_id) {
    ScriptedController *c = find(tl_id);
    if (c == nullptr) return;
    std::lock_guard<std::mutex> l(c->mu_);
    ++c->sco_calls_;
}

void ScriptedController::set_type(uint8_t type) {
    std::lock_guard<std::mutex> l(mu_);
    type_ = type;
}

void ScriptedController::set_startup_result(uint32_t result) {
    std::lock_guard<std::mutex> l(mu_);
    startup_result_ = result;
}

Rule &ScriptedController::on(uint16_t opcode) {
    std::lock_guard<std::mutex> l(mu_);
    // Rules are held by pointer, so the returned reference stays valid when later rules make the
    // vector grow.
    rules_.push_back(std::make_unique<Rule>(opcode));
    return *rules_.back();
}

void ScriptedController::release() {
    std::lock_guard<std::mutex> l(mu_);
    for (Bytes &p : held_) queue_locked(std::move(p));
    held_.clear();
}

namespace {

// Takes one entry for the opcode from a list of one-shot faults.
bool take(std::vector<uint16_t> &list, uint16_t opcode) {
    auto it = std::find(list.begin(), list.end(), opcode);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

}  // namespace

void ScriptedController::zero_credits(uint16_t opcode) {
    std::lock_guard<std::mutex> l(mu_);
    zero_credits_.push_back(opcode);
}

void ScriptedController::drop_answer(uint16_t opcode) {
    std::lock_guard<std::mutex> l(mu_);
    drop_answer_.push_back(opcode);
}

void ScriptedController::hardware_error_after(uint16_t opcode, uint8_t code) {
    std::lock_guard<std::mutex> l(mu_);
    hardware_error_.emplace_back(opcode, code);
}

// Sends a Command Complete for opcode 0x0000, which answers no command and only carries a new
// credit count. It goes through the queue, so the count takes effect at delivery.
void ScriptedController::grant_credits(uint8_t n) { inject(event(0x0E, {n, 0x00, 0x00})); }

void ScriptedController::vendor_event(const Bytes &params) { inject(event(0xFF, params)); }

std::vector<Bytes> ScriptedController::credit_violations() const {
    std::lock_guard<std::mutex> l(mu_);
    return credit_violations_;
}

void ScriptedController::inject(Bytes packet) {
    std::lock_guard<std::mutex> l(mu_);
    queue_locked(std::move(packet));
}

void ScriptedController::queue_locked(Bytes packet) {
    outbox_.push_back(std::move(packet));
    cv_.notify_all();
}

// On the scheduler thread: records and matches; answers only queue.
void ScriptedController::on_send(const uint8_t *packet, uint32_t length) {
    Bytes p(packet, packet + length);
    std::lock_guard<std::mutex> l(mu_);
    written_.push_back(p);
    cv_.notify_all();
    if (p.size() >= 5 && p[0] == 0x02) return;  // ACL data: recorded, never answered
    if (p.size() < 4 || p[0] != 0x01) {
        unexpected_.push_back(p);
        return;
    }
    const uint16_t opcode = uint16_t(p[1] | (p[2] << 8));
    // A command beyond its credits is noted but still processed, so the test can go on and look at
    // the violations later.
    if (!credits_.command(opcode)) credit_violations_.push_back(p);
    const Bytes params(p.begin() + 4, p.end());
    // After a hardware error the controller ignores commands until a Reset (0x0C03) arrives. Each
    // ignored one counts as lost, and the one-shot faults below are not used up by it.
    if (failed_ && opcode != 0x0C03) {
        credits_.lost();
        return;
    }
    failed_ = false;
    const bool zero = take(zero_credits_, opcode);
    const bool drop = take(drop_answer_, opcode);
    std::optional<uint8_t> hw_error;
    for (auto it = hardware_error_.begin(); it != hardware_error_.end(); ++it) {
        if (it->first != opcode) continue;
        hw_error = it->second;
        hardware_error_.erase(it);
        break;
    }
    bool answered = false;
    for (auto &rule : rules_) {
        if (!rule->matches(opcode, params)) continue;
        // ~0u marks a rule without a limit, so it must not be counted down.
        if (rule->left_ != ~0u) --rule->left_;
        // Each answer is copied, because the rule may serve again and the credit byte can be
        // changed below.
        for (Bytes a : rule->answers_) {
            if (CommandCredits::carried(a)) {
                // Only the packet that completes the command is left out; other events of the rule
                // still go out.
                if (drop) continue;
                if (zero) a[a[1] == 0x0E ? 3 : 4] = 0;
                answered = true;
            }
            if (rule->hold_) {
                held_.push_back(std::move(a));
            } else {
                queue_locked(std::move(a));
            }
        }
        // Covers silent rules, dropped answers and rules that send other events alone. The host
        // gets one more command once its time-out ends this one. A held answer counts as answered.
        if (!answered) credits_.lost();
        if (hw_error) {
            // Queued behind the rule's own answers, so the host sees those first unless they are
            // held.
            queue_locked(event(0x10, {*hw_error}));
            failed_ = true;
        }
        return;
    }
    credits_.lost();
    unexpected_.push_back(p);
}

void ScriptedController::deliver_loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        // Packets stay queued while no receive block is set. A stop wins over queued packets,
        // which are then not delivered.
        cv_.wait(l, [&] { return stop_ || (recv_ != nullptr && !outbox_.empty()); });
        if (stop_) return;
        Bytes p = std::move(outbox_.front());
        outbox_.pop_front();
        // Set before the mutex is released, so op_shutdown() and wait_delivered() can tell that a
        // packet is still in the host's hands.
        delivering_ = true;
        // Counted before the host can read it: a command it makes may come at once.
        if (auto n = CommandCredits::carried(p)) credits_.granted(*n);
        if (p.size() >= 2 && p[0] == 0x04 && p[1] == 0x10) credits_.granted(1);  // Hardware Error: a Reset may follow
        hci_receive_block_t *recv = recv_;
        // The callback runs without the mutex, as a host that sends its next command from inside
        // it would enter on_send() and block on the same mutex.
        l.unlock();
        auto *buf = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + p.size())));
        // When no buffer is available the packet is dropped, although its credits are already
        // counted.
        if (buf != nullptr) {
            buf->length = uint16_t(p.size());
            buf->offset = 0;
            if (!p.empty()) std::memcpy(buf->data, p.data(), p.size());
            recv->recv(tl_id_, buf);
        }
        l.lock();
        delivering_ = false;
        cv_.notify_all();
    }
}

std::vector<Bytes> ScriptedController::written() const {
    std::lock_guard<std::mutex> l(mu_);
    return written_;
}

std::vector<uint16_t> ScriptedController::written_opcodes() const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<uint16_t> ops;
    for (const Bytes &p : written_) {
        // Leaves out ACL data and anything too short to hold an opcode, so the result can have
        // fewer entries than written().
        if (p.size() >= 3 && p[0] == 0x01) ops.push_back(uint16_t(p[1] | (p[2] << 8)));
    }
    return ops;
}

size_t ScriptedController::written_count() const {
    std::lock_guard<std::mutex> l(mu_);
    return written_.size();
}

// n is a total and not a number of further packets: to wait for one more, pass written_count() +
// 1. Returns false on time-out.
bool ScriptedController::wait_written(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [&] { return written_.size() >= n; });
}

std::vector<Bytes> ScriptedController::unexpected() const {
    std::lock_guard<std::mutex> l(mu_);
    return unexpected_;
}

bool ScriptedController::wait_delivered(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mu_);
    // Also true when no receive block is set, even with packets queued, since those cannot move
    // before the next startup. Held answers are not waited for.
    return cv_.wait_for(l, timeout, [&] { return (outbox_.empty() || recv_ == nullptr) && !delivering_; });
}

unsigned ScriptedController::startups() const {
    std::lock_guard<std::mutex> l(mu_);
    return startups_;
}
unsigned ScriptedController::shutdowns() const {
    std::lock_guard<std::mutex> l(mu_);
    return shutdowns_;
}
unsigned ScriptedController::sco_calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return sco_calls_;
}

}  // namespace le_sim
