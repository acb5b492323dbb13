// Scripted LE controller behind hci_tl_ops_t, in process. The LE host's core
// registers the double's operations table; every packet the host writes is
// recorded and matched against rules, and the answers (and anything a test
// injects) reach the host through the receive block it handed to startup,
// on the double's own delivery thread, in order, as ble_hci_rx_buf_t blocks.
//
//   le_sim::ScriptedController c(1);
//   c.on(0x0C03).complete({0x00});                  // Reset: Command Complete, status 0
//   c.on(0x200B).status(0x00).le_event(0x0A, {...}); // Command Status, then a sub-event
//   c.on(0x2019).silent();                          // never answered
//   c.on(0x1002).hold().complete(mask);             // answered on release()
//   c.on(0x0C01).with({...}).complete({0}).times(1);
//   le::hci_tl_reg(c.tl_id(), c.ops());
//
// ACL data packets the host writes are recorded (written()) and never
// answered; a test injects the completions it wants.
// A command no rule expects is listed as unexpected (the test fixture fails
// on it) and stays unanswered. Rules are tried in the order they were made;
// a rule whose times ran out no longer matches.
//
// The double counts the host's command credits as a strict controller does
// (le_command_credits.h): a command written beyond them is listed by
// credit_violations() (the test fixture fails on it) and handled as any
// other. Faults on demand: an answer that grants 0 credits and the credits
// given back later (zero_credits, grant_credits), a lost answer
// (drop_answer), an unsolicited vendor event (vendor_event) and a Hardware
// Error after a chosen command, after which only Reset is answered
// (hardware_error_after).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "le_command_credits.h"
#include "le_hci_api.h"

namespace le_sim {

using Bytes = std::vector<uint8_t>;

// H4 packets as the host receives them.
Bytes command_complete(uint16_t opcode, const Bytes &ret, uint8_t credits = 1);
Bytes command_status(uint16_t opcode, uint8_t status, uint8_t credits = 1);
Bytes event(uint8_t code, const Bytes &params);
Bytes le_event(uint8_t sub, const Bytes &params);
Bytes acl(uint16_t handle, uint8_t boundary, const Bytes &payload);

class Rule {
 public:
    explicit Rule(uint16_t opcode) : opcode_(opcode) {}
    Rule &with(Bytes params);                                   // exact parameters
    Rule &when(std::function<bool(const Bytes &params)> pred);  // parameters matching
    Rule &complete(Bytes ret, uint8_t credits = 1);             // Command Complete
    Rule &status(uint8_t status, uint8_t credits = 1);          // Command Status
    Rule &then_event(uint8_t code, Bytes params);
    Rule &le_event(uint8_t sub, Bytes params);
    Rule &raw(Bytes packet);  // any H4 packet
    Rule &silent();           // matched, never answered
    Rule &hold();             // answers wait for ScriptedController::release()
    Rule &times(unsigned n);  // matches n commands, then no more

 private:
    friend class ScriptedController;
    bool matches(uint16_t opcode, const Bytes &params) const;
    uint16_t opcode_;
    std::optional<Bytes> params_;
    std::function<bool(const Bytes &)> pred_;
    std::vector<Bytes> answers_;
    bool hold_ = false;
    unsigned left_ = ~0u;
};

class ScriptedController {
 public:
    explicit ScriptedController(uint32_t tl_id = 1);
    ~ScriptedController();
    ScriptedController(const ScriptedController &) = delete;
    ScriptedController &operator=(const ScriptedController &) = delete;

    const hci_tl_ops_t *ops() const;
    uint32_t tl_id() const { return tl_id_; }

    // Settings of the slots.
    void set_type(uint8_t type);               // get_type's answer (0)
    void set_startup_result(uint32_t result);  // startup's answer (0; non-zero refuses)

    Rule &on(uint16_t opcode);
    void release();  // held answers go out, in order

    // Faults. Each applies to the next command with the opcode written after
    // the call (counted per opcode).
    void zero_credits(uint16_t opcode);  // its Command Complete or Status grants 0 credits
    void drop_answer(uint16_t opcode);   // its Command Complete or Status is lost (its other answers go)
    // Its answers go, then Hardware Error {code}; from then on commands are
    // recorded and never answered until a Reset, which its rule answers.
    void hardware_error_after(uint16_t opcode, uint8_t code = 0x01);
    void grant_credits(uint8_t n);  // Command Complete for opcode 0x0000 (no command) with n credits
    void vendor_event(const Bytes &params = {0x01, 0x00});  // event 0xFF, when no command asked for one
    // Commands the host wrote beyond its credits, whole H4 packets.
    std::vector<Bytes> credit_violations() const;

    // Injection at any time (delivered once startup gave the receive block,
    // until shutdown takes it back).
    void inject(Bytes packet);  // any type and length
    void inject_event(uint8_t code, const Bytes &params) { inject(event(code, params)); }
    void inject_le(uint8_t sub, const Bytes &params) { inject(le_event(sub, params)); }
    void inject_acl(uint16_t handle, uint8_t boundary, const Bytes &payload) { inject(acl(handle, boundary, payload)); }

    // What the host wrote, whole H4 packets in order.
    std::vector<Bytes> written() const;
    std::vector<uint16_t> written_opcodes() const;
    size_t written_count() const;
    bool wait_written(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::vector<Bytes> unexpected() const;
    // Until every queued packet was handed to the host.
    bool wait_delivered(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    unsigned startups() const;
    unsigned shutdowns() const;
    unsigned sco_calls() const;

 private:
    static uint8_t op_get_type(uint32_t tl_id);
    static uint32_t op_startup(uint32_t tl_id, hci_receive_block_t *recv, void *local, void *arg);
    static void op_shutdown(uint32_t tl_id);
    static uint32_t op_send(uint32_t tl_id, uint8_t *packet, uint32_t length, void *extra);
    static uint32_t op_start_sco(uint32_t tl_id);
    static void op_stop_sco(uint32_t tl_id);
    static ScriptedController *find(uint32_t tl_id);

    void on_send(const uint8_t *packet, uint32_t length);
    void queue_locked(Bytes packet);
    void deliver_loop();

    const uint32_t tl_id_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::deque<std::unique_ptr<Rule>> rules_;
    std::vector<Bytes> written_;
    std::vector<Bytes> unexpected_;
    std::vector<Bytes> held_;
    std::deque<Bytes> outbox_;
    CommandCredits credits_;
    std::vector<Bytes> credit_violations_;
    std::vector<uint16_t> zero_credits_, drop_answer_;
    std::vector<std::pair<uint16_t, uint8_t>> hardware_error_;
    bool failed_ = false;  // after a Hardware Error, until Reset
    bool delivering_ = false;
    hci_receive_block_t *recv_ = nullptr;
    uint8_t type_ = 0;
    uint32_t startup_result_ = 0;
    unsigned startups_ = 0;
    unsigned shutdowns_ = 0;
    unsigned sco_calls_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace le_sim
