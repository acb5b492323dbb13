// The behavioural controller, driven by a raw host over a socketpair.
#include <gtest/gtest.h>

#include "sle_sim_controller.h"
#include "sle_sim_test_host.h"

namespace sle::sim {
namespace {

using test::RawHost;
using Bytes = std::vector<uint8_t>;

// The left operand is taken by value and extended. Bytes{0x05, 0} + Bytes(13, 0) gives a two-byte
// handle and 13 zero bytes, 15 in all, the length command 0x1807 needs.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr Address kAddress{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
constexpr Address kPeer{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// The numeric settings differ from one another, so an answer that reads the wrong field or swaps
// two shows up in the bytes. Two-byte values have unequal halves: 0x012C must come out as 2C 01.
Settings distinctive() {
    Settings s;
    s.address = kAddress;
    s.acb_data_len = 0x012C;
    s.acb_buffers = 5;
    s.icb_data_len = 0x0028;
    s.icb_buffers = 2;
    s.credits = 3;
    s.max_announce_data_len = 0x01F2;
    s.announce_sets = 6;
    s.accept_filter_list_size = 12;
    s.crypto_algorithms = {0x01, 0x02, 0x03, 0x04};
    return s;
}

// Each test gets a fresh controller with a host on the other end of its socket pair. Tests look at
// both sides: the packets the host reads, and the controller's own state and record through ctrl.
class Behaviour : public ::testing::Test {
 protected:
    void SetUp() override { start(distinctive()); }
    void start(Settings s) {
        auto [c, fd] = Controller::on_socketpair(std::move(s));
        ctrl = std::move(c);
        host = std::make_unique<RawHost>(fd);
    }
    // Every answer packet to one command, in order; count is what the command gives.
    std::vector<Packet> answers(uint16_t opcode, Bytes params, size_t count) {
        // A failed send or a missing packet ends the collection early, so the shorter list fails
        // the comparison. Packets beyond count stay unread and would be taken for the answer to
        // the next command.
        std::vector<Packet> out;
        if (!host->send_command(opcode, std::move(params))) return out;
        for (size_t i = 0; i < count; ++i) {
            auto p = host->next();
            if (!p) break;
            out.push_back(*p);
        }
        return out;
    }
    // When nothing comes the result is a default Packet, which fails a comparison. Tests
    // interested in the status alone use params.at(3), the byte after the credits at index 2; at()
    // throws if the packet is too short for it.
    Packet answer(uint16_t opcode, Bytes params = {}) {
        auto a = answers(opcode, std::move(params), 1);
        return a.empty() ? Packet{} : a[0];
    }
    // Puts a link straight into the controller's state, with no connection procedure. Expected
    // events below use these values: 0x0BAD is read back as AD 0B, 0x0102 as 02 01.
    void add_link(uint16_t handle) {
        Link l;
        l.handle = handle;
        l.peer = kPeer;
        l.info.version = 2;
        l.info.company_id = 0x0BAD;
        l.info.subversion = 0x0102;
        l.info.features = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        ctrl->add_link(l);
    }

    // Declared before host and so destroyed after it, as members go in reverse order.
    std::unique_ptr<Controller> ctrl;
    std::unique_ptr<RawHost> host;
};

Packet cc(uint16_t op, uint8_t credits, uint8_t st, Bytes values = {}) {
    return command_complete(op, credits, st, values);
}
Packet cs(uint16_t op, uint8_t credits, uint8_t st) { return command_status(op, credits, st); }

// The reads a host makes while it enables, with the answers from the settings.
TEST_F(Behaviour, EnableReadsAnswerFromTheSettings) {
    struct Case {
        uint16_t opcode;
        Bytes values;
    } cases[] = {
        {0x0C06, {0xF2, 0x01}},
        {0x040A, {12}},
        {0x0406, {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        {0x1C07, {0x01, 0x02, 0x03, 0x04}},
        {0x0402, {0x2C, 0x01, 5, 0x28, 0x00, 2}},
        {0x0C07, {6}},
    };
    for (const auto &c : cases) EXPECT_EQ(answer(c.opcode), cc(c.opcode, 3, 0, c.values)) << std::hex << c.opcode;
    // The controller records a command before it answers it, so once the last answer has been read
    // the list is complete and in sending order.
    EXPECT_EQ(ctrl->commands(), (std::vector<uint16_t>{0x0C06, 0x040A, 0x0406, 0x1C07, 0x0402, 0x0C07}));
}

TEST_F(Behaviour, SetPublicAddressIsReadBack) {
    EXPECT_EQ(answer(0x0405, {kPeer.begin(), kPeer.end()}), cc(0x0405, 3, 0));
    EXPECT_EQ(answer(0x0406), cc(0x0406, 3, 0, {kPeer.begin(), kPeer.end()}));
    EXPECT_EQ(ctrl->address(), kPeer);
}

TEST_F(Behaviour, ResetAnswersAndReturnsToPowerOnState) {
    // Three kinds of state are set up first: a link, an enabled announce set and an accept filter
    // entry. The ASSERTs stop the test if that fails, since the checks after the reset would then
    // prove nothing.
    add_link(7);
    Bytes params(49, 0);
    params[0] = 1;
    ASSERT_EQ(answer(0x0C02, params).params.at(3), 0);
    ASSERT_EQ(answer(0x0C05, {1, 1, 0, 0, 0}), cc(0x0C05, 3, 0));
    ASSERT_EQ(answer(0x040C, {kPeer.begin(), kPeer.end()}), cc(0x040C, 3, 0));

    EXPECT_EQ(answer(0x0408), cc(0x0408, 3, 0));
    EXPECT_FALSE(ctrl->link(7));
    // The commands that worked before the reset are now refused because what they name is gone.
    EXPECT_EQ(answer(0x0C05, {1, 1, 0, 0, 0}), cc(0x0C05, 3, status::kUnknownAnnounceSet));
    EXPECT_EQ(answer(0x040D, {kPeer.begin(), kPeer.end()}), cc(0x040D, 3, status::kInvalidParams));
}

// Commands on a link: the first answer, then the command's own event.
TEST_F(Behaviour, LinkCommandsAnswerWithTheirEvents) {
    // The cases share one link and run in table order. 0x1403 disconnects it and so has to stay
    // last; a case after it would find no link.
    add_link(0x0010);
    // expect holds the first answer and what follows it. Events are not plain echoes: the 0x1807
    // case offers 0x0008 and 0x000C and the event reports 0x000C, and the disconnect sends 0x13
    // while its event carries 0x16.
    struct Case {
        uint16_t opcode;
        Bytes params;
        std::vector<Packet> expect;
    } cases[] = {
        {0x1801, {0x10, 0x00}, {cs(0x1801, 3, 0), event(0x1801, {0, 0x10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}},
        {0x1802, {0x10, 0x00}, {cs(0x1802, 3, 0), event(0x1802, {0, 0x10, 0, 2, 0xAD, 0x0B, 0x02, 0x01})}},
        {0x1806,
         {0x10, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
         {cs(0x1806, 3, 0), event(0x1806, {0, 0x10, 0, 1, 2, 3, 4, 5, 6, 7, 8})}},
        {0x1811, {0x10, 0x00, 0x20, 0x00, 4}, {cs(0x1811, 3, 0), event(0x1811, {0, 0x10, 0, 0x20, 0, 4})}},
        {0x18FF, {0x10, 0x00, 1, 0x03, 0x00, 0, 0}, {cs(0x18FF, 3, 0), event(0x0013, {0x10, 0, 0, 1, 0})}},
        {0x1807,
         {0x10, 0x00, 0x08, 0x00, 0x0C, 0x00, 0, 0, 0, 0x02, 0x00, 0xF4, 0x01, 0, 0},
         {cs(0x1807, 3, 0), event(0x1807, {0, 0x10, 0, 0x0C, 0, 0, 0, 0, 0x02, 0, 0xF4, 0x01})}},
        {0x1808,
         {0x10, 0x00, 0, 0x06, 0x00, 0x06, 0x00, 0, 0, 0, 0x00, 0x00, 0xF4, 0x01, 0, 0},
         {cc(0x1808, 3, 0), event(0x1807, {0, 0x10, 0, 0x06, 0, 0, 0, 0, 0, 0, 0xF4, 0x01})}},
        {0x1804, {0x10, 0x00, 0xFB, 0x00}, {cc(0x1804, 3, 0, {0x10, 0}), event(0x0003, {0x10, 0, 0xFB, 0, 27, 0})}},
        {0x180C, {0x10, 0x00}, {cc(0x180C, 3, 0, {0x10, 0, uint8_t(-40)})}},
        {0x180A, {0x10, 0x00, 2}, {cc(0x180A, 3, 0)}},
        {0x1C03, Bytes{0x10, 0x00} + Bytes(19, 0), {cs(0x1C03, 3, 0)}},
        {0x1C06, {0x10, 0x00}, {cc(0x1C06, 3, 0, {0x10, 0})}},
        {0x1812, {0x10, 0x00, 0x01, 0x00, 2, 0xAA, 0xBB}, {cc(0x1812, 3, 0, {0x10, 0, 0, 0})}},
        {0x1403, {0x10, 0x00, 0x13}, {cs(0x1403, 3, 0), event(0x0005, {0, 0x10, 0, 0x16})}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(answers(c.opcode, c.params, c.expect.size()), c.expect) << std::hex << c.opcode;
    EXPECT_FALSE(ctrl->link(0x0010)) << "disconnect removes the link";
}

TEST_F(Behaviour, LinkCommandsForAnUnknownHandleAreRefused) {
    // Handle 5 is never added. The parameters have their full length, so the refusal comes from
    // the link lookup and not from the length check.
    const std::vector<std::pair<uint16_t, Bytes>> status_first = {{0x1801, {0x05, 0}},
                                                                  {0x1802, {0x05, 0}},
                                                                  {0x1403, {0x05, 0, 0x13}},
                                                                  {0x1806, {0x05, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
                                                                  {0x1811, {0x05, 0, 1, 0, 1}},
                                                                  {0x18FF, {0x05, 0, 1, 0, 0, 0, 0}},
                                                                  {0x1807, Bytes{0x05, 0} + Bytes(13, 0)},
                                                                  {0x1C03, Bytes{0x05, 0} + Bytes(19, 0)}};
    for (const auto &[op, params] : status_first)
        EXPECT_EQ(answer(op, params), cs(op, 3, status::kUnknownConnection)) << std::hex << op;
    const std::vector<std::pair<uint16_t, Bytes>> complete = {{0x180A, {0x05, 0, 1}},
                                                              {0x0410, Bytes{0x05, 0} + Bytes(47, 0)},
                                                              {0x0411, {0x05, 0, 1}},
                                                              {0x1812, {0x05, 0, 1, 0, 0}}};
    for (const auto &[op, params] : complete)
        EXPECT_EQ(answer(op, params), cc(op, 3, status::kUnknownConnection)) << std::hex << op;
    // The encryption-request replies name the handle they were for.
    for (const auto &[op, params] :
         std::vector<std::pair<uint16_t, Bytes>>{{0x1C06, {0x05, 0}}, {0x1C05, Bytes{0x05, 0} + Bytes(18, 0)}})
        EXPECT_EQ(answer(op, params), cc(op, 3, status::kUnknownConnection, {0x05, 0})) << std::hex << op;
}

TEST_F(Behaviour, CreateConnectionWaitsUntilCancelled) {
    // Byte 2 is the peer's address type and bytes 3 to 8 its address; the connection event after
    // the cancel has to name the same two.
    Bytes params(27, 0);
    params[2] = 1;
    std::copy(kPeer.begin(), kPeer.end(), params.begin() + 3);
    EXPECT_EQ(answer(0x1401, params), cs(0x1401, 3, 0));
    EXPECT_EQ(answer(0x1401, params), cs(0x1401, 3, status::kDisallowed)) << "one attempt at a time";
    Link failed;
    failed.peer_type = 1;
    failed.peer = kPeer;
    // Cancelling gives two packets in this order: the answer to the cancel itself, then the
    // connection event that ends the pending attempt with a failure status.
    EXPECT_EQ(answers(0x1402, {}, 2),
              (std::vector<Packet>{cc(0x1402, 3, 0), connection_event(status::kUnknownConnection, failed)}));
    EXPECT_EQ(connection_event(0, failed).params.size(), 30u);
    EXPECT_EQ(answer(0x1402), cc(0x1402, 3, status::kDisallowed)) << "nothing left to cancel";
}

TEST_F(Behaviour, AcceptFilterListKeepsItsSize) {
    // Size 2 makes the limit quick to reach: address 1 takes the first place, its repeat is
    // refused without taking another, 2 takes the second and 3 finds the list full.
    ctrl->update_settings([](Settings &s) { s.accept_filter_list_size = 2; });
    EXPECT_EQ(answer(0x040C, {1, 0, 0, 0, 0, 0}).params.at(3), 0);
    EXPECT_EQ(answer(0x040C, {1, 0, 0, 0, 0, 0}).params.at(3), status::kInvalidParams) << "already listed";
    EXPECT_EQ(answer(0x040C, {2, 0, 0, 0, 0, 0}).params.at(3), 0);
    EXPECT_EQ(answer(0x040C, {3, 0, 0, 0, 0, 0}).params.at(3), status::kMemoryFull);
    EXPECT_EQ(answer(0x040D, {1, 0, 0, 0, 0, 0}).params.at(3), 0);
    EXPECT_EQ(answer(0x040D, {1, 0, 0, 0, 0, 0}).params.at(3), status::kInvalidParams);
    EXPECT_EQ(answer(0x040B).params.at(3), 0);
    EXPECT_EQ(answer(0x040D, {2, 0, 0, 0, 0, 0}).params.at(3), status::kInvalidParams) << "cleared";
}

// Parameters for 0x0C03 and 0x0C04: set handle, operation, length, then len filler bytes. The
// length goes into one byte, so len must not exceed 255.
Bytes fragment(uint8_t handle, uint8_t operation, size_t len) {
    Bytes b{handle, operation, uint8_t(len)};
    b.resize(3 + len, 0x5A);
    return b;
}

TEST_F(Behaviour, AnnounceSetsFollowTheirCommands) {
    // The settings allow 6 sets, so handles run from 0 to 5 and 6 is the first one refused.
    Bytes params(49, 0);
    params[0] = 6;
    EXPECT_EQ(answer(0x0C02, params).params.at(3), status::kMemoryFull) << "handle beyond the number of sets";
    params[0] = 2;
    EXPECT_EQ(answer(0x0C02, params), cc(0x0C02, 3, 0, {0}));
    // Set 3 is within the limit but was not created, which gives a different status from a handle
    // out of range.
    EXPECT_EQ(answer(0x0C03, fragment(3, 3, 10)).params.at(3), status::kUnknownAnnounceSet);

    // The steps build on one another, so their order matters. A last fragment closes the data,
    // which is why the middle one after it is refused, and the set has to be disabled before it
    // can be removed.
    struct Step {
        uint16_t opcode;
        Bytes params;
        uint8_t expect;
    } steps[] = {
        {0x0C03, fragment(2, 1, 251), 0},                      // first
        {0x0C03, fragment(2, 0, 251), 0},                      // middle
        {0x0C03, fragment(2, 2, 98), 0},                       // last
        {0x0C03, fragment(2, 0, 10), status::kInvalidParams},  // middle without a first
        {0x0C04, fragment(2, 2, 10), status::kInvalidParams},  // last without a first
        {0x0C04, fragment(2, 3, 31), 0},                       // complete
        {0x0C03, {2, 3, 5, 1, 2}, status::kInvalidParams},     // fragment length disagrees
        {0x0C05, {1, 2, 0, 0, 0}, 0},                          // enable
        {0x0C02, params, status::kDisallowed},                 // parameters of an enabled set
        {0x0C08, {2}, status::kDisallowed},                    // remove an enabled set
        {0x0C09, {}, status::kDisallowed},                     // clear with an enabled set
        {0x0C05, {0, 2, 0, 0, 0}, 0},                          // disable
        {0x0C08, {2}, 0},                                      // remove
        {0x0C08, {2}, status::kUnknownAnnounceSet},            // gone
        {0x0C09, {}, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(answer(steps[i].opcode, steps[i].params).params.at(3), steps[i].expect) << "step " << i;

    // Set 2 was removed above, so it is created afresh. A complete fragment of 31 bytes passed
    // earlier; with the maximum lowered to 31, 32 bytes are one too many.
    ctrl->update_settings([](Settings &s) { s.max_announce_data_len = 31; });
    ASSERT_EQ(answer(0x0C02, params).params.at(3), 0);
    EXPECT_EQ(answer(0x0C03, fragment(2, 3, 32)).params.at(3), status::kInvalidParams) << "over the maximum length";
}

TEST_F(Behaviour, SeekParametersAndEnable) {
    // Lengths here are 3 bytes in front and 5 for each entry, so 8 bytes hold one entry and 13
    // hold two. The 9-byte command fits neither and is refused.
    EXPECT_EQ(answer(0x1001, {0, 0, 1, 1, 0x60, 0, 0x30, 0}), cc(0x1001, 3, 0));
    EXPECT_EQ(answer(0x1001, {0, 0, 1, 1, 1, 0x60, 0, 0x60, 0, 0x30, 0, 0x30, 0}), cc(0x1001, 3, 0)) << "two entries";
    EXPECT_EQ(answer(0x1001, {0, 0, 1, 1, 0x60, 0, 0x30, 0, 0}), cc(0x1001, 3, status::kInvalidParams));
    // Seeking is on from here until the 0x1002 whose first byte is 0.
    EXPECT_EQ(answer(0x1002, {1, 0}), cc(0x1002, 3, 0));
    EXPECT_EQ(answer(0x1001, {0, 0, 1, 1, 0x60, 0, 0x30, 0}), cc(0x1001, 3, status::kDisallowed)) << "while seeking";
    EXPECT_EQ(answer(0x1002, {0, 0}), cc(0x1002, 3, 0));
}

TEST_F(Behaviour, SecurityAndGeneralCommands) {
    // The first 16 bytes are the key 00 01 to 0F and the next 16 the plaintext 00 11 to FF. This
    // is the AES-128 example of FIPS 197, so the expected ciphertext is independent of the
    // controller's code.
    Bytes block(33, 0);
    for (int i = 0; i < 16; ++i) {
        block[i] = uint8_t(i);
        block[16 + i] = uint8_t(i * 0x11);
    }
    EXPECT_EQ(answer(0x1C01, block),
              cc(0x1C01, 3, 0,
                 {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a}));
    EXPECT_EQ(answer(0x040E), cc(0x040E, 3, 0, Bytes(21, 0)));
    EXPECT_EQ(answer(0x0412), cc(0x0412, 3, 0, {1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(answer(0x0483), cc(0x0483, 3, status::kDisallowed, {0, 0, 0})) << "no test running";
    // One test at a time: 0x0482 starts one, 0x0481 is refused meanwhile and 0x0483 ends it.
    EXPECT_EQ(answer(0x0482, Bytes(12, 0)), cc(0x0482, 3, 0));
    EXPECT_EQ(answer(0x0481, Bytes(6, 0)), cc(0x0481, 3, status::kDisallowed)) << "a test is running";
    EXPECT_EQ(answer(0x0483), cc(0x0483, 3, 0, {0, 0, 0}));
    EXPECT_EQ(answer(0x0408), cc(0x0408, 3, 0));
}

TEST_F(Behaviour, WrongLengthsAndUnknownCommandsAreRefused) {
    // 0x0402 takes no parameters, so a single extra byte is already too long.
    EXPECT_EQ(answer(0x0402, {0}), cc(0x0402, 3, status::kInvalidParams));
    EXPECT_EQ(answer(0x0405, {1, 2, 3}), cc(0x0405, 3, status::kInvalidParams));
    EXPECT_EQ(answer(0x1401, Bytes(26, 0)), cs(0x1401, 3, status::kInvalidParams));
    // The fifth byte announces 5 payload bytes and one follows. No link 0x10 exists in this test,
    // so getting kInvalidParams and not kUnknownConnection shows that lengths are checked before
    // the handle.
    EXPECT_EQ(answer(0x1812, {0x10, 0, 1, 0, 5, 1}), cc(0x1812, 3, status::kInvalidParams))
        << "payload length disagrees";
    EXPECT_EQ(answer(0x7777), cc(0x7777, 3, status::kUnknownCommand));
    EXPECT_EQ(ctrl->address(), kAddress) << "a refused set public address changes nothing";
}

// Every command that reads its parameters, one byte short of what it reads:
// refused in its own answer form, nothing read past the end.
TEST_F(Behaviour, EveryCommandShortOfItsParametersIsRefused) {
    add_link(0);  // a zero handle would otherwise find nothing and hide a read
    // needs is the fewest bytes the command accepts: 0x1812 needs 5 even with an empty payload.
    struct Case {
        uint16_t opcode;
        size_t needs;
        bool status_first;
    } cases[] = {
        {0x0405, 6, false},  {0x040C, 6, false}, {0x040D, 6, false},  {0x040F, 2, false},  {0x0410, 49, false},
        {0x0411, 3, false},  {0x0481, 6, false}, {0x0482, 12, false}, {0x0C02, 49, false}, {0x0C03, 3, false},
        {0x0C04, 3, false},  {0x0C05, 5, false}, {0x0C08, 1, false},  {0x1001, 8, false},  {0x1002, 2, false},
        {0x1401, 27, true},  {0x1403, 3, true},  {0x1801, 2, true},   {0x1802, 2, true},   {0x1804, 4, false},
        {0x1806, 10, true},  {0x1807, 15, true}, {0x1808, 16, false}, {0x180A, 3, false},  {0x180C, 2, false},
        {0x1811, 5, true},   {0x1812, 5, false}, {0x18FF, 7, true},   {0x1C01, 33, false}, {0x1C03, 21, true},
        {0x1C05, 20, false}, {0x1C06, 2, false},
    };
    for (const auto &c : cases) {
        const Packet refused =
            c.status_first ? cs(c.opcode, 3, status::kInvalidParams) : cc(c.opcode, 3, status::kInvalidParams);
        // The parameters are zero filled and one byte short; for 0x0C08, which needs 1, that is an
        // empty list.
        EXPECT_EQ(answer(c.opcode, Bytes(c.needs - 1, 0)), refused) << std::hex << c.opcode;
    }
    // Zero-filled parameters name handle 0, so a disconnect that went ahead would have removed
    // this link.
    EXPECT_TRUE(ctrl->link(0)) << "no refused command acted";
    EXPECT_EQ(ctrl->address(), kAddress);
}

TEST_F(Behaviour, DataOnALinkComesBackAsCompletedPackets) {
    add_link(3);
    ASSERT_TRUE(host->send_raw(encode(acb(9, 0, {1, 2, 3}))));         // unknown handle: dropped
    // The limit is the setting 0x012C, 300 bytes: 301 is dropped and 300 passes.
    ASSERT_TRUE(host->send_raw(encode(acb(3, 1, Bytes(0x012D, 0)))));  // over the buffer length: dropped
    ASSERT_TRUE(host->send_raw(encode(acb(3, 1, Bytes(0x012C, 0)))));
    // A dropped packet earns no completion, so the first event read belongs to the third packet.
    EXPECT_EQ(host->next(), event(NOX_EVT_COMPLETED_PACKETS, {3, 0, 1}));
    // The record also keeps packets that the controller dropped, hence 3, with the accepted one
    // last.
    auto w = ctrl->written();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2].packet.boundary(), 1);
}

// The host's records as the air carries them: fragments rejoined by boundary
// flag; completions held back come in order once released.
TEST_F(Behaviour, RecordsRejoinAndHeldCompletionsComeOnRelease) {
    add_link(3);
    ctrl->hold_completed(true);
    // Flag 0 is a whole record, 1 a first fragment, 2 a middle and 3 a last one. The first packet
    // is a record by itself and the next three join into 3 4 5 6.
    ASSERT_TRUE(host->send_raw(encode(acb(3, 0, {1, 2}))));
    ASSERT_TRUE(host->send_raw(encode(acb(3, 1, {3}))));
    ASSERT_TRUE(host->send_raw(encode(acb(3, 2, {4}))));
    ASSERT_TRUE(host->send_raw(encode(acb(3, 3, {5, 6}))));
    ASSERT_TRUE(host->send_raw(encode(acb(3, 1, {7}))));  // still open: not a record
    // Sending returns before the controller has dealt with a packet, so the test waits until five
    // are handled before it looks at the record.
    ASSERT_TRUE(ctrl->wait_written(5, test::kWait));
    EXPECT_EQ(ctrl->written_records(3), (std::vector<Bytes>{{1, 2}, {3, 4, 5, 6}}));
    EXPECT_TRUE(ctrl->written_records(4).empty());
    EXPECT_FALSE(host->next(std::chrono::milliseconds(200))) << "completions are held";
    ctrl->hold_completed(false);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(host->next(), event(NOX_EVT_COMPLETED_PACKETS, {3, 0, 1})) << i;
}

// A record injected for the host is cut into fragments of the buffer length.
TEST_F(Behaviour, InjectedRecordIsCutToTheBufferLength) {
    Bytes rec(0x012C * 2 + 1);
    // i * 7 repeats after 256 bytes, not after 300, so the fragments of 300, 300 and 1 bytes start
    // with 0, 52 and 104, and a cut at the wrong place would not match.
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = uint8_t(i * 7);
    ASSERT_TRUE(ctrl->inject_record(4, rec));
    EXPECT_EQ(host->next(), acb(4, 1, Bytes(rec.begin(), rec.begin() + 0x012C)));
    EXPECT_EQ(host->next(), acb(4, 2, Bytes(rec.begin() + 0x012C, rec.begin() + 0x0258)));
    EXPECT_EQ(host->next(), acb(4, 3, Bytes(rec.begin() + 0x0258, rec.end())));
    // A record that fits goes out whole, with flag 0 instead of 1.
    ASSERT_TRUE(ctrl->inject_record(4, Bytes{9}));
    EXPECT_EQ(host->next(), acb(4, 0, {9}));
}

// Controller data completes with the handle and a running data index.
TEST_F(Behaviour, ControllerDataIndexCounts) {
    add_link(0x10);
    // The last two values are the index, low byte first: 0 for the first command and 1 for the
    // second, which counts although its payload is empty.
    EXPECT_EQ(answer(0x1812, {0x10, 0, 1, 0, 1, 0xAA}), command_complete(0x1812, 3, 0, Bytes{0x10, 0, 0, 0}));
    EXPECT_EQ(answer(0x1812, {0x10, 0, 1, 0, 0}), command_complete(0x1812, 3, 0, Bytes{0x10, 0, 1, 0}));
}

}  // namespace
}  // namespace sle::sim
