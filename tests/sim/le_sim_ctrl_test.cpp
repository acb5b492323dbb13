// The simulated LE controller, driven by two raw peers on one air: command
// answers and their formats, advertising, connections, ACL relay,
// encryption, and input the controller must survive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <thread>

#include "le_sim_ctrl_options.h"
#include "le_sim_ctrl_peer.h"
#include "le_sim_ctrl_server.h"

namespace le::sim_ctrl {
namespace {

using Answer = LeRawPeer::Answer;
constexpr auto kWait = LeRawPeer::kWait;

// The process id keeps test programs running at the same time apart. Tests in one process run in
// turn, and the fixture's server stops with its test, so a repeated name such as "credits" finds
// its path free again.
std::string socket_path(const char *name) { return "/tmp/le_sim_" + std::to_string(getpid()) + "_" + name + ".sock"; }

// An Address is held in wire order, lowest octet first: the option text c0:11:22:33:44:55 is
// parsed to 55 44 33 22 11 C0. Copying it byte by byte is therefore enough.
Bytes addr_bytes(const Address &a) { return Bytes(a.begin(), a.end()); }
// Joins the parts in order. A braced number such as {0} is a part of one byte, while Bytes(6, 0)
// is six zero bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
// Low byte first, as HCI sends its numbers: 0x1234 becomes 34 12.
Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// Fixed-size advertising or scan response data: length, then 31 bytes.
Bytes adv_data(const Bytes &data) {
    // Unused bytes stay zero. The data must be 31 bytes or shorter, since the copy starts at index
    // 1 of a 32-byte vector; the test that sends a length of 32 builds its packet by hand for that
    // reason.
    Bytes p(32, 0);
    p[0] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), p.begin() + 1);
    return p;
}
// Fifteen bytes: shortest and longest interval, type, own and peer address type, peer address,
// channel map and filter policy. The interval 0x0020 is 32 x 0.625 ms = 20 ms, and 0x07 selects
// the three advertising channels. The scale test overwrites bytes 0 to 3, so the intervals must
// stay in front.
Bytes adv_params(uint8_t type, uint8_t own_type = 0) {
    return cat({le16(0x0020), le16(0x0020), {type, own_type, 0}, Bytes(6, 0), {0x07, 0x00}});
}
// Seven bytes: type, interval, window, own address type and filter policy. The policy has to stay
// last, because the LE states test changes it through back().
Bytes scan_params(uint8_t active, uint8_t own_type = 0) {
    return cat({{active}, le16(0x10), le16(0x10), {own_type, 0}});
}
// Twenty-five bytes, some of which tests patch by index: 4 is the filter policy and 12 the own
// address type. The connection interval runs from 0x18 to 0x28 (30 to 50 ms in steps of 1.25 ms),
// and the time-out 72 means 720 ms.
Bytes create_connection(uint8_t peer_type, const Address &peer) {
    return cat({le16(0x10),
                le16(0x10),
                {0, peer_type},
                addr_bytes(peer),
                {0},
                le16(0x18),
                le16(0x28),
                le16(0),
                le16(72),
                le16(0),
                le16(0)});
}

::testing::AssertionResult ok(LeRawPeer &p, uint16_t opcode, const Bytes &params = {}) {
    // Passes for a Command Complete with status 0 and for nothing else. A command answered by
    // Command Status, such as LE Create Connection, fails here even when it is accepted, so tests
    // send those with command() and look at the complete flag themselves.
    auto a = p.command(opcode, params);
    if (!a) return ::testing::AssertionFailure() << "no answer to 0x" << std::hex << opcode;
    if (!a->complete || a->status != 0)
        return ::testing::AssertionFailure() << "0x" << std::hex << opcode << " answered "
                                             << (a->complete ? "complete " : "status ") << int(a->status);
    return ::testing::AssertionSuccess();
}

// Two raw peers, each with its own controller on one air, reset and with
// every event unmasked.
class LeSim : public ::testing::Test {
 protected:
    // An ASSERT in a helper returns from the helper, not from the test. Callers wrap this and the
    // helpers below in ASSERT_NO_FATAL_FAILURE so that the test does not go on with null
    // controllers.
    void start(const char *name, Settings for_b = {}) {
        server_ = std::make_unique<Server>(socket_path(name));
        // Has to come before b connects: the server looks the settings up at the moment it accepts
        // the connection.
        server_->set_host_settings(1, for_b);
        ASSERT_TRUE(server_->start());
        ASSERT_TRUE(a_.connect_to(server_->path()));
        // Waiting for controller 0 before b connects fixes the numbering, so a is connection 0
        // with the defaults and b is connection 1 with for_b.
        ca_ = server_->wait_controller(0, kWait);
        ASSERT_TRUE(b_.connect_to(server_->path()));
        cb_ = server_->wait_controller(1, kWait);
        ASSERT_TRUE(ca_ && cb_);
        ASSERT_TRUE(a_.start());
        ASSERT_TRUE(b_.start());
    }
    // Enabling comes last, so that the first advertising event already carries these parameters
    // and data. An empty rsp is sent as length 0 with 31 zero bytes.
    void advertise(LeRawPeer &p, uint8_t type, const Bytes &data, const Bytes &rsp = {}) {
        ASSERT_TRUE(ok(p, op::kLeSetAdvParams, adv_params(type)));
        ASSERT_TRUE(ok(p, op::kLeSetAdvData, adv_data(data)));
        ASSERT_TRUE(ok(p, op::kLeSetScanRspData, adv_data(rsp)));
        ASSERT_TRUE(ok(p, op::kLeSetAdvEnable, {1}));
    }
    // Connects b (central) to a advertising: the handles on a and on b.
    void connect(uint16_t &ha, uint16_t &hb) {
        // Type 0 is connectable undirected advertising. The data is a single structure of length
        // 2, type 1 (flags) and value 6.
        ASSERT_NO_FATAL_FAILURE(advertise(a_, 0, {0x02, 0x01, 0x06}));
        auto st = b_.command(op::kLeCreateConnection, create_connection(0, ca_->address()));
        // LE Create Connection is answered at once by Command Status. Its outcome comes later, as
        // a Connection Complete event on both sides.
        ASSERT_TRUE(st && !st->complete && st->status == 0);
        auto eb = b_.wait_le(sub::kConnectionComplete);
        auto ea = a_.wait_le(sub::kConnectionComplete);
        ASSERT_TRUE(ea && eb);
        // wait_le returns the parameters without the subevent code: status 1, handle 2, role 1,
        // peer type 1, address 6, interval 2, latency 2, time-out 2 and clock accuracy 1 make 18.
        // Packets from wait() and take_all() still have the subevent code at index 0, so offsets
        // there are one higher.
        ASSERT_EQ(eb->size(), 18u);
        ASSERT_EQ(ea->size(), 18u);
        // status, handle, role, peer type and address, interval, latency, time-out, clock accuracy
        EXPECT_EQ(Bytes(eb->begin() + 3, eb->end()),
                  cat({{0, 0}, addr_bytes(ca_->address()), le16(0x18), le16(0), le16(72), {0}}));
        // The role byte is 1 on the advertiser, now the peripheral, and 0 on the initiator, now
        // the central. Each side reports the address of the other, with the shortest interval
        // asked for, 0x18.
        EXPECT_EQ(Bytes(ea->begin() + 3, ea->end()),
                  cat({{1, 0}, addr_bytes(cb_->address()), le16(0x18), le16(0), le16(72), {0}}));
        EXPECT_EQ((*ea)[0], 0);
        EXPECT_EQ((*eb)[0], 0);
        // The handle follows the status, low byte first. The shift binds tighter than the or, so
        // the second byte lands in the upper half.
        ha = uint16_t((*ea)[1] | (*ea)[2] << 8);
        hb = uint16_t((*eb)[1] | (*eb)[2] << 8);
        // Different numbers also make a test that mixes up the two handles fail instead of passing
        // by chance.
        EXPECT_NE(ha, hb) << "handles are the controller's own";
    }

    // Declared before the peers and thus destroyed after them, so both hosts are gone by the time
    // the server stops.
    std::unique_ptr<Server> server_;
    LeRawPeer a_, b_;
    // Borrowed from the server. The fixture leaves keep_finished at its default of true, so these
    // pointers stay valid after a host has hung up, until the server stops.
    Controller *ca_ = nullptr, *cb_ = nullptr;
};

// The values set for b differ from the defaults that a answers with, for example 27 instead of 251
// for the ACL length and 3 credits instead of 1. A controller that ignored its settings would
// fail.
TEST_F(LeSim, InformationalCommandsAnswerWithTheirFormats) {
    Settings b;
    b.address = Address{0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};
    b.acl_len = 27;
    b.acl_num = 2;
    b.credits = 3;
    b.manufacturer = 0x1234;
    b.resolving_list_size = 16;
    // 1650 in decimal, answered low byte first as 72 06.
    b.max_adv_data_len = 0x0672;
    b.adv_sets = 3;
    b.periodic_list_size = 2;
    ASSERT_NO_FATAL_FAILURE(start("reads", b));

    struct Row {
        uint16_t opcode;
        Bytes a_values, b_values;
    };
    const Bytes lmp{0, 0, 0, 0, 0x60, 0, 0, 0};  // BR/EDR not supported, LE supported
    // 0x21 sets bits 0 and 5, and 0x01 in the second byte is bit 8.
    const Bytes le_features{0x21, 0x01, 0, 0, 0, 0, 0, 0};  // encryption, data length extension, 2M
    // 0x0848 is 2120 microseconds, the air time of 251 octets at 1 Mbit/s: (251 + 14) x 8. The
    // same sum gives 328, or 0x0148, for the suggested default of 27 octets.
    const Bytes max_data{251, 0, 0x48, 0x08, 251, 0, 0x48, 0x08};     // TX and RX octets and time
    // The first list is what a answers and the second what b answers, both without the status
    // byte. Reset stands last because it brings back power-on state, which the reads before it
    // should not depend on.
    const Row rows[] = {
        {op::kReadLocalVersion, {0x09, 0, 0, 0x09, 0xFF, 0xFF, 0, 0}, {0x09, 0, 0, 0x09, 0x34, 0x12, 0, 0}},
        {op::kReadLocalFeatures, lmp, lmp},
        {op::kReadBdAddr, addr_bytes(ca_->address()), addr_bytes(*b.address)},
        {op::kLeReadBufferSize, {251, 0, 8}, {27, 0, 2}},
        {op::kLeReadLocalFeatures, le_features, le_features},
        {op::kLeReadSupportedStates, {0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0}},
        {op::kLeReadAcceptListSize, {8}, {8}},
        {op::kLeReadAdvTxPower, {0}, {0}},
        {op::kLeReadSuggestedDataLength, {27, 0, 0x48, 0x01}, {27, 0, 0x48, 0x01}},
        {op::kLeReadMaxDataLength, max_data, max_data},
        {op::kLeReadResolvingListSize, {8}, {16}},
        {op::kLeReadMaxAdvDataLength, {31, 0}, {0x72, 0x06}},
        {op::kLeReadNumAdvSets, {1}, {3}},
        {op::kLeReadPeriodicListSize, {4}, {2}},
        {op::kReset, {}, {}},
    };
    for (const auto &row : rows) {
        // Runs the row on both peers, together with the number of credits that each controller is
        // set to grant in its answers.
        for (auto [peer, values, credits] : {std::tuple{&a_, &row.a_values, 1}, std::tuple{&b_, &row.b_values, 3}}) {
            auto ans = peer->command(row.opcode);
            ASSERT_TRUE(ans) << std::hex << row.opcode;
            EXPECT_TRUE(ans->complete);
            EXPECT_EQ(ans->credits, credits);
            EXPECT_EQ(ans->status, 0);
            EXPECT_EQ(ans->values, *values) << std::hex << row.opcode;
        }
    }
    EXPECT_NE(ca_->address(), cb_->address());

    // Declarators are evaluated from left to right, so the second command is sent after the first
    // was answered. Eight random bytes agree by chance once in 2^64 runs.
    auto r1 = a_.command(op::kLeRand), r2 = a_.command(op::kLeRand);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->values.size(), 8u);
    EXPECT_NE(r1->values, r2->values);
    EXPECT_TRUE(a_.take_all().empty()) << "every answer was one packet";
    EXPECT_EQ(a_.malformed(), 0u);
}

// Compares the table in both directions: the bits listed must be set, and the number of set bits
// must equal the length of the table. As no octet and bit pair appears twice in it, the two checks
// together allow no extra bit.
TEST_F(LeSim, SupportedCommandsListExactlyWhatIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(start("commands"));
    // (opcode, octet, bit) of the Supported_Commands table for every command
    // the controller answers; Read Local Supported Commands has no bit.
    struct Bit {
        uint16_t opcode;
        uint8_t octet, bit;
    };
    const Bit bits[] = {
        {0x0C31, 10, 5}, {0x0C33, 10, 6}, {0x0C35, 10, 7},
        {0x0406, 0, 5},  {0x041D, 2, 7},  {0x0C2D, 10, 2}, {0x1405, 15, 5}, {0x0C01, 5, 6},  {0x0C03, 5, 7},
        {0x1001, 14, 3}, {0x1003, 14, 5}, {0x1009, 15, 1}, {0x2001, 25, 0}, {0x2002, 25, 1}, {0x2003, 25, 2},
        {0x2005, 25, 4}, {0x2006, 25, 5}, {0x2007, 25, 6}, {0x2008, 25, 7}, {0x2009, 26, 0}, {0x200A, 26, 1},
        {0x200B, 26, 2}, {0x200C, 26, 3}, {0x200D, 26, 4}, {0x200E, 26, 5}, {0x200F, 26, 6}, {0x2010, 26, 7},
        {0x2011, 27, 0}, {0x2012, 27, 1}, {0x2013, 27, 2}, {0x2016, 27, 5}, {0x2017, 27, 6}, {0x2018, 27, 7},
        {0x2019, 28, 0}, {0x201A, 28, 1}, {0x201B, 28, 2}, {0x201C, 28, 3}, {0x0C63, 22, 2}, {0x2023, 33, 7},
        {0x2024, 34, 0}, {0x202A, 34, 6}, {0x202F, 35, 3}, {0x2030, 35, 4}, {0x2031, 35, 5}, {0x203A, 36, 6},
        {0x203B, 36, 7}, {0x204A, 38, 6}, {0x2027, 34, 3}, {0x2028, 34, 4}, {0x2029, 34, 5}, {0x202D, 35, 1},
        {0x202E, 35, 2}, {0x204E, 39, 2},
    };
    auto ans = a_.command(op::kReadLocalCommands);
    ASSERT_TRUE(ans && ans->complete && ans->status == 0);
    ASSERT_EQ(ans->values.size(), 64u);
    size_t set = 0;
    // Adds up the set bits of the 64 octets; an octet of 0x21 would add 2.
    for (uint8_t v : ans->values) set += size_t(std::popcount(v));
    EXPECT_EQ(set, std::size(bits)) << "no bit for a command the controller does not answer";
    for (const auto &b : bits) {
        // The shift binds tighter than the and. For LE Set Random Address, 0x2005, this takes
        // octet 25, moves bit 4 to the bottom and tests it.
        EXPECT_TRUE(ans->values[b.octet] >> b.bit & 1) << std::hex << b.opcode;
        // known_command is a second source of the same knowledge and has to agree with the bits,
        // so a new command needs an entry in this table too.
        EXPECT_TRUE(known_command(b.opcode)) << std::hex << b.opcode;
    }
}

// The LE 5 defaults a host writes at start are kept and read back.
TEST_F(LeSim, DataLengthAndPhyDefaultsAreKept) {
    ASSERT_NO_FATAL_FAILURE(start("defaults"));
    ASSERT_TRUE(ok(a_, op::kLeWriteSuggestedDataLength, cat({le16(251), le16(2120)})));
    auto rd = a_.command(op::kLeReadSuggestedDataLength);
    ASSERT_TRUE(rd && rd->status == 0);
    EXPECT_EQ(rd->values, cat({le16(251), le16(2120)}));
    // The 3 sets bits 0 and 1 of the first byte, which say that there is no preference for sending
    // or for receiving. The 7s name LE Coded as well, which would be refused with 0x11 if they
    // were read.
    EXPECT_TRUE(ok(a_, op::kLeSetDefaultPhy, {3, 7, 7})) << "no preference: the PHY bits are not read";
    // With the first byte 0 both preferences count: 3 is 1M or 2M for sending, 2 is 2M for
    // receiving.
    EXPECT_TRUE(ok(a_, op::kLeSetDefaultPhy, {0, 3, 2}));
    EXPECT_TRUE(ok(a_, op::kSetEventMaskPage2, {0, 0, 0x80, 0, 0, 0, 0, 0}));
    // A reset brings the power-on defaults back.
    ASSERT_TRUE(ok(a_, op::kReset));
    rd = a_.command(op::kLeReadSuggestedDataLength);
    ASSERT_TRUE(rd);
    // Back to 27 octets and 328 microseconds, the values that the informational test reads from a
    // fresh controller.
    EXPECT_EQ(rd->values, cat({le16(27), le16(328)}));
}

// Answers read on the socket, with the opcode and the credits they carry.
struct Grant {
    uint16_t opcode;
    uint8_t credits;
    // Memberwise equality, which lets a whole list of grants be compared with one EXPECT_EQ.
    bool operator==(const Grant &) const = default;
};
// Reduces packets to the command answers among them and keeps their order. Other events and ACL
// data are passed over, so an empty result means that no command was answered.
std::vector<Grant> grants_of(const std::deque<LeRawPeer::Packet> &packets) {
    std::vector<Grant> out;
    for (const auto &p : packets) {
        if (p.type != h4::kEvent) continue;
        // Command Complete starts with the credits, followed by the opcode. Command Status has its
        // status byte in front, which moves both by one. The size checks keep short packets from
        // being read past their end.
        if (p.code == evt::kCommandComplete && p.params.size() >= 3)
            out.push_back({uint16_t(p.params[1] | p.params[2] << 8), p.params[0]});
        if (p.code == evt::kCommandStatus && p.params.size() >= 4)
            out.push_back({uint16_t(p.params[2] | p.params[3] << 8), p.params[1]});
    }
    return out;
}

// A host that writes beyond its credits is recorded; credits given back
// with no command count.
TEST_F(LeSim, CommandsBeyondTheCreditsAreRecorded) {
    ASSERT_NO_FATAL_FAILURE(start("credits"));
    EXPECT_TRUE(ca_->credit_violations().empty()) << "each command of the start waited for its answer";
    // Two at once on one credit: the answers wait, so the second cannot
    // have been sent on the first's.
    ca_->hold_output(true);
    // Both commands are written while the answers are held back, so the host cannot have got its
    // credit back between them.
    ASSERT_TRUE(a_.send_command(op::kReadBdAddr));
    ASSERT_TRUE(a_.send_command(op::kReadLocalVersion));
    // Returns once the controller has taken the second command. Looking at the violations sooner
    // could miss it, as it might still be in the socket.
    ASSERT_TRUE(ca_->wait_command(op::kReadLocalVersion, kWait));
    EXPECT_EQ(ca_->credit_violations(), std::vector<uint16_t>{op::kReadLocalVersion});
    ca_->hold_output(false);
    // Both held answers are taken here, so that the next Command Complete is the one caused by
    // grant_credits.
    ASSERT_TRUE(a_.wait_event(evt::kCommandComplete));
    ASSERT_TRUE(a_.wait_event(evt::kCommandComplete));

    // Two credits given back with no command: two commands may go at once.
    ca_->hold_output(true);
    // Granted while output is held and seen by the host after the release. Output is held again
    // before the two commands go out, so their own answers cannot supply the second credit.
    ca_->grant_credits(2);
    ca_->hold_output(false);
    auto nop = a_.wait_event(evt::kCommandComplete);
    ASSERT_TRUE(nop);
    // Two credits with opcode 0, which marks a Command Complete that belongs to no command.
    EXPECT_EQ(nop->params, (Bytes{2, 0, 0}));
    ca_->hold_output(true);
    ASSERT_TRUE(a_.send_command(op::kReadLocalFeatures));
    ASSERT_TRUE(a_.send_command(op::kLeReadLocalFeatures));
    ASSERT_TRUE(ca_->wait_command(op::kLeReadLocalFeatures, kWait));
    // Still the one entry from the first half: two commands on two credits added nothing.
    EXPECT_EQ(ca_->credit_violations().size(), 1u);
    ca_->hold_output(false);

    // An event no command asked for.
    ca_->vendor_event({0x02, 0x11});
    auto vendor = a_.wait_event(evt::kVendor);
    ASSERT_TRUE(vendor);
    EXPECT_EQ(vendor->params, (Bytes{0x02, 0x11}));
}

// The faults of a strict controller, each once: an answer granting 0
// credits, a lost answer (the host may write one more once it gave up on
// it), and a Hardware Error after which only Reset is answered.
TEST_F(LeSim, FaultsComeOnceOnTheirCommands) {
    // A fault is tied to an opcode and strikes the first time that command arrives. The test sends
    // two of the three commands a second time to see that the fault is spent.
    Settings b;
    b.faults.zero_credits = op::kReadBdAddr;
    b.faults.drop_answer = op::kReadLocalVersion;
    b.faults.hardware_error = op::kLeReadBufferSize;
    b.faults.hardware_error_code = 0x42;
    ASSERT_NO_FATAL_FAILURE(start("faults", b));

    auto zero = b_.command(op::kReadBdAddr);
    ASSERT_TRUE(zero && zero->status == 0);
    // The command itself succeeded; only the credit is withheld, so the host now has none left.
    EXPECT_EQ(zero->credits, 0);
    // Written with no credit: recorded, answered all the same.
    auto beyond = b_.command(op::kReadLocalFeatures);
    ASSERT_TRUE(beyond);
    // This answer grants a credit again, which is why the following commands are within bounds.
    EXPECT_EQ(beyond->credits, 1);
    EXPECT_EQ(cb_->credit_violations(), std::vector<uint16_t>{op::kReadLocalFeatures});
    auto again = b_.command(op::kReadBdAddr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->credits, 1) << "once";

    // Lost: acted on, never answered. The next command is the host's
    // recovery after its time-out, not beyond its credits.
    ASSERT_TRUE(b_.send_command(op::kReadLocalVersion));
    // Shows that the controller received the command, so the missing answer below is not just a
    // late one.
    ASSERT_TRUE(cb_->wait_command(op::kReadLocalVersion, kWait));
    ASSERT_TRUE(ok(b_, op::kLeReadLocalFeatures));
    // ok() has taken the answer to the later command. An answer to the lost one would still be
    // among the packets left over.
    EXPECT_EQ(grants_of(b_.take_all()), std::vector<Grant>{}) << "no answer to the lost command came";
    // The count stays at 1 although no credit came back for the lost command: one further command
    // is allowed as recovery.
    EXPECT_EQ(cb_->credit_violations().size(), 1u);

    // Answered, then the Hardware Error; then silence until a Reset.
    auto buffers = b_.command(op::kLeReadBufferSize);
    ASSERT_TRUE(buffers && buffers->status == 0);
    auto hw = b_.wait_event(evt::kHardwareError);
    ASSERT_TRUE(hw);
    // The parameter is the hardware_error_code set above.
    EXPECT_EQ(hw->params, Bytes{0x42});
    ASSERT_TRUE(b_.send_command(op::kLeReadSupportedStates));
    // Without this wait the Reset might follow before the silent command was looked at, and the
    // test would prove less.
    ASSERT_TRUE(cb_->wait_command(op::kLeReadSupportedStates, kWait));
    EXPECT_TRUE(ok(b_, op::kReset));
    EXPECT_EQ(grants_of(b_.take_all()), std::vector<Grant>{}) << "nothing answered before the Reset";
    EXPECT_TRUE(ok(b_, op::kLeReadBufferSize)) << "the controller serves again, with no second error";
    // Nothing is expected, so the wait is cut to 50 ms instead of the full default.
    EXPECT_FALSE(b_.wait_event(evt::kHardwareError, std::chrono::milliseconds(50)));
    EXPECT_EQ(cb_->credit_violations().size(), 1u);
    EXPECT_TRUE(ca_->credit_violations().empty());
}

// The arrays are written most significant octet first, as the standard prints them, and reversed
// in place before use. The command takes the key and then the plaintext, 16 bytes each.
TEST_F(LeSim, LeEncryptMatchesTheSampleOfTheStandard) {
    ASSERT_NO_FATAL_FAILURE(start("encrypt"));
    // Key 4C68384139F574D836BCF34E9DFB01BF, plaintext
    // 0213243546576879ACBDCEDFE0F10213, result 99AD1B5226A37E3E058E3B8E27C2C666;
    // on the wire least significant octet first.
    Bytes key{0x4C, 0x68, 0x38, 0x41, 0x39, 0xF5, 0x74, 0xD8, 0x36, 0xBC, 0xF3, 0x4E, 0x9D, 0xFB, 0x01, 0xBF};
    Bytes plain{0x02, 0x13, 0x24, 0x35, 0x46, 0x57, 0x68, 0x79, 0xAC, 0xBD, 0xCE, 0xDF, 0xE0, 0xF1, 0x02, 0x13};
    Bytes want{0x99, 0xAD, 0x1B, 0x52, 0x26, 0xA3, 0x7E, 0x3E, 0x05, 0x8E, 0x3B, 0x8E, 0x27, 0xC2, 0xC6, 0x66};
    for (Bytes *b : {&key, &plain, &want}) std::reverse(b->begin(), b->end());
    auto ans = a_.command(op::kLeEncrypt, cat({key, plain}));
    ASSERT_TRUE(ans && ans->complete && ans->status == 0);
    // want was reversed in the loop as well, so both sides of the comparison are in wire order.
    EXPECT_EQ(ans->values, want);
}

// Status 0x01 is an unknown command, 0x02 an unknown connection, 0x0C a command not allowed now,
// 0x11 an unsupported value and 0x12 invalid parameters.
TEST_F(LeSim, UnknownCommandsAndWrongLengthsAreRefusedInTheCommandsForm) {
    Settings complete_form;
    complete_form.unknown_as_complete = true;
    ASSERT_NO_FATAL_FAILURE(start("unknown", complete_form));
    struct Row {
        uint16_t opcode;
        Bytes params;
        bool complete;  // on controller a; b answers unknown commands with Command Complete
        uint8_t status;
    };
    // A known command is refused in the form of its usual answer: Disconnect by Command Status, LE
    // Set Advertising Enable by Command Complete. Unknown commands follow the controller's
    // setting. The last data length rows fall one below the smallest values, 26 against 27 octets
    // and 327 against 328 microseconds.
    const Row rows[] = {
        {0x2036, Bytes(25, 0), false, 0x01},               // extended advertising parameters
        {0x2032, {1, 0, 0, 3, 3, 0, 0}, false, 0x01},      // PHY of a link
        {0x2022, {1, 0, 27, 0, 0x48, 0x01}, false, 0x01},  // data length
        {0xFC01, {1, 2, 3}, false, 0x01},                  // vendor
        {0x0C13, Bytes(248, 0x41), false, 0x01},           // BR/EDR local name
        {op::kLeSetAdvEnable, {1, 0}, true, 0x12},         // one byte too many
        {op::kLeSetAdvData, {3, 1, 2, 3}, true, 0x12},     // not the fixed 32 bytes
        {op::kDisconnect, {1, 0}, false, 0x12},            // too short, answered by status
        {op::kReset, {0}, true, 0x12},
        {op::kLeSetAdvData, cat({{32}, Bytes(31, 0)}), true, 0x12},  // data longer than 31
        {op::kLeSetAdvParams, adv_params(5), true, 0x12},            // no such advertising type
        {op::kLeSetScanEnable, {2, 0}, true, 0x12},
        {op::kDisconnect, {0x40, 0, 0x13}, false, 0x02},  // no such link
        {op::kLeCreateConnectionCancel, {}, true, 0x0C},  // nothing to cancel
        {op::kLeSetDefaultPhy, {0, 0, 1}, true, 0x12},     // no TX preference, none left open
        {op::kLeSetDefaultPhy, {4, 1, 1}, true, 0x12},     // reserved bit of All_PHYs
        {op::kLeSetDefaultPhy, {1, 0, 4}, true, 0x11},     // LE Coded asked of a 1M and 2M controller
        {op::kLeWriteSuggestedDataLength, cat({le16(26), le16(328)}), true, 0x12},
        {op::kLeWriteSuggestedDataLength, cat({le16(251), le16(327)}), true, 0x12},
        {op::kLeReadPhy, le16(0x40), true, 0x02},  // no such link
    };
    // A refusal has to give its credit back too, or a host would stall after one bad command.
    for (const auto &row : rows) {
        auto ans = a_.command(row.opcode, row.params);
        ASSERT_TRUE(ans) << std::hex << row.opcode;
        EXPECT_EQ(ans->complete, row.complete) << std::hex << row.opcode;
        EXPECT_EQ(ans->status, row.status) << std::hex << row.opcode;
        EXPECT_EQ(ans->credits, 1);
    }
    // The same unknown opcode as in the first row, now on the controller whose unknown_as_complete
    // is set: the same status in the other form.
    auto ans = b_.command(0x2036, Bytes(25, 0));
    ASSERT_TRUE(ans);
    EXPECT_TRUE(ans->complete);
    EXPECT_EQ(ans->status, 0x01);
    EXPECT_TRUE(ok(a_, op::kReadBdAddr));
}

TEST_F(LeSim, AScannerHearsTheAdvertiserWithItsAddressAndData) {
    ASSERT_NO_FATAL_FAILURE(start("advertise"));
    // Two structures, each a length, a type and a value: 02 01 06 are the flags, and 05 09
    // introduces the name "lesi", where 5 counts the type byte and four letters.
    const Bytes data{0x02, 0x01, 0x06, 0x05, 0x09, 'l', 'e', 's', 'i'};
    const Bytes rsp{0x03, 0xFF, 0x34, 0x12};
    ASSERT_NO_FATAL_FAILURE(advertise(a_, 0, data, rsp));

    // Passive, duplicates filtered: one report, no scan response.
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(0)));
    // The first byte turns scanning on and the second filters duplicates, so an advertiser is
    // reported once and not at each interval.
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 1}));
    auto r = b_.wait_le(sub::kAdvertisingReport);
    ASSERT_TRUE(r);
    // reports, event type, address type, address, data length, data, RSSI
    EXPECT_EQ(*r, cat({{1, 0, 0}, addr_bytes(ca_->address()), {uint8_t(data.size())}, data, {uint8_t(-50)}}));
    // Scanning is switched off before the leftover packets are examined, so that no new report
    // arrives in between.
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {0, 0}));
    for (const auto &p : b_.take_all())
        EXPECT_FALSE(p.code == evt::kLeMeta && p.params.at(1 + 1) == 4) << "no scan response to a passive scan";

    // Active: the scan response follows, as event type 4 with its own data.
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(1)));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 1}));
    // Works on whole packets: index 0 is the subevent code, 1 the number of reports and 2 the
    // event type, where 4 stands for a scan response. The size is checked first because the
    // predicate also sees short events.
    auto is_rsp = [](const LeRawPeer::Packet &p) {
        return p.code == evt::kLeMeta && p.params.size() > 2 && p.params[0] == sub::kAdvertisingReport &&
               p.params[2] == 4;
    };
    // An active scan also brings the ordinary advertising report, so the wait picks the response
    // by its type instead of taking the next report.
    auto s = b_.wait(is_rsp);
    ASSERT_TRUE(s);
    // Leaves out the subevent code, after which the layout matches the report compared above.
    EXPECT_EQ(Bytes(s->params.begin() + 1, s->params.end()),
              cat({{1, 4, 0}, addr_bytes(ca_->address()), {uint8_t(rsp.size())}, rsp, {uint8_t(-50)}}));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {0, 0}));

    // Non-connectable from a random address: event type 3, no scan response.
    const Address random{0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
    // The random address may not change while a advertises, so advertising stops first.
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {0}));
    ASSERT_TRUE(ok(a_, op::kLeSetRandomAddress, addr_bytes(random)));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvParams, adv_params(3, 1)));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    // Throws away reports of the earlier advertising, which would otherwise be mistaken for new
    // ones.
    b_.take_all();
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 0}));
    // In a whole packet the address occupies indices 4 to 9. Matching on it skips a late report
    // that still shows the public address.
    auto n = b_.wait([&](const LeRawPeer::Packet &p) {
        return p.code == evt::kLeMeta && p.params.size() > 10 && p.params[0] == sub::kAdvertisingReport &&
               Bytes(p.params.begin() + 4, p.params.begin() + 10) == addr_bytes(random);
    });
    ASSERT_TRUE(n);
    EXPECT_EQ(n->params[2], 3);
    EXPECT_EQ(n->params[3], 1) << "random address type";
    // Without duplicate filtering the reports keep coming, paced by the interval.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b_.wait_le(sub::kAdvertisingReport));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {0, 0}));
    // b's scan parameters are still the active ones, so it would have received a response if the
    // advertising allowed one.
    for (const auto &p : b_.take_all()) EXPECT_FALSE(is_rsp(p)) << "non-connectable advertising is not scannable";
    EXPECT_EQ(a_.malformed() + b_.malformed(), 0u);
}

// Checks silence without a long sleep: b_ receives three reports, which shows that a was on the
// air, and then the masked host exchanges a command. A report sent to that host before the answer
// would be among its leftover packets.
TEST_F(LeSim, EventMasksHoldBackWhatTheHostDidNotAskFor) {
    ASSERT_NO_FATAL_FAILURE(start("masks"));
    ASSERT_NO_FATAL_FAILURE(advertise(a_, 0, {0x02, 0x01, 0x06}));
    // Connects but does not call start(), which would unmask the events.
    LeRawPeer fresh;  // power-on masks: no LE meta events
    ASSERT_TRUE(fresh.connect_to(server_->path()));
    ASSERT_TRUE(ok(fresh, op::kLeSetScanParams, scan_params(0)));
    ASSERT_TRUE(ok(fresh, op::kLeSetScanEnable, {1, 0}));
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(0)));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 0}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b_.wait_le(sub::kAdvertisingReport)) << "b hears a";
    EXPECT_TRUE(ok(fresh, op::kReadBdAddr));
    EXPECT_TRUE(fresh.take_all().empty()) << "the LE meta event is masked at power-on";

    // Advertising reports off in the LE mask, then LE meta on: still nothing.
    ASSERT_TRUE(ok(fresh, op::kLeSetEventMask, {0x1D, 0, 0, 0, 0, 0, 0, 0}));
    // The 0x20 in the last byte is bit 7 x 8 + 5 = 61, the LE meta event. The LE mask set before
    // it is 0x1D, binary 11101, in which bit 1 for advertising reports is missing.
    ASSERT_TRUE(ok(fresh, op::kSetEventMask, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x20}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b_.wait_le(sub::kAdvertisingReport));
    EXPECT_TRUE(ok(fresh, op::kReadBdAddr));
    EXPECT_TRUE(fresh.take_all().empty());
    // 0x1F adds bit 1 again. With both masks open, the scan that is already running starts to
    // deliver.
    ASSERT_TRUE(ok(fresh, op::kLeSetEventMask, {0x1F, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(fresh.wait_le(sub::kAdvertisingReport));
    // A reset brings the power-on masks back.
    ASSERT_TRUE(ok(fresh, op::kReset));
    // The Reset ended the scan as well, so it is enabled anew. Otherwise the silence would prove
    // nothing about the masks.
    ASSERT_TRUE(ok(fresh, op::kLeSetScanEnable, {1, 0}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b_.wait_le(sub::kAdvertisingReport));
    EXPECT_TRUE(ok(fresh, op::kReadBdAddr));
    EXPECT_TRUE(fresh.take_all().empty());
}

TEST_F(LeSim, PowerOnMasksAreSettings) {
    Settings open;
    // Sets all 64 bits, so no event is held back even before the host writes a mask.
    open.event_mask = ~0ull;
    open.le_event_mask = ~0ull;
    ASSERT_NO_FATAL_FAILURE(start("open_masks", open));
    // Its index is 2, for which no settings were stored, so the server falls back to its defaults.
    LeRawPeer raw;  // the third connection: power-on defaults
    ASSERT_TRUE(raw.connect_to(server_->path()));
    ASSERT_NO_FATAL_FAILURE(advertise(a_, 0, {0x02, 0x01, 0x06}));
    for (LeRawPeer *p : {&b_, &raw}) {
        // start() has written masks of its own to b_. After the Reset, what b_ hears depends on
        // the settings given to its controller, while raw goes back to the closed defaults.
        ASSERT_TRUE(ok(*p, op::kReset));  // b_ back to its own power-on masks
        ASSERT_TRUE(ok(*p, op::kLeSetScanParams, scan_params(0)));
        ASSERT_TRUE(ok(*p, op::kLeSetScanEnable, {1, 0}));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b_.wait_le(sub::kAdvertisingReport)) << "unmasked from power-on";
    EXPECT_TRUE(ok(raw, op::kReadBdAddr));
    EXPECT_TRUE(raw.take_all().empty());
}

TEST_F(LeSim, TheTimeScaleShortensAdvertisingIntervals) {
    ASSERT_NO_FATAL_FAILURE(start("scale"));
    server_->air().set_time_scale(1000);
    // 10.24 s between advertising events, 10 ms scaled: five reports come
    // well within one wait, which the unscaled interval would exceed.
    Bytes params = adv_params(3);
    // Bytes 0 to 3 are the two intervals, low byte first, so both become 0x4000. That is 16384 x
    // 0.625 ms = 10.24 s.
    params[0] = params[2] = 0x00;
    params[1] = params[3] = 0x40;
    ASSERT_TRUE(ok(a_, op::kLeSetAdvParams, params));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(0)));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 0}));
    // Half the usual wait for each report, while the scaled interval is about 10 ms. The index is
    // printed to show how far a failing run got.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b_.wait_le(sub::kAdvertisingReport, kWait / 2)) << i;
}

// Walks through one directed advertising run that times out and a second one that ends in a
// connection.
TEST_F(LeSim, DirectedAdvertisingReachesOnlyItsTargetAndEnds) {
    ASSERT_NO_FATAL_FAILURE(start("directed"));
    server_->air().set_time_scale(20);
    LeRawPeer other;
    ASSERT_TRUE(other.connect_to(server_->path()));
    ASSERT_TRUE(other.start());
    // Type 1 advertises to one device, here b's public address. The third peer scans in the same
    // way and serves as the control that hears nothing.
    const Address bd = cb_->address();
    Bytes params = cat({le16(0x0020), le16(0x0020), {1, 0, 0}, addr_bytes(bd), {0x07, 0x00}});
    ASSERT_TRUE(ok(a_, op::kLeSetAdvParams, params));
    for (LeRawPeer *p : {&b_, &other}) {
        ASSERT_TRUE(ok(*p, op::kLeSetScanParams, scan_params(1)));
        ASSERT_TRUE(ok(*p, op::kLeSetScanEnable, {1, 1}));
    }
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    auto r = b_.wait_le(sub::kAdvertisingReport);
    ASSERT_TRUE(r);
    // Event type 1 from a public address, with data length 0 followed directly by the signal
    // strength.
    EXPECT_EQ(*r, cat({{1, 1, 0}, addr_bytes(ca_->address()), {0}, {uint8_t(-50)}})) << "directed, no data";
    // High duty cycle directed advertising ends after 1.28 s (64 ms scaled).
    auto end = a_.wait_le(sub::kConnectionComplete);
    ASSERT_TRUE(end);
    // The end of the run is reported as a failed connection: status 0x3C, handle 0 and role 1, the
    // role the advertiser would have had.
    EXPECT_EQ(Bytes(end->begin(), end->begin() + 4), (Bytes{0x3C, 0, 0, 1}));
    // Stops the scan first, so that take_all sees the complete set of packets the third peer
    // received.
    ASSERT_TRUE(ok(other, op::kLeSetScanEnable, {0, 0}));
    for (const auto &p : other.take_all()) EXPECT_NE(p.code, evt::kLeMeta) << "not the target";

    // The target connects to it.
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {0, 0}));
    auto st = b_.command(op::kLeCreateConnection, create_connection(0, ca_->address()));
    ASSERT_TRUE(st && st->status == 0);
    // The time-out switched advertising off but kept its parameters, so enabling is enough. b's
    // attempt is already waiting at this point, as the scaled run lasts just 64 ms.
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    auto ea = a_.wait_le(sub::kConnectionComplete);
    ASSERT_TRUE(ea);
    EXPECT_EQ(Bytes(ea->begin(), ea->begin() + 1), Bytes{0});
}

// With room for two entries the test fills the list, is refused a third, swaps one entry for a and
// then connects through the list.
TEST_F(LeSim, TheAcceptListChoosesWhomToConnectTo) {
    Settings two;
    two.accept_list_size = 2;
    ASSERT_NO_FATAL_FAILURE(start("accept", two));
    const Address x{1, 1, 1, 1, 1, 1}, y{2, 2, 2, 2, 2, 2};
    ASSERT_TRUE(ok(b_, op::kLeAddToAcceptList, cat({{0}, addr_bytes(x)})));
    // An address already listed succeeds without using a slot. If it used one, y would not fit any
    // more.
    ASSERT_TRUE(ok(b_, op::kLeAddToAcceptList, cat({{0}, addr_bytes(x)}))) << "listed already";
    ASSERT_TRUE(ok(b_, op::kLeAddToAcceptList, cat({{1}, addr_bytes(y)})));
    auto full = b_.command(op::kLeAddToAcceptList, cat({{0}, addr_bytes(ca_->address())}));
    ASSERT_TRUE(full);
    // 0x07 is memory capacity exceeded. The list is unchanged, so removing y makes room for a.
    EXPECT_EQ(full->status, 0x07);
    ASSERT_TRUE(ok(b_, op::kLeRemoveFromAcceptList, cat({{1}, addr_bytes(y)})));
    ASSERT_TRUE(ok(b_, op::kLeAddToAcceptList, cat({{0}, addr_bytes(ca_->address())})));

    // With the accept list in use the peer address in the command does not matter, so it is left
    // zero.
    Bytes by_list = create_connection(0, Address{});
    by_list[4] = 1;  // initiator filter policy: the accept list
    auto st = b_.command(op::kLeCreateConnection, by_list);
    ASSERT_TRUE(st && st->status == 0);
    // No one advertises yet, so the attempt is certain to be pending when the list is cleared.
    auto busy = b_.command(op::kLeClearAcceptList);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, status::kDisallowed) << "the attempt reads the list";
    ASSERT_NO_FATAL_FAILURE(advertise(a_, 0, {0x02, 0x01, 0x06}));
    auto eb = b_.wait_le(sub::kConnectionComplete);
    ASSERT_TRUE(eb);
    EXPECT_EQ((*eb)[0], 0);
    // Five bytes come before the address: status, two for the handle, role and address type.
    EXPECT_EQ(Bytes(eb->begin() + 5, eb->begin() + 11), addr_bytes(ca_->address()));
    // The same command that was refused during the attempt succeeds now that the attempt is over.
    EXPECT_TRUE(ok(b_, op::kLeClearAcceptList));
}

// Follows one link from start to end: data in both directions, a parameter update, reads of the
// link and of the peer, and the disconnection.
TEST_F(LeSim, ConnectedPeersExchangeDataAndBothSeeTheDisconnection) {
    ASSERT_NO_FATAL_FAILURE(start("connect"));
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    ASSERT_TRUE(server_->air().link(*cb_, hb));

    // b to a: a start fragment arrives as first automatically flushable, a
    // continuation as it is; every packet gives b one completed packet.
    const Bytes first{0x07, 0x00, 0x04, 0x00, 0x0A, 0x01, 0x00}, second{0xAB, 0xCD};
    ASSERT_TRUE(b_.send_acl(hb, 0, first));
    ASSERT_TRUE(b_.send_acl(hb, 1, second));
    // The left wait runs first, so d1 is the earlier packet and the two checks also test the
    // order.
    auto d1 = a_.wait_acl(), d2 = a_.wait_acl();
    ASSERT_TRUE(d1 && d2);
    // b addressed the packet with its own handle; a receives it under the handle that a's
    // controller gave the link.
    EXPECT_EQ(d1->handle(), ha);
    EXPECT_EQ(d1->boundary(), 2);
    EXPECT_EQ(d1->params, first);
    EXPECT_EQ(d2->boundary(), 1);
    EXPECT_EQ(d2->params, second);
    for (int i = 0; i < 2; ++i) {
        auto n = b_.wait_event(evt::kNumberOfCompletedPackets);
        ASSERT_TRUE(n);
        // One handle in the list, then the handle and a count of 1. The completion goes to the
        // sender and names the sender's handle.
        EXPECT_EQ(n->params, cat({{1}, le16(hb), le16(1)}));
    }
    // And back, many at once: every one relayed and completed.
    for (int i = 0; i < 20; ++i) {
        // Waiting for each completion before the next packet keeps a within the buffers of its
        // controller. The value i fills the packet, so the loop below notices a loss or a swap.
        ASSERT_TRUE(a_.send_acl(ha, 0, Bytes(27, uint8_t(i))));
        ASSERT_TRUE(a_.wait_event(evt::kNumberOfCompletedPackets));
    }
    for (int i = 0; i < 20; ++i) {
        auto d = b_.wait_acl();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->handle(), hb);
        EXPECT_EQ(d->params, Bytes(27, uint8_t(i)));
    }

    // The central changes the parameters: both ends hear it.
    auto up = b_.command(op::kLeConnectionUpdate,
                         cat({le16(hb), le16(0x30), le16(0x40), le16(1), le16(200), le16(0), le16(0)}));
    ASSERT_TRUE(up && !up->complete && up->status == 0);
    auto ua = a_.wait_le(sub::kConnectionUpdateComplete), ub = b_.wait_le(sub::kConnectionUpdateComplete);
    ASSERT_TRUE(ua && ub);
    // Asked for an interval between 0x30 and 0x40, the controller settles on the lower end.
    // Latency 1 and time-out 200, which is 2 s, are taken over unchanged.
    EXPECT_EQ(*ua, cat({{0}, le16(ha), le16(0x30), le16(1), le16(200)}));
    EXPECT_EQ(*ub, cat({{0}, le16(hb), le16(0x30), le16(1), le16(200)}));
    auto refused = a_.command(op::kLeConnectionUpdate,
                              cat({le16(ha), le16(0x30), le16(0x40), le16(1), le16(200), le16(0), le16(0)}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status::kDisallowed) << "a peripheral cannot ask without the request procedure";

    auto rf = b_.command(op::kLeReadRemoteFeatures, le16(hb));
    ASSERT_TRUE(rf && !rf->complete && rf->status == 0);
    auto f = b_.wait_le(sub::kReadRemoteFeaturesComplete);
    ASSERT_TRUE(f);
    // Status 0 and the handle are followed by the eight feature bytes of a, which uses the default
    // set.
    EXPECT_EQ(*f, cat({{0}, le16(hb), {0x21, 0x01, 0, 0, 0, 0, 0, 0}}));

    // What each end reads of the link and of its peer.
    struct Row {
        LeRawPeer *peer;
        uint16_t opcode;
        Bytes params;
        Bytes values;  // Command Complete: after the status
        uint8_t event;
        Bytes event_params;  // Command Status 0, then this event
    };
    // An event of 0 marks a command answered completely in its Command Complete. A transmit power
    // of type 1 asks for the maximum, 4, and type 0 for the current level, 0.
    const Row rows[] = {
        {&b_,
         op::kReadRemoteVersion,
         le16(hb),
         {},
         evt::kReadRemoteVersionComplete,
         cat({{0}, le16(hb), {0x09}, le16(0xFFFF), le16(0)})},
        {&b_, op::kReadRssi, le16(hb), cat({le16(hb), {uint8_t(-50)}}), 0, {}},
        {&a_, op::kReadTxPowerLevel, cat({le16(ha), {1}}), cat({le16(ha), {4}}), 0, {}},
        {&a_, op::kReadTxPowerLevel, cat({le16(ha), {0}}), cat({le16(ha), {0}}), 0, {}},
        {&a_, op::kLeReadPhy, le16(ha), cat({le16(ha), {1, 1}}), 0, {}},  // LE 1M both ways
    };
    for (const auto &row : rows) {
        auto ans = row.peer->command(row.opcode, row.params);
        ASSERT_TRUE(ans) << std::hex << row.opcode;
        EXPECT_EQ(ans->status, 0);
        // The event field doubles as the expected form of the answer: 0 stands for Command
        // Complete, another value for a Command Status that this event follows.
        EXPECT_EQ(ans->complete, row.event == 0);
        EXPECT_EQ(ans->values, row.values);
        if (row.event == 0) continue;
        auto ev = row.peer->wait_event(row.event);
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->params, row.event_params);
    }
    // 0x0EFE lies within the valid range of handles, so the command is refused because no such
    // link exists and not because its parameter is malformed.
    auto no_link = a_.command(op::kReadRssi, le16(0x0EFE));
    ASSERT_TRUE(no_link);
    EXPECT_EQ(no_link->status, status::kUnknownConnection);
    // A refused read still returns its full length: the handle as asked and a zero in place of the
    // value.
    EXPECT_EQ(no_link->values, cat({le16(0x0EFE), {0}}));

    // The peripheral ends the link.
    auto dc = a_.command(op::kDisconnect, cat({le16(ha), {0x13}}));
    ASSERT_TRUE(dc && !dc->complete && dc->status == 0);
    auto xa = a_.wait_event(evt::kDisconnectionComplete), xb = b_.wait_event(evt::kDisconnectionComplete);
    ASSERT_TRUE(xa && xb);
    // The side that ends the link hears 0x16, ended by the local host. The other side hears the
    // reason given in the command, 0x13.
    EXPECT_EQ(xa->params, cat({{0}, le16(ha), {0x16}}));
    EXPECT_EQ(xb->params, cat({{0}, le16(hb), {0x13}}));
    EXPECT_FALSE(server_->air().link(*cb_, hb));

    // Data on the ended link goes nowhere and completes nothing.
    ASSERT_TRUE(b_.send_acl(hb, 0, first));
    // This answer comes after the controller has dealt with the data sent before it, so a
    // completion for that data would already be here.
    auto again = b_.command(op::kDisconnect, cat({le16(hb), {0x13}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, status::kUnknownConnection);
    for (const auto &p : b_.take_all()) EXPECT_NE(p.code, evt::kNumberOfCompletedPackets);
    for (const auto &p : a_.take_all()) EXPECT_NE(p.type, h4::kAcl);
}

// b's controller has two buffers. A buffer is released when the packet has reached a's host, so
// holding a's output keeps both taken and the third packet is dropped.
TEST_F(LeSim, CreditsComeBackOnlyOnceTheDataReachedThePeer) {
    Settings two;
    two.acl_num = 2;
    ASSERT_NO_FATAL_FAILURE(start("credits", two));
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    ca_->hold_output(true);  // a's host reads nothing for now
    for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(b_.send_acl(hb, 0, {i}));
    // Data and commands share one ordered socket, so this answer shows that the three packets have
    // been handled.
    EXPECT_TRUE(ok(b_, op::kReadBdAddr));
    EXPECT_EQ(cb_->acl_overflows(), 1u) << "the third packet found both buffers taken";
    for (const auto &p : b_.take_all()) EXPECT_NE(p.code, evt::kNumberOfCompletedPackets) << "nothing delivered yet";

    ca_->hold_output(false);
    // Packets 0 and 1 were buffered and arrive in order. Their completions reach b only now, after
    // the release.
    for (uint8_t i = 0; i < 2; ++i) {
        auto d = a_.wait_acl();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->params, Bytes{i});
        ASSERT_TRUE(b_.wait_event(evt::kNumberOfCompletedPackets));
    }
    // A value that none of the earlier packets carried, so a late arrival of the dropped packet 2
    // could not pass for it.
    ASSERT_TRUE(b_.send_acl(hb, 0, {7}));
    auto d = a_.wait_acl();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->params, Bytes{7}) << "the dropped packet never arrives";
    EXPECT_EQ(cb_->acl_overflows(), 1u);
}

// Under controller-to-host flow control at most the announced number of
// packets are outstanding to the host; its reports free them, a report of
// more than are outstanding is counted, and the sender's completions wait.
TEST_F(LeSim, HostFlowControlHoldsDataBeyondTheAnnouncedBuffers) {
    ASSERT_NO_FATAL_FAILURE(start("flow"));
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    ASSERT_TRUE(ok(a_, op::kSetControllerToHostFlowControl, {1}));
    // Announces ACL packets of up to 512 bytes, no SCO length, room for 2 ACL packets and none for
    // SCO. The 2 is the limit tested below.
    ASSERT_TRUE(ok(a_, op::kHostBufferSize, cat({le16(512), {0}, le16(2), le16(0)})));
    // Four packets against a limit of two: 0 and 1 go out at once, 2 and 3 wait in the controller.
    for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(b_.send_acl(hb, 0, {i}));
    for (uint8_t i = 0; i < 2; ++i) {
        auto d = a_.wait_acl();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->params, Bytes{i});
    }
    EXPECT_FALSE(a_.wait_acl(std::chrono::milliseconds(200))) << "two are outstanding";
    // The report frees both, without an event.
    ASSERT_TRUE(a_.send_command(op::kHostNumberOfCompletedPackets, cat({{1}, le16(ha), le16(2)})));
    for (uint8_t i = 2; i < 4; ++i) {
        auto d = a_.wait_acl();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->params, Bytes{i});
    }
    // Packets 2 and 3 are outstanding, but the host reports three, which is one more than there
    // are.
    ASSERT_TRUE(a_.send_command(op::kHostNumberOfCompletedPackets, cat({{1}, le16(ha), le16(3)})));
    EXPECT_TRUE(ok(a_, op::kReadBdAddr));
    // A valid report has no answer, so the only Command Complete was the one ok() took.
    for (const auto &p : a_.take_all()) EXPECT_NE(p.code, evt::kCommandComplete) << "no answer to a report";
    EXPECT_EQ(ca_->host_report_excess(), 1u);
    EXPECT_EQ(ca_->max_to_host(), 2u);
    // Reports are kept as the host wrote them, so the second appears with its 3.
    EXPECT_EQ(ca_->host_reports(), (std::vector<std::pair<uint16_t, uint16_t>>{{ha, 2}, {ha, 3}}));
    // An invalid report gets Command Complete 0x12.
    auto bad = a_.command(op::kHostNumberOfCompletedPackets, {2, 0, 0});
    // The report claims two handles but carries two more bytes, too few for even one entry of
    // four. That is the case in which this command is answered.
    ASSERT_TRUE(bad && bad->complete);
    EXPECT_EQ(bad->status, 0x12);
    // The host's ACL packets are recorded as written.
    const auto rec = cb_->acl_from_host();
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0].handle, hb);
    // The boundary flag is the host's own 0 here, while a received the same packets from b's
    // controller with flag 2 in the relay test.
    EXPECT_EQ(rec[0].boundary, 0);
    EXPECT_EQ(rec[0].length, 1);
}

// LE Read Local Supported Features answers the controller's own setting,
// LE Read Remote Features the peer's.
TEST_F(LeSim, FeaturesAreEachControllersSetting) {
    Settings b;
    // Bits 0, 12 and 63, a pattern that differs from the default, so an answer taken from the
    // wrong controller would show.
    b.le_features = {0x01, 0x10, 0, 0, 0, 0, 0, 0x80};
    ASSERT_NO_FATAL_FAILURE(start("features", b));
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    auto local = b_.command(op::kLeReadLocalFeatures);
    ASSERT_TRUE(local && local->status == 0);
    EXPECT_EQ(local->values, Bytes(b.le_features.begin(), b.le_features.end()));
    auto st = a_.command(op::kLeReadRemoteFeatures, le16(ha));
    ASSERT_TRUE(st && st->status == 0);
    auto ev = a_.wait_le(sub::kReadRemoteFeaturesComplete);
    ASSERT_TRUE(ev);
    // a asks under its own handle and gets the features set for b.
    EXPECT_EQ(*ev, cat({{0}, le16(ha), Bytes(b.le_features.begin(), b.le_features.end())}));
}

// The LE states decide what may run beside what runs already: refused
// enables answer 0x0C and are counted. Extended Scanner Filter Policies
// open filter policies 2 and 3.
TEST_F(LeSim, LeStatesRefuseCombinationsTheyDoNotAllow) {
    Settings b;
    // 0xBF is binary 10111111, with bit 6 of the second byte cleared: 8 + 6 = 14.
    b.le_states = {0xFF, 0xBF, 0xFF, 0x1F, 0, 0, 0, 0};  // without bit 14: ADV_IND beside active scanning
    ASSERT_NO_FATAL_FAILURE(start("states", b));
    auto states = b_.command(op::kLeReadSupportedStates);
    ASSERT_TRUE(states && states->status == 0);
    EXPECT_EQ(states->values, Bytes(b.le_states.begin(), b.le_states.end()));
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(1)));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 1}));
    // Setting the parameters is allowed. The combination is judged when advertising is enabled,
    // which is why just the next command is refused.
    ASSERT_TRUE(ok(b_, op::kLeSetAdvParams, adv_params(0)));
    auto refused = b_.command(op::kLeSetAdvEnable, {1});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 0x0C);
    EXPECT_EQ(cb_->state_refusals(), 1u);
    ASSERT_TRUE(ok(b_, op::kLeSetAdvParams, adv_params(2)));  // ADV_SCAN_IND: bit 13 allows it
    ASSERT_TRUE(ok(b_, op::kLeSetAdvEnable, {1}));
    // The accepted enable leaves the count at 1, and a, which was not involved, stays at 0.
    EXPECT_EQ(cb_->state_refusals(), 1u);
    EXPECT_EQ(ca_->state_refusals(), 0u);
    // Filter policy 2 only with feature bit 7.
    Bytes p2 = scan_params(1);
    p2.back() = 2;
    // The default feature bytes of a begin with 0x21, in which bit 7 is clear, so policy 2 is
    // outside its range.
    auto without = a_.command(op::kLeSetScanParams, p2);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 0x12);
}

// With output held, 5001 answers meet a queue of 4096. The oldest 4096 survive and the last 905,
// the one to LE Rand among them, are lost.
TEST_F(LeSim, AHostThatDoesNotReadLosesEventsBeyondTheQueue) {
    ASSERT_NO_FATAL_FAILURE(start("queue"));
    ca_->hold_output(true);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(a_.send_command(op::kReadBdAddr));
    ASSERT_TRUE(a_.send_command(op::kLeRand));
    // Output may be released only after the last command has been taken. Otherwise answers would
    // drain while others are still being queued, and the queue might not overflow.
    ASSERT_TRUE(ca_->wait_command(op::kLeRand, kWait));
    ca_->hold_output(false);
    for (int i = 0; i < 4096; ++i) {  // the queue's bound
        auto cc = a_.wait_event(evt::kCommandComplete);
        ASSERT_TRUE(cc) << i;
        // The opcode follows the credits, low byte first: 0x09 belongs to 0x1009.
        ASSERT_EQ(cc->params.at(1), 0x09) << "Read BD_ADDR";
    }
    // The rest was lost: the next answer is that of the next command.
    ASSERT_TRUE(a_.send_command(op::kReadLocalVersion));
    auto next = a_.wait_event(evt::kCommandComplete);
    ASSERT_TRUE(next);
    // 01 10 is opcode 0x1001. An answer to LE Rand, 0x2018, would have come before it had it not
    // been lost.
    EXPECT_EQ(next->params.at(1), 0x01);
    EXPECT_EQ(next->params.at(2), 0x10);
}

TEST_F(LeSim, ConnectingWaitsForTheAdvertiserAndCanBeCancelled) {
    ASSERT_NO_FATAL_FAILURE(start("initiate"));
    // No peer has this address, so the attempt cannot succeed and stays pending until it is
    // cancelled.
    const Address nobody{1, 2, 3, 4, 5, 6};
    auto st = b_.command(op::kLeCreateConnection, create_connection(0, nobody));
    ASSERT_TRUE(st && st->status == 0);
    auto busy = b_.command(op::kLeCreateConnection, create_connection(0, nobody));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, status::kDisallowed) << "one attempt at a time";
    EXPECT_TRUE(ok(b_, op::kLeCreateConnectionCancel));
    auto cancelled = b_.wait_le(sub::kConnectionComplete);
    ASSERT_TRUE(cancelled);
    ASSERT_EQ(cancelled->size(), 18u);
    // The cancelled attempt ends with a Connection Complete of full length, whose status 0x02
    // tells the host that there is no connection.
    EXPECT_EQ((*cancelled)[0], status::kUnknownConnection);

    // The attempt comes first, the advertising later: they meet.
    st = b_.command(op::kLeCreateConnection, create_connection(0, ca_->address()));
    ASSERT_TRUE(st && st->status == 0);
    ASSERT_TRUE(ok(a_, op::kLeSetAdvParams, adv_params(0)));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    auto ea = a_.wait_le(sub::kConnectionComplete), eb = b_.wait_le(sub::kConnectionComplete);
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ((*ea)[0], 0);
    // The roles do not depend on who came first: the advertiser is the peripheral, 1, and the
    // initiator the central, 0.
    EXPECT_EQ((*ea)[3], 1);
    EXPECT_EQ((*eb)[3], 0);
    auto twice = b_.command(op::kLeCreateConnection, create_connection(0, ca_->address()));
    ASSERT_TRUE(twice);
    // 0x0B is returned for a second connection to the same peer. It differs from the 0x0C for a
    // second attempt while one is pending.
    EXPECT_EQ(twice->status, 0x0B) << "already connected";
}

TEST_F(LeSim, RandomAddressesAreWhatThePeersSee) {
    ASSERT_NO_FATAL_FAILURE(start("random_addr"));
    const Address ra{0x11, 0x22, 0x33, 0x44, 0x55, 0xC5}, rb{0x66, 0x77, 0x88, 0x99, 0xAA, 0xC7};
    // Random own address types need a random address first.
    auto refused = b_.command(op::kLeCreateConnection, [&] {
        // The lambda builds the request with byte 12 patched. b has no random address at this
        // point, so the command is refused as invalid.
        Bytes p = create_connection(1, ra);
        p[12] = 1;  // own address type random
        return p;
    }());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, status::kInvalidParams);
    ASSERT_TRUE(ok(a_, op::kLeSetRandomAddress, addr_bytes(ra)));
    ASSERT_TRUE(ok(b_, op::kLeSetRandomAddress, addr_bytes(rb)));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvParams, adv_params(0, 1)));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    auto busy = a_.command(op::kLeSetRandomAddress, addr_bytes(rb));
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, status::kDisallowed) << "not while advertising";

    // The same request as the refused one, now that b has a random address.
    Bytes params = create_connection(1, ra);
    params[12] = 1;
    auto st = b_.command(op::kLeCreateConnection, params);
    ASSERT_TRUE(st && st->status == 0);
    auto ea = a_.wait_le(sub::kConnectionComplete), eb = b_.wait_le(sub::kConnectionComplete);
    ASSERT_TRUE(ea && eb);
    // Bytes 3 to 10 are the role, the peer's address type and its address. Each side sees the
    // random address of the other, not its public one.
    EXPECT_EQ(Bytes(ea->begin() + 3, ea->begin() + 11), cat({{1, 1}, addr_bytes(rb)}));
    EXPECT_EQ(Bytes(eb->begin() + 3, eb->begin() + 11), cat({{0, 1}, addr_bytes(ra)}));
}

// Ends a link in two ways, by a Reset and by closing the socket. The remaining peer sees the same
// reason for both, a connection time-out.
TEST_F(LeSim, APeerThatResetsOrGoesAwayEndsItsLinks) {
    ASSERT_NO_FATAL_FAILURE(start("gone"));
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    ASSERT_TRUE(ok(a_, op::kReset));
    auto xb = b_.wait_event(evt::kDisconnectionComplete);
    ASSERT_TRUE(xb);
    EXPECT_EQ(xb->params, cat({{0}, le16(hb), {status::kConnectionTimeout}}));
    for (const auto &p : a_.take_all()) EXPECT_NE(p.code, evt::kDisconnectionComplete) << "a reset reports nothing";

    // The Reset brought back the power-on masks, under which a would not hear Connection Complete.
    // start() opens them again before the second connection.
    ASSERT_TRUE(a_.start());
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    a_.close_now();
    xb = b_.wait_event(evt::kDisconnectionComplete);
    ASSERT_TRUE(xb);
    EXPECT_EQ(xb->params, cat({{0}, le16(hb), {status::kConnectionTimeout}}));
    // b's controller goes on serving after its peer has gone.
    EXPECT_TRUE(ok(b_, op::kReadBdAddr));
}

TEST_F(LeSim, EncryptionStartsWithMatchingKeysAndFailsOtherwise) {
    ASSERT_NO_FATAL_FAILURE(start("encryption"));
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    // rand has 8 bytes, ediv 2 and a key 16, so the encryption command is 28 bytes long with the
    // handle in front.
    const Bytes rand{1, 2, 3, 4, 5, 6, 7, 8}, ediv = le16(0x1234), ltk(16, 0x5A), other(16, 0xA5);
    // b as central asks for encryption, and a is asked for the key. The request carries a's handle
    // with b's rand and ediv but not the key itself, so a's host has to look it up.
    auto start_enc = [&](const Bytes &key) {
        auto st = b_.command(op::kLeEnableEncryption, cat({le16(hb), rand, ediv, key}));
        ASSERT_TRUE(st && !st->complete && st->status == 0);
        auto req = a_.wait_le(sub::kLongTermKeyRequest);
        ASSERT_TRUE(req);
        EXPECT_EQ(*req, cat({le16(ha), rand, ediv}));
    };
    ASSERT_NO_FATAL_FAILURE(start_enc(ltk));
    auto rep = a_.command(op::kLeLtkReply, cat({le16(ha), ltk}));
    ASSERT_TRUE(rep && rep->complete && rep->status == 0);
    // The reply command returns the handle after its status.
    EXPECT_EQ(rep->values, le16(ha));
    auto ca = a_.wait_event(evt::kEncryptionChange), cb = b_.wait_event(evt::kEncryptionChange);
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->params, cat({{0}, le16(ha), {1}}));
    EXPECT_EQ(cb->params, cat({{0}, le16(hb), {1}}));

    // Again on an encrypted link: a key refresh.
    ASSERT_NO_FATAL_FAILURE(start_enc(ltk));
    ASSERT_TRUE(ok(a_, op::kLeLtkReply, cat({le16(ha), ltk})));
    // On a link that is already encrypted the success is reported by another event than the first
    // time, and waiting for Encryption Change here would time out.
    auto ra = a_.wait_event(evt::kEncryptionKeyRefreshComplete), rb = b_.wait_event(evt::kEncryptionKeyRefreshComplete);
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(rb->params, cat({{0}, le16(hb)}));

    // The peripheral has no key: the central hears 0x06.
    ASSERT_NO_FATAL_FAILURE(start_enc(ltk));
    ASSERT_TRUE(ok(a_, op::kLeLtkNegativeReply, le16(ha)));
    cb = b_.wait_event(evt::kEncryptionChange);
    ASSERT_TRUE(cb);
    // Only the status is checked: 0x06, key missing. The link survives, as the steps below still
    // use it.
    EXPECT_EQ(cb->params.at(0), status::kKeyMissing);
    // The negative reply has settled the request, so a later key finds none open.
    auto late = a_.command(op::kLeLtkReply, cat({le16(ha), ltk}));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, status::kDisallowed) << "no request to answer";
    auto wrong_role = a_.command(op::kLeEnableEncryption, cat({le16(ha), rand, ediv, ltk}));
    ASSERT_TRUE(wrong_role);
    EXPECT_EQ(wrong_role->status, status::kDisallowed) << "only the central starts encryption";

    // Different keys: the link fails its integrity check and ends on both sides.
    ASSERT_NO_FATAL_FAILURE(start_enc(ltk));
    // The central started with ltk and the peripheral answers with another key. The reply itself
    // is accepted; the mismatch shows up as the end of the link.
    ASSERT_TRUE(ok(a_, op::kLeLtkReply, cat({le16(ha), other})));
    auto xa = a_.wait_event(evt::kDisconnectionComplete), xb = b_.wait_event(evt::kDisconnectionComplete);
    ASSERT_TRUE(xa && xb);
    EXPECT_EQ(xa->params, cat({{0}, le16(ha), {status::kMicFailure}}));
    EXPECT_EQ(xb->params, cat({{0}, le16(hb), {status::kMicFailure}}));
}

TEST_F(LeSim, MalformedInputIsDroppedAndTheControllerServesOn) {
    ASSERT_NO_FATAL_FAILURE(start("malformed"));
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
    // Each entry is a whole packet with its type byte in front: 01 command, 02 ACL data, 03 SCO,
    // 04 event. They break one rule of framing each.
    const Bytes framing[] = {
        {},                                 // empty
        {0x01},                             // type only
        {0x01, 0x03, 0x0C},                 // short command header
        {0x01, 0x03, 0x0C, 0x01},           // parameter length beyond the packet
        {0x01, 0x03, 0x0C, 0x00, 0xAA},     // a byte after the parameters
        {0x02, 0x01, 0x00, 0x05, 0x00, 1},  // ACL length beyond the packet
        {0x02, 0x01},                       // short ACL header
        {0x04, 0x0E, 0x00},                 // an event from the host
        {0x03, 0x01, 0x00, 0x00},           // SCO
        {0xFF, 0x00},                       // unknown type
        Bytes(kMaxHostPacket + 100, 0x02),  // larger than any packet
    };
    // A packet larger than 65536 bytes may be refused by the socket, so a failed send is accepted
    // for that size alone.
    for (const auto &raw : framing) ASSERT_TRUE(b_.send_raw(raw) || raw.size() > 65536);
    // Well framed but unusable ACL data: no link, reserved flags, too long.
    ASSERT_TRUE(b_.send_acl(0x0EFE, 0, {1, 2, 3}));
    // The four unusable packets cover an unknown handle, boundary flag 3, a broadcast bit and 252
    // bytes against a buffer of 251.
    ASSERT_TRUE(b_.send_acl(hb, 3, {1, 2, 3}));
    // The upper four bits of the handle field hold the flags, and 0x4000 is the lower of the two
    // broadcast bits.
    ASSERT_TRUE(b_.send_raw(cat({{h4::kAcl}, le16(uint16_t(hb | 0x4000)), le16(1), {1}})));  // broadcast flag
    ASSERT_TRUE(b_.send_acl(hb, 0, Bytes(252, 0)));                                          // one more than the buffer
    EXPECT_TRUE(ok(b_, op::kReadBdAddr)) << "still answering";
    // There are eleven entries, so at least ten must have been counted.
    EXPECT_GE(cb_->malformed_count(), std::size(framing) - 1);
    // Bad input gets no answer, so a packet left over at b is itself a failure.
    for (const auto &p : b_.take_all()) ADD_FAILURE() << "unexpected packet, event 0x" << std::hex << int(p.code);
    for (const auto &p : a_.take_all()) EXPECT_NE(p.type, h4::kAcl) << "nothing relayed";
    // The link still works.
    ASSERT_TRUE(b_.send_acl(hb, 0, {9, 9}));
    auto d = a_.wait_acl();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->params, (Bytes{9, 9}));
}

TEST_F(LeSim, RandomInputNeverStopsTheController) {
    ASSERT_NO_FATAL_FAILURE(start("random"));
    // The random input goes through a third connection, which leaves a and b in a known state for
    // the check at the end.
    LeRawPeer c;
    ASSERT_TRUE(c.connect_to(server_->path()));
    ASSERT_TRUE(c.start());
    // Well-framed commands of every known opcode with random parameters of
    // random and of the right length, random ACL data, and random bytes.
    std::mt19937 rng(20261217);
    // Keeps the low 8 bits of each number. The generator has a fixed seed, so a failing run can be
    // repeated.
    auto byte = [&] { return uint8_t(rng()); };
    const uint16_t opcodes[] = {0x0406, 0x041D, 0x0C01, 0x0C2D, 0x1001, 0x1002, 0x1003, 0x1009, 0x1405,
                                0x2001, 0x2002, 0x2003, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x2010, 0x2011, 0x2012, 0x2013,
                                0x2016, 0x2017, 0x2018, 0x2019, 0x201A, 0x201B, 0x201C, 0x2022, 0xFC00,
                                0x0C63, 0x2023, 0x2024, 0x202A, 0x202F, 0x2030, 0x2031, 0x203A, 0x203B,
                                0x204A};
    // The parameter length for the opcode at the same position above. The static_assert notices a
    // missing entry but not a shifted one, so both lists must be changed together.
    const uint8_t lengths[] = {3, 2, 8,  3, 0, 0, 0, 0, 2,  8, 0,  0, 6,  15, 0, 32, 32, 1, 7, 2, 25, 0, 0,
                               0, 7, 7, 14, 2, 32, 0, 28, 18, 2, 0, 6, 3, 8, 0, 4, 0, 0, 2, 3, 0, 0, 0};
    static_assert(std::size(opcodes) == std::size(lengths));
    for (int i = 0; i < 3000; ++i) {
        Bytes raw;
        // Half of the packets are commands, a quarter ACL data and a quarter plain random bytes.
        switch (rng() % 4) {
            case 0:
            case 1: {
                size_t k = rng() % std::size(opcodes);
                // One time in three the length is random, 0 to 39, and otherwise the right one, so
                // that many commands get past the length check.
                Bytes params(rng() % 3 == 0 ? rng() % 40 : lengths[k]);
                for (auto &b : params) b = byte();
                // Limits the enable byte to 0 or 1. A fully random byte would be valid in 2 cases
                // out of 256, and advertising would hardly ever run.
                if (opcodes[k] == op::kLeSetAdvEnable && !params.empty()) params[0] &= 1;
                raw = command(opcodes[k], params);
                break;
            }
            case 2: {
                // Up to 299 bytes, so some packets exceed the default buffer of 251. The handle
                // and its flags are random as well.
                Bytes data(rng() % 300);
                for (auto &b : data) b = byte();
                raw = cat({{h4::kAcl}, le16(uint16_t(rng())), le16(uint16_t(data.size())), data});
                break;
            }
            default:
                raw.resize(rng() % 64);
                for (auto &b : raw) b = byte();
                break;
        }
        ASSERT_TRUE(c.send_raw(raw));
        // After each 100 packets, 30 times in all, a normal command must still be answered. Taking
        // the leftover packets then keeps them from piling up at the peer.
        if (i % 100 == 99) {
            ASSERT_TRUE(c.command(op::kReadBdAddr)) << "after " << i + 1 << " packets";
            c.take_all();
        }
    }
    EXPECT_EQ(c.malformed(), 0u) << "every answer well formed";
    // The air still works for the others.
    uint16_t ha = 0, hb = 0;
    ASSERT_NO_FATAL_FAILURE(connect(ha, hb));
}

TEST(LeSimProgram, OptionsAndServing) {
    struct Row {
        // args is the command line without the program name. env is the socket path from the
        // environment, which is used when --socket is missing.
        std::vector<std::string> args;
        const char *env;
        bool ok;
    };
    // The refused rows are a missing path, values out of range, an unknown word, an address of
    // five octets, a host setting without a value, an unknown option and text that is not a
    // number.
    const Row rows[] = {
        {{"--socket", "/tmp/x.sock"}, nullptr, true},
        {{}, "/tmp/env.sock", true},
        {{}, nullptr, false},
        {{"--socket", "/tmp/x", "--acl-len", "0"}, nullptr, false},
        {{"--socket", "/tmp/x", "--unknown", "maybe"}, nullptr, false},
        {{"--socket", "/tmp/x", "--address", "c0:11:22:33:44"}, nullptr, false},
        {{"--socket", "/tmp/x", "--time-scale", "0"}, nullptr, false},
        {{"--socket", "/tmp/x", "--host", "1:rssi"}, nullptr, false},
        {{"--socket", "/tmp/x", "--bogus", "1"}, nullptr, false},
        {{"--socket", "/tmp/x", "--event-mask", "0xFFFFFFFFFFFFFFFF"}, nullptr, true},
        {{"--socket", "/tmp/x", "--le-event-mask", "0x1g"}, nullptr, false},
        {{"--socket", "/tmp/x", "--le-features", "0x1001"}, nullptr, true},
        {{"--socket", "/tmp/x", "--le-features", "features"}, nullptr, false},
    };
    for (const auto &row : rows) {
        ProgramOptions o;
        std::string err;
        // Prints the last argument, which is the offending value in most of the refused rows.
        EXPECT_EQ(parse_options(row.args, row.env, o, err), row.ok) << (row.args.empty() ? "" : row.args.back());
    }
    ProgramOptions o;
    std::string err;
    ASSERT_TRUE(parse_options({"--socket", "/tmp/x", "--acl-len", "27", "--time-scale", "10", "--host",
                               "1:address=c0:11:22:33:44:55,unknown=complete,adv-sets=3,max-adv-data-len=1650"},
                              "/tmp/ignored", o, err))
        << err;
    // The option wins over the path from the environment.
    EXPECT_EQ(o.socket_path, "/tmp/x");
    EXPECT_EQ(o.time_scale, 10u);
    EXPECT_EQ(o.defaults.acl_len, 27);
    ASSERT_TRUE(o.hosts.count(1));
    EXPECT_EQ(o.hosts[1].acl_len, 27) << "per-host settings start from the common ones";
    // Text has the highest octet first and storage the lowest, so c0 ends up at index 5.
    EXPECT_EQ(o.hosts[1].address, (Address{0x55, 0x44, 0x33, 0x22, 0x11, 0xC0}));
    EXPECT_TRUE(o.hosts[1].unknown_as_complete);
    EXPECT_EQ(o.hosts[1].adv_sets, 3);
    EXPECT_EQ(o.hosts[1].max_adv_data_len, 1650);
    ASSERT_TRUE(parse_options({"--socket", "/tmp/x", "--le-features", "0x1001"}, nullptr, o, err)) << err;
    // The number is split low byte first: 0x1001 becomes 01 10, and the other six bytes are zero.
    EXPECT_EQ(o.defaults.le_features, (std::array<uint8_t, 8>{0x01, 0x10, 0, 0, 0, 0, 0, 0}));

    // The program serves connections until it is stopped.
    const std::string path = socket_path("program");
    std::atomic<bool> stop{false};
    int rc = -1;
    // rc is written by the thread and read after join(), so it needs no lock. The stop flag is
    // shared while the program runs and therefore atomic.
    std::thread prog([&] { rc = run_program({"--socket", path, "--host", "0:credits=2"}, nullptr, stop); });
    LeRawPeer p;
    // The socket appears some time after the thread starts, so connecting is tried up to 200 times
    // with pauses of 50 ms, about 10 s.
    for (int i = 0; i < 200 && !p.connect_to(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto ans = p.command(op::kReset);
    // Two credits show that the setting for host 0 reached the first connection.
    EXPECT_TRUE(ans && ans->credits == 2);
    stop = true;
    prog.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(p.wait_hangup());
}


// ---- resolving list and privacy ----

using Irk = std::array<uint8_t, 16>;

// Thirty-nine bytes: type, identity address, the peer's key and the local key, 1 + 6 + 16 + 16.
// Swapping the last two keys would still be accepted but would resolve nothing.
Bytes add_resolving(uint8_t type, const Address &id, const Irk &peer, const Irk &local) {
    return cat({{type}, addr_bytes(id), Bytes(peer.begin(), peer.end()), Bytes(local.begin(), local.end())});
}

TEST_F(LeSim, ResolvingListCommandsAnswerAsTheCoreDescribes) {
    Settings b;
    b.resolving_list_size = 2;
    ASSERT_NO_FATAL_FAILURE(start("resolving", b));
    const Address p1{1, 2, 3, 4, 5, 0xC6}, p2{2, 2, 3, 4, 5, 0xC6}, p3{3, 2, 3, 4, 5, 0xC6};
    // The first byte is 1 and the other fifteen are 0, so the key is not the all-zero one.
    const Irk k{1};
    // Returns the status as a number, or -1 if no answer came, which equals none of the expected
    // values.
    auto status_of = [&](uint16_t op, const Bytes &p) {
        auto a = b_.command(op, p);
        return a ? int(a->status) : -1;
    };
    EXPECT_EQ(status_of(op::kLeAddToResolvingList, add_resolving(1, p1, k, k)), 0);
    EXPECT_EQ(status_of(op::kLeAddToResolvingList, add_resolving(1, p1, k, k)), status::kInvalidParams)
        << "an identity already listed";
    // Identity types are 0 for public and 1 for random. This is refused before p2 is stored, since
    // adding p2 with type 1 succeeds next.
    EXPECT_EQ(status_of(op::kLeAddToResolvingList, add_resolving(2, p2, k, k)), status::kInvalidParams);
    EXPECT_EQ(status_of(op::kLeAddToResolvingList, add_resolving(1, p2, k, k)), 0);
    // p1 and p2 fill the two places, and the refused attempts took none.
    EXPECT_EQ(status_of(op::kLeAddToResolvingList, add_resolving(1, p3, k, k)), 0x07) << "full";
    EXPECT_EQ(status_of(op::kLeRemoveFromResolvingList, cat({{1}, addr_bytes(p3)})), status::kUnknownConnection);
    EXPECT_EQ(status_of(op::kLeSetPrivacyMode, cat({{1}, addr_bytes(p3), {1}})), status::kUnknownConnection);
    EXPECT_EQ(status_of(op::kLeSetPrivacyMode, cat({{1}, addr_bytes(p2), {1}})), 0);
    EXPECT_EQ(status_of(op::kLeSetRpaTimeout, le16(0)), status::kInvalidParams);
    EXPECT_EQ(status_of(op::kLeSetRpaTimeout, le16(1)), 0);
    // While resolution is on and the controller scans, the list stays.
    EXPECT_EQ(status_of(op::kLeSetAddressResolution, {1}), 0);
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(0)));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 0}));
    EXPECT_EQ(status_of(op::kLeRemoveFromResolvingList, cat({{1}, addr_bytes(p1)})), status::kDisallowed);
    EXPECT_EQ(status_of(op::kLeClearResolvingList, {}), status::kDisallowed);
    EXPECT_EQ(status_of(op::kLeSetAddressResolution, {0}), status::kDisallowed);
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {0, 0}));
    // Resolution is still on but the scan has ended, and that is enough for the list to be changed
    // again.
    EXPECT_EQ(status_of(op::kLeRemoveFromResolvingList, cat({{1}, addr_bytes(p1)})), 0);
    const auto rl = cb_->resolving_list();
    ASSERT_EQ(rl.size(), 1u);
    EXPECT_EQ(rl[0].identity, p2);
    // The mode set for p2 while both entries were listed has survived the removal of p1.
    EXPECT_EQ(rl[0].privacy_mode, 1);
    EXPECT_TRUE(cb_->resolution_enabled());
    EXPECT_EQ(status_of(op::kLeClearResolvingList, {}), 0);
    EXPECT_TRUE(cb_->resolving_list().empty());
}

// A advertises with own type 3 towards a listed peer: a resolvable address
// of the entry's local IRK, renewed after the (scaled) time-out; B, with
// A listed and resolution on, reports A by its identity; without the entry
// (or with a zero local IRK) A falls back to its random address.
TEST_F(LeSim, ControllerMadeAddressesResolveToTheIdentity) {
    ASSERT_NO_FATAL_FAILURE(start("rpa"));
    // The renewal time is given in seconds, so 1 s becomes 10 ms, and the advertising interval
    // shrinks from 20 ms to 0.2 ms.
    server_->air().set_time_scale(100);
    const Address a_static{0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
    const Irk irk_a{0xA1, 0xA2, 0xA3}, irk_b{0xB1};
    ASSERT_TRUE(ok(a_, op::kLeSetRandomAddress, addr_bytes(a_static)));
    // Fallback first: no entry.
    ASSERT_TRUE(ok(a_, op::kLeSetAdvParams, adv_params(0, 3)));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    // The address is chosen when the advertising is sent, not when the command is answered, so the
    // test polls for it, for up to about a second.
    for (int i = 0; i < 200 && !ca_->last_air_address(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ca_->last_air_address(), (std::pair<uint8_t, Address>{1, a_static}));
    // Advertising stops before the list and the resolution setting are changed, as both are locked
    // while it is in use.
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {0}));
    // A's entry for the peer of its advertising parameters (all zero here).
    ASSERT_TRUE(ok(a_, op::kLeAddToResolvingList, add_resolving(0, Address{}, Irk{}, irk_a)));
    ASSERT_TRUE(ok(a_, op::kLeSetRpaTimeout, le16(1)));  // 10 ms scaled
    ASSERT_TRUE(ok(a_, op::kLeSetAddressResolution, {1}));
    // B lists A's identity with A's IRK.
    ASSERT_TRUE(ok(b_, op::kLeAddToResolvingList, add_resolving(1, a_static, irk_a, irk_b)));
    ASSERT_TRUE(ok(b_, op::kLeSetAddressResolution, {1}));
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(0)));
    ASSERT_TRUE(ok(a_, op::kLeSetAdvEnable, {1}));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 0}));
    auto r = b_.wait_le(sub::kAdvertisingReport);
    // Nine bytes reach to the end of the address: number of reports, event type, address type and
    // six for the address.
    ASSERT_TRUE(r && r->size() >= 9);
    EXPECT_EQ((*r)[2], 3) << "a random identity, resolved";
    EXPECT_EQ(Bytes(r->begin() + 3, r->begin() + 9), addr_bytes(a_static));
    const auto first = ca_->last_air_address();
    ASSERT_TRUE(first);
    // Index 5 is the highest octet. Its top two bits are 01 in a resolvable address and 11 in a
    // static one such as a_static, where 0xC6 gives 3.
    EXPECT_EQ(first->second[5] >> 6, 1);
    EXPECT_TRUE(resolves(irk_a, first->second));
    std::optional<std::pair<uint8_t, Address>> later = first;
    // Ends as soon as the address changes, or after 200 rounds of 5 ms. Both addresses must
    // resolve with the same key though they differ.
    for (int i = 0; i < 200 && later == first; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        later = ca_->last_air_address();
    }
    EXPECT_NE(later, first) << "renewed after the time-out";
    EXPECT_TRUE(resolves(irk_a, later->second));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {0, 0}));
}

// Network privacy (the default) ignores a listed peer with an IRK that
// shows its identity; device privacy accepts it.
TEST_F(LeSim, PrivacyModeDecidesWhetherAnIdentityIsHeard) {
    ASSERT_NO_FATAL_FAILURE(start("privacy_mode"));
    server_->air().set_time_scale(100);
    ASSERT_NO_FATAL_FAILURE(advertise(a_, 3, {0x02, 0x01, 0x06}));
    // The peer key is not zero, which is what makes the identity address suspect. The local key is
    // zero, as b does not advertise here.
    ASSERT_TRUE(ok(b_, op::kLeAddToResolvingList, add_resolving(0, ca_->address(), Irk{7}, Irk{})));
    ASSERT_TRUE(ok(b_, op::kLeSetAddressResolution, {1}));
    ASSERT_TRUE(ok(b_, op::kLeSetScanParams, scan_params(0)));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 0}));
    // At an interval of 0.2 ms hundreds of advertising events fall into these 200 ms, so the
    // silence comes from the privacy mode and not from timing.
    EXPECT_FALSE(b_.wait_le(sub::kAdvertisingReport, std::chrono::milliseconds(200))) << "network privacy";
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {0, 0}));
    // The scan and then the resolution are switched off for the change of mode, and both are
    // switched on again afterwards.
    ASSERT_TRUE(ok(b_, op::kLeSetAddressResolution, {0}));
    ASSERT_TRUE(ok(b_, op::kLeSetPrivacyMode, cat({{0}, addr_bytes(ca_->address()), {1}})));
    ASSERT_TRUE(ok(b_, op::kLeSetAddressResolution, {1}));
    ASSERT_TRUE(ok(b_, op::kLeSetScanEnable, {1, 0}));
    auto r = b_.wait_le(sub::kAdvertisingReport);
    ASSERT_TRUE(r && r->size() >= 9);
    // Type 0 is a plain public address. A resolved one would be reported as 2 or 3, so a was heard
    // under the identity it really sent.
    EXPECT_EQ((*r)[2], 0);
    EXPECT_EQ(Bytes(r->begin() + 3, r->begin() + 9), addr_bytes(ca_->address()));
}

}  // namespace
}  // namespace le::sim_ctrl
