/*
 * Plays a controller at the far end of a packet socket: it answers host commands from scripted
 * rules or its own behaviour and records the traffic. A reader thread takes each packet through
 * decoding and recording to handle_command, which picks a rule and builds the answer under mu_,
 * then sends with mu_ released. Answers, injected packets and the timer thread's delayed ones go
 * out through send_now. Locks nest in the order bind_mu_, write_mu_, mu_; write_mu_ guards fd_ and
 * the order of sent_, mu_ the rules, state and records. log() takes mu_ itself, so callers must
 * not hold it.
 */
#include "sle_sim_controller.h"

#include <algorithm>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim_seqpacket.h"
#include "sle_sim_air.h"

namespace sle::sim {

using Clock = std::chrono::steady_clock;

// ---- rules ------------------------------------------------------------------

namespace {
using detail::Step;
Step make_step(Step::Kind kind) {
    Step s;
    s.kind = kind;
    return s;
}
}  // namespace

// The builder holds an id and not the rule, so each call looks the rule up again; once it is used
// up or cleared, the edit finds nothing and is lost. Steps are appended, so the answer follows the
// order of the calls.
RuleBuilder &RuleBuilder::add(Step step) {
    ctrl_->edit_rule(id_, [&](auto &r) { r.steps.push_back(std::move(step)); });
    return *this;
}
RuleBuilder &RuleBuilder::reply_status(uint8_t st) {
    Step s = make_step(Step::kStatus);
    s.st = st;
    return add(std::move(s));
}
RuleBuilder &RuleBuilder::reply_complete(std::vector<uint8_t> values, uint8_t st) {
    Step s = make_step(Step::kComplete);
    s.st = st;
    s.bytes = std::move(values);
    return add(std::move(s));
}
RuleBuilder &RuleBuilder::then_event(uint16_t code, std::vector<uint8_t> params) {
    Step s = make_step(Step::kEvent);
    s.code = code;
    s.bytes = std::move(params);
    return add(std::move(s));
}
// The packet keeps its own credits; the rule's value is not written into it as it is for a
// behavioural answer.
RuleBuilder &RuleBuilder::then_packet(Packet p) {
    Step s = make_step(Step::kPacket);
    s.packet = std::move(p);
    return add(std::move(s));
}
// These bytes skip encode() and short_by, so they need not form a valid packet. malformed still
// changes them when they come first and are at least a header long.
RuleBuilder &RuleBuilder::then_raw(std::vector<uint8_t> raw) {
    Step s = make_step(Step::kRaw);
    s.bytes = std::move(raw);
    return add(std::move(s));
}
// build runs at each use of the rule while handle_command holds mu_, so it must not call a
// Controller method that locks mu_. It may return no packets or several.
RuleBuilder &RuleBuilder::then_build(std::function<std::vector<Packet>(const Packet &)> build) {
    Step s = make_step(Step::kBuild);
    s.build = std::move(build);
    return add(std::move(s));
}
RuleBuilder &RuleBuilder::credits(uint8_t n) {
    ctrl_->edit_rule(id_, [&](auto &r) { r.credits = n; });
    return *this;
}
// One delay covers the whole answer. The reader does not wait for it, so an undelayed answer to a
// later command can go out first.
RuleBuilder &RuleBuilder::delay(std::chrono::milliseconds d) {
    ctrl_->edit_rule(id_, [&](auto &r) { r.delay = d; });
    return *this;
}
// Shortens the parameters before encoding, whereas malformed works on the encoded bytes.
RuleBuilder &RuleBuilder::short_by(size_t n) {
    ctrl_->edit_rule(id_, [&](auto &r) { r.short_by = n; });
    return *this;
}
RuleBuilder &RuleBuilder::malformed(Malformed how) {
    ctrl_->edit_rule(id_, [&](auto &r) { r.malformed = how; });
    return *this;
}
// The command is recorded but has no effect and no answer. silent() differs in that behave() still
// runs and the answer alone is withheld.
RuleBuilder &RuleBuilder::drop() {
    ctrl_->edit_rule(id_, [&](auto &r) { r.fate = Controller::Rule::Fate::kDrop; });
    return *this;
}
RuleBuilder &RuleBuilder::silent() {
    ctrl_->edit_rule(id_, [&](auto &r) { r.fate = Controller::Rule::Fate::kSilent; });
    return *this;
}
// With n = 2 the rule serves two commands and is then erased, which lets an older rule for the
// opcode apply again. With 0 it matches nothing.
RuleBuilder &RuleBuilder::times(unsigned n) {
    ctrl_->edit_rule(id_, [&](auto &r) { r.remaining = int(n); });
    return *this;
}

// The rule is live as soon as it is pushed, before the chained calls refine it, so the chain
// should be finished before the host sends this opcode.
RuleBuilder Controller::on(uint16_t opcode) {
    std::lock_guard lock(mu_);
    Rule r;
    r.id = next_rule_id_++;
    r.opcode = opcode;
    rules_.push_back(std::move(r));
    return RuleBuilder(this, rules_.back().id);
}

// edit runs under mu_ and must not call back into a method that takes it. An unknown id is
// ignored.
void Controller::edit_rule(uint64_t id, const std::function<void(Rule &)> &edit) {
    std::lock_guard lock(mu_);
    for (auto &r : rules_)
        if (r.id == id) edit(r);
}

void Controller::clear_rules() {
    std::lock_guard lock(mu_);
    rules_.clear();
}

// Holds back answers to commands; behave() still runs, and injected packets still go out.
void Controller::set_silent(bool silent) {
    std::lock_guard lock(mu_);
    silent_ = silent;
}

// Replaces a count left over from before and does not add to it. Answers and injected packets both
// use it up.
void Controller::drop_next_packets(unsigned n) {
    std::lock_guard lock(mu_);
    drop_packets_ = n;
}

// ---- life cycle and binding ---------------------------------------------------

Controller::Controller(Settings s, Air *air) : air_(air), settings_(std::move(s)) {
    // With an air the address is what join() returns, not necessarily the one asked for.
    // settings_.address is then set to match address_, so the two start out equal.
    if (air_) {
        address_ = air_->join(*this, settings_.address);
    } else {
        address_ = settings_.address.value_or(Address{0x01, 0x00, 0x5E, 0x1E, 0xA0, 0xC0});
    }
    settings_.address = address_;
    // Non-blocking, so the drain in join_reader ends when the counter is empty and does not wait.
    // If this fails, bind() refuses.
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// The reader is joined first, then the timer thread; the air is left and stop_fd_ closed once both
// have ended. stopping_ is set under mu_, so the timer loop cannot check it and then miss the
// notification.
Controller::~Controller() {
    unbind();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (timer_.joinable()) timer_.join();
    if (air_) air_->leave(*this);
    if (stop_fd_ >= 0) close(stop_fd_);
}

// A SEQPACKET socket keeps message boundaries, so one send is one packet. The controller takes
// over fds[0] and the caller owns the returned end. A failed socketpair gives a null controller
// and -1.
std::pair<std::unique_ptr<Controller>, int> Controller::on_socketpair(Settings s, Air *air) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {nullptr, -1};
    auto c = std::make_unique<Controller>(std::move(s), air);
    c->bind(fds[0]);
    return {std::move(c), fds[1]};
}

// Wakes the reader through the eventfd and waits for it to end. It must not run on the reader
// thread, which cannot join itself.
void Controller::join_reader() {
    if (!reader_.joinable()) return;
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) log("cannot wake the reader");
    reader_.join();
    uint64_t drain;
    // A reader that had already ended on a hang-up leaves the wake-up unread, and without the
    // drain the next reader would stop at once.
    while (read(stop_fd_, &drain, sizeof drain) > 0) {
    }
}

bool Controller::bind(int fd) {
    std::lock_guard bind_lock(bind_mu_);
    {
        std::lock_guard lock(mu_);
        // bind() takes fd over either way and closes it on refusal, so the caller must not close
        // it again.
        if (bound_ || stop_fd_ < 0) {
            close(fd);
            return false;
        }
    }
    join_reader();  // a reader that ended on a hang-up
    {
        std::lock_guard wlock(write_mu_);
        fd_ = fd;
    }
    {
        std::lock_guard lock(mu_);
        // Fresh state and fd_ are in place before the reader starts, as the first packet may come
        // at once. Links or a next handle set before binding are lost here.
        state_ = State{};
        bound_ = true;
    }
    reader_ = std::thread([this, fd] { reader(fd, stop_fd_); });
    return true;
}

void Controller::unbind() {
    std::lock_guard bind_lock(bind_mu_);
    join_reader();
    std::lock_guard wlock(write_mu_);
    // The reader closes fd_ itself as it ends, so after the join this normally finds -1.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool Controller::bound() const {
    std::lock_guard lock(mu_);
    return bound_;
}

bool Controller::hung_up() const {
    std::lock_guard wlock(write_mu_);
    if (fd_ < 0) return true;
    // POLLRDHUP has to be asked for, while POLLHUP and POLLERR are reported anyway. The timeout of
    // 0 makes this a look and not a wait.
    pollfd p{fd_, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

bool Controller::wait_unbound(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return !bound_; });
}

// The reader ends on a hang-up or when asked to; either way the connection
// is closed here, so the host sees the hang-up too.
void Controller::reader(int fd, int stop_fd) {
    ::sim::serve_packets(
        fd, stop_fd, kMaxPacket, [this](std::span<const uint8_t> raw) { handle_packet(raw); },
        [this](const std::string &line) { log(line); });
    {
        std::lock_guard wlock(write_mu_);
        if (fd_ == fd) {
            close(fd_);
            fd_ = -1;
        }
    }
    // The host is gone: its links end, and their peers hear of it.
    std::vector<std::pair<Controller *, uint16_t>> ends;
    {
        std::lock_guard lock(mu_);
        bound_ = false;
        for (const auto &[h, l] : state_.links)
            if (l.remote) ends.emplace_back(l.remote, l.remote_handle);
        state_ = State{};
    }
    if (air_)
        for (const auto &[peer, ph] : ends) air_->disconnect(*this, peer, ph, 0x13);
    changed_.notify_all();
}

// ---- receiving ----------------------------------------------------------------

void Controller::handle_packet(std::span<const uint8_t> raw) {
    Packet p;
    DecodeError err = decode(raw, p);
    {
        std::lock_guard lock(mu_);
        // Recorded before it is handled, malformed packets included, so a test that has read the
        // answer finds the command in the record.
        if (settings_.keep_record) {
            Written w;
            w.raw.assign(raw.begin(), raw.end());
            w.valid = err == DecodeError::kNone;
            w.packet = p;
            written_.push_back(std::move(w));
        }
        if (err != DecodeError::kNone) ++malformed_;
    }
    if (err != DecodeError::kNone) {
        log(std::string("malformed packet from host dropped (") + describe(err) +
            "): " + hex(raw.first(std::min<size_t>(raw.size(), 16))));
    } else {
        switch (p.indicator) {
            case SLE_PKT_COMMAND: handle_command(p); break;
            case SLE_PKT_ACB: handle_acb(p); break;
            case SLE_PKT_ICB: log("ICB packet from host ignored"); break;
            default: log("event packet from host ignored"); break;
        }
    }
    {
        std::lock_guard lock(mu_);
        // Counted after handling, and even when nothing is recorded, so wait_written returns once
        // the handler has finished.
        ++handled_;
    }
    changed_.notify_all();
}

void Controller::handle_command(const Packet &cmd) {
    std::vector<std::vector<uint8_t>> answer;
    std::chrono::milliseconds delay{0};
    std::vector<std::string> notes;
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mu_);
        Rule used;  // no rule: the behavioural answer
        bool scripted = false;
        // The newest matching rule wins. One with remaining 0 is passed over, and a negative count
        // has no limit.
        for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
            if (it->opcode != cmd.code || it->remaining == 0) continue;
            used = *it;
            scripted = true;
            // The rule was copied to used before the erase. base() refers to the element after the
            // one a reverse iterator shows, so next(it).base() is the forward iterator to this
            // rule.
            if (it->remaining > 0 && --it->remaining == 0) rules_.erase(std::next(it).base());
            break;
        }
        if (!scripted && !settings_.answer_unscripted) {
            // strict scripting: the command is only recorded
        } else if (used.fate != Rule::Fate::kDrop) {  // a dropped command is lost: no effect, no answer
            std::vector<Packet> behavioural;
            // Scripted steps replace the behaviour, so such a command does not change the
            // simulated state. A rule without steps adjusts the behavioural answer, for instance
            // its credits or delay.
            if (used.steps.empty() || used.fate == Rule::Fate::kSilent) behavioural = behave(cmd);
            if (used.fate == Rule::Fate::kAnswer && !silent_) answer = build_answer(used, cmd, std::move(behavioural));
            delay = used.delay;
        }
        // Notes and follow-up work are taken out under mu_ and used after it is released. The work
        // runs once the answer has been sent or, with a delay, queued.
        notes.swap(notes_);
        work.swap(after_);
    }
    for (const auto &n : notes) log(n);
    if (delay.count() > 0) {
        send_later(delay, std::move(answer));
    } else {
        for (auto &raw : answer) send_now(raw, nullptr);
    }
    for (auto &w : work) w();
}

std::vector<std::vector<uint8_t>> Controller::build_answer(const Rule &rule, const Packet &cmd,
                                                           std::vector<Packet> packets) {
    const uint8_t credits = rule.credits.value_or(settings_.credits);
    // Each answer is a packet to encode, or raw bytes sent as they are.
    struct Out {
        Packet packet;
        std::optional<std::vector<uint8_t>> raw;
    };
    std::vector<Out> outs;
    if (!rule.steps.empty()) {
        for (const auto &s : rule.steps) {
            switch (s.kind) {
                case Step::kStatus: outs.push_back({command_status(cmd.code, credits, s.st), {}}); break;
                case Step::kComplete: outs.push_back({command_complete(cmd.code, credits, s.st, s.bytes), {}}); break;
                case Step::kEvent: outs.push_back({event(s.code, s.bytes), {}}); break;
                case Step::kPacket: outs.push_back({s.packet, {}}); break;
                case Step::kRaw: outs.push_back({{}, s.bytes}); break;
                case Step::kBuild:
                    if (s.build)
                        for (auto &p : s.build(cmd)) outs.push_back({std::move(p), {}});
                    break;
            }
        }
    } else {
        for (auto &p : packets) {
            // Behavioural packets already carry credits, so byte 2 is overwritten when the rule
            // sets its own value and left alone otherwise.
            if (rule.credits && p.indicator == SLE_PKT_EVENT &&
                (p.code == NOX_EVT_COMMAND_STATUS || p.code == NOX_EVT_COMMAND_COMPLETE) && p.params.size() > 2)
                p.params[2] = credits;
            outs.push_back({std::move(p), {}});
        }
    }
    std::vector<std::vector<uint8_t>> raws;
    for (auto &o : outs) {
        if (o.raw) {
            raws.push_back(std::move(*o.raw));
            continue;
        }
        Packet &p = o.packet;
        // Cutting more than there is leaves no parameters: 5 from 3 gives 0, and the unsigned
        // difference does not wrap.
        if (rule.short_by) p.params.resize(p.params.size() > rule.short_by ? p.params.size() - rule.short_by : 0);
        auto raw = encode(p);
        if (raw.empty()) {
            note("answer too long for one packet not sent");
            continue;
        }
        raws.push_back(std::move(raw));
    }
    // The damage goes to the first packet alone, after encoding, and needs a whole header to work
    // on.
    if (rule.malformed && !raws.empty() && raws.front().size() >= kHeaderLen) {
        auto &raw = raws.front();
        auto set_len = [&](size_t len) {
            // Bytes 3 and 4 of the header hold the length, low byte first.
            runtime::ByteWriter(std::span<uint8_t>(raw).subspan(3, 2)).u16le(uint16_t(len));
        };
        size_t len = raw.size() - kHeaderLen;
        switch (*rule.malformed) {
            case Malformed::kLengthTooLong: set_len(len + 1); break;
            // With 4 parameter bytes the header claims 3. An empty packet has nothing lower to
            // claim, so it says 0xFFFF.
            case Malformed::kLengthTooShort: set_len(len ? len - 1 : 0xFFFF); break;
            case Malformed::kZeroLength:
                raw.resize(kHeaderLen);
                set_len(0);
                break;
            case Malformed::kHeaderOnly: raw.resize(3); break;
            case Malformed::kUnknownIndicator: raw[0] = 0x01; break;
        }
    }
    return raws;
}

// ---- sending ------------------------------------------------------------------

bool Controller::send_now(const std::vector<uint8_t> &raw, const Packet *decoded) {
    bool keep;
    {
        std::lock_guard lock(mu_);
        // This comes before the recording, so a packet dropped here does not appear in sent().
        if (drop_packets_ > 0) {
            --drop_packets_;
            return true;  // lost on the way, as asked
        }
        keep = settings_.keep_record;
    }
    Packet p;
    if (!keep) {
        // not recorded: nothing to decode
    } else if (decoded) {
        p = *decoded;
    } else if (decode(raw, p) != DecodeError::kNone) {
        p = Packet{raw.empty() ? uint8_t(0) : raw[0], 0, raw};  // a deliberately broken packet, kept raw
    }
    // Recorded before the write, so a host that has read a packet finds it in
    // sent(); every push to sent_ happens under write_mu_, so a failed write
    // takes back its own record.
    bool ok = false;
    {
        std::lock_guard wlock(write_mu_);
        if (fd_ >= 0) {
            if (keep) {
                std::lock_guard lock(mu_);
                sent_.push_back(std::move(p));
            }
            // MSG_NOSIGNAL turns a write to a closed host into an error; otherwise SIGPIPE would
            // by default end the process.
            ok = send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size());
            if (!ok && keep) {
                std::lock_guard lock(mu_);
                sent_.pop_back();
            }
        }
    }
    if (!ok) {
        log("packet to host not delivered: " + hex(std::span(raw).first(std::min<size_t>(raw.size(), 8))));
        return false;
    }
    changed_.notify_all();
    return true;
}

void Controller::send_later(std::chrono::milliseconds delay, std::vector<std::vector<uint8_t>> raws) {
    {
        std::lock_guard lock(mu_);
        // The whole answer shares one due time. The notification below wakes a timer thread that
        // may be waiting for something due later.
        auto due = Clock::now() + delay;
        for (auto &r : raws) later_.emplace(due, std::move(r));
        if (!timer_.joinable()) timer_ = std::thread([this] { timer_loop(); });  // on the first delay
    }
    changed_.notify_all();
}

// Sleeps until the earliest packet is due. changed_ is shared with the wait functions, so a
// wake-up proves nothing and each pass checks again. Packets still queued when stopping_ is set
// are not sent.
void Controller::timer_loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        if (later_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto due = later_.begin()->first;
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        auto raw = std::move(later_.begin()->second);
        later_.erase(later_.begin());
        // send_now locks mu_, so it is released for the call; the packet has already left the
        // queue.
        lock.unlock();
        send_now(raw, nullptr);
        lock.lock();
    }
}

// False when the packet is too long to encode or the write fails; a packet swallowed by
// drop_next_packets still gives true.
bool Controller::inject(const Packet &p) {
    auto raw = encode(p);
    if (raw.empty()) return false;
    return inject_raw(raw);
}

bool Controller::inject_event(uint16_t code, std::vector<uint8_t> params) {
    return inject(event(code, std::move(params)));
}

bool Controller::inject_acb(uint16_t handle, uint8_t boundary, std::vector<uint8_t> data) {
    return inject(acb(handle, boundary, std::move(data)));
}

bool Controller::inject_raw(std::span<const uint8_t> raw) { return send_now({raw.begin(), raw.end()}, nullptr); }

bool Controller::inject_record(uint16_t handle, std::span<const uint8_t> record) {
    // At least 1, or the loop below would not advance with a setting of 0.
    const size_t max = std::max<size_t>(1, settings().acb_data_len);
    if (record.size() <= max) return inject_acb(handle, 0, {record.begin(), record.end()});
    for (size_t at = 0; at < record.size(); at += max) {
        const size_t n = std::min(max, record.size() - at);
        // 601 bytes with a maximum of 300 give flags 1, 2 and 3; 301 bytes give 1 and 3, with no
        // middle.
        const uint8_t flag = at == 0 ? 1 : at + n == record.size() ? 3 : 2;
        if (!inject_acb(handle, flag, {record.begin() + long(at), record.begin() + long(at + n)})) return false;
    }
    return true;
}

void Controller::hold_completed(bool hold) {
    std::vector<Packet> out;
    {
        std::lock_guard lock(mu_);
        hold_completed_ = hold;
        // Swapped out under mu_ and sent after its release, since send_now takes it.
        if (!hold) out.swap(held_completed_);
    }
    for (const auto &e : out) send_now(encode(e), &e);
}

// This belongs to the state that bind() and the end of the reader reset, so it has to be set after
// binding.
void Controller::set_next_handle(uint16_t handle) {
    std::lock_guard lock(mu_);
    state_.next_handle = handle;
}

uint64_t Controller::add_drop_rule(DropRule rule) {
    std::lock_guard lock(mu_);
    return drops_.add(std::move(rule));
}

bool Controller::remove_drop_rule(uint64_t id) {
    std::lock_guard lock(mu_);
    return drops_.remove(id);
}

unsigned Controller::dropped_records(uint64_t id) const {
    std::lock_guard lock(mu_);
    return drops_.dropped(id);
}

// Works from written_, so packets the controller dropped are included, and nothing is found when
// keep_record is off.
std::vector<std::vector<uint8_t>> Controller::written_records(uint16_t handle) const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> open;
    bool inside = false;
    for (const auto &w : written_) {
        if (!w.valid || w.packet.indicator != SLE_PKT_ACB || w.packet.handle() != handle) continue;
        const uint8_t flag = w.packet.boundary();
        const auto &d = w.packet.params;
        // Flags 0 and 1 start over, so a record the host left open is discarded. Middle and last
        // fragments without a first are skipped.
        if (flag == 0 || flag == 1) {
            open.assign(d.begin(), d.end());
            inside = flag == 1;
            if (flag == 0) records.push_back(open);
        } else if (inside) {
            open.insert(open.end(), d.begin(), d.end());
            if (flag == 3) {
                records.push_back(open);
                inside = false;
            }
        }
    }
    return records;
}

// ---- record -------------------------------------------------------------------

std::vector<Written> Controller::written() const {
    std::lock_guard lock(mu_);
    return written_;
}

std::vector<uint16_t> Controller::commands() const {
    std::lock_guard lock(mu_);
    std::vector<uint16_t> ops;
    for (const auto &w : written_)
        if (w.valid && w.packet.indicator == SLE_PKT_COMMAND) ops.push_back(w.packet.code);
    return ops;
}

std::vector<Packet> Controller::sent() const {
    std::lock_guard lock(mu_);
    return sent_;
}

size_t Controller::malformed_count() const {
    std::lock_guard lock(mu_);
    return malformed_;
}

void Controller::clear_record() {
    std::lock_guard wlock(write_mu_);  // no write is between its record and its result
    std::lock_guard lock(mu_);
    written_.clear();
    sent_.clear();
    malformed_ = 0;
    handled_ = 0;
}

// count is the total since construction or the last clear_record, not a number of new packets.
bool Controller::wait_written(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return handled_ >= count; });
}

bool Controller::wait_sent(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

// A command already in the record satisfies this at once, the oldest match first, so clear the
// record before waiting for a new one. A timeout gives nullopt.
std::optional<Packet> Controller::wait_command(uint16_t opcode, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    std::optional<Packet> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto &w : written_)
            if (w.valid && w.packet.indicator == SLE_PKT_COMMAND && w.packet.code == opcode) {
                found = w.packet;
                return true;
            }
        return false;
    });
    return found;
}

// ---- settings -----------------------------------------------------------------

Address Controller::address() const {
    std::lock_guard lock(mu_);
    return address_;
}

Settings Controller::settings() const {
    std::lock_guard lock(mu_);
    return settings_;
}

void Controller::update_settings(const std::function<void(Settings &)> &edit) {
    std::optional<Address> moved;
    {
        std::lock_guard lock(mu_);
        // edit runs under mu_ and must not call methods that take it. If it clears the address,
        // the current one is put back; a different address is a move, which the air hears of after
        // the unlock.
        edit(settings_);
        if (settings_.address && *settings_.address != address_) moved = address_ = *settings_.address;
        settings_.address = address_;
    }
    if (moved && air_) air_->readdress(*this, *moved);
}

void Controller::set_log(LogSink sink) {
    std::lock_guard lock(mu_);
    log_ = std::move(sink);
}

void Controller::log(const std::string &line) const {
    LogSink sink;
    Address a;
    {
        // The sink is copied so that it runs without mu_ and may itself call the controller.
        std::lock_guard lock(mu_);
        sink = log_;
        a = address_;
    }
    char who[32];
    std::snprintf(who, sizeof who, "[sle_sim %02x:..:%02x] ", a[0], a[5]);
    if (sink) {
        sink(who + line);
    } else {
        std::fprintf(stderr, "%s%s\n", who, line.c_str());
    }
}

void Controller::add_link(const Link &link) {
    std::lock_guard lock(mu_);
    // Replaces a link with the same handle. next_handle moves past it unless it is already further
    // on: after handle 0x10 it is at least 0x11.
    state_.links[link.handle] = link;
    if (state_.next_handle <= link.handle) state_.next_handle = uint16_t(link.handle + 1);
}

std::optional<Link> Controller::link(uint16_t handle) const {
    // The result is a copy, still usable after the link has gone.
    std::lock_guard lock(mu_);
    auto it = state_.links.find(handle);
    if (it == state_.links.end()) return std::nullopt;
    return it->second;
}

}  // namespace sle::sim
