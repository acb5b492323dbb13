// The user and service API layers with a host enabled through enable_sle:
// the checks of the announce and seek requests, general commands and the
// general-event registry, the security API, the diagnostics mask and the
// connection manager's requests.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <malloc.h>

#include <thread>

#include "sle_service_fixture.h"

#include "managers/nox_dm.h"
#include "nox_database.h"
#include "sle_errcode.h"
#include "sm/nox_sm.h"
#include "sm/nox_sm_key.h"
#include "os/btos.h"
#include "uapi_nox_con_manager.h"
#include "uapi_nox_dev_discovery.h"
#include "uapi_nox_dfx_config.h"
#include "uapi_nox_manager.h"
#include "uapi_nox_sm.h"
#include "uapi/uapi_nox_manager_internal.h"

namespace sle_test {
namespace {

using sle::sim::Controller;

// Base of the tests that need an enabled host with nothing pending. expect_request() compares
// command counts, so it depends on idle() having drained the queue first, both in SetUp and after
// each accepted request.
class UapiTest : public SleServiceTest {
 protected:
    void SetUp() override {
        SleServiceTest::SetUp();
        start_sim();
        enable();
        // Enabling queues commands of its own; waiting for them here keeps them out of the counts
        // a test takes later.
        idle();
    }
    // Every queued controller command answered.
    void idle() {
        // The list is read on the scheduler thread, and empty starts as false, so a poll whose job
        // did not run counts as not yet idle.
        ASSERT_TRUE(eventually([] {
            bool empty = false;
            on_stack([&] { empty = nox_hci_get_command_list_head() == nullptr; });
            return empty;
        }));
    }
    // result of request(), and whether opcode went out for it.
    void expect_request(const std::string &what, const std::function<uint32_t()> &request, uint32_t result,
                        uint16_t opcode) {
        // Counts are compared with this starting value, so the same opcode can be checked for row
        // after row in one test.
        const size_t before = commands(opcode);
        EXPECT_EQ(request(), result) << what;
        if (result == 0) {
            EXPECT_TRUE(eventually([&] { return commands(opcode) == before + 1; })) << what << ": not sent";
            // Waits for the answer as well, so state that changes on the answer, such as the
            // accept filter's counters, is up to date when the caller goes on.
            idle();
        } else {
            // An empty job run on the scheduler thread after the request: work the request had
            // posted there comes first, so the unchanged count below is not just read too early.
            ASSERT_TRUE(on_stack([] {}));
            EXPECT_EQ(commands(opcode), before) << what << ": sent";
        }
    }
};

// Each null pointer must give 9 and print its line exactly once. Three of the rows share one line,
// which is why the count is taken anew before each call and not compared with a fixed number.
TEST_F(UapiTest, NullPointersAreRefusedWithTheirLines) {
    struct Row {
        const char *line;
        std::function<uint32_t()> call;
    };
    const std::vector<Row> rows = {
        {"adv_params is null\r\n", [] { return uapi_nox_set_adv(nullptr); }},
        {"adv_enable is null\r\n", [] { return uapi_nox_enable_adv(nullptr); }},
        {"set scan param pointer is null\r\n", [] { return uapi_nox_set_scan(nullptr); }},
        {"nox set scan enable pointer is null\r\n", [] { return uapi_nox_enable_scan(nullptr); }},
        {"nox set public address pointer is null\r\n", [] { return uapi_nox_set_public_address(nullptr); }},
        {"nox get public address addr is null\r\n", [] { return uapi_nox_get_public_address(nullptr); }},
        {"nox dev discovery register cbks pointer null\r\n", [] { return uapi_nox_adv_register_cbks(nullptr); }},
        {"nox dev discovery register cbks pointer null\r\n", [] { return uapi_nox_scan_register_cbks(nullptr); }},
        {"nox dev discovery register cbks pointer null\r\n", [] { return uapi_nox_basic_register_cbks(nullptr); }},
        {"nox conn manager register cbks pointer null\r\n", [] { return uapi_nox_dev_register_cbks(nullptr); }},
    };
    for (const auto &r : rows) {
        const size_t lines = LogCapture::get().count(r.line);
        EXPECT_EQ(r.call(), 9u) << r.line;
        EXPECT_EQ(LogCapture::get().count(r.line), lines + 1) << r.line;
    }
}

// An announce request every check accepts; rows change one field.
struct AdvRequest {
    std::array<uint8_t, NOX_ADV_EXT_PARAM_LEN> ext{};
    // Four 16-bit values, low byte first: 16 and 16 for the connection interval, then 0, then
    // 0xF4, 0x01 for 0x01F4 = 500.
    std::array<uint8_t, NOX_ADV_CONN_PARAM_LEN> conn{16, 0, 16, 0, 0, 0, 0xF4, 0x01};  // latency 0, time-out 500
    nox_adv_param_t p{};
    bool with_ext = true;
    bool with_conn = true;
    // Sets the fields for which zero is not wanted, or which rows vary; the others keep the zero
    // from p{}.
    AdvRequest() {
        p.adv_handle = 1;
        p.adv_gt_role = 0;
        p.interval_min = 32;
        p.interval_max = 32;
        p.channel_map = 7;
    }
    // Sets both block pointers on every call from the two flags, so a row drops a block through
    // with_ext or with_conn; a pointer written straight into p would be overwritten. The result
    // points into this object, which has to outlive its use.
    const nox_adv_param_t *get() {
        p.ext_param = with_ext ? ext.data() : nullptr;
        p.conn_param = with_conn ? conn.data() : nullptr;
        return &p;
    }
    // index counts 16-bit values, not bytes: conn_u16(3, 3200) writes 0x80 to conn[6] and 0x0C to
    // conn[7], the time-out.
    void conn_u16(size_t index, uint16_t v) {
        conn[index * 2] = uint8_t(v);
        conn[index * 2 + 1] = uint8_t(v >> 8);
    }
};

TEST_F(UapiTest, SetAdvChecks) {
    struct Row {
        const char *what;
        std::function<void(AdvRequest &)> edit;
        uint32_t result;
    };
    // Most limits are tested from both sides: 4 is the answer to a value out of range, 9 to a
    // missing connection block. The interval may fill 24 bits, so 0xFFFFFF passes and 0x1000000
    // does not. For the transmit power 127 passes although 21 is refused, so the accepted values
    // are not one unbroken range.
    const std::vector<Row> rows = {
        {"byte 0 = 4", [](AdvRequest &r) { r.p.version = 4; }, 4},
        {"level 5", [](AdvRequest &r) { r.p.adv_level = 5; }, 4},
        {"mode 8", [](AdvRequest &r) { r.p.adv_mode = 8; }, 4},
        {"role 4", [](AdvRequest &r) { r.p.adv_gt_role = 4; }, 4},
        {"channel map 8", [](AdvRequest &r) { r.p.channel_map = 8; }, 4},
        {"own type 7", [](AdvRequest &r) { r.p.own_addr.type = 7; }, 4},
        {"peer type 7", [](AdvRequest &r) { r.p.peer_addr.type = 7; }, 4},
        {"interval 31", [](AdvRequest &r) { r.p.interval_min = 31; }, 4},
        {"interval 32", [](AdvRequest &r) { r.p.interval_max = 32; }, 0},
        {"interval 0xFFFFFF", [](AdvRequest &r) { r.p.interval_max = 0xFFFFFF; }, 0},
        {"interval 0x1000000", [](AdvRequest &r) { r.p.interval_max = 0x1000000; }, 4},
        {"tx power 21", [](AdvRequest &r) { r.p.tx_power = 21; }, 4},
        {"tx power -128", [](AdvRequest &r) { r.p.tx_power = -128; }, 4},
        {"tx power 127", [](AdvRequest &r) { r.p.tx_power = 127; }, 0},
        {"tx power -127", [](AdvRequest &r) { r.p.tx_power = -127; }, 0},
        {"extended byte 6 = 14", [](AdvRequest &r) { r.ext[6] = 14; }, 4},
        {"extended byte 6 = 13", [](AdvRequest &r) { r.ext[6] = 13; }, 0},
        {"role 0, extended, no connection block", [](AdvRequest &r) { r.with_conn = false; }, 9},
        {"role 0, neither block",
         [](AdvRequest &r) {
             // With role 0 the connection block is missed only when the extended block is there:
             // the row above gets 9, this one goes out.
             r.with_conn = false;
             r.with_ext = false;
         },
         0},
        {"role 2, no connection block",
         [](AdvRequest &r) {
             // Role 2 keeps the extended block and still needs no connection block, unlike role 0.
             r.p.adv_gt_role = 2;
             r.with_conn = false;
         },
         0},
        {"latency 499", [](AdvRequest &r) { r.conn_u16(2, 499); }, 0},
        {"latency 500", [](AdvRequest &r) { r.conn_u16(2, 500); }, 4},
        {"time-out 9", [](AdvRequest &r) { r.conn_u16(3, 9); }, 4},
        {"time-out 3200", [](AdvRequest &r) { r.conn_u16(3, 3200); }, 0},
        {"time-out 3201", [](AdvRequest &r) { r.conn_u16(3, 3201); }, 4},
        {"connection interval 5", [](AdvRequest &r) { r.conn_u16(0, 5); }, 4},
        {"connection interval 16000", [](AdvRequest &r) { r.conn_u16(1, 16000); }, 0},
    };
    for (const auto &row : rows) {
        // A fresh request for each row, so one row's edit cannot cause the result of the next.
        AdvRequest r;
        row.edit(r);
        expect_request(row.what, [&] { return uapi_nox_set_adv(r.get()); }, row.result, 0x0C02);
    }
    // The row that answers 9 also has to leave this line in the log.
    EXPECT_GE(LogCapture::get().count("check conn_param null error\r\n"), 1u);
}

// Without an extended block the default one is sent, and the caller's
// record keeps its null pointer.
TEST_F(UapiTest, SetAdvSendsTheDefaultBlockAndLeavesTheCallersRecord) {
    AdvRequest r;
    r.with_ext = false;
    r.p.adv_gt_role = 2;
    r.with_conn = false;
    // p points into r and get() is not called again, so the null check after the request sees what
    // the call left in the record.
    const nox_adv_param_t *p = r.get();
    ASSERT_EQ(uapi_nox_set_adv(p), 0u);
    EXPECT_EQ(p->ext_param, nullptr);
    const auto cmd = ctrl().wait_command(0x0C02, kWait);
    ASSERT_TRUE(cmd.has_value());
    // Stops the test before the reads at offsets 24 to 34 if the command is too short.
    ASSERT_GE(cmd->params.size(), 37u);
    EXPECT_EQ(cmd->params[24], 0);  // byte 0
    EXPECT_EQ(cmd->params[30], 6);  // byte 6
    EXPECT_EQ(cmd->params[32], 0);  // byte 1
    EXPECT_EQ(cmd->params[34], 1);  // byte 9
}

TEST_F(UapiTest, SetScanChecks) {
    struct Row {
        const char *what;
        std::vector<uint8_t> req;
        uint32_t result;
    };
    // The bytes are own address type, policy and entry count, then for each entry PHY, type,
    // interval and window, the last two as 16 bits with the low byte first. {0, 0, 1, 1, 0, 20, 0,
    // 30, 0} is thus one entry with interval 20 and window 30, refused because the window is
    // longer than the interval. The count 4 row holds no entries, so its count has to be refused
    // before an entry is read.
    const std::vector<Row> rows = {
        {"count 0", {0, 0, 0}, 0},
        {"count 4", {0, 0, 4}, 4},
        {"own type 7", {7, 0, 0}, 4},
        {"policy 4", {0, 4, 0}, 4},
        {"PHY 5", {0, 0, 1, 5, 0, 30, 0, 20, 0}, 4},
        {"type 2", {0, 0, 1, 1, 2, 30, 0, 20, 0}, 4},
        {"interval 19", {0, 0, 1, 1, 0, 19, 0, 19, 0}, 4},
        {"window 19", {0, 0, 1, 1, 0, 30, 0, 19, 0}, 4},
        {"window 30, interval 20", {0, 0, 1, 1, 0, 20, 0, 30, 0}, 4},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(uapi_nox_set_scan(row.req.data()), row.result) << row.what;
    }
    // Printed for the last row: interval 0x14 is 20 and window 0x1e is 30.
    EXPECT_GE(LogCapture::get().count("[uapi nox set scan]set scan param check idx 0x0 scan_type 0x0 interval 0x14 "
                                      "windows 0x1e \r\n"),
              1u);
}

// What the general-event callbacks of the tests have received.
struct GeneralEvents {
    // Guards both vectors, which the callbacks fill on the stack's thread. Nothing empties them,
    // and the tests that use them expect totals counted from zero, so each of these tests depends
    // on starting with no event recorded earlier in the process.
    std::mutex mu;
    std::vector<std::pair<int, uint16_t>> calls;  // (which callback, event type)
    std::vector<std::string> threads;
    static GeneralEvents &get() {
        static GeneralEvents *g = new GeneralEvents;
        return *g;
    }
    // The callback gets no context argument, so the number is a template parameter: each value
    // makes a separate function that can be registered and told apart in calls.
    template <int Which>
    static void on_event(const nox_general_evt_t *evt) {
        uint16_t type = 0;
        // The event type is the 16-bit value at offset 2; memcpy reads it without asking for
        // alignment of the buffer.
        std::memcpy(&type, reinterpret_cast<const uint8_t *>(evt) + 2, sizeof type);
        auto &g = get();
        std::lock_guard<std::mutex> l(g.mu);
        g.calls.emplace_back(Which, type);
        g.threads.push_back(current_thread());
    }
    size_t count() {
        std::lock_guard<std::mutex> l(mu);
        return calls.size();
    }
    size_t count_of(int which) {
        std::lock_guard<std::mutex> l(mu);
        return size_t(std::count_if(calls.begin(), calls.end(), [&](const auto &c) { return c.first == which; }));
    }
};

const uint8_t kTrxEnd[6] = {9, 0, 2, 0, 0, 0};  // module 9, type 2, no payload
// The bytes are a static array, so the pointer stays valid after the deliver call has returned.
const nox_general_cmd_t *trx_end() { return reinterpret_cast<const nox_general_cmd_t *>(kTrxEnd); }

// Follows one command all the way: deliver queues it, controller command 0x0483 carries it, and
// the answer comes back as an event to the callback registered for module 9.
TEST_F(UapiTest, GeneralCommandAnswerReachesTheModuleCallback) {
    auto &g = GeneralEvents::get();
    ASSERT_EQ(uapi_nox_general_evt_register_cbks(9, GeneralEvents::on_event<1>), 0u);
    ASSERT_EQ(uapi_nox_general_command_deliver(trx_end()), 0u);
    EXPECT_TRUE(ctrl().wait_command(0x0483, kWait).has_value());
    ASSERT_TRUE(eventually([&] { return g.count() == 1; }));
    // The answer to the command of type 2 arrives as an event of type 6.
    EXPECT_EQ(g.calls[0].second, 6);
    // The callback runs on the stack's scheduler thread and not on the one that delivered the
    // command.
    EXPECT_EQ(g.threads[0], "schedule_loop");

    EXPECT_EQ(uapi_nox_general_command_deliver(nullptr), 9u);
    EXPECT_EQ(uapi_nox_general_evt_register_cbks(9, nullptr), 9u);

    // After a second enable the registration replaces the earlier one.
    disable();
    enable();
    // Counted after the enable, so lines printed while it registered its own callbacks are left
    // out and the difference of one belongs to the call below.
    const size_t overlaps = LogCapture::get().count("nox manager exter_cbks will be overlaped\r\n");
    ASSERT_EQ(uapi_nox_general_evt_register_cbks(9, GeneralEvents::on_event<2>), 0u);
    EXPECT_EQ(LogCapture::get().count("nox manager exter_cbks will be overlaped\r\n"), overlaps + 1);
    ASSERT_EQ(uapi_nox_general_command_deliver(trx_end()), 0u);
    ASSERT_TRUE(eventually([&] { return g.count() == 2; }));
    // The old callback stays at its one event, so the second answer went to the new one alone.
    EXPECT_EQ(g.count_of(1), 1u);
    EXPECT_EQ(g.count_of(2), 1u);
}

// enable_sle registers modules 8, 9 and 10 (the general-command services):
// module 9's answer goes to the RF test service, and an event of a module
// without a callback (11 here) is dropped by the dispatcher.
TEST_F(UapiTest, GeneralEventOfAnUnregisteredModuleIsDropped) {
    // Modules 8 and 10 get the recording callback and 9 does not, so the zero at the end shows
    // that neither module 9's answer nor the event of module 11 was passed to a neighbour.
    ASSERT_EQ(uapi_nox_general_evt_register_cbks(8, GeneralEvents::on_event<1>), 0u);
    ASSERT_EQ(uapi_nox_general_evt_register_cbks(10, GeneralEvents::on_event<1>), 0u);
    ASSERT_EQ(uapi_nox_general_command_deliver(trx_end()), 0u);
    ASSERT_TRUE(LogCapture::get().wait("nox factory rf tx|rx end status"));
    uint8_t evt[7] = {11, 0, 0, 0, 7, 0, 0};
    // Hands the event to the dispatcher directly, on the thread it normally runs on. evt is a
    // local array, which is fine because on_stack waits for the job to finish.
    ASSERT_TRUE(on_stack([&] { nox_mgr_general_evt_handle(evt); }));
    EXPECT_TRUE(LogCapture::get().wait("module_id func not reg\r\n"));
    ASSERT_TRUE(on_stack([] {}));
    EXPECT_EQ(GeneralEvents::get().count(), 0u);
}

// An application registers again while answers are dispatched: each answer
// reaches a registered callback, and no table is used after it was freed.
TEST_F(UapiTest, RegistrationWhileDispatching) {
    auto &g = GeneralEvents::get();
    ASSERT_EQ(uapi_nox_general_evt_register_cbks(9, GeneralEvents::on_event<1>), 0u);
    std::atomic<bool> stop{false};
    // Switches between two callbacks without a pause, so registrations fall before, during and
    // after the dispatch of an answer.
    std::thread app([&] {
        for (int i = 0; !stop.load(); ++i) {
            uapi_nox_general_evt_register_cbks(9, i % 2 == 0 ? GeneralEvents::on_event<1> : GeneralEvents::on_event<2>);
        }
    });
    constexpr size_t kAnswers = 100;
    for (size_t i = 0; i < kAnswers; ++i) {
        ASSERT_EQ(uapi_nox_general_command_deliver(trx_end()), 0u);
        // One answer is awaited before the next command goes out, so a lost answer shows up at its
        // own index, and one delivered twice makes the count miss i + 1.
        ASSERT_TRUE(eventually([&] { return g.count() == i + 1; })) << "answer " << i;
    }
    // The thread uses stop by reference, so it is joined before the final counts and before stop
    // goes out of scope.
    stop = true;
    app.join();
    // Which callback gets an answer depends on timing; only the sum is fixed.
    EXPECT_EQ(g.count_of(1) + g.count_of(2), kAnswers);
}

// What the module-5 table of the tests has received.
struct SmEvents {
    // Authentication results are kept whole, while the other three callbacks are only counted: a
    // total of 1 with one entry in auth proves that none of the others ran.
    std::mutex mu;
    std::vector<nox_sm_auth_result_t> auth;
    size_t others = 0;
    static SmEvents &get() {
        static SmEvents *s = new SmEvents;
        return *s;
    }
    static void on_other(const nox_sm_pair_status_t *) {
        std::lock_guard<std::mutex> l(get().mu);
        get().others++;
    }
    // Stores a copy of the record, so the test can look at it after the callback has returned.
    static void on_auth(const nox_sm_auth_result_t *r) {
        std::lock_guard<std::mutex> l(get().mu);
        get().auth.push_back(*r);
    }
    size_t total() {
        std::lock_guard<std::mutex> l(mu);
        return auth.size() + others;
    }
};

// The lookup runs on the scheduler thread, which owns the records; the result stays false if the
// job does not run.
bool has_record(const uint8_t addr[6]) {
    bool found = false;
    on_stack([&] { found = nox_dm_secu_link_find_by_rmt_addr(addr) != nullptr; });
    return found;
}

// The tag goes into the first byte of the address and of the link key, which makes keys with
// different tags belong to different peers; all bytes not set here are zero.
nox_sm_key_t key_of(uint8_t tag) {
    nox_sm_key_t k{};
    k.peer_addr[0] = tag;
    k.peer_addr[5] = 0xC0;
    k.link_key[0] = tag;
    return k;
}

TEST_F(UapiTest, SecurityParameters) {
    nox_sm_security_params_t base{};
    base.io_ability = 1;
    base.key_size = 16;
    base.flags = 1;
    ASSERT_EQ(uapi_nox_set_secu_params(&base), 0u);
    struct Row {
        const char *what;
        std::function<void(nox_sm_security_params_t &)> edit;
        uint32_t result;
    };
    // Each row leaves one field of the accepted base out of range, or gives a key size that has to
    // pass. The lower limit of the key size lies between 6 and 7; 200 is accepted too, so no upper
    // limit is expected up to there.
    const std::vector<Row> rows = {
        {"IO capability 5", [](auto &p) { p.io_ability = 5; }, 5},
        {"key size 6", [](auto &p) { p.key_size = 6; }, 5},
        {"OOB flag 2", [](auto &p) { p.oob_flag = 2; }, 5},
        {"option byte 2", [](auto &p) { p.option0 = 2; }, 5},
        {"second option byte 2", [](auto &p) { p.option1 = 2; }, 5},
        {"PSK flag 2", [](auto &p) { p.psk_flag = 2; }, 5},
        {"bonding 2", [](auto &p) { p.flags = 2; }, 5},
        {"bonding 3", [](auto &p) { p.flags = 3; }, 5},
        {"key size 7", [](auto &p) { p.key_size = 7; }, 0},
        {"key size 200", [](auto &p) { p.key_size = 200; }, 0},
    };
    for (const auto &row : rows) {
        // Both records start zeroed because memcmp below compares their padding bytes as well as
        // their fields.
        nox_sm_security_params_t before{}, after{};
        ASSERT_EQ(nox_sm_get_security_params(&before), 0u);
        // Starts from base and not from the stored parameters, so an accepted key size of 7 is not
        // carried into the next row.
        nox_sm_security_params_t p = base;
        row.edit(p);
        EXPECT_EQ(uapi_nox_set_secu_params(&p), row.result) << row.what;
        ASSERT_EQ(nox_sm_get_security_params(&after), 0u);
        if (row.result != 0) {
            // A refused request must leave the whole stored record as it was, not just the field
            // in question.
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << row.what << ": changed";
        } else {
            EXPECT_EQ(after.key_size, p.key_size) << row.what;
        }
    }
    EXPECT_EQ(uapi_nox_set_secu_params(nullptr), 9u);
}

TEST_F(UapiTest, RecoverKey) {
    // No stored key (the fixture's store is new).
    const nox_sm_key_t a = key_of(0xA1), b = key_of(0xB2), c = key_of(0xC3), d = key_of(0xD4);
    // With no key given and none stored there is nothing to recover, and the answer is 5.
    EXPECT_EQ(uapi_nox_recover_key(nullptr, 0), 5u);
    ASSERT_TRUE(on_stack([] {}));
    EXPECT_FALSE(has_record(a.peer_addr));

    nox_save_sm_key(&a);
    nox_save_sm_key(&b);
    // A count of 0 selects the stored keys and ignores the pointer: a and b get records, c does
    // not although it was passed.
    EXPECT_EQ(uapi_nox_recover_key(&c, 0), 0u);
    EXPECT_TRUE(eventually([&] { return has_record(a.peer_addr) && has_record(b.peer_addr); }));
    // Checked after a and b have appeared, when the recovery has demonstrably run; earlier, a
    // missing record would prove nothing.
    EXPECT_FALSE(has_record(c.peer_addr));

    const nox_sm_key_t given[2] = {c, d};
    // With a count above 0 the given array is used, so c and d get their records without having
    // been saved.
    EXPECT_EQ(uapi_nox_recover_key(given, 2), 0u);
    EXPECT_TRUE(eventually([&] { return has_record(c.peer_addr) && has_record(d.peer_addr); }));
}

TEST_F(UapiTest, PairingRequests) {
    EXPECT_EQ(uapi_nox_sm_register_cbks(nullptr), 9u);
    // Three slots share on_other, so an unexpected callback of those kinds still raises the total.
    nox_sm_cbks_t t{};
    t.pairing_start = SmEvents::on_other;
    t.pairing_remove = SmEvents::on_other;
    t.authentication_complete = SmEvents::on_auth;
    t.encrypt_complete = SmEvents::on_other;
    ASSERT_EQ(uapi_nox_sm_register_cbks(&t), 0u);
    EXPECT_EQ(uapi_nox_start_pairing(nullptr), 5u);
    EXPECT_EQ(uapi_nox_remove_pairing(nullptr), 5u);
    // Lets the scheduler thread pass the two refused requests before the total is compared with
    // zero.
    ASSERT_TRUE(on_stack([] {}));
    EXPECT_EQ(SmEvents::get().total(), 0u);

    const sle_addr_t peer{0, {0x21, 0x22, 0x23, 0x24, 0x25, 0x26}};
    // No link to this peer exists. The request is accepted all the same, and the failure comes
    // later through authentication_complete, with handle 0 and status 8.
    ASSERT_EQ(uapi_nox_start_pairing(&peer), 0u);
    ASSERT_TRUE(eventually([] { return SmEvents::get().total() == 1; }));
    // Taken after the wait, because total() locks the same mutex and it is not recursive.
    std::lock_guard<std::mutex> l(SmEvents::get().mu);
    ASSERT_EQ(SmEvents::get().auth.size(), 1u);
    const nox_sm_auth_result_t r = SmEvents::get().auth[0];
    EXPECT_EQ(r.conn_handle, 0);
    EXPECT_EQ(std::memcmp(&r.peer, &peer, sizeof peer), 0);
    EXPECT_EQ(r.status, 8);
}

// Bit 0 sets the debug mode; the other bits have no function and are
// skipped, and every mask is accepted.
void expect_dfx_masks() {
    // The second mask of 1 switches the mode back on, so that 0xFFFE has something to clear;
    // straight after the 0 row, a mask that was ignored would pass too.
    for (const auto &[mask, mode] : std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {0, 0}, {1, 1}, {0xFFFE, 0}}) {
        EXPECT_EQ(nox_dfx_config(mask), 0u) << mask;
        EXPECT_EQ(g_debug_mode, mode) << mask;
    }
}

TEST_F(UapiTest, DiagnosticsMask) { expect_dfx_masks(); }

// Before any enable there is no stack: the security parameters are refused,
// the diagnostics work.
TEST_F(SleServiceTest, BeforeTheFirstEnable) {
    // Built on SleServiceTest, whose SetUp is not followed by an enable as in UapiTest. The key
    // size is the one the SecurityParameters test has accepted, so it is not the reason for the 5
    // below.
    nox_sm_security_params_t p{};
    p.key_size = 16;
    EXPECT_EQ(uapi_nox_set_secu_params(&p), 5u);
    expect_dfx_masks();
}

// --- Connection manager -----------------------------------------------------

// A null record: 4 for connect and release, 9 for the others, and nothing
// goes out.
TEST_F(UapiTest, ConnectionRequestsRefuseNullRecords) {
    const size_t before = ctrl().commands().size();
    // The calls run while this list is built, in the order of its rows, and the loop afterwards
    // only compares the stored results.
    const std::vector<std::pair<uint32_t, uint32_t>> results = {
        {uapi_nox_connection_request(nullptr), 4},
        {uapi_nox_connection_release(nullptr), 4},
        {uapi_nox_private_connection_param_set(nullptr), 9},
        {uapi_nox_connection_param_update(nullptr), 9},
        {uapi_nox_acb_low_latency_set(nullptr), 9},
        {uapi_nox_read_remote_rssi(nullptr), 9},
        {uapi_nox_read_accept_filter_list_size(nullptr), 9},
        {uapi_nox_add_device_to_accept_filter_list(nullptr), 9},
        {uapi_nox_remove_device_from_accept_filter_list(nullptr), 9},
        {uapi_nox_set_data_len(nullptr), 9},
        {uapi_nox_set_phy(nullptr), 9},
        {uapi_nox_set_mcs(nullptr), 9},
        {uapi_nox_cm_register_cbks(nullptr), 9},
    };
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].first, results[i].second) << i;
    EXPECT_EQ(LogCapture::get().count("nox conn manager register cbks pointer null"), 1u);
    ASSERT_TRUE(on_stack([] {}));
    // Compares all commands and not single opcodes; this works because SetUp has left the queue
    // empty.
    EXPECT_EQ(ctrl().commands().size(), before);
}

// The accept filter's checks read the core's counters: a remove with nothing
// listed is refused before anything is copied, an add goes out and, once
// answered, the remove too.
TEST_F(UapiTest, AcceptFilterCounters) {
    const sle_addr_t peer{0, {1, 2, 3, 4, 5, 6}};
    uint8_t free_entries = 0;
    ASSERT_EQ(uapi_nox_read_accept_filter_list_size(&free_entries), 0u);
    // The simulator's default settings give a list of 8 entries.
    EXPECT_EQ(free_entries, 8);
    expect_request("remove from an empty list", [&] { return uapi_nox_remove_device_from_accept_filter_list(&peer); },
                   5, 0x040D);
    // expect_request returns once the command is answered, so the free count has already gone from
    // 8 to 7 when it is read next.
    expect_request("add", [&] { return uapi_nox_add_device_to_accept_filter_list(&peer); }, 0, 0x040C);
    ASSERT_EQ(uapi_nox_read_accept_filter_list_size(&free_entries), 0u);
    EXPECT_EQ(free_entries, 7);
    expect_request("remove", [&] { return uapi_nox_remove_device_from_accept_filter_list(&peer); }, 0, 0x040D);
}

// Does not derive from UapiTest, whose SetUp would start the simulator with its default settings;
// the list size has to be set before start_sim and enable.
class AcceptFilterFullTest : public SleServiceTest {};

TEST_F(AcceptFilterFullTest, AddWithNoFreeEntryIsRefused) {
    sle::sim::Settings s;
    s.accept_filter_list_size = 0;
    start_sim({}, s);
    enable();
    const sle_addr_t peer{0, {1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(uapi_nox_add_device_to_accept_filter_list(&peer), 5u);
    // With no entry listed the remove is refused as well, by the same check as for an empty list
    // of normal size.
    EXPECT_EQ(uapi_nox_remove_device_from_accept_filter_list(&peer), 5u);
    ASSERT_TRUE(on_stack([] {}));
    EXPECT_EQ(commands(0x040C) + commands(0x040D), 0u);
}

// The blocks btos_free is given, with their first bytes.
struct Freed {
    std::mutex mu;
    // The addresses are kept for comparison only and are not followed again, since the blocks are
    // gone by then; what a block held has to come from the saved bytes.
    std::vector<std::pair<const void *, std::vector<uint8_t>>> blocks;
    static Freed &get() {
        static Freed *f = new Freed;
        return *f;
    }
    static void hook(const void *block) {
        if (block == nullptr) return;
        // The usable size may exceed what was asked for, so it is capped at the size of a request,
        // the largest block the test needs to recognise. The lower of the two also keeps the copy
        // within the block.
        const size_t n = std::min<size_t>(malloc_usable_size(const_cast<void *>(block)), sizeof(nox_conn_req_t));
        const auto *b = static_cast<const uint8_t *>(block);
        std::lock_guard<std::mutex> l(get().mu);
        get().blocks.emplace_back(block, std::vector<uint8_t>(b, b + n));
    }
};

// A connection request with a parameter block: the core gets a copy of both
// (the block's copy named in the request's copy) and frees both.
TEST_F(UapiTest, ConnectionRequestBlockIsCopiedAndFreedWithIt) {
    uint8_t block[sizeof(void *)];
    // A pattern of A0, A1, A2 and so on, by which the block's copy is found among all the blocks
    // freed meanwhile.
    for (size_t i = 0; i < sizeof block; ++i) block[i] = uint8_t(0xA0 + i);
    nox_conn_req_t req{};
    req.version = 0x10;
    req.peer = sle_addr_t{0, {9, 8, 7, 6, 5, 4}};
    req.param = block;
    // The hook is in place only around the request. expect_request waits until the command is
    // answered, which leaves time for the copies to be freed while the hook still records.
    btos_set_free_hook_for_test(&Freed::hook);
    expect_request("connect", [&] { return uapi_nox_connection_request(&req); }, 0, 0x1401);
    btos_set_free_hook_for_test(nullptr);
    std::lock_guard<std::mutex> l(Freed::get().mu);
    const void *block_copy = nullptr;
    for (const auto &[p, bytes] : Freed::get().blocks) {
        if (bytes.size() >= sizeof block && memcmp(bytes.data(), block, sizeof block) == 0) block_copy = p;
    }
    ASSERT_NE(block_copy, nullptr) << "no copy of the block freed";
    // The pattern has to turn up at another address than the caller's array, which lies on the
    // stack and must not be freed.
    EXPECT_NE(block_copy, static_cast<const void *>(block));
    bool request_freed = false;
    for (const auto &[p, bytes] : Freed::get().blocks) {
        // Compares just the fields before param: the pointer itself differs from the caller's,
        // because the copy names the copied block.
        if (bytes.size() < sizeof req || memcmp(bytes.data(), &req, offsetof(nox_conn_req_t, param)) != 0) continue;
        const void *named = nullptr;
        memcpy(&named, bytes.data() + offsetof(nox_conn_req_t, param), sizeof named);
        // Both blocks have to match as a pair, so a freed request that still named the caller's
        // block would not count.
        request_freed |= named == block_copy;
    }
    EXPECT_TRUE(request_freed) << "no copy of the request naming the block's copy freed";
}

// A second module-4 table replaces the first (the layer's own included).
struct RssiSeen {
    // Atomic because the callbacks count on the stack's thread while the test polls.
    static inline std::atomic<int> first{0}, second{0};
    static void on_first(void *) { first++; }
    static void on_second(void *) { second++; }
};

TEST_F(UapiTest, SecondModuleFourTableReplacesTheFirst) {
    sle::sim::Link l;
    l.handle = 5;
    l.role = 1;
    l.peer = {1, 2, 3, 4, 5, 6};
    ctrl().add_link(l);
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
    const uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
    // Waits until the layer knows the connection under its id 5. This comes before the tables are
    // replaced, since the ones below fill the RSSI slot alone and would not pass a connection
    // event on to the layer.
    ASSERT_TRUE(eventually([&] { return get_conn_id_by_addr_only(peer) == 5; }));
    nox_cm_cbks_t a{}, b{};
    a.slot[NOX_CM_EVT_RSSI] = RssiSeen::on_first;
    b.slot[NOX_CM_EVT_RSSI] = RssiSeen::on_second;
    ASSERT_EQ(uapi_nox_cm_register_cbks(&a), 0u);
    ASSERT_EQ(uapi_nox_cm_register_cbks(&b), 0u);
    // The connection handle 5 as 16 bits, low byte first.
    const uint8_t record[2] = {5, 0};
    expect_request("rssi", [&] { return uapi_nox_read_remote_rssi(record); }, 0, 0x180C);
    EXPECT_TRUE(eventually([] { return RssiSeen::second.load() == 1; }));
    // Read after the second callback has run, so the answer has been dispatched and did not go to
    // the replaced table.
    EXPECT_EQ(RssiSeen::first.load(), 0);
}

}  // namespace
}  // namespace sle_test
