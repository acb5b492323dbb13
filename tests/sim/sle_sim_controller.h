// One simulated SLE controller: the far end of one host's controller node.
//
// The same object serves both forms of the simulator. Scripted: rules added
// with on(opcode) answer, delay, refuse or swallow commands, and inject()
// sends any packet. Behavioural: every command without a rule gets the answer
// a controller gives (Command Status or Command Complete with return values,
// or the command's own event), with the configured command credits.
//
// Threads: each binding to a host connection has one reader thread that
// decodes the host's packets and answers them; one timer thread sends delayed
// answers, started with the first delay. Every public function may be
// called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sle_sim_drop.h"
#include "sle_sim_packet.h"

namespace sle::sim {

class Air;
class Controller;

// Per-controller settings; the program takes them from its command line
// (apply_setting, sle_sim_options.h), tests set them in process.
struct Settings {
    std::optional<Address> address;  // unset: the air hands out the next one
    uint16_t acb_data_len = 251;
    uint8_t acb_buffers = 8;
    uint16_t icb_data_len = 0;
    uint8_t icb_buffers = 0;
    uint8_t credits = 1;  // command credits carried by every Command Status and Complete
    uint16_t max_announce_data_len = 251;
    // Announce handles run 0..announce_sets-1. 17 takes the service layer's
    // announce ids 1..16, which are their handles.
    uint8_t announce_sets = 17;
    uint8_t accept_filter_list_size = 8;
    std::array<uint8_t, 4> crypto_algorithms{0x03, 0x03, 0x07, 0x01};
    uint8_t version = 1;  // what a peer reads with read remote version
    uint16_t company_id = 0;
    uint16_t subversion = 0;
    std::array<uint8_t, 10> features{0x01};
    std::array<uint8_t, 21> cs_capabilities{};
    // The answer to RF test end (0x0483): packets received and the RSSI byte.
    uint16_t rf_packets = 0;
    uint8_t rf_rssi = 0;
    int8_t tx_power = 0;
    int8_t rssi = -40;
    // false: a command without a rule goes unanswered (strict scripting).
    bool answer_unscripted = true;
    // false: written() and sent() stay empty (a long-running program).
    bool keep_record = true;
};

// What the peer of a link looks like to the local host.
struct PeerInfo {
    uint8_t version = 1;
    uint16_t company_id = 0;
    uint16_t subversion = 0;
    std::array<uint8_t, 10> features{};
};

struct Link {
    uint16_t handle = 0;
    uint8_t role = 0;  // 0 initiator, 1 announcer
    uint8_t peer_type = 0;
    Address peer{};
    PeerInfo info;
    uint16_t interval = 0x0010;
    uint16_t latency = 0;
    uint16_t timeout = 500;
    uint16_t tx_octets = 27;
    uint16_t rx_octets = 27;
    // The other end when the air made the link (null for links added by
    // tests): the peer's controller and its handle for this link.
    Controller *remote = nullptr;
    uint16_t remote_handle = 0;
    // Encryption under way: the initiator's key until the peer's host answers,
    // and on the peer's end the request its host has to answer.
    std::optional<std::array<uint8_t, 16>> pending_key;
    std::array<uint8_t, 2> pending_algo{};  // bytes 18 and 19 of the enable
    bool encrypt_requested = false;
    // The key the link is encrypted with, once both ends agreed.
    std::optional<std::array<uint8_t, 16>> encrypted_key;
};

// The connection event (0x1401) for a link, with the given status.
Packet connection_event(uint8_t st, const Link &l);

// Broken forms of the first packet of an answer.
enum class Malformed {
    kLengthTooLong,    // length field one more than the parameters
    kLengthTooShort,   // length field one less than the parameters
    kZeroLength,       // length field 0, no parameters
    kHeaderOnly,       // indicator and code only, 3 bytes
    kUnknownIndicator  // indicator 0x01
};

// One packet the host wrote, as read from the node.
struct Written {
    std::vector<uint8_t> raw;
    bool valid = false;
    Packet packet;  // meaningful when valid
};

using LogSink = std::function<void(const std::string &line)>;

namespace detail {
// One scripted answer of a rule.
struct Step {
    enum Kind { kStatus, kComplete, kEvent, kPacket, kRaw, kBuild } kind = kStatus;
    uint8_t st = 0;
    uint16_t code = 0;
    std::vector<uint8_t> bytes;
    Packet packet;
    std::function<std::vector<Packet>(const Packet &)> build;
};
}  // namespace detail

// Scripts what happens when a command arrives; every call edits the rule
// under the controller's lock, so rules may change while the host runs. The
// newest rule for an opcode wins; an exhausted rule (times) is removed.
class RuleBuilder {
 public:
    // Answers, sent in the order given. Without any answer the behavioural
    // answer is sent (and delay, credits, short and malformed apply to it).
    RuleBuilder &reply_status(uint8_t st = 0);
    RuleBuilder &reply_complete(std::vector<uint8_t> values, uint8_t st = 0);
    RuleBuilder &refuse_status(uint8_t st) { return reply_status(st); }
    RuleBuilder &refuse_complete(uint8_t st) { return reply_complete({}, st); }
    RuleBuilder &then_event(uint16_t code, std::vector<uint8_t> params);
    RuleBuilder &then_packet(Packet p);
    RuleBuilder &then_raw(std::vector<uint8_t> raw);  // sent as given, unchecked
    // Packets made from the command itself. Runs on the reader thread under the
    // controller's lock: it must not call back into the controller. The
    // parameters are as the host wrote them: their length is not checked.
    RuleBuilder &then_build(std::function<std::vector<Packet>(const Packet &cmd)> build);
    // Faults.
    RuleBuilder &credits(uint8_t n);  // credit byte of Command Status/Complete answers
    RuleBuilder &delay(std::chrono::milliseconds d);
    RuleBuilder &short_by(size_t n);        // every answer event loses its last n parameter bytes
    RuleBuilder &malformed(Malformed how);  // the first answer packet (a full header) is broken
    RuleBuilder &drop();                    // the command is lost: no effect, no answer
    RuleBuilder &silent();                  // the controller acts on the command but never answers
    // How many commands the rule serves (default: every one).
    RuleBuilder &times(unsigned n);
    RuleBuilder &once() { return times(1); }

 private:
    friend class Controller;
    RuleBuilder(Controller *c, uint64_t id) : ctrl_(c), id_(id) {}
    RuleBuilder &add(detail::Step step);
    Controller *ctrl_;
    uint64_t id_;
};

class Controller {
 public:
    explicit Controller(Settings s = {}, Air *air = nullptr);
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // A controller bound to one end of a new socketpair; the other end, for the
    // host side, is returned (the caller closes it).
    static std::pair<std::unique_ptr<Controller>, int> on_socketpair(Settings s = {}, Air *air = nullptr);

    // Serves the host connection fd (a SOCK_SEQPACKET socket; ownership moves
    // here). A controller serves one connection at a time: false, and fd
    // closed, when it is bound already. A new binding starts from power-on
    // state (no links, announce sets or seek); rules and records stay.
    bool bind(int fd);
    // Closes the host's connection; the host sees a hang-up.
    void unbind();
    bool bound() const;
    // True when the host has closed its end, even if the reader has not seen it yet.
    bool hung_up() const;
    bool wait_unbound(std::chrono::milliseconds timeout) const;

    // Scripted form.
    RuleBuilder on(uint16_t opcode);
    void clear_rules();
    void set_silent(bool silent);        // no answer to anything while set
    void drop_next_packets(unsigned n);  // the next n packets to the host are lost
    bool inject(const Packet &p);        // false when not bound or the write failed
    bool inject_event(uint16_t code, std::vector<uint8_t> params);
    bool inject_acb(uint16_t handle, uint8_t boundary, std::vector<uint8_t> data);
    bool inject_raw(std::span<const uint8_t> raw);
    // A whole record delivered on the host's handle as if its peer had sent
    // it: cut into fragments of the ACB buffer length with their boundary
    // flags (0 whole; 1 first, 2 continuing, 3 last).
    bool inject_record(uint16_t handle, std::span<const uint8_t> record);
    // While held, the completed-packets events of this controller wait (the
    // host's transmit buffers stay taken); releasing sends them in order.
    void hold_completed(bool hold);
    // The handle of the next link the air makes on this controller.
    void set_next_handle(uint16_t handle);
    // Drop rules on the records of this host's links, in one direction
    // (sle_sim_drop.h): added and removed while the hosts run. The id names
    // the rule for removal and for the count of records it dropped.
    uint64_t add_drop_rule(DropRule rule);
    bool remove_drop_rule(uint64_t id);
    unsigned dropped_records(uint64_t id) const;
    // Channel-sounding reports the controller raises on its own: the IQ report
    // (0x004A) and the glp report (0x004B), with these parameters.
    bool inject_iq_report(std::vector<uint8_t> params) { return inject_event(0x004A, std::move(params)); }
    bool inject_glp_report(std::vector<uint8_t> params) { return inject_event(0x004B, std::move(params)); }

    // What the host wrote (every packet, malformed ones included) and what the
    // controller sent.
    std::vector<Written> written() const;
    std::vector<uint16_t> commands() const;  // opcodes of the well-formed commands, in order
    // The data records the host wrote on a handle, each rejoined from its
    // fragments by boundary flag, in order (a record still open at the end
    // is left out).
    std::vector<std::vector<uint8_t>> written_records(uint16_t handle) const;
    std::vector<Packet> sent() const;
    size_t malformed_count() const;
    void clear_record();
    // Waits until count packets have been read and acted on (answers sent or scheduled).
    bool wait_written(size_t count, std::chrono::milliseconds timeout) const;
    std::optional<Packet> wait_command(uint16_t opcode, std::chrono::milliseconds timeout) const;
    bool wait_sent(size_t count, std::chrono::milliseconds timeout) const;

    // Settings and state.
    Address address() const;
    Settings settings() const;
    void update_settings(const std::function<void(Settings &)> &edit);  // address included
    void set_log(LogSink sink);
    // Links normally come from the air; tests of one controller add them here.
    void add_link(const Link &link);
    std::optional<Link> link(uint16_t handle) const;

    // Announcing and seeking on the air (sle_sim_announce.cpp). One enabled
    // announce set as the air carries it.
    struct Announcement {
        uint8_t handle = 0;
        uint8_t addr_type = 0;
        Address addr{};
        uint8_t mode = 0;        // announce mode: 2 or more answers an active seek
        uint8_t event_type = 0;  // bit 0 connectable, bit 1 answers seeks
        std::vector<uint8_t> data, seek_response;
        const Controller *from = nullptr;
        uint64_t version = 0;  // what a seeker has heard of the set already
    };
    // The enabled sets of this controller (only the one of handle when given).
    std::vector<Announcement> announcements(std::optional<uint8_t> handle = std::nullopt) const;
    // While seeking, sends the host an announce report per set (and a
    // seek-response report per set that answers an active seek), once per
    // version of the set: the announcer's enable and this seeker's start race
    // on the air, and either may bring the same version.
    void hear(const std::vector<Announcement> &heard);

 private:
    friend class RuleBuilder;
    friend class Air;

    using Step = detail::Step;
    struct Rule {
        uint64_t id = 0;
        uint16_t opcode = 0;
        int remaining = -1;  // -1: no limit
        enum class Fate { kAnswer, kDrop, kSilent } fate = Fate::kAnswer;
        std::vector<Step> steps;
        std::chrono::milliseconds delay{0};
        std::optional<uint8_t> credits;
        size_t short_by = 0;
        std::optional<Malformed> malformed;
    };
    struct AnnounceSet {
        std::vector<uint8_t> params;  // the 49-byte block of set announce parameters
        std::vector<uint8_t> data, seek_response;
        std::vector<uint8_t> data_partial, seek_response_partial;
        bool data_open = false, seek_response_open = false;  // a fragment sequence is under way
        bool enabled = false;
        uint64_t version = 0;  // new on every enable and every complete data while enabled
    };
    // Power-on state of the behavioural controller.
    struct State {
        std::map<uint16_t, Link> links;
        std::optional<std::pair<uint8_t, Address>> connecting;  // create connection under way
        std::vector<Address> filter_list;
        std::map<uint8_t, AnnounceSet> announce;
        std::vector<uint8_t> seek_params;
        bool seeking = false;
        // The set versions this seek has heard, by announcer and set handle.
        std::map<std::pair<const Controller *, uint8_t>, uint64_t> heard;
        // Seeking, but the air has not given the start its sets yet: what it
        // gives then comes first.
        bool seek_start_pending = false;
        bool rf_test = false;
        uint16_t next_handle = 1;
    };

    void edit_rule(uint64_t id, const std::function<void(Rule &)> &edit);
    void reader(int fd, int stop_fd);
    void timer_loop();
    void handle_packet(std::span<const uint8_t> raw);
    void handle_command(const Packet &cmd);
    void handle_acb(const Packet &p);
    // Behavioural answer to a command; runs under mu_.
    std::vector<Packet> behave(const Packet &cmd);
    std::vector<Packet> behave_discovery(const Packet &cmd, uint8_t credits);
    // A set was enabled or got complete data: a new version, heard by the seekers.
    void announce_changed(uint8_t handle, AnnounceSet &set);
    std::vector<std::vector<uint8_t>> build_answer(const Rule &rule, const Packet &cmd,
                                                   std::vector<Packet> behavioural);
    bool send_now(const std::vector<uint8_t> &raw, const Packet *decoded);
    void send_later(std::chrono::milliseconds delay, std::vector<std::vector<uint8_t>> raws);
    void log(const std::string &line) const;
    void note(std::string line) { notes_.push_back(std::move(line)); }  // a log line from under mu_
    // Work for other controllers, queued under mu_ and run once it is released,
    // after this controller's own answer went out (or was scheduled): the way a
    // command reaches the air and, through it, the peers.
    void after(std::function<void()> work) { after_.push_back(std::move(work)); }
    void join_reader();

    Air *air_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    Settings settings_;
    Address address_{};
    State state_;
    std::deque<Rule> rules_;
    uint64_t next_rule_id_ = 1;
    bool silent_ = false;
    bool hold_completed_ = false;
    std::vector<Packet> held_completed_;
    uint16_t data_index_ = 0;  // return value of controller data
    unsigned drop_packets_ = 0;
    DropRules drops_;
    std::vector<Written> written_;
    std::vector<Packet> sent_;
    size_t malformed_ = 0;
    size_t handled_ = 0;  // packets read and fully acted on
    LogSink log_;
    std::vector<std::string> notes_;  // logged once mu_ is released
    std::vector<std::function<void()>> after_;

    // Binding. fd_ is written under write_mu_; the reader owns its copy.
    // Lock order: write_mu_ before mu_.
    std::mutex bind_mu_;  // serialises bind, unbind and destruction
    mutable std::mutex write_mu_;
    int fd_ = -1;
    int stop_fd_ = -1;
    std::thread reader_;
    bool bound_ = false;  // under mu_

    // Delayed answers, in order of their time.
    std::multimap<std::chrono::steady_clock::time_point, std::vector<uint8_t>> later_;
    bool stopping_ = false;
    std::thread timer_;
};

}  // namespace sle::sim
