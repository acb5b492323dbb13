// Discovery against the scripted controller: the command encoders byte by
// byte, the fragment rule, the announce-set procedures and their states, and
// the seek state.
#include <gtest/gtest.h>

#include "access/nox_aa.h"
#include "transport/nox_adapter.h"
#include "discovery/nox_dd.h"
#include "nox_dd_test_util.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

// Fixture for these tests: requests go in through the nox_dd calls, the commands they cause are
// read back with params_of, their results arrive as DdRecorder events, and item shows the
// announce-set state left behind. Each test calls start itself, since the controller's settings
// and rules differ from test to test.
class DdTest : public HostTest {
 protected:
    // Enabled with the discovery tables registered.
    void start(sle::sim::Settings s = {}, std::function<void(Controller &)> rules = {}) {
        // The tables are registered before the host is enabled, so the recorder is already
        // listening when the first discovery event can be raised.
        HostTest::start(
            HostOptions().settings(s).rules(rules).before_enable([] { DdRecorder::get().register_tables(); }));
    }
    // Returns the parameters of each valid command with this opcode, oldest first. It covers the
    // whole history since the start, so a test that repeats an opcode must compare against an
    // earlier count or look at back().
    std::vector<std::vector<uint8_t>> params_of(uint16_t op) {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &w : ctrl().written())
            if (w.valid && w.packet.indicator == 0xA1 && w.packet.code == op) out.push_back(w.packet.params);
        return out;
    }
    // A copy of the item's fields, so that no pointer into the scheduler thread's list leaves that
    // thread. The defaults stand for a handle without an item.
    struct ItemView {
        bool exists = false;
        uint8_t status = 0, adv_status = 0;
        bool has_active = false, has_pending = false;
    };
    // The lookup runs on the scheduler thread, which owns the items and may free them. The lambda
    // writes to the local v, so on_stack has to have finished before v is returned.
    ItemView item(uint8_t handle) {
        ItemView v;
        on_stack([&] {
            if (const nox_dd_mgr_adv_item_t *i = nox_dd_mgr_find_adv_item(handle)) {
                v = {true, i->status, i->adv_status, i->active != nullptr, i->pending != nullptr};
            }
        });
        return v;
    }
    // A result of 0 says only that the request was taken; the controller's refusal comes later as
    // an event. The assertion leaves this helper, not the calling test.
    void set(AdvRequest &r) { ASSERT_EQ(nox_dd_set_advertising(r.get()), 0u); }
    // The two fields behind the handle are nonzero even for a disable, which lets a test show that
    // a disable sends zeros whatever the request held.
    void enable(uint8_t handle, uint8_t on) {
        nox_adv_enable_t e{on, handle, 0x1234, 0x56};
        ASSERT_EQ(nox_dd_enable_advertising(&e), 0u);
    }
};

// ---- encoders ---------------------------------------------------------------------

struct EncoderCase {
    const char *name;
    // Selects the commands to compare; cases may share an opcode, as enable and disable do with
    // 0x0C05.
    uint16_t opcode;
    std::function<void()> issue;  // runs on the scheduler thread
    std::vector<uint8_t> expect;
};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Calls the encoders directly on the scheduler thread, past the procedures and their state checks.
// This is why a case can remove handle 7 or send data for handle 9 although no such set was
// created.
TEST_F(DdTest, EncodersAreByteExact) {
    start();
    AdvRequest full(5, 2, {});
    full.p.interval_min = 0x01ABCDEF;  // only the low 24 bits go out
    full.p.interval_max = 0x000200;
    // Negative power goes out in two's complement: -3 becomes 0xFD, the second byte of ext below.
    full.p.tx_power = -3;
    full.p.own_addr = {0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    full.p.peer_addr = {1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}};
    // Copied from full so that the two requests differ in the role alone, and any other difference
    // in the bytes is the role's doing.
    AdvRequest norole = full;
    norole.p.adv_gt_role = 2;  // its connection block is pointed to, but must not go out
    // Multi-byte values go out low byte first: 0x01ABCDEF loses its top byte and becomes EF CD AB,
    // and 0x000200 becomes 00 02 00. The two address types, 00 and 01, stand together ahead of
    // both addresses.
    const std::vector<uint8_t> head{0x05, 0x02, 0x00, 0xEF, 0xCD, 0xAB, 0x00, 0x02, 0x00, 0x07, 0x00, 0x01,
                                    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    // Twelve bytes come from the extended block and one, 0xFD, from tx_power. The order on the
    // wire is not the block's own: E1 follows E7.
    const std::vector<uint8_t> ext{0xE0, 0xFD, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE1, 0xE8, 0xE9, 0xEA, 0xEB};
    const std::vector<uint8_t> conn{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB};
    std::vector<uint8_t> norole_head = head;
    // Byte 2 is the role. With role 2 the connection block is replaced by twelve zeros, so the
    // command keeps its length of 24 + 13 + 12 = 49 bytes.
    norole_head[2] = 2;

    // 502 is twice 251, so a fragment starting at offset 251 takes exactly the rest, bytes 251 to
    // 501, and is the last one.
    AdvRequest data(9, 2, pattern(502, 1));
    // Passed by pointer and moved on by the encoder; its value after the loop is checked at the
    // end of the test.
    uint16_t offset = 251;
    const std::vector<uint8_t> second(data.data.begin() + 251, data.data.end());

    // Packed, because the entries must follow the count byte without padding when the block is
    // read as a nox_scan_param_t. On the wire the entries are regrouped by field: 1 and 4 are
    // combined into 0x05, then come both types, both intervals (60 00, 00 01) and both windows (30
    // 00, 50 00).
    struct {
        uint8_t own = 1, policy = 0, n = 2;
        nox_scan_phy_param_t e[2] = {{1, 1, 0x0060, 0x0030}, {4, 0, 0x0100, 0x0050}};
    } __attribute__((packed)) seek;
    const nox_scan_enable_t seek_on{1, 1};
    // 0x1234 goes out as 34 12. The disable case passes a null pointer in place of this request,
    // and everything behind the handle becomes zero.
    const nox_adv_enable_t en{1, 3, 0x1234, 0x56};

    // The lambdas hold the requests above by reference, so those locals must stay alive and in
    // place until the loop has run every case.
    const EncoderCase cases[] = {
        {"set parameters", 0x0C02, [&] { nox_aa_cmd_set_adv_params(full.get()); }, concat({head, ext, conn})},
        {"set parameters, role 2", 0x0C02, [&] { nox_aa_cmd_set_adv_params(norole.get()); },
         concat({norole_head, ext, std::vector<uint8_t>(12, 0)})},
        {"second data fragment", 0x0C03,
         [&] { nox_aa_cmd_set_adv_data(data.get(), &offset, 251, NOX_DD_FRAG_LAST, 0x0C03); },
         concat({{9, 2, 251}, second})},
        {"enable", 0x0C05, [&] { nox_aa_cmd_enable_adv(3, &en); }, {0x01, 0x03, 0x34, 0x12, 0x56}},
        {"disable", 0x0C05, [&] { nox_aa_cmd_enable_adv(3, nullptr); }, {0x00, 0x03, 0x00, 0x00, 0x00}},
        {"remove", 0x0C08, [&] { nox_aa_cmd_remove_adv_set(7); }, {0x07}},
        {"clear", 0x0C09, [&] { nox_aa_cmd_clear_adv_sets(); }, {}},
        {"read maximum length", 0x0C06, [&] { nox_aa_cmd_read_maximum_adv_data_len(); }, {}},
        {"read number of sets", 0x0C07, [&] { nox_aa_cmd_read_adv_data_sets_num(); }, {}},
        {"seek parameters, two entries",
         0x1001,
         [&] { nox_aa_cmd_set_scan_params(reinterpret_cast<const nox_scan_param_t *>(&seek)); },
         {0x01, 0x00, 0x05, 0x01, 0x00, 0x60, 0x00, 0x00, 0x01, 0x30, 0x00, 0x50, 0x00}},
        {"seek enable", 0x1002, [&] { nox_aa_cmd_enable_scan(&seek_on); }, {0x01, 0x01}},
    };
    for (const auto &c : cases) {
        // Taken before the call because the history already holds earlier commands, for example
        // the first 0x0C02 when the role 2 case runs.
        const size_t before = params_of(c.opcode).size();
        on_stack(c.issue);
        // ">=": a successful 0x0C06 also queues 0x0C07 on its own, so that opcode may
        // arrive twice.
        ASSERT_TRUE(eventually([&] { return params_of(c.opcode).size() >= before + 1; })) << c.name;
        // The newest command is the one this case issued. If an extra 0x0C07 arrived as well, it
        // has empty parameters too, so the comparison holds for either.
        EXPECT_EQ(params_of(c.opcode).back(), c.expect) << c.name;
    }
    EXPECT_EQ(offset, 502) << "the data command advances the offset by the fragment";
}

// ---- fragment rule -------------------------------------------------------------------

struct FragmentCase {
    const char *name;
    uint16_t controller_max;
    size_t data_len;
    std::vector<std::pair<uint8_t, size_t>> expect;  // (operation, length) per command
};

// Lets gtest print the case by name; without it a failure would show the struct as raw bytes.
void PrintTo(const FragmentCase &c, std::ostream *os) { *os << c.name; }

class FragmentTest : public DdTest, public ::testing::WithParamInterface<FragmentCase> {};

TEST_P(FragmentTest, AnnounceDataGoesOutInControllerSizedFragments) {
    const FragmentCase &c = GetParam();
    sle::sim::Settings s;
    // The limit must be set before start, which hands the settings to the controller.
    s.max_announce_data_len = c.controller_max;
    // Every fragment is accepted, whatever this controller's own limit.
    start(s, [](Controller &ctl) { ctl.on(0x0C03).reply_complete({}); });
    AdvRequest r(1, 0, pattern(c.data_len, 3));
    set(r);
    // Two events however many fragments go out: 0 for the parameters and 1 for the data as a
    // whole. A fragment's answer raises no event of its own unless it ends the phase.
    ASSERT_TRUE(DdRecorder::get().wait_events(1, 2));
    EXPECT_EQ(DdRecorder::get().events_of(1), (std::vector<DdEvent>{{0, 1, 0}, {1, 1, 0}}));
    std::vector<std::pair<uint8_t, size_t>> got;
    std::vector<uint8_t> joined;
    for (const auto &p : params_of(0x0C03)) {
        ASSERT_GE(p.size(), 3u);
        EXPECT_EQ(p[0], 1);
        // Each command carries three bytes (handle, operation, length) and then the data, and its
        // length byte must agree with what really follows.
        EXPECT_EQ(size_t(p[2]) + 3, p.size());
        got.emplace_back(p[1], p[2]);
        joined.insert(joined.end(), p.begin() + 3, p.end());
    }
    EXPECT_EQ(got, c.expect);
    // The joined fragments must equal the request's data, which rules out a gap, an overlap or a
    // wrong order that the lengths alone would not show.
    EXPECT_EQ(joined, r.data);
    EXPECT_EQ(item(1).status, NOX_DD_ITEM_IDLE);
    // The accepted data phase promotes the request from pending to active.
    EXPECT_TRUE(item(1).has_active);
}

// Operation 1 is the first fragment, 0 a middle one, 2 the last, and 3 data that fits in one
// command. With 600 bytes and a limit of 251, two full fragments leave 600 - 502 = 98; with a
// limit of 100, 250 bytes leave 50.
const FragmentCase kFragmentCases[] = {
    {"Default600", 251, 600, {{1, 251}, {0, 251}, {2, 98}}},
    {"Exactly251", 251, 251, {{3, 251}}},
    {"SmallController", 100, 250, {{1, 100}, {0, 100}, {2, 50}}},
    // A maximum of 0 keeps the default, so the data phase ends.
    {"ZeroMaximumKeeps251", 0, 300, {{1, 251}, {2, 49}}},
    // A fragment length is one byte.
    {"LargeMaximumCappedAt255", 1000, 600, {{1, 255}, {0, 255}, {2, 90}}},
};

// The case name becomes part of the test name, where gtest takes no spaces or punctuation, so
// names in this table must stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, FragmentTest, ::testing::ValuesIn(kFragmentCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- seek-response data and announce mode ---------------------------------------------

class ModeTest : public DdTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ModeTest, SeekResponseDataOnlyFromModeTwo) {
    const uint8_t mode = GetParam();
    start();
    // Every mode gets seek-response data, so its absence from the air in modes 0 and 1 is the
    // mode's doing. The 300 bytes need two fragments, 251 and 49.
    AdvRequest r(2, mode, pattern(40, 5), pattern(300, 9));
    set(r);
    const bool rsp = mode >= 2;
    ASSERT_TRUE(DdRecorder::get().wait_events(2, rsp ? 3 : 2));
    ASSERT_TRUE(eventually([&] { return item(2).status == NOX_DD_ITEM_IDLE; }));
    std::vector<DdEvent> expect{{0, 2, 0}, {1, 2, 0}};
    if (rsp) expect.push_back({2, 2, 0});
    EXPECT_EQ(DdRecorder::get().events_of(2), expect);
    const auto frags = params_of(0x0C04);
    if (rsp) {
        ASSERT_EQ(frags.size(), 2u);
        EXPECT_EQ(frags[0][1], NOX_DD_FRAG_FIRST);
        EXPECT_EQ(frags[1][1], NOX_DD_FRAG_LAST);
    } else {
        EXPECT_TRUE(frags.empty());
    }
    EXPECT_TRUE(item(2).has_active);
    EXPECT_FALSE(item(2).has_pending);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values(0, 1, 2));

TEST_F(DdTest, RefusedAnnounceDataStillSendsSeekResponseAndLastResultDecides) {
    // Only the first data command is refused. The announce data is 20 bytes, one fragment, so the
    // refusal ends that phase.
    start({}, [](Controller &c) { c.on(0x0C03).refuse_complete(0x12).once(); });
    AdvRequest r(3, 2, pattern(20, 1), pattern(20, 2));
    set(r);
    ASSERT_TRUE(DdRecorder::get().wait_events(3, 3));
    EXPECT_EQ(DdRecorder::get().events_of(3), (std::vector<DdEvent>{{0, 3, 0}, {1, 3, 0x12}, {2, 3, 0}}));
    // The refused announce data does not stop the promotion: the seek response comes last, and its
    // success makes the request active.
    EXPECT_TRUE(eventually([&] { return item(3).has_active && item(3).status == NOX_DD_ITEM_IDLE; }));
}

TEST_F(DdTest, RequestWithoutAnnounceDataEndsAtParameters) {
    start();
    AdvRequest r(0, 0, {});
    set(r);
    ASSERT_TRUE(DdRecorder::get().wait_events(0, 1));
    ASSERT_TRUE(eventually([&] { return item(0).status == NOX_DD_ITEM_IDLE; }));
    EXPECT_TRUE(params_of(0x0C03).empty());
    // Promotion comes at the end of a data phase, and this request has none, so it stays pending
    // although the item is idle.
    EXPECT_TRUE(item(0).has_pending);  // nothing promoted it
    EXPECT_EQ(DdRecorder::get().events_of(0), (std::vector<DdEvent>{{0, 0, 0}}));
}

// ---- refusals on the scheduler thread --------------------------------------------------

TEST_F(DdTest, EnablingABusySetIsRefused) {
    start({}, [](Controller &c) { c.on(0x0C02).silent(); });  // the parameters never come back
    AdvRequest r(1, 0, pattern(10, 1));
    set(r);
    // The command must be out before the enable is sent, so that the item is certain to be waiting
    // for its answer.
    ASSERT_TRUE(ctrl().wait_command(0x0C02, kWait));
    enable(1, 1);
    // The caller still gets 0 from the enable; the refusal shows only in the log. Waiting for that
    // line first gives the check below its meaning, as by then the request has been handled.
    ASSERT_TRUE(LogCapture::get().wait("mgr_adv_item->status = 0x4 error"));
    EXPECT_TRUE(params_of(0x0C05).empty());
}

TEST_F(DdTest, SecondSetRefusedUntilTheNumberOfSetsIsKnown) {
    sle::sim::Settings s;
    s.announce_sets = 4;
    // The controller's answer about its number of sets is refused once, so after enabling the host
    // does not know the 4 and takes a single set.
    start(s, [](Controller &c) { c.on(0x0C07).refuse_complete(0x0C).once(); });
    AdvRequest a(1, 0, pattern(10, 1)), b(2, 0, pattern(10, 2));
    set(a);
    set(b);
    ASSERT_TRUE(LogCapture::get().wait("create adv_item is null"));
    ASSERT_TRUE(DdRecorder::get().wait_events(1, 2));
    EXPECT_FALSE(item(2).exists);
    EXPECT_EQ(params_of(0x0C02).size(), 1u);
    // Once the controller has told its number of sets, the second handle is taken.
    on_stack([] { nox_dd_mgr_read_adv_data_sets_num(); });
    // The answer arrives later, and the second handle would be dropped again if it were requested
    // before the count is stored.
    ASSERT_TRUE(eventually([&] {
        uint8_t n = 0;
        on_stack([&] { n = nox_stack_ctx()->adv_sets_supported; });
        return n == 4;
    }));
    set(b);
    ASSERT_TRUE(DdRecorder::get().wait_events(2, 2));
    EXPECT_TRUE(item(2).exists);
}

TEST_F(DdTest, SetRequestForAnAnnouncingHandleIsDropped) {
    start();
    AdvRequest r(1, 0, pattern(10, 1));
    set(r);
    ASSERT_TRUE(DdRecorder::get().wait_events(1, 2));
    enable(1, 1);
    ASSERT_TRUE(DdRecorder::get().wait_events(1, 3));
    set(r);
    // The drop raises no event, so the log line is the only sign that the second request has been
    // handled.
    ASSERT_TRUE(LogCapture::get().wait("adv handle[0x1] already enabled, please disable first"));
    EXPECT_EQ(params_of(0x0C02).size(), 1u);
    // A disable carries zeros behind the handle whatever the request held.
    enable(1, 0);
    ASSERT_TRUE(DdRecorder::get().wait_events(1, 4));
    EXPECT_EQ(params_of(0x0C05).back(), (std::vector<uint8_t>{0, 1, 0, 0, 0}));
}

// ---- the transition table -----------------------------------------------------------------

enum class Act { kSet, kEnable, kDisable, kRemove, kTerminated };

struct Step {
    Act act;
    uint8_t refuse = 0;  // controller status for this step's command (or the terminated event)
    // An accepted set raises two, for the parameters and the data; a refused one raises one,
    // because no data phase follows.
    size_t events = 1;   // events this step raises for the handle
};

struct TransitionCase {
    const char *name;
    std::vector<Step> steps;
    // When false, the two status fields below are not compared.
    bool exists;
    uint8_t status;
    uint8_t adv_status;
    std::vector<std::pair<uint8_t, uint8_t>> events;  // (event, status) for the handle, in order
};

// Results worth knowing: a refused enable or disable leaves adv_status as it was, and so does a
// terminated event with a failure status. A refused remove leaves the item in status 9, and a new
// set request brings it back to 1.
const TransitionCase kTransitions[] = {
    {"new set accepted", {{Act::kSet, 0, 2}}, true, 1, 0, {{0, 0}, {1, 0}}},
    {"parameters refused, none accepted before", {{Act::kSet, 0x12}}, false, 0, 0, {{0, 0x12}}},
    {"parameters refused, earlier ones kept",
     {{Act::kSet, 0, 2}, {Act::kSet, 0x12}},
     true,
     1,
     0,
     {{0, 0}, {1, 0}, {0, 0x12}}},
    {"enabled", {{Act::kSet, 0, 2}, {Act::kEnable}}, true, 1, 1, {{0, 0}, {1, 0}, {3, 0}}},
    {"enable refused", {{Act::kSet, 0, 2}, {Act::kEnable, 0x0C}}, true, 1, 0, {{0, 0}, {1, 0}, {3, 0x0C}}},
    {"disabled", {{Act::kSet, 0, 2}, {Act::kEnable}, {Act::kDisable}}, true, 1, 0, {{0, 0}, {1, 0}, {3, 0}, {4, 0}}},
    {"disable refused",
     {{Act::kSet, 0, 2}, {Act::kEnable}, {Act::kDisable, 0x0C}},
     true,
     1,
     1,
     {{0, 0}, {1, 0}, {3, 0}, {4, 0x0C}}},
    {"terminated",
     {{Act::kSet, 0, 2}, {Act::kEnable}, {Act::kTerminated}},
     true,
     1,
     0,
     {{0, 0}, {1, 0}, {3, 0}, {7, 0}}},
    {"terminated with a failure",
     {{Act::kSet, 0, 2}, {Act::kEnable}, {Act::kTerminated, 0x3E}},
     true,
     1,
     1,
     {{0, 0}, {1, 0}, {3, 0}, {7, 0x3E}}},
    {"removed", {{Act::kSet, 0, 2}, {Act::kRemove}}, false, 0, 0, {{0, 0}, {1, 0}, {5, 0}}},
    {"remove refused", {{Act::kSet, 0, 2}, {Act::kRemove, 0x0C}}, true, 9, 0, {{0, 0}, {1, 0}, {5, 0x0C}}},
    {"set after a refused remove",
     {{Act::kSet, 0, 2}, {Act::kRemove, 0x0C}, {Act::kSet, 0, 2}},
     true,
     1,
     0,
     {{0, 0}, {1, 0}, {5, 0x0C}, {0, 0}, {1, 0}}},
};

TEST_F(DdTest, TransitionTable) {
    sle::sim::Settings s;
    // Each case takes a handle of its own and most leave their item behind, so the limit must be
    // at least the number of cases.
    s.announce_sets = 32;
    start(s);
    uint8_t handle = 0;
    for (const auto &c : kTransitions) {
        // Handles start at 1, which leaves handle 0 without events until the clear at the end
        // reports under it.
        ++handle;
        AdvRequest r(handle, 0, pattern(30, handle));
        size_t expected = 0;
        for (const Step &st : c.steps) {
            const uint16_t op = st.act == Act::kSet ? 0x0C02 : st.act == Act::kRemove ? 0x0C08 : 0x0C05;
            // The rule has to be in place before the request goes out, and holds for one command
            // so that later steps are answered normally. A terminated event answers no command;
            // its status travels in the event itself.
            if (st.refuse != 0 && st.act != Act::kTerminated) ctrl().on(op).refuse_complete(st.refuse).once();
            switch (st.act) {
                case Act::kSet: set(r); break;
                case Act::kEnable: enable(handle, 1); break;
                case Act::kDisable: enable(handle, 0); break;
                case Act::kRemove: ASSERT_EQ(nox_dd_remove_advertising(handle), 0u); break;
                case Act::kTerminated: ctrl().inject_event(0x0004, {st.refuse, handle, 0x01, 0x00}); break;
            }
            // The recorder keeps all of a handle's events, so the count adds up over the steps: 2,
            // 3 and 5 for the set after a refused remove. Waiting here also keeps the next request
            // from meeting a busy item.
            expected += st.events;
            ASSERT_TRUE(DdRecorder::get().wait_events(handle, expected)) << c.name;
        }
        // Every step's procedure has ended once its event is in.
        const ItemView v = item(handle);
        EXPECT_EQ(v.exists, c.exists) << c.name;
        if (c.exists) {
            EXPECT_EQ(v.status, c.status) << c.name;
            EXPECT_EQ(v.adv_status, c.adv_status) << c.name;
        }
        std::vector<DdEvent> want;
        for (auto [e, st] : c.events) want.push_back({e, handle, st});
        // Comparing the whole list also catches an event too many, which the waits above would let
        // pass.
        EXPECT_EQ(DdRecorder::get().events_of(handle), want) << c.name;
    }
    // Clear frees every item, whatever its state.
    ctrl().on(0x0C09).reply_complete({});
    nox_dd_clear_advertising();
    ASSERT_TRUE(DdRecorder::get().wait_events(0, 1));
    EXPECT_EQ(DdRecorder::get().events_of(0), (std::vector<DdEvent>{{6, 0, 0}}));
    // Starts at a value that cannot pass, so the 0 below must come from the list.
    size_t left = 99;
    on_stack([&] { left = list_count(&nox_stack_ctx()->adv_sets); });
    EXPECT_EQ(left, 0u);
}

// ---- seek ------------------------------------------------------------------------------------

// Seek requests in order, each with what goes out, what the application
// hears and the seek state it leaves. A request that matches the state is
// only logged: nothing goes out, nothing is heard, nothing is stored.
TEST_F(DdTest, SeekStateFollowsTheConfirmations) {
    // Refuses the first seek enable only, which is the second step in the table; later ones are
    // accepted.
    start({}, [](Controller &c) { c.on(0x1002).refuse_complete(0x0C).once(); });
    struct {
        uint8_t own = 0, policy = 0, n = 1;
        nox_scan_phy_param_t e{1, 1, 0x0048, 0x0030};
    } __attribute__((packed)) params;
    ASSERT_EQ(nox_dd_set_scanning(reinterpret_cast<const nox_scan_param_t *>(&params)), 0u);
    // Seek events have no announce handle and are recorded under 0xFF.
    ASSERT_TRUE(DdRecorder::get().wait_events(0xFF, 1));
    EXPECT_EQ(DdRecorder::get().events_of(0xFF), (std::vector<DdEvent>{{8, 0xFF, 0}}));
    EXPECT_EQ(params_of(0x1001).back(), (std::vector<uint8_t>{0, 0, 1, 1, 0x48, 0, 0x30, 0}));
    struct Step {
        const char *what;
        nox_scan_enable_t request;
        bool sent;  // the seek-enable command goes out with the request's two bytes
        std::vector<DdEvent> heard;
        uint8_t enabled;      // seek enabled afterwards
        uint8_t duplicates;   // duplicate filter stored afterwards
        const char *warning;  // logged instead, when nothing goes out
    };
    // A refused start is heard as event 10, the disable result, yet its duplicate filter is
    // stored. Steps depend on the state left by the one before, so their order matters.
    const Step steps[] = {
        {"stop while not seeking", {0, 1}, false, {}, 0, 0, "scan status has been disable"},
        {"start refused", {1, 1}, true, {{10, 0xFF, 0x0C}}, 0, 1, nullptr},
        {"start", {1, 0}, true, {{9, 0xFF, 0}}, 1, 0, nullptr},
        {"start while seeking", {1, 1}, false, {}, 1, 0, "scan status has been enable"},
        {"stop", {0, 1}, true, {{10, 0xFF, 0}}, 0, 1, nullptr},
        {"stop again", {0, 0}, false, {}, 0, 1, "scan status has been disable"},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        // Baselines for this step, since the recorder, the controller and the log all keep
        // everything from earlier steps.
        const size_t heard = DdRecorder::get().events_of(0xFF).size();
        const size_t sent = params_of(0x1002).size();
        const size_t warned = st.warning != nullptr ? LogCapture::get().count(st.warning) : 0;
        ASSERT_EQ(nox_dd_enable_scanning(&st.request), 0u);
        if (st.sent) {
            ASSERT_TRUE(DdRecorder::get().wait_events(0xFF, heard + st.heard.size()));
            ASSERT_EQ(params_of(0x1002).size(), sent + 1);
            EXPECT_EQ(params_of(0x1002).back(),
                      (std::vector<uint8_t>{st.request.scan_enable, st.request.filter_duplicates}));
        } else {
            on_stack([] {});  // the request has run
            EXPECT_EQ(params_of(0x1002).size(), sent);
            EXPECT_EQ(LogCapture::get().count(st.warning), warned + 1);
        }
        const auto events = DdRecorder::get().events_of(0xFF);
        EXPECT_EQ(std::vector<DdEvent>(events.begin() + long(heard), events.end()), st.heard);
        // 9 is neither on nor off, so a value that was never read cannot match.
        uint8_t state = 0, enabled = 9, duplicates = 9;
        bool current = false;
        on_stack([&] {
            state = nox_stack_ctx()->seek_req_state;
            enabled = nox_stack_ctx()->seek_enabled;
            duplicates = nox_stack_ctx()->seek_filter_duplicates;
            // The accepted parameters stay stored through starts, stops and refusals.
            current = nox_stack_ctx()->seek_params_current != nullptr;
        });
        EXPECT_EQ(state, NOX_DD_SEEK_IDLE);
        EXPECT_EQ(enabled, st.enabled);
        EXPECT_EQ(duplicates, st.duplicates);
        EXPECT_TRUE(current);
    }
    // Refused start, start and stop: three of the six requests reach the controller.
    EXPECT_EQ(params_of(0x1002).size(), 3u);
}

// One seek request at a time: a request that arrives while the controller's
// answer to another is awaited is dropped with a warning, and the awaited
// answer is reported as what it answers. Each case holds the answer of one
// request, sends the second, releases the answer, and then sends the second
// request again, which now goes out.
enum class SeekReq { kNone, kParams, kEnable };

struct SeekOverlapCase {
    const char *name;
    SeekReq before;              // answered before the held one
    SeekReq held;                // its answer is held until the second request has run
    SeekReq second;              // dropped; sent again once the held answer is in
    std::vector<DdEvent> heard;  // from the held answer on
    uint8_t enabled;             // seek enabled at the end
};

void PrintTo(const SeekOverlapCase &c, std::ostream *os) { *os << c.name; }

class SeekOverlapTest : public DdTest, public ::testing::WithParamInterface<SeekOverlapCase> {
 protected:
    // kNone would fall through to the enable opcode, so this is called only for the held and
    // second requests.
    static uint16_t opcode(SeekReq r) { return r == SeekReq::kParams ? 0x1001 : 0x1002; }
    static void send(SeekReq r) {
        static const struct {
            uint8_t own = 0, policy = 0, n = 1;
            nox_scan_phy_param_t e{1, 1, 0x0048, 0x0030};
        } __attribute__((packed)) params;
        static const nox_scan_enable_t on{1, 0};
        if (r == SeekReq::kParams) {
            ASSERT_EQ(nox_dd_set_scanning(reinterpret_cast<const nox_scan_param_t *>(&params)), 0u);
        } else if (r == SeekReq::kEnable) {
            ASSERT_EQ(nox_dd_enable_scanning(&on), 0u);
        }
    }
};

TEST_P(SeekOverlapTest, ASeekRequestWaitsForNoOtherAnswer) {
    const SeekOverlapCase &c = GetParam();
    start();
    // Events up to here are not part of the case; the answer to the request before the held one is
    // added to the count below and so left out too.
    size_t heard = DdRecorder::get().events_of(0xFF).size();
    if (c.before != SeekReq::kNone) {
        send(c.before);
        ASSERT_TRUE(DdRecorder::get().wait_events(0xFF, ++heard));
    }
    // Silent for one command only: the same request sent again later gets the controller's normal
    // answer.
    ctrl().on(opcode(c.held)).silent().once();
    send(c.held);
    // Without this wait the second request could run before the held one is out, and nothing would
    // overlap.
    ASSERT_TRUE(ctrl().wait_command(opcode(c.held), kWait).has_value());
    const char *warning = "seek_req_state = 0x";
    const size_t warned = LogCapture::get().count(warning);
    send(c.second);
    on_stack([] {});  // the second request has run
    EXPECT_EQ(LogCapture::get().count(warning), warned + 1);
    // Plays the missing answer by hand, with success as its status.
    ASSERT_TRUE(ctrl().inject(sle::sim::command_complete(opcode(c.held), 1, 0)));
    // The second request may be repeated only once the held answer is in; before that it would be
    // dropped again.
    ASSERT_TRUE(DdRecorder::get().wait_events(0xFF, heard + 1));
    send(c.second);
    ASSERT_TRUE(DdRecorder::get().wait_events(0xFF, heard + c.heard.size()));
    on_stack([] {});
    const auto events = DdRecorder::get().events_of(0xFF);
    EXPECT_EQ(std::vector<DdEvent>(events.begin() + long(heard), events.end()), c.heard);
    // The held request and the second one sent again, nothing more.
    const size_t wanted = c.held == c.second ? 2 : 1;
    EXPECT_EQ(params_of(opcode(c.second)).size(), wanted + (c.before == c.second ? 1 : 0));
    uint8_t state = 0, enabled = 9;
    on_stack([&] {
        state = nox_stack_ctx()->seek_req_state;
        enabled = nox_stack_ctx()->seek_enabled;
    });
    EXPECT_EQ(state, NOX_DD_SEEK_IDLE);
    EXPECT_EQ(enabled, c.enabled);
}

const SeekOverlapCase kSeekOverlapCases[] = {
    // Sent while the enable's answer was awaited, the parameters would take
    // the state, and the enable's success would come out as a disable result.
    // Sent again, the controller, seeking by now, refuses them.
    {"ParametersWhileTheEnableIsAnswered",
     SeekReq::kParams,
     SeekReq::kEnable,
     SeekReq::kParams,
     {{9, 0xFF, 0}, {8, 0xFF, 0x0C}},
     1},
    // The parameters' answer would end the enable's state before its answer.
    {"EnableWhileTheParametersAreAnswered",
     SeekReq::kNone,
     SeekReq::kParams,
     SeekReq::kEnable,
     {{8, 0xFF, 0}, {9, 0xFF, 0}},
     1},
    {"ParametersWhileParametersAreAnswered",
     SeekReq::kNone,
     SeekReq::kParams,
     SeekReq::kParams,
     {{8, 0xFF, 0}, {8, 0xFF, 0}},
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SeekOverlapTest, ::testing::ValuesIn(kSeekOverlapCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- reports and the caller-side checks ---------------------------------------------------

TEST_F(DdTest, ReportsAreCheckedAgainstTheirRealLength) {
    start();
    nox_scan_enable_t on{1, 0};
    ASSERT_EQ(nox_dd_enable_scanning(&on), 0u);
    ASSERT_TRUE(DdRecorder::get().wait_events(0xFF, 1));
    // 23 fixed bytes, the last of them the data length 3, then three bytes of data. In the report
    // handed up, the fields are reordered: 0xD6 moves from index 21 to index 7, and the length
    // from index 22 to index 23.
    std::vector<uint8_t> ev{0x23, 0x01, 1, 2, 3, 4, 5, 6, 0x00, 0, 0,    0,    0,
                            0,    0,    9, 9, 9, 9, 9, 9, 0xD6, 3, 0xAA, 0xBB, 0xCC};
    // One byte short of the fixed part, so the length byte itself is missing.
    std::vector<uint8_t> short_fixed(ev.begin(), ev.begin() + 22);
    // The fixed part is whole, but it announces three data bytes and only two follow.
    std::vector<uint8_t> short_data(ev.begin(), ev.end() - 1);
    std::vector<uint8_t> empty = std::vector<uint8_t>(ev.begin(), ev.begin() + 23);
    // A length of 0 with nothing behind it is a valid report and must be passed on.
    empty[22] = 0;
    ctrl().inject_event(0x180B, short_fixed);
    ctrl().inject_event(0x180B, short_data);
    ctrl().inject_event(0x180B, ev);
    ctrl().inject_event(0x180B, empty);
    // Events are handled in order and the two good ones were sent last, so once both reports are
    // in, the short ones have been dealt with and the exact counts below hold.
    ASSERT_TRUE(eventually([] { return DdRecorder::get().reports().size() >= 2; }));
    const auto reps = DdRecorder::get().reports();
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[0], (std::vector<uint8_t>{0x01, 1, 2, 3, 4, 5, 6, 0xD6, 0x03, 0x01, 0x00, 0,    0,   0,
                                             0,    0, 0, 9, 9, 9, 9, 9,    9,    3,    0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(reps[1].size(), 24u);
    EXPECT_EQ(reps[1][23], 0);
    // Short of the fixed part: dropped on receipt; short of its data: by the confirmation.
    EXPECT_EQ(LogCapture::get().count("recv event 0x180b too short"), 1u);
    EXPECT_EQ(LogCapture::get().count("adv report cfm event too short"), 1u);
}

TEST_F(DdTest, CallerSideResults) {
    start();
    AdvRequest r(1, 0, {});
    // Called first to fill in the request, and its result is not used: the calls below pass &r.p,
    // so that the pointer cleared on the next line stays null.
    r.get();
    r.p.ext_param = nullptr;
    EXPECT_EQ(nox_dd_set_advertising(&r.p), NOX_ERR_NULL);
    EXPECT_EQ(nox_dd_set_advertising(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_dd_enable_advertising(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_dd_set_scanning(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_dd_enable_scanning(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_dd_get_public_address(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_dd_set_public_address(nullptr), NOX_ERR_COPY);
    // The marker type shows whether the call writes to that byte.
    sle_addr_t a{0x77, {}};
    EXPECT_EQ(nox_dd_get_public_address(&a), NOX_OK);
    EXPECT_EQ(a.type, 0x77);  // the type byte is the caller's
    const sle::sim::Address want = ctrl().address();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), a.addr));
}

TEST_F(DdTest, RequestCopyPlacesItsPartsInOneBlock) {
    start();
    AdvRequest r(3, 2, {}, pattern(5, 4), 2);
    set(r);
    // Without announce data nothing promotes the request: it stays pending.
    ASSERT_TRUE(DdRecorder::get().wait_events(3, 1));
    // The item and its block belong to the scheduler thread, so all pointer checks run there. A
    // failed assertion inside leaves only the lambda.
    on_stack([&] {
        const nox_dd_mgr_adv_item_t *i = nox_dd_mgr_find_adv_item(3);
        ASSERT_NE(i, nullptr);
        const nox_adv_param_t *p = i->pending;
        const auto *base = reinterpret_cast<const uint8_t *>(p);
        // No announce data: the response sits right behind the extended block;
        // role 2 takes no connection block even though the request had one.
        EXPECT_EQ(p->ext_param, base + sizeof(nox_adv_param_t));
        // The extended block takes 12 bytes in memory; the 13 in the parameters command include
        // tx_power, which is kept in the main struct.
        EXPECT_EQ(p->scan_rsp_data, base + sizeof(nox_adv_param_t) + 12);
        EXPECT_EQ(p->conn_param, nullptr);
        EXPECT_EQ(p->adv_data, nullptr);
        // The block holds the response bytes themselves, right at the checked place, and not just
        // a pointer to the caller's.
        EXPECT_TRUE(std::equal(r.rsp.begin(), r.rsp.end(), p->scan_rsp_data));
    });
}

}  // namespace
