// Binding of a simulated LE controller to its host connection, and the air's
// members, packet intake and timer.
#include "le_sim_ctrl.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "sim_seqpacket.h"
#include "sle_sim_packet.h"

namespace le::sim_ctrl {
namespace {
// Starts at 1 and leaves 0 free: inject() queues with sender 0, and writer() reports a delivery
// only for a non-zero sender.
std::atomic<uint64_t> g_next_id{1};
constexpr uint8_t kAdvertisingTimeout = 0x3C;
}  // namespace

// ---- controller ---------------------------------------------------------------

Controller::Controller(Air &air, Settings s)
    : air_(air), id_(g_next_id.fetch_add(1)), settings_(std::move(s)), faults_(settings_.faults) {
    // join() also makes this controller a member. The address is written back, so settings() shows
    // the one in use even when none was asked for.
    settings_.address = air_.join(*this, settings_.address);  // the air sets address_
    // Non-blocking, because bind() drains it by reading until a read fails.
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Controller::~Controller() {
    // Joins the threads while this controller is still a member, since the reader works on the air
    // up to its end.
    unbind();
    air_.leave(*this);
    if (stop_fd_ >= 0) close(stop_fd_);
}

// Takes ownership of fd: it is closed at once if a live connection exists, otherwise by a later
// bind() or unbind(). After a hang-up, fd_ is still open but bound() is false, so the remains of
// that connection are cleared away here first.
bool Controller::bind(int fd) {
    std::lock_guard bind_lock(bind_mu_);
    if (fd_ >= 0 && reader_.joinable() && bound()) {
        close(fd);
        return false;
    }
    // A connection that ended on a hang-up: its threads are done or ending.
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(out_mu_);
        out_stop_ = true;
    }
    out_ready_.notify_all();
    if (writer_.joinable()) writer_.join();
    // Closed only after both threads that used it are joined.
    if (fd_ >= 0) close(fd_);
    // A stop signal left from the last connection would end the new reader at once. A read resets
    // the eventfd to 0 and the next one fails, which ends the loop.
    uint64_t drain;
    while (read(stop_fd_, &drain, sizeof drain) > 0) {
    }
    fd_ = fd;
    {
        std::lock_guard lock(out_mu_);
        // Packets meant for the previous host must not reach the new one. Clearing out_stop_ lets
        // enqueue() accept packets again.
        out_.clear();
        out_stop_ = false;
    }
    {
        std::lock_guard lock(rec_mu_);
        credits_.power_on();
    }
    // Before the reader starts, because handle() drops what arrives while the power is off.
    air_.power(*this, true);
    writer_ = std::thread([this, fd] { writer(fd); });
    reader_ = std::thread([this, fd] { reader(fd, stop_fd_); });
    return true;
}

// The reader goes first, then the writer, and only then is the socket closed. The reader powers
// the controller off as it ends; the call at the end then finds nothing to do.
void Controller::unbind() {
    std::lock_guard bind_lock(bind_mu_);
    if (fd_ < 0) return;
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) log("cannot wake the reader");
    shutdown(fd_, SHUT_RDWR);  // a writer blocked on a full socket returns
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(out_mu_);
        out_stop_ = true;
    }
    out_ready_.notify_all();
    if (writer_.joinable()) writer_.join();
    close(fd_);
    fd_ = -1;
    air_.power(*this, false);
}

// The power tells the state of the connection, not fd_: after a hang-up the reader has switched it
// off while the socket is still open.
bool Controller::bound() const {
    std::lock_guard lock(air_.mu_);
    return powered_;
}

// Read without the air's lock, unlike the lists below: join() sets the address during
// construction.
Address Controller::address() const { return address_; }

Settings Controller::settings() const { return settings_; }

std::vector<std::pair<uint8_t, Address>> Controller::accept_list() const {
    std::lock_guard lock(air_.mu_);
    return state_.accept_list;
}

std::vector<ResolvingEntry> Controller::resolving_list() const {
    std::lock_guard lock(air_.mu_);
    return state_.resolving_list;
}

bool Controller::resolution_enabled() const {
    std::lock_guard lock(air_.mu_);
    return state_.resolution;
}

std::optional<Address> Controller::random_address() const {
    std::lock_guard lock(air_.mu_);
    return state_.random;
}

std::optional<std::pair<uint8_t, Address>> Controller::last_air_address() const {
    std::lock_guard lock(air_.mu_);
    return state_.last_air;
}

// Only the masks come from the settings. The rest takes State's defaults, so nothing of an earlier
// session survives when power() assigns this.
Controller::State Controller::power_on_state() const {
    State st;
    st.event_mask = settings_.event_mask;
    st.le_event_mask = settings_.le_event_mask;
    return st;
}

void Controller::reader(int fd, int stop_fd) {
    ::sim::serve_packets(
        fd, stop_fd, kMaxHostPacket, [this](std::span<const uint8_t> raw) { air_.handle(*this, raw); },
        [this](const std::string &line) { log(line); });
    // Hung up or stopped: the controller is off until it is bound again. The
    // writer ends with it; its socket stays open until then.
    air_.power(*this, false);
    {
        std::lock_guard lock(out_mu_);
        out_stop_ = true;
    }
    out_ready_.notify_all();
}

// Holds out_mu_ only while picking a packet and sends without it, so a host that does not read
// blocks this thread but not those calling enqueue().
void Controller::writer(int fd) {
    for (;;) {
        Out o;
        {
            std::unique_lock lock(out_mu_);
            // Only the front is looked at, which keeps the order: an ACL packet waiting for a host
            // buffer also holds back the events queued behind it.
            out_ready_.wait(lock, [&] { return out_stop_ || (!out_held_ && !out_.empty() && !front_waits()); });
            if (out_stop_) return;
            o = std::move(out_.front());
            out_.pop_front();
            // The top four bits of the handle field are flags: bytes 0x40 0x20 read as 0x2040,
            // which gives handle 0x040. The count rises under the lock that front_waits() was
            // checked under, so the host's limit is not overrun.
            if (o.raw.size() >= 3 && o.raw[0] == h4::kAcl) {
                // Outstanding at the host until it reports the packet.
                const auto handle = uint16_t((o.raw[1] | (o.raw[2] << 8)) & 0x0FFF);
                ++to_host_[handle];
                max_to_host_ = std::max(max_to_host_, ++to_host_total_);
            }
        }
        // Counted before the host can read it: a command it makes may come at once.
        if (auto n = le_sim::CommandCredits::carried(o.raw)) {
            std::lock_guard lock(rec_mu_);
            credits_.granted(*n);
        } else if (o.raw.size() >= 2 && o.raw[0] == h4::kEvent && o.raw[1] == evt::kHardwareError) {
            std::lock_guard lock(rec_mu_);
            credits_.granted(1);  // the host may reset the controller
        }
        // A packet that fails is dropped and logged by its first 8 bytes. The loop goes on, and
        // the sender gets no delivery report for it.
        if (send(fd, o.raw.data(), o.raw.size(), MSG_NOSIGNAL) != ssize_t(o.raw.size())) {
            log("packet to host not delivered: " + hex(std::span(o.raw).first(std::min<size_t>(o.raw.size(), 8))));
            continue;
        }
        // A relayed ACL packet reached this host: the sender's buffer is free.
        if (o.sender != 0) air_.delivered(o.sender, o.sender_handle);
    }
}

// Call with out_mu_ held. A host_num_ of 0 means no limit. With host_num_ 4 and 4 packets
// outstanding, an ACL packet at the front waits, while an event there goes out.
bool Controller::front_waits() const {
    if (!fc_on_ || host_num_ == 0 || out_.empty()) return false;
    const Bytes &raw = out_.front().raw;
    return !raw.empty() && raw[0] == h4::kAcl && to_host_total_ >= host_num_;
}

void Controller::set_host_flow(bool on) {
    std::lock_guard lock(out_mu_);
    fc_on_ = on;
    // Switching flow control off can free a waiting front packet, so the writer has to look again.
    out_ready_.notify_all();
}

void Controller::set_host_buffers(uint16_t num) {
    std::lock_guard lock(out_mu_);
    host_num_ = num;
    out_ready_.notify_all();
}

// Takes the host's reports of (handle, count) and frees that many of its buffers. A report is cut
// to what is outstanding, so the unsigned counters cannot wrap: with 2 outstanding and 5 reported,
// 2 are taken and the excess grows by 1, as it counts elements, not packets.
void Controller::host_completed(std::span<const std::pair<uint16_t, uint16_t>> elements) {
    size_t excess = 0;
    {
        std::lock_guard lock(out_mu_);
        for (const auto &[handle, count] : elements) {
            // A handle not seen before gets an entry of 0, so a non-zero report for it counts as
            // excess.
            unsigned &n = to_host_[handle];
            const unsigned taken = std::min<unsigned>(n, count);
            if (taken < count) {
                ++excess;
                char line[96];
                std::snprintf(line, sizeof line, "host reports %u packets of handle 0x%03x, %u outstanding", count,
                              handle, n);
                log(line);
            }
            n -= taken;
            to_host_total_ -= taken;
        }
        out_ready_.notify_all();
    }
    // Taken after out_mu_ is released, so the two locks are not nested here. Excess reports are
    // recorded as the host made them.
    std::lock_guard lock(rec_mu_);
    host_reports_.insert(host_reports_.end(), elements.begin(), elements.end());
    host_report_excess_ += excess;
}

// Returns the buffers that packets of this handle still occupy. Left in the total, they would go
// on counting against host_num_ and could hold up the ACL data of other handles.
void Controller::forget_handle(uint16_t handle) {
    std::lock_guard lock(out_mu_);
    auto it = to_host_.find(handle);
    if (it == to_host_.end()) return;
    to_host_total_ -= it->second;
    to_host_.erase(it);
    out_ready_.notify_all();
}

std::vector<Controller::AclRecord> Controller::acl_from_host() const {
    std::lock_guard lock(rec_mu_);
    return acl_from_host_;
}

std::vector<std::pair<uint16_t, uint16_t>> Controller::host_reports() const {
    std::lock_guard lock(rec_mu_);
    return host_reports_;
}

size_t Controller::host_report_excess() const {
    std::lock_guard lock(rec_mu_);
    return host_report_excess_;
}

unsigned Controller::max_to_host() const {
    std::lock_guard lock(out_mu_);
    return max_to_host_;
}

// Discards the packet without a word once out_stop_ is set, as no writer would send it.
void Controller::enqueue(Out out) {
    bool first_drop = false;
    {
        std::lock_guard lock(out_mu_);
        if (out_stop_) return;
        // A host that stops reading makes the queue grow: events beyond the
        // bound are lost, as a controller loses them. Relayed data is bounded
        // by the sender's buffers already.
        if (out.sender == 0 && out_.size() >= kMaxQueued) {
            // Only the first loss of a run is logged; the next packet accepted ends the run.
            first_drop = !out_dropping_;
            out_dropping_ = true;
        } else {
            out_dropping_ = false;
            out_.push_back(std::move(out));
        }
    }
    if (first_drop) {
        log("host does not read: events dropped");
        return;
    }
    out_ready_.notify_one();
}

void Controller::inject(Bytes raw) { enqueue({std::move(raw), 0, 0}); }

std::vector<uint16_t> Controller::credit_violations() const {
    std::lock_guard lock(rec_mu_);
    return credit_violations_;
}

// Names opcode 0x0000, so it answers no command: n = 2 gives the parameters 02 00 00. The credits
// count when the writer takes the event out, not at this call.
void Controller::grant_credits(uint8_t n) {
    const uint8_t params[] = {n, 0x00, 0x00};
    inject(event(evt::kCommandComplete, params));
}

void Controller::vendor_event(const Bytes &params) { inject(event(evt::kVendor, params)); }

// While held, packets keep collecting up to the bound in enqueue(). One the writer has already
// taken still goes out.
void Controller::hold_output(bool hold) {
    {
        std::lock_guard lock(out_mu_);
        out_held_ = hold;
    }
    out_ready_.notify_all();
}

// A null packet stands for one that could not be decoded. It is counted even with keep_record off,
// which stops only the lists of commands and ACL packets.
void Controller::record(const HostPacket *p) {
    {
        std::lock_guard lock(rec_mu_);
        if (!p)
            ++malformed_;
        else if (p->type == h4::kCommand && settings_.keep_record)
            commands_.push_back(p->code);
        else if (p->type == h4::kAcl && settings_.keep_record)
            acl_from_host_.push_back({p->handle(), p->boundary(), uint16_t(p->params.size())});
    }
    rec_changed_.notify_all();
}

std::vector<uint16_t> Controller::commands() const {
    std::lock_guard lock(rec_mu_);
    return commands_;
}

size_t Controller::malformed_count() const {
    std::lock_guard lock(rec_mu_);
    return malformed_;
}

size_t Controller::state_refusals() const {
    std::lock_guard lock(rec_mu_);
    return state_refusals_;
}

size_t Controller::acl_overflows() const {
    std::lock_guard lock(rec_mu_);
    return overflows_;
}

// Looks at the whole record, so a command written before the call satisfies it at once. With
// keep_record off nothing is listed and the wait runs to its time-out.
bool Controller::wait_command(uint16_t opcode, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(rec_mu_);
    return rec_changed_.wait_for(
        lock, timeout, [&] { return std::find(commands_.begin(), commands_.end(), opcode) != commands_.end(); });
}

void Controller::log(const std::string &line) const {
    std::fprintf(stderr, "[le_sim %02x:..:%02x] %s\n", address_[5], address_[0], line.c_str());
}

// ---- air: members and intake ----------------------------------------------------

Air::Air(Address first) : first_(first), rng_(std::random_device{}()) {
    // Started in the body, when the members the loop uses are already initialised.
    timer_ = std::thread([this] { timer_loop(); });
}

// Controllers keep a reference to the air and call leave() when destroyed, so they have to be gone
// before it.
Air::~Air() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so the timer cannot miss it between testing the flag and starting to
        // wait.
        stopping_ = true;
    }
    tick_.notify_all();
    timer_.join();
}

// A divisor of 0 counts as 1. An advertising event already planned keeps its time; the new scale
// applies to the intervals computed from then on.
void Air::set_time_scale(uint32_t divisor) {
    {
        std::lock_guard lock(mu_);
        scale_ = divisor ? divisor : 1;
    }
    tick_.notify_all();
}

size_t Air::size() const {
    std::lock_guard lock(mu_);
    return members_.size();
}

// A wanted address is used as given; only generated ones are compared with the members. Choosing
// and joining happen under one lock, so two controllers cannot be given the same generated
// address.
Address Air::join(Controller &c, const std::optional<Address> &wanted) {
    std::lock_guard lock(mu_);
    auto taken = [&](const Address &a) {
        return std::any_of(members_.begin(), members_.end(), [&](const Controller *m) { return m->address_ == a; });
    };
    Address a;
    if (wanted) {
        a = *wanted;
    } else {
        do {
            a = first_;
            uint32_t n = ++next_address_;
            // The counter replaces the two lowest bytes of first_: n = 258 (0x0102) gives a[0] = 2
            // and a[1] = 1.
            a[0] = uint8_t(n);
            a[1] = uint8_t(n >> 8);
        } while (taken(a));
    }
    c.address_ = a;
    members_.push_back(&c);
    return a;
}

void Air::leave(Controller &c) {
    std::lock_guard lock(mu_);
    members_.erase(std::remove(members_.begin(), members_.end(), &c), members_.end());
}

void Air::power(Controller &c, bool on) {
    std::lock_guard lock(mu_);
    if (on) {
        c.state_ = c.power_on_state();
        c.powered_ = true;
        return;
    }
    // Makes switching off repeatable, since both the reader's end and unbind() ask for it.
    if (!c.powered_) return;
    reset_locked(c, status::kConnectionTimeout);  // the peers lose their links as on a lost radio
    c.powered_ = false;
}

// Runs on the controller's reader thread: decode, charge the credit, act under the air's lock,
// then record. A command beyond the credits is listed but still carried out.
void Air::handle(Controller &c, std::span<const uint8_t> raw) {
    HostPacket p;
    std::string err = decode_host_packet(raw, p);
    if (!err.empty()) {
        c.record(nullptr);
        // Only the header: the parameters may carry keys.
        c.log("malformed packet from host dropped (" + err + ", " + std::to_string(raw.size()) +
              " bytes): " + hex(raw.first(std::min<size_t>(raw.size(), 5))));
        return;
    }
    if (p.type == h4::kCommand) {
        // Charged before the command is acted on: its answer may leave through the writer and
        // grant a credit at once.
        std::lock_guard lock(c.rec_mu_);
        if (!c.credits_.command(p.code)) {
            c.credit_violations_.push_back(p.code);
            char line[64];
            std::snprintf(line, sizeof line, "command 0x%04x written beyond the host's credits", p.code);
            c.log(line);
        }
    }
    {
        std::lock_guard lock(mu_);
        // Arrived while the power was off: neither acted on nor recorded.
        if (!c.powered_) return;
        if (p.type == h4::kCommand)
            command(c, p);
        else
            acl_in(c, p);
    }
    c.record(&p);  // once acted on: a test that waits for it sees the answer queued
}

// Call with mu_ held. Looking up an id instead of keeping a pointer means that a controller which
// has left or is switched off gives null.
Controller *Air::find_locked(uint64_t id) const {
    for (Controller *m : members_)
        if (m->id_ == id && m->powered_) return m;
    return nullptr;
}

// Returns a copy, as the link may change once the lock is released.
std::optional<Link> Air::link(const Controller &c, uint16_t handle) const {
    std::lock_guard lock(mu_);
    auto it = c.state_.links.find(handle);
    if (it == c.state_.links.end()) return std::nullopt;
    return it->second;
}

std::vector<Link> Air::links(const Controller &c) const {
    std::lock_guard lock(mu_);
    std::vector<Link> out;
    for (const auto &[h, l] : c.state_.links) out.push_back(l);
    return out;
}

// Turns units of 625 us into scaled time: 2048 units are 1,280,000 us, or 128 ms at scale 10. The
// product is formed in 64 bits so that it cannot overflow, and the floor of 200 us keeps a large
// divisor from making the timer spin.
Air::Clock::duration Air::scaled(uint32_t units_625us) const {
    auto d = std::chrono::microseconds(uint64_t(units_625us) * 625 / scale_);
    return std::max<Clock::duration>(d, std::chrono::microseconds(200));
}

// Holds mu_ except while waiting. Each round serves the advertisers that are due and then sleeps
// until the earliest next event.
void Air::timer_loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        auto now = Clock::now();
        std::optional<Clock::time_point> next;
        // Copied: an advertising event may end another member's advertising.
        std::vector<Controller *> members = members_;
        for (Controller *m : members) {
            // A copied pointer is used only while its controller is still a member.
            if (std::find(members_.begin(), members_.end(), m) == members_.end()) continue;
            auto &st = m->state_;
            if (!m->powered_ || !st.advertising) continue;
            if (st.adv.type == 1 && now - st.adv_started >= scaled(2048)) {
                // High duty cycle directed advertising ends after 1.28 s.
                st.advertising = false;
                // The host learns of the time-out from a Connection Complete with an error status:
                // handle 0, role 1 (peripheral), the peer's address, and zeros for the 7 bytes of
                // connection parameters.
                sle::sim::Params ev;
                ev.u8(kAdvertisingTimeout).u16(0).u8(1).u8(st.adv.peer_type).bytes(st.adv.peer).zeros(7);
                emit_le(*m, sub::kConnectionComplete, ev.done());
                continue;
            }
            if (st.next_adv <= now) {
                // Counted from now, not from the planned time, so a late wake-up does not cause a
                // burst of events to catch up.
                st.next_adv = now + scaled(st.adv.interval_min);
                advertising_event(*m);
            }
            // Tested again because the event just sent may have ended this advertising.
            if (st.advertising && (!next || st.next_adv < *next)) next = st.next_adv;
        }
        // With no advertiser there is no deadline, and the thread sleeps until tick_ is notified.
        if (next)
            tick_.wait_until(lock, *next);
        else
            tick_.wait(lock);
    }
}

}  // namespace le::sim_ctrl
