// The LE advertising, scanning and initiating arbiter against the scripted
// controller (manual stack timers): requests, the commands on the wire in
// order with their parameters, the 0x6A reports, and where target and
// current end.
#include "hci/hci_arbiter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hci/hci_addr.h"
#include "hci/hci_le_connect.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "le_link_fixture.h"
#include "stack/ble_conf.h"

namespace le_test {
namespace {

constexpr int kArbTag = 45;
// Routes the arbiter's reports to the recorder under kArbTag, which lets reports() pick them out
// from other events.
const le::hci_cbk_row_t kArbRows[] = {{le::kKeyArbiterReport, Recorder::tagged_row<kArbTag>}};

// The arbiter's commands as "OPCODE params" in hexadecimal.
constexpr uint16_t kArbOpcodes[] = {0x2005, 0x2006, 0x200A, 0x200B, 0x200C, 0x200D, 0x202D, 0x2041, 0x2042, 0x2043};

// Turns a command packet into text that is easy to compare. Byte 0 is the packet type, 1 and 2 the
// opcode with the low byte first, 3 the length, which is left out: 01 0A 20 01 01 becomes "200A
// 01".
std::string text_of(const Bytes &packet) {
    char head[8];
    std::snprintf(head, sizeof head, "%04X", unsigned(packet[1] | (packet[2] << 8)));
    std::string out = head;
    for (size_t i = 4; i < packet.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02X", unsigned(packet[i]));
        out += b;
    }
    return out;
}

using Strings = std::vector<std::string>;
using Pairs = std::vector<std::pair<int, int>>;

// LE states: every bit but those listed.
void states_without(le::hci_local_t *l, std::initializer_list<uint8_t> bits) {
    std::memset(l->le_states, 0xFF, sizeof l->le_states);
    // Bit 14, for example, is in byte 14 / 8 = 1 at position 14 % 8 = 6, so byte 1 loses 0x40.
    for (uint8_t b : bits) l->le_states[b / 8] &= uint8_t(~(1u << (b % 8)));
}

// Each test makes requests, then compares the commands written since the last look and the pair of
// target and current. In target, 0x40 is advertising and 0x80 scanning; in current, 0 is idle, 1
// connecting, 2 scanning, 3 advertising and 4 both.
class LeArbiterTest : public LeLinkTest {
 protected:
    void SetUp() override {
        LeLinkTest::SetUp();
        le::hci_cbk_reg(kArbRows, std::size(kArbRows));
        // The enables are left out on purpose: a test can first add rules that refuse or hold them
        // and then call answer_enables for the rest.
        for (uint16_t op : {0x2005, 0x2006, 0x200B, 0x2041, 0x202D}) ctrl.on(op).complete({0});
        ASSERT_TRUE(on_stack([&] {
            le::hci_local_t *l = local();
            static const uint8_t pub[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
            std::memcpy(l->public_addr.addr, pub, 6);
            // Allows every combination of roles, so that a test has to take one away itself when
            // it wants a conflict.
            std::memset(l->le_states, 0xFF, sizeof l->le_states);
        }));
        settle();
        // Skips what the start of the stack wrote, so the first call of commands() shows only the
        // test's own traffic.
        mark_ = ctrl.written_count();
    }
    // Answers of the enables, added after a row's own rules.
    void answer_enables() {
        for (uint16_t op : {0x200A, 0x200C, 0x2042}) ctrl.on(op).complete({0});
    }
    void local_do(const std::function<void(le::hci_local_t *)> &fn) {
        ASSERT_TRUE(on_stack([&] { fn(local()); }));
    }
    // Arbiter commands written since the last call.
    Strings commands() {
        Strings out;
        const std::vector<Bytes> w = ctrl.written();
        for (size_t i = mark_; i < w.size(); ++i) {
            const Bytes &p = w[i];
            // Leaves out packets that are not commands and those too short to hold the header,
            // which the opcode is read from.
            if (p.size() < 4 || p[0] != 0x01) continue;
            const uint16_t op = uint16_t(p[1] | (p[2] << 8));
            if (std::find(std::begin(kArbOpcodes), std::end(kArbOpcodes), op) != std::end(kArbOpcodes)) {
                out.push_back(text_of(p));
            }
        }
        // Moves past everything, including commands that were filtered out. This is why tests call
        // commands() without using the result: it discards the traffic of their preparation.
        mark_ = w.size();
        return out;
    }
    // Returns all reports since the recorder was last cleared; unlike commands(), reading does not
    // use them up.
    Pairs reports() {
        Pairs out;
        for (const Seen &s : Recorder::get().of(kArbTag)) {
            EXPECT_EQ(s.data.size(), 2u);
            if (s.data.size() == 2) out.emplace_back(s.data[0], s.data[1]);
        }
        return out;
    }
    // Reads both values in one stack call, so the pair cannot be torn by a change in between.
    std::pair<int, int> arb() {
        std::pair<int, int> tc;
        EXPECT_TRUE(on_stack([&] {
            tc = {local()->le_arbiter[le::kArbTarget], local()->le_arbiter[le::kArbCurrent]};
        }));
        return tc;
    }
    // Settles after the request, so when this returns the commands are written and the answers
    // that are not held have been handled.
    void advertise(uint8_t en, uint8_t type = 0, uint8_t limited = 0, uint8_t kind = 0, uint8_t filter = 0) {
        le::le_set_advertise(en, type, limited, kind, filter);
        settle();
    }
    void scan(uint8_t en, uint8_t type = 1, uint8_t limited = 0, uint8_t kind = 0) {
        le::le_set_scan(en, type, limited, kind);
        settle();
    }
    // An injected result of an enable command.
    void result(uint16_t opcode, uint8_t status) {
        // A Command Complete event: one packet allowed, the opcode low byte first, then the
        // status. It reaches the stack although no such command was sent.
        ctrl.inject_event(0x0E, {1, uint8_t(opcode), uint8_t(opcode >> 8), status});
        settle();
    }

    // Index of the first written packet that commands() has not looked at yet.
    size_t mark_ = 0;
};

// The intervals are 0x30 = 48 and 0x60 = 96 in units of 0.625 ms, so 30 ms and 60 ms. The last two
// bytes are the channel map, 07 for all three channels, and the filter policy.
const std::string kAdvParams4896 = "2006 30 00 60 00 00 00 00 00 00 00 00 00 00 07 00";
// Active scanning with interval and window both 48, or 30 ms, so the scanner listens without a
// pause. The last two bytes are the own address type and the filter policy.
const std::string kScanParams4848 = "200B 01 30 00 30 00 00 00";

TEST_F(LeArbiterTest, AdvertiseRequestsSendParametersOnlyWhenTheyChange) {
    answer_enables();
    advertise(1);
    EXPECT_EQ(commands(), (Strings{kAdvParams4896, "200A 01"}));
    EXPECT_EQ(arb(), std::make_pair(0x40, 3));
    advertise(1);
    EXPECT_EQ(commands(), Strings{}) << "the same request again sends nothing";
    // The changed policy does not interrupt the advertising that is running. It is kept with the
    // request and shows in the last byte of the parameters after the next stop and start.
    advertise(1, 0, 0, 0, 1);
    EXPECT_EQ(commands(), Strings{}) << "a new filter policy waits for the next enable";
    advertise(0);
    advertise(1, 0, 0, 0, 1);
    EXPECT_EQ(commands(), (Strings{"200A 00", "2006 30 00 60 00 00 00 00 00 00 00 00 00 00 07 01", "200A 01"}));
    EXPECT_EQ(arb(), std::make_pair(0x40, 3));
    const Pairs r = reports();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], std::make_pair(0, 1));
    EXPECT_EQ(r.back(), std::make_pair(4, 0));
}

TEST_F(LeArbiterTest, IntervalsByRequest) {
    answer_enables();
    struct Row {
        uint8_t type, limited, kind;
        std::string params;
    };
    const Row adv_rows[] = {
        {0, 0, 1, "2006 40 06 80 07 00 00 00 00 00 00 00 00 00 07 00"},  // 1600/1920
        {2, 0, 0, "2006 A0 00 A0 00 02 00 00 00 00 00 00 00 00 07 00"},  // 160/160
        {0, 0, 0, kAdvParams4896},
    };
    for (const Row &row : adv_rows) {
        advertise(1, row.type, row.limited, row.kind);
        const Strings c = commands();
        ASSERT_GE(c.size(), 2u);
        // The parameters come directly before the enable, so they are the last command but one,
        // whatever was sent ahead of them.
        EXPECT_EQ(c[c.size() - 2], row.params);
        // Stops before the next row, because new parameters are sent only with an enable. The
        // commands() call then drops the traffic of the stop.
        advertise(0);
        commands();
    }
    const Row scan_rows[] = {
        {1, 1, 0, "200B 01 11 00 11 00 00 00"},  // limited: 17/17
        {1, 0, 2, kScanParams4848},              // timed general: 48/48
        {0, 0, 1, "200B 00 00 08 11 00 00 00"},  // kind 1: 2048/17
    };
    for (const Row &row : scan_rows) {
        scan(1, row.type, row.limited, row.kind);
        const Strings c = commands();
        ASSERT_GE(c.size(), 2u);
        EXPECT_EQ(c[c.size() - 2], row.params);
        scan(0);
        commands();
    }
    // Extended Scanner Filter Policies: filter policy 2.
    local_do([](le::hci_local_t *l) { l->le_features[0] |= 0x80; });
    scan(1, 1, 0, 3);
    EXPECT_EQ(commands(), (Strings{"200B 01 30 00 30 00 00 02", "200C 01 01"}));
}

TEST_F(LeArbiterTest, NewScanParametersWhileScanningStopScanningFirst) {
    answer_enables();
    scan(1);
    EXPECT_EQ(commands(), (Strings{kScanParams4848, "200C 01 01"}));
    EXPECT_EQ(arb(), std::make_pair(0x80, 2));
    // Only the scan type changes, from active to passive. A controller refuses new scan parameters
    // while scanning is on, so the stop has to come first and the enable last.
    scan(1, 0);
    EXPECT_EQ(commands(), (Strings{"200C 00 01", "200B 00 30 00 30 00 00 00", "200C 01 01"}));
    EXPECT_EQ(arb(), std::make_pair(0x80, 2));
}

TEST_F(LeArbiterTest, BothTargetsOneChangeAtATime) {
    // The answer to the advertising enable is held back, which keeps the arbiter in the middle of
    // the change until release().
    ctrl.on(0x200A).hold().complete({0});
    ctrl.on(0x200C).complete({0});
    // Both wanted while connecting; the attempt fails, and the check starts
    // from idle with both targets.
    const bt_addr_t peer = peer_addr(0x42);
    ref(peer);
    advertise(1);
    scan(1);
    // Both wishes are noted in the target, 0x40 | 0x80 = 0xC0, while current stays at connecting
    // and nothing is started.
    EXPECT_EQ(arb(), std::make_pair(0xC0, 1));
    commands();
    // 0x3E says that the connection could not be established, which frees the arbiter to serve
    // both targets.
    ctrl.inject_le(0x01, conn_complete(0x3E, 0, 0, peer));
    settle();
    EXPECT_EQ(commands(), (Strings{kAdvParams4896, "200A 01"}))
        << "the scan enable waits for the advertising enable's outcome";
    // 0x83 is state 3 with bit 0x80 added while the outcome is awaited. After the release,
    // scanning is started too and current becomes 4.
    EXPECT_EQ(arb(), std::make_pair(0xC0, 0x83));
    ctrl.release();
    settle();
    EXPECT_EQ(commands(), (Strings{"200C 01 01"}));
    EXPECT_EQ(arb(), std::make_pair(0xC0, 4));
}

TEST_F(LeArbiterTest, AdvertisingKeepsTheControllerWhenBothAreNotAllowed) {
    answer_enables();
    // Without bit 14 of the LE states, the arbiter may not run advertising and scanning together.
    local_do([](le::hci_local_t *l) { states_without(l, {14}); });
    scan(1);
    advertise(1);
    // Scanning stops, advertising starts, scanning is then refused.
    EXPECT_EQ(commands(), (Strings{kScanParams4848, "200C 01 01", "200C 00 01", kAdvParams4896, "200A 01"}));
    EXPECT_EQ(arb(), std::make_pair(0xC0, 3));
    EXPECT_EQ(reports().back(), std::make_pair(5, 1));
    // Repeated requests are what could make the two roles push each other out in turn. With
    // advertising keeping the controller, none of them leads to a command.
    for (int i = 0; i < 3; ++i) {
        le::le_set_advertise(1, 0, 0, 0, 0);
        settle();
    }
    EXPECT_EQ(commands(), Strings{}) << "nothing more however long both are wanted";
    advertise(0);
    EXPECT_EQ(commands(), (Strings{"200A 00", "200C 01 01"})) << "scanning once advertising is no longer wanted";
    EXPECT_EQ(arb(), std::make_pair(0x80, 2));
}

TEST_F(LeArbiterTest, AWaitingLinkStopsAdvertisingThenConnects) {
    answer_enables();
    advertise(1);
    commands();
    ref(peer_addr(0x42));
    const Strings c = commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "200A 00");
    EXPECT_EQ(c[1].substr(0, 4), "200D");
    // After the four characters of the opcode, each parameter takes three, a space and two digits.
    // LE Create Connection has 25 parameter bytes.
    EXPECT_EQ((c[1].size() - 4) / 3, 25u);
    // The target keeps 0x40 during the attempt, so the wish to advertise is not lost when
    // advertising is stopped for it.
    EXPECT_EQ(arb(), std::make_pair(0x40, 1));
}

TEST_F(LeArbiterTest, GoingIdleFromBothWaitsForBothOutcomes) {
    // The advertising enable and its later disable are both answered at once. For scanning only
    // the enable is; the disable after it is held, so the two outcomes arrive apart.
    ctrl.on(0x200A).complete({0}).times(2);
    ctrl.on(0x200C).complete({0}).times(1);
    ctrl.on(0x200C).hold().complete({0});
    advertise(1);
    scan(1);
    EXPECT_EQ(arb(), std::make_pair(0xC0, 4));
    commands();
    ref(peer_addr(0x42));
    EXPECT_EQ(commands(), (Strings{"200A 00", "200C 00 01"}));
    // The stop of advertising has been answered but the stop of scanning has not. Connecting now
    // would meet a controller that still scans, so current stays at 0x60 and no 0x200D goes out.
    EXPECT_EQ(arb(), std::make_pair(0xC0, 0x60)) << "one outcome held";
    ctrl.release();
    settle();
    const Strings c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].substr(0, 4), "200D");
    EXPECT_EQ(arb(), std::make_pair(0xC0, 1));
}

// A new own address while advertising: advertising stops before LE Set
// Random Address goes out, and starts again after it.
TEST_F(LeArbiterTest, ANewOwnAddressStopsAdvertisingFirst) {
    answer_enables();
    advertise(1);
    commands();
    std::string set_random = "2005";
    local_do([&](le::hci_local_t *l) {
        // The last argument 1 forces a new address. The expected text is built from own_addr
        // afterwards, since the bytes are random.
        le::le_local_set_own_addr(l, le::kOwnNonResolvable, 0, 1);
        for (uint8_t b : l->own_addr.addr) {
            char h[4];
            std::snprintf(h, sizeof h, " %02X", unsigned(b));
            set_random += h;
        }
    });
    settle();
    // A controller refuses LE Set Random Address while legacy advertising is on, hence the stop
    // before it. The parameters have not changed and are not sent again.
    EXPECT_EQ(commands(), (Strings{"200A 00", set_random, "200A 01"}));
    EXPECT_EQ(arb(), std::make_pair(0x40, 3));
}

TEST_F(LeArbiterTest, ARefusedEnableFallsBackOnceAndWaits) {
    ctrl.on(0x200A).complete({0x0C}).times(1);
    answer_enables();
    advertise(1);
    EXPECT_EQ(commands(), (Strings{kAdvParams4896, "200A 01"}));
    // The arbiter goes back to idle and does not retry by itself, which could repeat the refusal
    // without end. The target stays, so the next request of either kind brings advertising up
    // again.
    EXPECT_EQ(arb(), std::make_pair(0x40, 0)) << "one fall-back, the target kept";
    settle();
    EXPECT_EQ(commands(), Strings{});
    scan(1);
    EXPECT_EQ(commands(), (Strings{"200A 01", kScanParams4848, "200C 01 01"})) << "tried again at the next request";
    EXPECT_EQ(arb(), std::make_pair(0xC0, 4));
}

// 0x0B with return parameters is a success to the core: the enable row
// still sees that the enable failed.
TEST_F(LeArbiterTest, AnEnableAnsweredConnectionExistsFallsBack) {
    ctrl.on(0x200A).complete({0x0B}).times(1);
    answer_enables();
    advertise(1);
    // Taking this answer for a success would leave current at 3 with no advertising on the air,
    // and no later request would start it.
    EXPECT_EQ(arb(), std::make_pair(0x40, 0));
    scan(1);
    EXPECT_EQ(arb(), std::make_pair(0xC0, 4)) << "the next request is served";
}

TEST_F(LeArbiterTest, ARefusedExtendedScanEnableIsServedAgain) {
    // Bit 4 of the second feature byte is LE Extended Advertising. With it, scanning uses the
    // extended commands 0x2041 and 0x2042.
    local_do([](le::hci_local_t *l) { l->le_features[1] |= 0x10; });
    ctrl.on(0x2042).complete({0x0C}).times(1);
    answer_enables();
    scan(1);
    // Own address type 0, filter policy 0, PHY 01 for LE 1M, then active scanning with interval
    // and window 48.
    EXPECT_EQ(commands(), (Strings{"2041 00 00 01 01 30 00 30 00", "2042 01 00 00 00 00 00"}));
    EXPECT_EQ(arb(), std::make_pair(0x80, 0));
    scan(1, 0);
    EXPECT_EQ(commands(), (Strings{"2041 00 00 01 00 30 00 30 00", "2042 01 00 00 00 00 00"}));
    EXPECT_EQ(arb(), std::make_pair(0x80, 2));
}

TEST_F(LeArbiterTest, AnOutcomeWithNothingUnderWayChangesNothing) {
    answer_enables();
    advertise(1);
    commands();
    // Neither result belongs to a change the arbiter has under way. Counting them as outcomes
    // would move current away from 3 while advertising goes on.
    result(0x200A, 0);
    result(0x200C, 0);
    EXPECT_EQ(arb(), std::make_pair(0x40, 3));
    EXPECT_EQ(commands(), Strings{});
}

TEST_F(LeArbiterTest, WithoutAControllerRequestsAreRefused) {
    ASSERT_TRUE(on_stack([&] { le::hci_local_remove(nullptr); }));
    advertise(1);
    scan(1);
    EXPECT_EQ(reports(), (Pairs{{2, 1}, {5, 1}}));
}

// The values are one past the valid ranges: advertising type 5, filter policy 4 and scan type 2.
// Each is reported as refused and must leave the arbiter untouched.
TEST_F(LeArbiterTest, BadRequestsAreRefusedAtTheDoor) {
    advertise(1, 5);
    advertise(1, 0, 0, 0, 4);
    scan(1, 2);
    EXPECT_EQ(reports(), (Pairs{{2, 1}, {2, 1}, {5, 1}}));
    EXPECT_EQ(arb(), std::make_pair(0, 0));
    EXPECT_EQ(commands(), Strings{});
    std::vector<uint8_t> a(5), s(5);
    local_do([&](le::hci_local_t *l) {
        // Looks at the stored requests themselves, since a refused value left there would go out
        // with the next valid request. Both still hold their initial bytes.
        std::memcpy(a.data(), l->le_arbiter + le::kArbAdvRequest, 5);
        std::memcpy(s.data(), l->le_arbiter + le::kArbScanRequest, 5);
    });
    EXPECT_EQ(a, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(s, (std::vector<uint8_t>{0, 1, 2, 1, 0}));
}

TEST_F(LeArbiterTest, ExtendedFormsTakeThePendingRecords) {
    local_do([](le::hci_local_t *l) { l->le_features[1] |= 0x10; });
    answer_enables();
    const le::le_scan_params_pending_t p{1, 0x05, 0, 1, 0x100, 0x50, 0x200, 0x60};
    const le::le_ext_scan_enable_t e{1, 2, 0x1234, 0x0010};
    le::le_ext_set_scan(&p, &e, 1);
    settle();
    // PHYs 05 are LE 1M and Coded, each with its own block: passive with 0x0100 and 0x0050, then
    // active with 0x0200 and 0x0060. The enable carries the duration 0x1234 and the period 0x0010,
    // low bytes first.
    EXPECT_EQ(commands(), (Strings{"2041 00 01 05 00 00 01 50 00 01 00 02 60 00", "2042 01 01 34 12 10 00"}));
    le::le_ext_set_scan(nullptr, nullptr, 0);
    settle();
    commands();
    le::le_adv_params_t ap{};
    ap.interval_min = 0x20;
    ap.interval_max = 0x30;
    ap.type = 3;
    ap.channel_map = 1;
    le::le_ext_set_advertise(&ap, 1);
    settle();
    // Advertising goes out with the legacy commands even though the controller has the extended
    // ones; the intervals, type 3 and channel map 1 are taken from the record as they are.
    EXPECT_EQ(commands(), (Strings{"2006 20 00 30 00 03 00 00 00 00 00 00 00 00 01 00", "200A 01"}));
}

TEST_F(LeArbiterTest, LimitedAndTimedModesEndAtTheirTimers) {
    answer_enables();
    advertise(1, 0, 1);
    scan(1, 1, 1);
    commands();
    // Advertising and scanning share the slot: the advertising timer runs.
    expire_timers();
    // Only one timer fits in the shared slot, so its expiry ends advertising alone and scanning
    // stays wanted.
    EXPECT_EQ(commands(), (Strings{"200A 00"}));
    EXPECT_EQ(arb().first, 0x80);
}

TEST_F(LeArbiterTest, TimedGeneralModesFallBack) {
    answer_enables();
    advertise(1, 0, 0, 2);
    commands();
    expire_timers();
    // Advertising does not end with the timer but goes on at the slow intervals 0x0640 = 1600 and
    // 0x0780 = 1920, or 1 s and 1.2 s. New parameters need the stop and start around them.
    EXPECT_EQ(commands(), (Strings{"200A 00", "2006 40 06 80 07 00 00 00 00 00 00 00 00 00 07 00", "200A 01"}));
    EXPECT_EQ(arb(), std::make_pair(0x40, 3));
    advertise(0);
    commands();
    scan(1, 0, 0, 2);
    commands();
    expire_timers();
    // Scanning falls back in the same way, to interval 0x0800 = 2048 and window 0x11 = 17, about
    // 1.28 s and 10.6 ms.
    EXPECT_EQ(commands(), (Strings{"200C 00 01", "200B 01 00 08 11 00 00 00", "200C 01 01"}));
    EXPECT_EQ(arb(), std::make_pair(0x80, 2));
}

TEST_F(LeArbiterTest, ALimitedTimerOfAReplacedRequestDoesNothing) {
    answer_enables();
    advertise(1, 0, 1);
    // Ends the limited request, and the next one is unlimited. An expiry left over from the first
    // would wrongly stop the second if it were still acted on.
    advertise(0);
    advertise(1, 0, 0, 0);
    commands();
    expire_timers();
    EXPECT_EQ(commands(), Strings{});
    EXPECT_EQ(arb(), std::make_pair(0x40, 3));
}

TEST_F(LeArbiterTest, ARemovedEstablishedLinkLeavesAdvertisingRunning) {
    answer_enables();
    le::hci_acl_link_t *link = peer_made(0x40);
    ASSERT_NE(link, nullptr);
    advertise(1);
    commands();
    EXPECT_EQ(arb(), std::make_pair(0x40, 3));
    // A Disconnection Complete with status 0, handle 0x0040 and reason 0x13, the peer ended the
    // connection. Removing the link may reset the arbiter only if that link was being connected.
    ctrl.inject_event(0x05, {0, 0x40, 0x00, 0x13});
    settle();
    EXPECT_EQ(arb(), std::make_pair(0x40, 3)) << "the arbiter still knows that advertising runs";
    // The stop is sent only if current still says that advertising runs, so this shows that the
    // state was not lost along with the link.
    advertise(0);
    EXPECT_EQ(commands(), (Strings{"200A 00"}));
}

TEST_F(LeArbiterTest, AFailedAcceptListConnectionEndsConnecting) {
    local_do([](le::hci_local_t *l) { l->le_features[1] |= 0x10; });  // the extended command
    // Refuses the connection in the Command Status, so no connection complete follows. The arbiter
    // has to leave connecting on this answer alone or it would wait for good.
    ctrl.on(le::kOpLeExtendedCreateConnection).status(0x0C);
    answer_enables();
    ASSERT_TRUE(on_stack([] { le::le_connect_white_list(); }));
    settle();
    const Strings c = commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], "202D 00");
    EXPECT_EQ(c[1].substr(0, 7), "2043 01") << "filter policy 1: the accept list";
    EXPECT_EQ(arb(), std::make_pair(0, 0));
    advertise(1);
    EXPECT_EQ(commands(), (Strings{"2006 30 00 60 00 00 00 00 00 00 00 00 00 00 07 00", "200A 01"}));
}

TEST_F(LeArbiterTest, AResetLeavesTheArbiterAsNew) {
    answer_enables();
    advertise(1);
    commands();
    // Drops the reports from the start of advertising, so that the list below holds those of the
    // reset alone.
    Recorder::get().clear();
    ctrl.on(le::kOpReset).complete({0});
    send(le::kOpReset);
    settle();
    EXPECT_EQ(arb(), std::make_pair(0, 0));
    EXPECT_EQ(reports(), (Pairs{{1, 0}})) << "advertising no longer runs";
    EXPECT_EQ(commands(), Strings{});
    advertise(1);
    // The same parameters go out again although the request has not changed: the reset cleared
    // them in the controller, so the arbiter may not count them as sent.
    EXPECT_EQ(commands(), (Strings{kAdvParams4896, "200A 01"}));
}

// The extended connection: 0x202D with the resolution switch first, then
// 0x2043 with a block per PHY the controller has.
TEST_F(LeArbiterTest, ExtendedConnectionCarriesABlockPerPhy) {
    ctrl.on(le::kOpLeExtendedCreateConnection).status(0);
    // Scan interval and window 48, connection interval 24 to 40 (30 to 50 ms), latency 0, time-out
    // 0x7C = 124 (1240 ms), and 10 for both connection event lengths.
    const std::string k1m = " 30 00 30 00 18 00 28 00 00 00 7C 00 0A 00 0A 00";
    // The Coded PHY gets longer times: scan interval 192 with window 72, connection interval 72 to
    // 120 (90 to 150 ms) and time-out 0x011C = 284 (2840 ms).
    const std::string kCoded = " C0 00 48 00 48 00 78 00 00 00 1C 01 0A 00 0A 00";
    struct Row {
        uint8_t features1;  // LE features byte 1: bit 4 extended advertising, 0 2M, 3 Coded
        std::string phys, blocks;
    };
    // 0x19 is 0x10 + 0x08 + 0x01, so all three PHYs are used: mask 07 with three blocks, in the
    // order 1M, 2M, Coded. The 2M block repeats the 1M values.
    const Row rows[] = {
        {0x10, "01", k1m},
        {0x11, "03", k1m + k1m},
        {0x19, "07", k1m + k1m + kCoded},
    };
    uint8_t last = 0x50;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.phys);
        local_do([&](le::hci_local_t *l) { l->le_features[1] = row.features1; });
        // A new last byte in each row, from 0x51 on, so that no row meets a record or link left by
        // the one before.
        const bt_addr_t peer = peer_addr(++last);
        const std::string out = stdout_of([&] { ref(peer); });
        EXPECT_EQ(count_of(out, "le ext connect reserve address_resolution_enable=0"), 1u);
        const Strings c = commands();
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0], "202D 00");
        char head[64];
        // The fixed part: filter policy 0, own and peer address type 0, the peer address and the
        // PHY mask. The blocks follow in the order of the mask bits.
        std::snprintf(head, sizeof head, "2043 00 00 00 11 22 33 44 55 %02X %s", unsigned(last), row.phys.c_str());
        EXPECT_EQ(c[1], head + row.blocks);
        // Ends the attempt, so the next row connects.
        ctrl.inject_le(0x01, conn_complete(0x02, 0, 0, peer));
        settle();
        commands();
    }
}

}  // namespace
}  // namespace le_test
