// The simulated LE controller: the far end of an LE host's controller node,
// answering the legacy LE command set as an LE-only controller does, and the
// air that carries advertising, connections, ACL data and encryption between
// the controllers of one simulator.
//
// Threads and locks: every controller state lives in the air and is guarded
// by the air's lock. Each bound controller has a reader thread (the host's
// packets, handled under the air's lock) and a writer thread (its outgoing
// queue, filled under the air's lock and written with no lock held, so a host
// that reads slowly never stalls the air). The air's timer thread runs the
// advertising events. Lock order: air, then a controller's queue or record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <span>
#include <vector>

#include "le_command_credits.h"
#include "le_sim_ctrl_packet.h"

namespace le::sim_ctrl {

// Per-controller settings; the program takes them from its command line
// (le_sim_ctrl_options.h), tests set them in process.
struct Settings {
    std::optional<Address> address;  // public address; unset: the air hands out the next one
    uint16_t acl_len = 251;          // LE Read Buffer Size
    uint8_t acl_num = 8;
    uint8_t credits = 1;         // Num_HCI_Command_Packets of every Command Complete and Status
    uint8_t hci_version = 0x09;  // Read Local Version Information
    uint16_t hci_revision = 0x0000;
    uint16_t manufacturer = 0xFFFF;  // the company identifier kept for tests
    uint16_t subversion = 0x0000;
    uint8_t accept_list_size = 8;
    int8_t adv_tx_power = 0;
    int8_t tx_power = 0, max_tx_power = 4;  // of a link, Read Transmit Power Level
    int8_t rssi = -50;                      // of every advertising report this controller receives
    // Commands the controller does not know: answered with Command Status
    // 0x01 (false) or Command Complete 0x01 (true); both forms are in use.
    bool unknown_as_complete = false;
    // The event masks after power-on and Reset: the specified defaults,
    // which hold back LE meta events until the host asks for them.
    uint64_t event_mask = 0x00001FFFFFFFFFFFull;
    uint64_t le_event_mask = 0x1F;
    // false: commands() stays empty (a long-running program).
    bool keep_record = true;
    // Sizes the LE 5 reads report.
    uint8_t resolving_list_size = 8;
    uint16_t max_adv_data_len = 31;  // LE Read Maximum Advertising Data Length
    uint8_t adv_sets = 1;            // LE Read Number of Supported Advertising Sets
    uint8_t periodic_list_size = 4;  // LE Read Periodic Advertiser List Size
    // LE Read Local Supported Features, and what a peer's LE Read Remote
    // Features reads of this controller: LE Encryption (bit 0), LE Data
    // Packet Length Extension (bit 5), LE 2M PHY (bit 8).
    std::array<uint8_t, 8> le_features{0x21, 0x01, 0, 0, 0, 0, 0, 0};
    // LE Read Supported States: the combinations of advertising, scanning
    // and links the controller allows. An advertising or scan enable beside
    // what runs already that these do not allow is refused with 0x0C
    // (state_refusals()); initiating is not checked.
    std::array<uint8_t, 8> le_states{0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0};

    // Faults, each once in the controller's life, on the first command with
    // the opcode (0: none) after the host connected.
    struct Faults {
        uint16_t zero_credits = 0;    // its answer grants 0 credits; Controller::grant_credits gives some back
        uint16_t drop_answer = 0;     // acted on; its Command Complete or Status is lost
        uint16_t hardware_error = 0;  // answered, then Hardware Error {hardware_error_code}; until a
                                      // Reset, commands are taken and never answered
        uint8_t hardware_error_code = 0x01;
    } faults;
};

class Air;

// The Supported_Commands bitmap the controller reports: a bit for every
// command it answers.
std::array<uint8_t, 64> supported_commands();
bool known_command(uint16_t opcode);

// One link as one of its ends sees it.
struct Link {
    uint16_t handle = 0;
    uint8_t role = 0;  // 0 central, 1 peripheral
    uint8_t peer_type = 0;
    Address peer{};
    uint16_t interval = 0, latency = 0, timeout = 0;
    uint64_t remote_id = 0;  // the controller at the other end and its handle
    uint16_t remote_handle = 0;
    unsigned in_flight = 0;  // ACL packets taken from the host, not yet completed
    bool encrypted = false;
    std::optional<std::array<uint8_t, 16>> starting_key;  // central: LE Enable Encryption under way
    bool key_requested = false;                           // peripheral: LTK Request not yet answered
};

// One entry of a controller's resolving list.
struct ResolvingEntry {
    uint8_t type = 0;  // the identity's type, 0 public or 1 random
    Address identity{};
    std::array<uint8_t, 16> peer_irk{}, local_irk{};  // least significant byte first
    uint8_t privacy_mode = 0;                          // 0 network, 1 device
    std::optional<Address> local_rpa;                  // the one made last, and when
    std::chrono::steady_clock::time_point made{};
};

// ah of the Core's security functions on an IRK and prand (least
// significant byte first): the resolvable address {hash(3), prand(3)}.
Address resolvable_address(const std::array<uint8_t, 16> &irk, const std::array<uint8_t, 3> &prand);
// Whether addr is a resolvable address made with irk.
bool resolves(const std::array<uint8_t, 16> &irk, const Address &addr);

class Controller {
 public:
    Controller(Air &air, Settings s);
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Serves the host connection fd (SOCK_SEQPACKET, ownership moves here),
    // from power-on state. false, and fd closed, when bound already.
    bool bind(int fd);
    void unbind();  // the host sees a hang-up
    bool bound() const;

    uint64_t id() const { return id_; }
    Address address() const;
    Settings settings() const;

    // Record: the opcodes of the well-formed commands (each once acted on,
    // its answers queued), malformed packets, and ACL packets beyond the
    // host's buffers.
    std::vector<uint16_t> commands() const;
    size_t malformed_count() const;
    size_t acl_overflows() const;
    // Enables refused because the LE states do not allow them beside what runs.
    size_t state_refusals() const;
    bool wait_command(uint16_t opcode, std::chrono::milliseconds timeout) const;
    // Sends raw bytes to the host as they are (tests).
    void inject(Bytes raw);
    // Command credits: the controller counts them as a strict controller
    // does (le_command_credits.h) and records every command the host writes
    // beyond them; grant_credits sends Command Complete for opcode 0x0000
    // (no command) with n credits, vendor_event an event 0xFF no command
    // asked for.
    std::vector<uint16_t> credit_violations() const;
    // Privacy state (under the air's lock): the accept list, the resolving
    // list, whether address resolution is enabled, the random address and
    // the address the controller last used on the air (type, address).
    std::vector<std::pair<uint8_t, Address>> accept_list() const;
    std::vector<ResolvingEntry> resolving_list() const;
    bool resolution_enabled() const;
    std::optional<Address> random_address() const;
    std::optional<std::pair<uint8_t, Address>> last_air_address() const;
    void grant_credits(uint8_t n);
    void vendor_event(const Bytes &params = {0x01, 0x00});
    // While held, nothing is written to the host: its packets queue up, as
    // for a host that does not read (relayed data completes nothing yet).
    void hold_output(bool hold);

    // The ACL packets the host wrote, as the controller read them.
    struct AclRecord {
        uint16_t handle;
        uint8_t boundary;
        uint16_t length;
    };
    std::vector<AclRecord> acl_from_host() const;
    // Controller-to-host flow control: the host's Host Number Of Completed
    // Packets reports (handle, count), the reports of more packets than were
    // outstanding on their handle, and the most ACL packets ever outstanding
    // to the host.
    std::vector<std::pair<uint16_t, uint16_t>> host_reports() const;
    size_t host_report_excess() const;
    unsigned max_to_host() const;

 private:
    friend class Air;
    struct Out {
        Bytes raw;
        uint64_t sender = 0;  // a relayed ACL packet: whose buffer it completes
        uint16_t sender_handle = 0;
    };
    void reader(int fd, int stop_fd);
    void writer(int fd);
    // Controller-to-host flow control (under out_mu_): while on, at most
    // host_num_ ACL packets are outstanding to the host (0: not announced,
    // no limit); relayed data waits, and with it its sender's completion.
    void set_host_flow(bool on);
    void set_host_buffers(uint16_t num);
    void host_completed(std::span<const std::pair<uint16_t, uint16_t>> elements);
    void forget_handle(uint16_t handle);
    bool front_waits() const;
    void enqueue(Out out);
    void record(const HostPacket *p);
    void log(const std::string &line) const;

    // State guarded by the air's lock.
    struct AdvParams {
        uint16_t interval_min = 0x0800, interval_max = 0x0800;
        uint8_t type = 0, own_type = 0, peer_type = 0;
        Address peer{};
        uint8_t channels = 0x07, filter = 0;
    };
    struct ScanParams {
        uint8_t type = 0;
        uint16_t interval = 0x0010, window = 0x0010;
        uint8_t own_type = 0, filter = 0;
    };
    struct Initiating {
        uint8_t filter = 0, peer_type = 0, own_type = 0;
        Address peer{};
        uint16_t interval_min = 0, interval_max = 0, latency = 0, timeout = 0;
    };
    struct State {
        uint64_t event_mask = 0x00001FFFFFFFFFFFull;
        uint64_t le_event_mask = 0x1F;
        std::optional<Address> random;
        AdvParams adv;
        Bytes adv_data, scan_rsp;
        bool advertising = false;
        std::chrono::steady_clock::time_point adv_started{}, next_adv{};
        ScanParams scan;
        bool scanning = false, filter_duplicates = false;
        std::set<std::tuple<uint8_t, Address, uint8_t>> reported;  // duplicates filtered since scan enable
        std::optional<Initiating> initiating;
        std::vector<std::pair<uint8_t, Address>> accept_list;
        std::vector<ResolvingEntry> resolving_list;
        bool resolution = false;
        uint16_t rpa_timeout_s = 900;
        std::optional<std::pair<uint8_t, Address>> last_air;
        std::map<uint16_t, Link> links;
        uint16_t suggested_octets = 27, suggested_time = 328;  // LE data length defaults
        uint8_t default_phys[3] = {0, 1, 1};                    // all, TX, RX preferences
        bool failed = false;                                    // a Hardware Error went out; Reset ends it
    };
    State power_on_state() const;

    Air &air_;
    const uint64_t id_;
    // Set by the constructor (the address by the air's join) before any
    // thread of the controller runs, constant afterwards.
    Settings settings_;
    Address address_{};
    State state_;           // under the air's lock
    bool powered_ = false;  // bound, under the air's lock

    Settings::Faults faults_;  // the ones still to come, under the air's lock

    mutable std::mutex rec_mu_;
    mutable std::condition_variable rec_changed_;
    le_sim::CommandCredits credits_;  // under rec_mu_
    std::vector<uint16_t> credit_violations_;
    std::vector<uint16_t> commands_;
    size_t malformed_ = 0, overflows_ = 0, state_refusals_ = 0;

    std::mutex bind_mu_;  // serialises bind, unbind and destruction
    mutable std::mutex out_mu_;
    std::condition_variable out_ready_;
    std::deque<Out> out_;
    bool out_stop_ = false;
    bool out_held_ = false;
    bool out_dropping_ = false;  // the queue is full: the next drop is not logged again
    bool fc_on_ = false;
    uint16_t host_num_ = 0;
    std::map<uint16_t, unsigned> to_host_;
    unsigned to_host_total_ = 0;
    unsigned max_to_host_ = 0;
    std::vector<AclRecord> acl_from_host_;                         // under rec_mu_
    std::vector<std::pair<uint16_t, uint16_t>> host_reports_;      // under rec_mu_
    size_t host_report_excess_ = 0;                                // under rec_mu_
    static constexpr size_t kMaxQueued = 4096;
    int fd_ = -1;
    int stop_fd_ = -1;
    std::thread reader_, writer_;
};

class Air {
 public:
    // Public addresses handed out: n, then the fixed tail of first.
    explicit Air(Address first = {0x01, 0x00, 0x1E, 0xA0, 0xC0, 0xC0});
    ~Air();
    Air(const Air &) = delete;
    Air &operator=(const Air &) = delete;

    // Real time is divided by this for every timed behaviour (advertising
    // intervals); 1 runs at the specified pace.
    void set_time_scale(uint32_t divisor);
    size_t size() const;
    std::optional<Link> link(const Controller &c, uint16_t handle) const;
    std::vector<Link> links(const Controller &c) const;

 private:
    friend class Controller;
    using Clock = std::chrono::steady_clock;

    // Controller calls.
    Address join(Controller &c, const std::optional<Address> &wanted);
    void leave(Controller &c);
    void power(Controller &c, bool on);  // bound from power-on state, or its host is gone
    void handle(Controller &c, std::span<const uint8_t> raw);
    void delivered(uint64_t sender, uint16_t sender_handle);

    // Under mu_.
    void command(Controller &c, const HostPacket &cmd);
    void acl_in(Controller &c, const HostPacket &p);
    bool emit_event(Controller &c, uint8_t code, std::span<const uint8_t> params);
    bool emit_le(Controller &c, uint8_t subevent, std::span<const uint8_t> params);
    void answer(Controller &c, const HostPacket &cmd);
    bool answer_credits(Controller &c, uint16_t opcode, uint8_t &credits);
    void complete(Controller &c, uint16_t opcode, uint8_t st, std::span<const uint8_t> values = {});
    void status(Controller &c, uint16_t opcode, uint8_t st);
    void reset_locked(Controller &c, uint8_t peer_reason);
    void disconnect_locked(Controller &c, uint16_t handle, uint8_t local_reason, uint8_t peer_reason);
    // Each side's address as shown on the air.
    void connect_locked(Controller &central, Controller &peripheral, std::pair<uint8_t, Address> central_air,
                        std::pair<uint8_t, Address> peripheral_air);
    void advertising_event(Controller &adv);
    uint16_t next_handle_locked();
    // The other end of l and its controller; null when the link is gone there.
    Link *remote_link_locked(const Link &l, Controller **peer);
    Controller *find_locked(uint64_t id) const;
    std::pair<uint8_t, Address> own_address(const Controller &c, uint8_t own_type) const;
    // The address c shows for own_type towards the peer (types 2 and 3: a
    // resolvable address of the peer's resolving-list entry), recorded as the
    // last one on the air.
    std::pair<uint8_t, Address> air_address(Controller &c, uint8_t own_type, uint8_t peer_type, const Address &peer);
    // What c's resolution makes of an address it received: {identity type + 2,
    // identity} when a listed peer IRK resolves it; nullopt when the privacy
    // mode rejects it (a listed peer with an IRK showing its identity in
    // network mode); else the address as it came.
    std::optional<std::pair<uint8_t, Address>> resolve(const Controller &c, uint8_t type, const Address &addr) const;
    Clock::duration scaled(uint32_t units_625us) const;
    void timer_loop();

    mutable std::mutex mu_;
    std::condition_variable tick_;
    bool stopping_ = false;
    uint32_t scale_ = 1;
    Address first_;
    uint32_t next_address_ = 0;
    uint64_t next_id_ = 1;
    uint16_t next_handle_ = 0x0001;
    std::vector<Controller *> members_;
    std::mt19937_64 rng_;
    std::thread timer_;
};

}  // namespace le::sim_ctrl
