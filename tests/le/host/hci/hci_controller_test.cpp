// Bringing a controller into service against the scripted controller with a
// profile: the initialisation queue on the wire, what the host records, the
// local-controller reports and the start's outcome.
#include "hci/hci_controller.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>

#include "hci/hci_conf.h"
#include "hci/hci_security.h"
#include "le_ctrl_profile.h"
#include "le_start_done.h"
#include "le_test_host.h"

namespace le_test {
namespace {

using le_sim::ControllerProfile;

// Only the address matters: the tests pass it as the owner of a start and compare it with the
// owner the completion hands back. The value is not read.
int kOwner;

// Gives a packet literal a type. A bare braced list cannot be an argument of EXPECT_EQ, since the
// macro splits it at its commas.
Bytes hex(std::initializer_list<uint8_t> b) { return Bytes(b); }

// Picks the local-controller reports of one kind, in recorded order. The kind is byte 14 of the
// record, so a record of 14 bytes or fewer is left out instead of being read past its end.
std::vector<Seen> local_changes(uint8_t kind) {
    std::vector<Seen> out;
    for (const Seen &s : Recorder::get().with_low(le::kKeyLocalChanged))
        if (s.data.size() > 14 && s.data[14] == kind) out.push_back(s);
    return out;
}

// Reads a little-endian 16-bit value at bytes 12 and 13: 0x00, 0x02 gives 512. The record must
// have at least 14 bytes, which holds for whatever local_changes returns.
uint16_t capacity_of(const Seen &s) { return uint16_t(s.data[12] | (s.data[13] << 8)); }

// Failures dispatched under 0x5E, by opcode.
std::vector<std::pair<uint16_t, uint16_t>> failures() {
    // The pairs keep the order in which the failures were recorded, so comparing the whole list
    // also catches an extra failure or a changed order.
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const Seen &s : Recorder::get().with_low(le::kKeyCommandError)) out.emplace_back(s.opcode(), s.status());
    return out;
}

class ControllerInitTest : public LeHostTest {
 protected:
    void TearDown() override {
        // The flow-control switch is a global that outlives the test. Left at 1, it would add
        // 0x0C31 and 0x0C33 to the start of a later test.
        le::g_config_hc2host_fc_enable = 0;
        LeHostTest::TearDown();
    }

    // Starts the controller and waits for the completion.
    void start(int calls = 1) {
        le::hci_controller_init(StartDone::done, &kOwner, 0);
        // The argument is the running total of completions, not the number for this start:
        // SecondStartOnTheSameRecord passes 1 and then 2. A failed assertion leaves only this
        // helper, and the test body goes on.
        ASSERT_TRUE(StartDone::get().wait(calls));
        settle();
    }

    // Copies the controller record within on_stack, so the checks can then read it at leisure
    // while the host goes on changing the original. EXPECT is used because ASSERT cannot leave a
    // function that returns a value; if the call fails, the result is all zeros.
    le::hci_local_t snapshot() {
        le::hci_local_t copy{};
        EXPECT_TRUE(on_stack([&] { copy = *local(); }));
        return copy;
    }
};

// One row of the start table. The setup edits the profile and may add rules for single opcodes
// before the profile is installed; status and opcode are what the completion must report; check
// then gets the edited profile and a copy of the record.
struct InitCase {
    const char *name;
    std::function<void(ControllerProfile &, le_sim::ScriptedController &)> setup;
    bool flow_control = false;
    uint16_t status;
    uint16_t opcode;
    std::function<void(const ControllerProfile &, const le::hci_local_t &)> check;
};

// The 22 opcodes a full LE 5 profile draws from the queue without flow control. 0x0C31 and 0x0C33
// are absent because they go out only with flow control on, and 0x2005 because it follows the
// queue; tests that count it add it themselves.
const std::vector<uint16_t> kDefaultOrder = {0x0C03, 0x1002, 0x1009, 0x1001, 0x1003, 0x1004, 0x2003, 0x0C01,
                                             0x0C63, 0x2001, 0x2002, 0x1005, 0x200F, 0x201C, 0x2018, 0x0C6D,
                                             0x202A, 0x2024, 0x203A, 0x203B, 0x204A, 0x2031};

// Compares what the reads shared by several cases should have recorded. LE buffer sizes,
// advertising sets and the periodic list are not compared here, because some cases change them;
// those rows check them on their own.
void expect_facts(const ControllerProfile &p, const le::hci_local_t &l) {
    EXPECT_TRUE(std::equal(p.bd_addr.begin(), p.bd_addr.end(), l.bd_addr));
    // The identity is the static address made from the BD_ADDR.
    auto stat = p.bd_addr;
    // Addresses are stored low byte first, so index 5 is the most significant byte. Its two top
    // bits set mark a random static address: the 0xE6 that ends the 0x2005 packet in
    // Le5PacketsOnTheWire has both.
    stat[5] |= 0xC0;
    EXPECT_TRUE(std::equal(stat.begin(), stat.end(), l.public_addr.addr));
    EXPECT_TRUE(std::equal(stat.begin(), stat.end(), l.static_addr));
    EXPECT_EQ(l.public_addr.type, 1);
    EXPECT_EQ(l.hci_version, p.hci_version);
    EXPECT_TRUE(std::equal(p.sup_cmds.begin(), p.sup_cmds.end(), l.sup_cmds));
    EXPECT_TRUE(std::equal(p.lmp_page0.begin(), p.lmp_page0.end(), l.lmp_features));
    EXPECT_TRUE(std::equal(p.le_features.begin(), p.le_features.end(), l.le_features));
    EXPECT_TRUE(std::equal(p.le_states.begin(), p.le_states.end(), l.le_states));
    EXPECT_EQ(l.acl_len, p.acl_len);
    EXPECT_EQ(l.credits_acl, p.acl_num);
    EXPECT_EQ(l.accept_size, p.accept_size);
    EXPECT_EQ(l.resolving_size, p.resolving_size);
}

// A required command answered with success but without its values.
InitCase short_required(uint16_t opcode, Bytes answer) {
    // push_back on a deque does not move the elements already there. In a vector a growth would
    // move the strings, and the c_str pointers held by earlier rows would dangle.
    static std::deque<std::string> names;  // stable: the cases keep their c_str
    char name[32];
    // The opcode goes into the name because the name becomes the test's suffix and must be unique:
    // 0x1002 gives short_answer_1002, which fits the buffer with its terminator.
    std::snprintf(name, sizeof name, "short_answer_%04x", unsigned(opcode));
    names.emplace_back(name);
    return {names.back().c_str(),
            [opcode, answer](ControllerProfile &, le_sim::ScriptedController &c) { c.on(opcode).complete(answer); },
            false,
            le::kHciNoReturnParameters,
            opcode,
            [](const ControllerProfile &, const le::hci_local_t &) {}};
}

// On a success the opcode column is the last queue command that went out: 0x2031 for the full
// profile, 0x2024 once the later ones are unlisted, 0x0C33 with flow control. On a failure it is
// the command that decided the outcome, even though later commands still ran.
const InitCase kCases[] = {
    {"le5_complete", [](ControllerProfile &, le_sim::ScriptedController &) {}, false, 0, 0x2031,
     [](const ControllerProfile &p, const le::hci_local_t &l) {
         expect_facts(p, l);
         EXPECT_EQ(l.le_len, p.le_len);
         EXPECT_EQ(l.credits_le, p.le_num);
         EXPECT_EQ(l.flags & le::kLocalLeSharesAcl, 0u);
         EXPECT_EQ(l.max_adv_data_len, p.max_adv_data_len);
         EXPECT_EQ(l.adv_sets, p.adv_sets);
         EXPECT_EQ(l.periodic_list_size, p.periodic_list_size);
         EXPECT_EQ(le::g_config_gap_le_features_init_ready, 1u);
         EXPECT_EQ(local_changes(le::kLocalFeaturesKnown).size(), 1u);
         // A controller with LE buffers of its own gives two buffer reports; le_buffers_share_acl,
         // where the LE length is 0, gives one.
         EXPECT_EQ(local_changes(le::kLocalBuffersKnown).size(), 2u);
         EXPECT_TRUE(failures().empty());
     }},
    {"without_extended_reads_and_default_phy",
     [](ControllerProfile &p, le_sim::ScriptedController &) {
         // An opcode cleared here is missing from the supported-commands answer, so the host ends
         // it with status 1 without writing it. All four stand after 0x2024 in the queue, which
         // makes 0x2024 the last one written.
         for (uint16_t op : {0x203A, 0x203B, 0x204A, 0x2031}) p.clear_command(op);
     },
     // The completion moved to the last command that went out.
     false, 0, 0x2024,
     [](const ControllerProfile &p, const le::hci_local_t &l) {
         expect_facts(p, l);
         // 31 is the value the record has from the controller's start-up. It stays because 0x203A,
         // the command that would read the real length, was not sent.
         EXPECT_EQ(l.max_adv_data_len, 31);
         EXPECT_EQ(l.adv_sets, 0);
         using F = std::pair<uint16_t, uint16_t>;
         EXPECT_EQ(failures(), (std::vector<F>{{0x203A, 1}, {0x203B, 1}, {0x204A, 1}, {0x2031, 1}}));
     }},
    {"le_buffers_share_acl", [](ControllerProfile &p, le_sim::ScriptedController &) { p.le_len = 0; }, false, 0, 0x2031,
     [](const ControllerProfile &p, const le::hci_local_t &l) {
         EXPECT_EQ(l.le_len, 0);
         EXPECT_NE(l.flags & le::kLocalLeSharesAcl, 0u);
         auto kind2 = local_changes(le::kLocalBuffersKnown);
         ASSERT_EQ(kind2.size(), 1u);
         // The report carries the product of ACL length and count in 16 bits, so the expected
         // value is cut to 16 bits too.
         EXPECT_EQ(capacity_of(kind2[0]), uint16_t(p.acl_len * p.acl_num));
     }},
    {"reset_fails", [](ControllerProfile &, le_sim::ScriptedController &c) { c.on(0x0C03).complete({0x03}); }, false, 3,
     0x0C03, [](const ControllerProfile &p, const le::hci_local_t &l) { expect_facts(p, l); }},
    {"read_bd_addr_unanswered", [](ControllerProfile &, le_sim::ScriptedController &c) { c.on(0x1009).silent(); },
     false, 258, 0x1009,
     [](const ControllerProfile &p, const le::hci_local_t &l) {
         // The LE 5 address starts with 0x11, so a zero first byte shows that the unanswered read
         // recorded nothing.
         EXPECT_EQ(l.bd_addr[0], 0);
         EXPECT_EQ(l.hci_version, p.hci_version);  // later commands still went out
         EXPECT_EQ(l.max_adv_data_len, p.max_adv_data_len);
     }},
    {"flow_control", [](ControllerProfile &, le_sim::ScriptedController &) {}, true, 0, 0x0C33,
     [](const ControllerProfile &, const le::hci_local_t &l) {
         EXPECT_NE(l.flags & le::kLocalHostFlowControl, 0u);
         // The same numbers appear in the 0x0C33 packet checked at the end of StartsWithProfile:
         // 00 02 is 512 and 08 00 is 8.
         EXPECT_EQ(l.host_acl_len, 512);
         EXPECT_EQ(l.host_acl_num, 8);
     }},
    // A success without its values leaves the record as it was; for a
    // command the host cannot run without it fails the start with 30, the
    // status of an answer without return parameters.
    {"short_answers",
     [](ControllerProfile &, le_sim::ScriptedController &c) {
         // Two of six address bytes. The answers below carry one of eight LE state bytes and three
         // of eight random bytes. Each is a success with too few values, but only the address is
         // needed to run, so the start reports 0x1009.
         c.on(0x1009).complete({0x00, 0x01, 0x02});
         c.on(0x201C).complete({0x00, 0x01});
         c.on(0x2018).complete({0x00, 0x01, 0x02, 0x03});
     },
     false, le::kHciNoReturnParameters, 0x1009,
     [](const ControllerProfile &, const le::hci_local_t &l) {
         const uint8_t zero[8] = {};
         EXPECT_EQ(std::memcmp(l.bd_addr, zero, 6), 0);
         // The identity address is made from the BD_ADDR, so without one it stays zero as well.
         EXPECT_EQ(std::memcmp(l.public_addr.addr, zero, 6), 0);
         EXPECT_EQ(std::memcmp(l.le_states, zero, 8), 0);
     }},
    short_required(0x1002, {0x00, 0xFF, 0xFF}),
    short_required(0x1003, {0x00, 0xFF}),
    short_required(0x2003, {0x00}),
    short_required(0x2002, {0x00, 0xFB}),
    // Short answers to commands the host can run without leave the start a
    // success.
    {"short_optional_answers",
     [](ControllerProfile &, le_sim::ScriptedController &c) {
         c.on(0x1001).complete({0x00, 0x09});
         c.on(0x200F).complete({0x00});
     },
     false, 0, 0x2031, [](const ControllerProfile &, const le::hci_local_t &l) { EXPECT_EQ(l.accept_size, 0); }},
};

// GoogleTest finds this overload by the argument's type and prints the row's name. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class ControllerInitTable : public ControllerInitTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(ControllerInitTable, StartsWithProfile) {
    const InitCase &c = GetParam();
    ControllerProfile profile = ControllerProfile::le5();
    // The order matters: setup edits the profile that install then turns into answers, and its own
    // rules for single opcodes must be in place before the profile's.
    c.setup(profile, ctrl);
    profile.install(ctrl);
    le::g_config_hc2host_fc_enable = c.flow_control ? 1 : 0;
    std::string out = stdout_of([&] {
        le::hci_controller_init(StartDone::done, &kOwner, 0);
        // The fixture's timers do not run out by themselves, so the silent command has to be timed
        // out by hand. Three packets are awaited because 0x1009 is the third of the queue, after
        // 0x0C03 and 0x1002.
        if (std::string(c.name) == "read_bd_addr_unanswered") {
            ASSERT_TRUE(ctrl.wait_written(3));
            settle();
            expire_timers();
        }
        ASSERT_TRUE(StartDone::get().wait(1));
        settle();
    });
    StartDone &d = StartDone::get();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.opcode, c.opcode);
    EXPECT_EQ(d.owner, &kOwner);
    c.check(profile, snapshot());

    // Only what the controller lists goes out, in queue order.
    std::vector<uint16_t> expected;
    // The expected list is derived from the profile, not from the case's outcome: a failed or
    // short answer, even to Reset, does not stop the rest of the queue from going out.
    for (uint16_t op : ControllerProfile::init_opcodes()) {
        if (!profile.lists(op)) continue;
        if ((op == 0x0C31 || op == 0x0C33) && !c.flow_control) continue;
        expected.push_back(op);
    }
    // The static address made from the BD_ADDR follows the queue.
    if ((snapshot().flags & le::kLocalStaticAddrMade) != 0) expected.push_back(0x2005);
    EXPECT_EQ(ctrl.written_opcodes(), expected);
    if (std::string(c.name) == "short_answers") {
        EXPECT_EQ(count_of(out, "answer too short"), 3u) << out;
    }
    if (c.flow_control) {
        auto w = ctrl.written();
        // Bytes 1 and 2 hold the opcode low byte first, so 05 20 is 0x2005. Dropping it leaves the
        // two flow-control packets as the last two.
        if (!w.empty() && w.back()[1] == 0x05 && w.back()[2] == 0x20) w.pop_back();  // the static address
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[w.size() - 2], hex({0x01, 0x31, 0x0C, 0x01, 0x01}));
        // Opcode 0x0C33 with seven parameter bytes: ACL length 0x0200 = 512, synchronous length
        // 0xFF = 255, then the packet counts 8 and 0x0014 = 20.
        EXPECT_EQ(w.back(), hex({0x01, 0x33, 0x0C, 0x07, 0x00, 0x02, 0xFF, 0x08, 0x00, 0x14, 0x00}));
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, ControllerInitTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The controller goes away mid-start, after every command the host cannot
// run without is past: the start reports how its queue was cut, in the
// record of the command it cut, and nothing more is written.
struct CutCase {
    const char *name;
    uint16_t status;
    std::function<void(le_sim::ScriptedController &)> cut;
};

const CutCase kCuts[] = {
    {"hardware_error", le::kHciHardwareError, [](le_sim::ScriptedController &c) { c.inject_event(0x10, {0x01}); }},
    {"transport_unregistered", le::kHciRemovedLocally,
     [](le_sim::ScriptedController &c) { le::hci_tl_un_reg(c.tl_id()); }},
    {"owner_cancels_its_commands", le::kHciQueueRefused,
     [](le_sim::ScriptedController &) {
         // A queue without nodes is a request to end whatever its owner still has with the host;
         // here that is the rest of the running start.
         le::hci_commandl2_send_queue(le::hci_commandl2_new_queue(nullptr, &kOwner, 0));
     }},
};

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class ControllerCutTable : public ControllerInitTest, public ::testing::WithParamInterface<CutCase> {};

// Parks the start on an LE Rand that gets no answer, applies the cut there and checks that the
// completion comes exactly once, names LE Rand and carries the status of that cut.
TEST_P(ControllerCutTable, StartReportsTheCut) {
    const CutCase &c = GetParam();
    ctrl.on(le::kOpLeRand).silent();
    ControllerProfile::le5().install(ctrl);
    le::hci_controller_init(StartDone::done, &kOwner, 0);
    // The number of packets up to and including LE Rand. 0x2018 is at index 14, so 15 packets must
    // be out before the cut.
    const auto upto = std::find(kDefaultOrder.begin(), kDefaultOrder.end(), le::kOpLeRand) - kDefaultOrder.begin() + 1;
    ASSERT_TRUE(ctrl.wait_written(size_t(upto)));
    settle();
    EXPECT_EQ(StartDone::get().calls, 0);
    c.cut(ctrl);
    ASSERT_TRUE(StartDone::get().wait(1));
    settle();
    StartDone &d = StartDone::get();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.opcode, le::kOpLeRand);
    EXPECT_EQ(d.owner, &kOwner);
    EXPECT_EQ(ctrl.written_count(), size_t(upto));
}

INSTANTIATE_TEST_SUITE_P(Cuts, ControllerCutTable, ::testing::ValuesIn(kCuts),
                         [](const auto &info) { return std::string(info.param.name); });

// The complete profile's packets, byte for byte.
TEST_F(ControllerInitTest, Le5PacketsOnTheWire) {
    ControllerProfile::le5().install(ctrl);
    start();
    // Each packet is the type byte 01, the opcode low byte first, the parameter length and the
    // parameters. In 01 24 20 04 FB 00 48 08 the opcode is 0x2024, with 0x00FB = 251 octets and
    // 0x0848 = 2120 microseconds. The mask of 0x2001 starts BF 19: the queued BF 11 plus bit 11,
    // which is 0x08 in the second byte.
    const std::vector<Bytes> expected = {
        hex({0x01, 0x03, 0x0C, 0x00}),
        hex({0x01, 0x02, 0x10, 0x00}),
        hex({0x01, 0x09, 0x10, 0x00}),
        hex({0x01, 0x01, 0x10, 0x00}),
        hex({0x01, 0x03, 0x10, 0x00}),
        hex({0x01, 0x04, 0x10, 0x01, 0x01}),
        hex({0x01, 0x03, 0x20, 0x00}),
        hex({0x01, 0x01, 0x0C, 0x08, 0x90, 0x88, 0x00, 0x02, 0x00, 0x80, 0x00, 0x20}),
        hex({0x01, 0x63, 0x0C, 0x08, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}),
        hex({0x01, 0x01, 0x20, 0x08, 0xBF, 0x19, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}),
        hex({0x01, 0x02, 0x20, 0x00}),
        hex({0x01, 0x05, 0x10, 0x00}),
        hex({0x01, 0x0F, 0x20, 0x00}),
        hex({0x01, 0x1C, 0x20, 0x00}),
        hex({0x01, 0x18, 0x20, 0x00}),
        hex({0x01, 0x6D, 0x0C, 0x02, 0x01, 0x00}),
        hex({0x01, 0x2A, 0x20, 0x00}),
        hex({0x01, 0x24, 0x20, 0x04, 0xFB, 0x00, 0x48, 0x08}),
        hex({0x01, 0x3A, 0x20, 0x00}),
        hex({0x01, 0x3B, 0x20, 0x00}),
        hex({0x01, 0x4A, 0x20, 0x00}),
        hex({0x01, 0x31, 0x20, 0x03, 0x03, 0x07, 0x07}),
        hex({0x01, 0x05, 0x20, 0x06, 0x11, 0x22, 0x33, 0x44, 0x55, 0xE6}),
    };
    EXPECT_EQ(ctrl.written(), expected);
    std::vector<uint16_t> order = kDefaultOrder;
    order.push_back(0x2005);
    EXPECT_EQ(ctrl.written_opcodes(), order);
}

// The LE event mask the queue carries, before the sending step adds bit 11.
TEST_F(ControllerInitTest, LeEventMaskFollowsTheConfiguredMask) {
    using M = std::array<uint8_t, 8>;
    EXPECT_EQ(le::hci_le_event_mask_queued(), (M{0xBF, 0x11, 0x02, 0, 0, 0, 0, 0}));
    const uint8_t extra[8] = {0x40, 0x00, 0x01, 0, 0, 0, 0, 0x80};
    // The first argument 1 adds the given bits to the default: 0xBF with 0x40 gives 0xFF, 0x02
    // with 0x01 gives 0x03, and bit 63 appears as 0x80 in the last byte.
    le::hci_le_set_event_mask(1, extra);
    EXPECT_EQ(le::hci_le_event_mask_queued(), (M{0xFF, 0x11, 0x03, 0, 0, 0, 0, 0x80}));
    const uint8_t clear[8] = {0x01, 0x00, 0x00, 0, 0, 0, 0, 0};
    // With 0 the given bits are taken away. Bits 6, 16 and 63 of the call before are gone as well,
    // so one call replaces the other and the two do not add up.
    le::hci_le_set_event_mask(0, clear);
    // Bit 0 and the always-added bit 17 are cleared; bits 1 and 12 come back.
    EXPECT_EQ(le::hci_le_event_mask_queued(), (M{0xBE, 0x11, 0x00, 0, 0, 0, 0, 0}));
    const uint8_t none[8] = {};
    le::hci_le_set_event_mask(1, none);
}

// Powering on again runs the queue on the same record: Reset soft-resets it,
// bondable stays, the start succeeds again.
TEST_F(ControllerInitTest, SecondStartOnTheSameRecord) {
    ControllerProfile::le5().install(ctrl);
    start(1);
    le::hci_security_set_bondable(1);
    ASSERT_TRUE(scheduler_barrier());
    // Written straight into the record, so its absence after the second start shows that Reset
    // cleared it, while the bondable setting made just before must survive.
    ASSERT_TRUE(on_stack([&] { local()->flags |= 0x10; }));  // limited advertising: gone after a reset
    start(2);
    StartDone &d = StartDone::get();
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.opcode, 0x2031);
    EXPECT_EQ(le::hci_security_get_bondable(), 1);
    EXPECT_EQ(snapshot().flags & 0x10u, 0u);
    // 22 queue commands and the static address make 23 packets for a start, so 46 for the two.
    EXPECT_EQ(ctrl.written_count(), 2 * (kDefaultOrder.size() + 1)) << "each start sets the static address";
}

// Without a controller the queue is refused: 259.
TEST_F(ControllerInitTest, NoControllerRefusesTheStart) {
    le::hci_tl_un_reg(ctrl.tl_id());
    // Waits until the unregistration has been handled; otherwise the start could still find the
    // controller.
    ASSERT_TRUE(scheduler_barrier());
    le::hci_controller_init(StartDone::done, &kOwner, 0);
    ASSERT_TRUE(StartDone::get().wait(1));
    EXPECT_EQ(StartDone::get().status, le::kHciQueueRefused);
    EXPECT_EQ(ctrl.written_count(), 0u);
}

// The profile and the host agree on where each command sits in the
// Supported_Commands mask.
TEST(ControllerProfile, SupportBitsMatchTheHost) {
    for (uint16_t op : ControllerProfile::init_opcodes()) {
        // Read Local Supported Commands is sent whatever the mask says, as it is the command that
        // fetches the mask, so its bit is not compared.
        if (op == 0x1002) continue;
        auto bit = ControllerProfile::support_bit(op);
        ASSERT_TRUE(bit.has_value()) << std::hex << op;
        EXPECT_EQ(*bit, le::hci_support_bit(op)) << std::hex << op;
    }
}

}  // namespace
}  // namespace le_test
