// enable_sle and disable_sle against the simulated controller: the state the
// application sees, the callbacks on the service task, failed enables, the
// stack's cleanup after a disable and an enable that follows at once, and
// the local device.
#include <algorithm>
#include <atomic>
#include <thread>

#include "sle_service_fixture.h"

#include "managers/nox_dm.h"
#include "nox_database.h"
#include "sle_errcode.h"
#include "uapi_nox_dfx_config.h"
#include "uapi_nox_sm.h"

namespace sle_test {
namespace {

using sle::sim::Controller;

constexpr sle_addr_t kPeerA{0, {1, 2, 3, 4, 5, 6}};
constexpr sle_addr_t kPeerB{0, {7, 8, 9, 10, 11, 12}};

// Counts the security records whose status equals state. The walk runs inside on_stack because the
// list belongs to the stack's thread, and n is read only once that call is back. A table that does
// not exist yet counts as 0, so a result of 0 does not prove that the table is there.
size_t records_in_state(uint8_t state) {
    size_t n = 0;
    on_stack([&] {
        if (nox_secu_mgt == nullptr) return;
        for (void *p = nox_secu_mgt->first; p != nullptr; p = list_next(p)) {
            n += static_cast<nox_secu_link_t *>(p)->status == state;
        }
    });
    return n;
}

// Used only in a failure message: one "name=count" pair per thread name, to show which thread is
// left over when the thread count does not fall back to its baseline.
std::string thread_names() {
    std::string out;
    for (const char *n : {"schedule", "btsrv", "hci_", "osal", "sle_sim", "SLE_"}) out += std::string(n) + "=" + std::to_string(threads_named(n)) + " ";
    return out;
}

// Drops the line without touching shared state, so a log call adds no ordering between the threads
// that make it.
int silent_log(uint32_t, const char *, ...) { return 0; }

// Compares the six address bytes only; the type of a is ignored. b must point to at least six
// bytes.
bool same_addr(const sle_addr_t &a, const uint8_t *b) { return std::equal(a.addr, a.addr + 6, b); }

TEST_F(SleServiceTest, EnableCallsSlotZeroOnTheServiceTaskWithSleAlreadyOn) {
    start_sim();
    sle_addr_t inside{};
    uint32_t inside_get = 1;
    bool inside_enabled = false;
    // Runs inside slot 0 and writes to locals of this test by reference. It is therefore removed
    // again right after the wait, before the locals can go out of scope.
    AppRecorder::get().inside_enable = [&] {
        inside_enabled = btsrv_is_sle_enable();
        inside_get = sle_get_local_addr(&inside);
    };
    // Only text printed before enable_sle returns is captured, so both lines looked for below must
    // come from within the call itself.
    testing::internal::CaptureStdout();
    ASSERT_EQ(enable_sle(), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ACore] sle enable cbk in, result:0\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sle enable\r\n"), std::string::npos) << out;
    ASSERT_TRUE(AppRecorder::get().wait('E', 1));
    AppRecorder::get().inside_enable = nullptr;

    // Two of the reads go out behind the enable's return.
    for (uint16_t op : {0x0C06, 0x040A, 0x0406, 0x0402, 0x1C07, 0x0C07}) {
        EXPECT_TRUE(eventually([&] { return commands(op) == 1; })) << std::hex << op;
    }
    const auto enables = AppRecorder::get().of('E');
    ASSERT_EQ(enables.size(), 1u);
    EXPECT_EQ(enables[0].status, 0u);
    EXPECT_EQ(enables[0].thread, "btsrv_task");
    EXPECT_TRUE(inside_enabled);
    // A getter that works inside slot 0 shows that the state is switched to on before the
    // application is told, not after.
    EXPECT_EQ(inside_get, 0u);
    const auto addr = ctrl().address();
    EXPECT_TRUE(same_addr(inside, addr.data()));

    // An enable while SLE is on is refused with a log line. It must not reach slot 0 either, which
    // the count of 'E' at the end of the event checks confirms.
    EXPECT_EQ(enable_sle(), SLE_ERR_FAIL);
    EXPECT_TRUE(LogCapture::get().wait("[Error] sle already enabled!\n"));

    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x42}));
    ASSERT_TRUE(AppRecorder::get().wait('F', 1));
    EXPECT_TRUE(LogCapture::get().wait("sle dfr callback evnet 0x42.\n"));
    // The event travels from the stack to the service task, so the two are drained in that order.
    // Draining the service task first could miss a second callback that the stack has yet to post,
    // and the check for exactly one would pass too early.
    ASSERT_TRUE(on_stack([] {}));
    ASSERT_TRUE(on_service_task([] {}));
    const auto dfrs = AppRecorder::get().of('F');
    ASSERT_EQ(dfrs.size(), 1u);
    EXPECT_EQ(dfrs[0].thread, "btsrv_task");
    EXPECT_EQ(AppRecorder::get().count('E'), 1u);

    EXPECT_EQ(sle_dev_manager_register_file_path(nullptr), 0x80000001u);
    // 127 characters are already too long and give the same code as a null path.
    EXPECT_EQ(sle_dev_manager_register_file_path(std::string(127, 'd').c_str()), 0x80000001u);
}

// The four local-device functions, each with arguments it accepts.
struct LocalCall {
    const char *name;
    // Takes no arguments and yields only the result code, so one loop can run all four functions
    // in each state and compare against a single value.
    std::function<uint32_t()> call;
};
// Each entry brings its own buffers and can be called repeatedly. With SLE on, "set addr" really
// changes the local address to kPeerA; the calls are not mere probes.
std::vector<LocalCall> local_calls() {
    return {
        {"set addr", [] { return sle_set_local_addr(&kPeerA); }},
        {"get addr", [] {
             sle_addr_t a{};
             return sle_get_local_addr(&a);
         }},
        {"set name", [] { return sle_set_local_name(reinterpret_cast<const uint8_t *>("name"), 4); }},
        {"get name", [] {
             uint8_t buf[31];
             // The length goes in as the capacity of buf. 31 is the largest value the getter
             // takes; 32 is refused as a parameter.
             uint8_t len = sizeof buf;
             return sle_get_local_name(buf, &len);
         }},
    };
}

TEST_F(SleServiceTest, LocalDeviceIsRefusedUntilSlotZeroAndAfterDisable) {
    for (const auto &c : local_calls()) EXPECT_EQ(c.call(), SLE_ERR_NOT_ENABLED) << c.name << " before enable";
    start_sim();
    // The service task exists from the first enable on.
    enable();
    disable();

    // With the service task held, slot 0 cannot run. enable_sle still returns 0, and SLE stays
    // between off and on for as long as the checks below need.
    ASSERT_TRUE(hold_.hold());
    ASSERT_EQ(enable_sle(), 0u);
    for (const auto &c : local_calls()) EXPECT_EQ(c.call(), SLE_ERR_NOT_ENABLED) << c.name << " while enabling";
    EXPECT_FALSE(btsrv_is_sle_enable());
    // In the state between off and on both directions are refused: a second enable, and also a
    // disable, which cannot cancel the enable under way.
    EXPECT_EQ(enable_sle(), SLE_ERR_FAIL);
    EXPECT_EQ(disable_sle(), SLE_ERR_FAIL);
    // Never gated.
    const sle_announce_seek_callbacks_t t = AppRecorder::table();
    EXPECT_EQ(sle_announce_seek_register_callbacks(&t), 0u);
    EXPECT_EQ(nox_dfx_config(0), 0u);
    EXPECT_EQ(sle_dev_manager_register_file_path(dir_.c_str()), 0u);
    nox_sm_security_params_t p{};
    p.key_size = 16;
    EXPECT_EQ(uapi_nox_set_secu_params(&p), 0u);

    hold_.release();
    // Two, because the first enable of this test has already recorded one 'E'. The 'D' count
    // further down is 2 for the same reason.
    ASSERT_TRUE(AppRecorder::get().wait('E', 2));
    for (const auto &c : local_calls()) EXPECT_EQ(c.call(), 0u) << c.name << " once on";

    ASSERT_EQ(disable_sle(), 0u);
    // Checked before waiting for slot 1: the functions are refused as soon as disable_sle has
    // returned, not only once the cleanup is done.
    for (const auto &c : local_calls()) EXPECT_EQ(c.call(), SLE_ERR_NOT_ENABLED) << c.name << " after disable";
    ASSERT_TRUE(AppRecorder::get().wait('D', 2));
}

// A failed enable: what the controller does, what enable_sle and slot 0 get.
struct FailedEnable {
    const char *name;
    // Installed on the simulated controller before the first enable. The rules in use are all
    // once(), so they spoil that enable and leave the next one alone.
    std::function<void(Controller &)> rules;
    uint32_t slot0;  // status slot 0 gets
};

// Found by the test framework through the argument type. A failure then shows the case's name in
// place of the raw bytes of the struct.
void PrintTo(const FailedEnable &f, std::ostream *os) { *os << f.name; }

class FailedEnableTest : public SleServiceTest, public ::testing::WithParamInterface<FailedEnable> {};

TEST_P(FailedEnableTest, StateReturnsToOffAndTheNextEnableSucceeds) {
    nox_manager_set_enable_timeout(3000);
    start_sim(GetParam().rules);
    // A failed enable is reported twice: enable_sle itself returns the error, and slot 0 is called
    // with the controller's status. The state must read off both before and after that callback.
    EXPECT_EQ(enable_sle(), SLE_ERR_FAIL);
    EXPECT_FALSE(btsrv_is_sle_enable());
    ASSERT_TRUE(AppRecorder::get().wait('E', 1));
    const auto first = AppRecorder::get().of('E')[0];
    EXPECT_EQ(first.status, GetParam().slot0);
    EXPECT_EQ(first.thread, "btsrv_task");
    EXPECT_FALSE(btsrv_is_sle_enable());

    enable();
    // Exactly one 'F' is the point here. An event handler left over from the failed enable, next
    // to the one from the good enable, would show up as a second callback.
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x07}));
    ASSERT_TRUE(AppRecorder::get().wait('F', 1));
    ASSERT_TRUE(on_stack([] {}));
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(AppRecorder::get().count('F'), 1u);
}

// Both cases hit the same read, 0x0402. A refusal hands the controller's own status 0x0C through
// to slot 0; with no answer at all the stack supplies its timeout status. The last argument turns
// the case name into the test's name suffix, so a name may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Controller, FailedEnableTest,
                         ::testing::Values(FailedEnable{"refused",
                                                        [](Controller &c) {
                                                            c.on(0x0402).refuse_complete(0x0C).once();
                                                        },
                                                        0x0C},
                                           FailedEnable{"unanswered",
                                                        [](Controller &c) { c.on(0x0402).drop().once(); },
                                                        NOX_CMD_STATUS_TIMEOUT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SleServiceTest, EnableWithoutControllerFailsWithoutSlotZeroAndLaterSucceeds) {
    // Created but not started: the device path is known and handed to the stack, yet no controller
    // serves it. The enable thus fails at opening the stack, earlier than in the failures above.
    auto sim = std::make_unique<SimHost>();
    setenv("SLE_DEVICE_NODE", sim->path().c_str(), 1);
    EXPECT_EQ(enable_sle(), SLE_ERR_FAIL);
    EXPECT_EQ(LogCapture::get().count("[Error] sle nox init failed:0x5!\n"), 1u);
    EXPECT_FALSE(btsrv_is_sle_enable());
    ASSERT_TRUE(sim->start());
    // The fixture takes over the host before ctrl() is used below.
    sim_ = std::move(sim);
    enable();
    // One 'E' for two enables: the failure happened too early for slot 0 to hear of it, and only
    // the return value reported it.
    EXPECT_EQ(AppRecorder::get().count('E'), 1u);
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x07}));
    ASSERT_TRUE(AppRecorder::get().wait('F', 1));
    ASSERT_TRUE(on_stack([] {}));
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(AppRecorder::get().count('F'), 1u);
}

// The enable result cannot be posted (the service queue is full): the state
// is set on the enabling thread, so SLE does not stay "enabling" for good.
TEST_F(SleServiceTest, LostEnableResultStillTurnsSleOn) {
    start_sim();
    // One full round comes first because the service task has to exist before it can be held.
    enable();
    disable();
    ASSERT_TRUE(hold_.hold());
    // Counts the messages that fit while nobody takes them out. A value above 0 shows that the
    // loop ended on a full queue and not on a queue that refuses from the start.
    size_t filled = 0;
    while (btsrv_send_simple_msg(kTestModule, 0, 0, 0, 0) == 0) ++filled;
    EXPECT_GT(filled, 0u);
    ASSERT_EQ(enable_sle(), 0u);
    // Read while the service task is still held, so the state can only have been set by the
    // enabling thread.
    EXPECT_TRUE(btsrv_is_sle_enable());
    hold_.release();
    ASSERT_TRUE(on_service_task([] {}));
    // The one 'E' is from the first enable of this test.
    EXPECT_EQ(AppRecorder::get().count('E'), 1u) << "slot 0 is not called for the lost result";
    disable();
}

TEST_F(SleServiceTest, DisableEmptiesTheConnectionListBeforeSlotOne) {
    start_sim();
    enable();
    // The nodes are created on the service task, where the list is used. An ASSERT inside the
    // lambda leaves only the lambda; it marks the test as failed but does not stop it.
    ASSERT_TRUE(on_service_task([] {
        ASSERT_NE(create_conn_node_by_addr(&kPeerA), nullptr);
        ASSERT_NE(create_conn_node_by_addr(&kPeerB), nullptr);
    }));
    ASSERT_EQ(disable_sle(), 0u);
    EXPECT_FALSE(btsrv_is_sle_enable());
    EXPECT_TRUE(ctrl().wait_command(0x0408, kWait).has_value());
    // No seek is running here, and the disable leaves this line exactly once.
    EXPECT_EQ(LogCapture::get().count("device is not scaning, please start first.\r\n"), 1u);
    ASSERT_TRUE(AppRecorder::get().wait('D', 1));
    ASSERT_TRUE(on_service_task([] {}));
    const auto disables = AppRecorder::get().of('D');
    ASSERT_EQ(disables.size(), 1u);
    EXPECT_EQ(disables[0].status, 0u);
    EXPECT_EQ(disables[0].thread, "btsrv_task");
    // list_empty is what slot 1 itself saw, so both nodes must be gone before the callback and not
    // merely by the end of the disable.
    EXPECT_TRUE(disables[0].list_empty);

    EXPECT_EQ(disable_sle(), SLE_ERR_FAIL);
    EXPECT_EQ(LogCapture::get().count("[Error] sle already disabled!\n"), 1u);
}

TEST_F(SleServiceTest, RefusedResetStillEndsInOneSlotOne) {
    // The controller answers the reset with status 0x0C. The disable must still run to its end,
    // and the two drained tasks below show that no second slot 1 is on its way.
    start_sim([](Controller &c) { c.on(0x0408).refuse_complete(0x0C).once(); });
    enable();
    disable();
    ASSERT_TRUE(on_stack([] {}));
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(AppRecorder::get().count('D'), 1u);
}

// disable_sle returns once the reset is queued; an enable_sle at once must
// not take the stack's cleanup of that disable away (the cleanup would be
// skipped, the records of dropped links kept and slot 1 never called).
TEST_F(SleServiceTest, EnableRightAfterDisableWaitsForTheCleanup) {
    // The simulator's worker for delayed answers starts with the first
    // disable, before the threads are counted.
    start_sim([](Controller &c) { c.on(0x0408).delay(std::chrono::milliseconds(1)).once(); });
    enable();
    disable();
    // The baseline is taken with SLE off and the receive thread gone. A thread still on its way
    // out would raise the baseline and could hide a leak of one thread.
    ASSERT_TRUE(eventually([] { return threads_named("hci_recv_task") == 0; }));
    const size_t threads = thread_count();
    const size_t fds = fd_count();
    enable();

    // One disable with an enable directly behind it. The node created first gives the cleanup
    // something to remove: an empty list in the next slot 0 shows that the cleanup ran, and the
    // "DE" ending shows that it ran before the enable finished.
    auto cycle = [&](int n) {
        auto &app = AppRecorder::get();
        ASSERT_TRUE(on_service_task([] { ASSERT_NE(create_conn_node_by_addr(&kPeerA), nullptr); }));
        const size_t d = app.count('D');
        const size_t e = app.count('E');
        ASSERT_EQ(disable_sle(), 0u) << "cycle " << n;
        ASSERT_EQ(enable_sle(), 0u) << "cycle " << n;
        ASSERT_TRUE(app.wait('E', e + 1)) << "cycle " << n;
        EXPECT_EQ(app.count('D'), d + 1) << "cycle " << n << ": slot 1 before the next slot 0";
        EXPECT_EQ(app.sequence().substr(app.sequence().size() - 2), "DE") << "cycle " << n;
        EXPECT_TRUE(app.of('E').back().list_empty) << "cycle " << n;
    };
    for (int n = 0; n < 20; ++n) cycle(n);
    // The quick rounds could pass by luck of timing. Here the answer to the reset takes 500 ms, so
    // the enable surely arrives while the cleanup is still outstanding.
    ctrl().on(0x0408).delay(std::chrono::milliseconds(500)).once();
    cycle(20);

    // Every reset is followed by the enable reads of the next enable.
    const auto cmds = ctrl().commands();
    size_t resets = 0;
    for (size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i] != 0x0408) continue;
        ++resets;
        ASSERT_LT(i + 1, cmds.size());
        // 0x0C06 is the first command of an enable. Anything else directly behind a reset would
        // come from the stack that is being shut down.
        EXPECT_EQ(cmds[i + 1], 0x0C06) << "after reset " << resets;
    }
    // One disable before the baseline, twenty quick cycles and the delayed one: 1 + 20 + 1 = 22.
    // The last disable comes after the snapshot, so each reset in it has a successor.
    EXPECT_EQ(resets, 22u);

    disable();
    // Polled, because threads and descriptors may go away after slot 1 has been called.
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads && fd_count() <= fds; }))
        << thread_names() << "threads " << thread_count() << " (" << threads << ") fds " << fd_count() << " (" << fds << ")";
}

TEST_F(SleServiceTest, StoredKeysReturnAndFollowTheLocalAddress) {
    start_sim();
    // The store must be open before the keys are saved, and the keys saved before the enable,
    // which is what brings them back.
    ASSERT_EQ(nox_file_store_init(), 0u);
    uint8_t first[6];
    std::copy_n(nox_database_get_addr(), 6, first);
    for (const sle_addr_t &peer : {kPeerA, kPeerB}) {
        nox_sm_key_t k{};
        k.peer_type = peer.type;
        std::copy_n(peer.addr, 6, k.peer_addr);
        k.link_key[0] = peer.addr[0];
        nox_save_sm_key(&k);
    }
    enable();
    // The recovery was posted before enable_sle returned.
    EXPECT_EQ(records_in_state(5), 2u);

    sle_addr_t y{0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    // Each accepted address change costs one 0x0405 to set the address and one 0x0406 to read it
    // back, hence +1 after the first change and +2 after the second.
    const size_t sets = commands(0x0405), gets = commands(0x0406);
    ASSERT_EQ(sle_set_local_addr(&y), 0u);
    EXPECT_TRUE(eventually([&] { return commands(0x0405) == sets + 1 && commands(0x0406) == gets + 1; }));
    EXPECT_TRUE(eventually([&] {
        sle_addr_t got{};
        return sle_get_local_addr(&got) == 0 && same_addr(got, y.addr);
    }));
    // The keys belong to the local address they were saved under. With another address both
    // records drop to status 0; once the first address is back, both read 5 again.
    EXPECT_TRUE(eventually([] { return records_in_state(0) == 2; }));

    sle_addr_t back{0, {}};
    std::copy_n(first, 6, back.addr);
    ASSERT_EQ(sle_set_local_addr(&back), 0u);
    EXPECT_TRUE(eventually([] { return records_in_state(5) == 2; }));
    EXPECT_TRUE(eventually([&] { return commands(0x0405) == sets + 2 && commands(0x0406) == gets + 2; }));

    const size_t written = ctrl().commands().size();
    sle_addr_t random{1, {1, 1, 1, 1, 1, 1}};
    EXPECT_EQ(sle_set_local_addr(&random), SLE_ERR_INVALID_PARAM);
    // The getter reads the type field as input and refuses type 1, so callers have to fill it in
    // before the call; the other calls here pass a zeroed struct.
    EXPECT_EQ(sle_get_local_addr(&random), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(sle_set_local_addr(nullptr), SLE_ERR_NULL_POINTER);
    EXPECT_EQ(sle_get_local_addr(nullptr), SLE_ERR_NULL_POINTER);
    ASSERT_TRUE(on_stack([] {}));
    EXPECT_EQ(ctrl().commands().size(), written);
}

TEST_F(SleServiceTest, AddressNotReportedGivesTheStoredOne) {
    // Only the address read fails. The enable still succeeds, and the getter then gives the
    // address from the product configuration.
    start_sim([](Controller &c) { c.on(0x0406).refuse_complete(0x0C).once(); });
    enable();
    sle_addr_t got{};
    ASSERT_EQ(sle_get_local_addr(&got), 0u);
    EXPECT_TRUE(same_addr(got, nox_get_product_information_config()->addr));
}

TEST_F(SleServiceTest, LocalName) {
    start_sim();
    enable();
    uint8_t name31[31];
    for (uint8_t i = 0; i < sizeof name31; ++i) name31[i] = uint8_t('a' + i % 26);
    // The two bounds fail differently: length 0 gives the copy error, 32 the parameter error. 31
    // is the longest name.
    EXPECT_EQ(sle_set_local_name(name31, 0), SLE_ERR_COPY);
    EXPECT_EQ(sle_set_local_name(name31, 32), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(sle_set_local_name(nullptr, 4), SLE_ERR_NULL_POINTER);
    ASSERT_EQ(sle_set_local_name(name31, 31), 0u);

    uint8_t out[32] = {};
    uint8_t len = 31;
    ASSERT_EQ(sle_get_local_name(out, &len), 0u);
    EXPECT_EQ(len, 31);
    EXPECT_TRUE(std::equal(name31, name31 + 31, out));
    // One byte less than the stored name: the copy fails and len keeps the caller's 30; the size
    // needed is not reported. A capacity of 32 is refused as well, although out has room for it.
    len = 30;
    EXPECT_EQ(sle_get_local_name(out, &len), SLE_ERR_COPY);
    EXPECT_EQ(len, 30);
    len = 32;
    EXPECT_EQ(sle_get_local_name(out, &len), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(sle_get_local_name(nullptr, &len), SLE_ERR_NULL_POINTER);
    EXPECT_EQ(sle_get_local_name(out, nullptr), SLE_ERR_NULL_POINTER);
}

TEST_F(SleServiceTest, ApplicationTable) {
    start_sim();
    // Registered in SetUp, before the first enable: it survives disable and enable.
    enable();
    disable();
    enable();
    EXPECT_EQ(AppRecorder::get().count('E'), 2u);

    // A second registration replaces the first whole.
    static std::atomic<int> replaced_dfr{0};
    sle_announce_seek_callbacks_t only_dfr{};
    only_dfr.dfr_cb = [] { replaced_dfr++; };
    ASSERT_EQ(sle_announce_seek_register_callbacks(&only_dfr), 0u);
    disable_sle();
    // Slots 0 and 1 are empty in the new table, so the recorder no longer hears of enables and
    // disables. The closed device handle stands in for slot 1, and the state is polled in place of
    // slot 0.
    ASSERT_TRUE(eventually([] { return sle_adapter_get_file_handle() < 0; }));
    ASSERT_EQ(enable_sle(), 0u);
    ASSERT_TRUE(eventually([] { return btsrv_is_sle_enable(); }));
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x01}));
    EXPECT_TRUE(eventually([] { return replaced_dfr.load() == 1; }));

    // A null table clears every slot.
    EXPECT_EQ(sle_announce_seek_register_callbacks(nullptr), SLE_ERR_COPY);
    ASSERT_TRUE(ctrl().inject_event(0xFCAA, {0x02}));
    ASSERT_TRUE(LogCapture::get().wait("sle dfr callback evnet 0x2.\n"));
    disable_sle();
    ASSERT_TRUE(eventually([] { return sle_adapter_get_file_handle() < 0; }));
    ASSERT_TRUE(on_service_task([] {}));
    // Event 0x02 was logged but called nobody. The recorder still has the two enables and the one
    // disable made while its own table was registered.
    EXPECT_EQ(replaced_dfr.load(), 1);
    EXPECT_EQ(AppRecorder::get().count('E'), 2u);
    EXPECT_EQ(AppRecorder::get().count('D'), 1u);
}

// The state, the table's slots and the local address are shared with
// application threads while enables, disables and address changes run (run
// under tsan).
TEST_F(SleServiceTest, ApplicationThreadsDuringEnableAndDisable) {
    // A log hook without a lock: the capture's lock would order every
    // access that is followed by a log line.
    h_logger_register(silent_log);
    start_sim();
    enable();
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    std::thread app([&] {
        const sle_announce_seek_callbacks_t t = AppRecorder::table();
        // The flag and the counter use relaxed order on purpose: they create no ordering between
        // the threads that could keep tsan from seeing a race in the code under test.
        while (!stop.load(std::memory_order_relaxed)) {
            if (btsrv_is_sle_enable()) {
                sle_addr_t a{};
                if (sle_get_local_addr(&a) == 0) reads.fetch_add(1, std::memory_order_relaxed);
            }
            // Writes the same table over and over while the service task reads its slots; the
            // contents stay valid throughout.
            sle_announce_seek_register_callbacks(&t);
        }
    });
    // Reads only, so that nothing else orders them against the stack.
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            sle_addr_t a{};
            if (sle_get_local_addr(&a) == 0) reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 5; ++i) {
        disable();
        enable();
        // An address change has the stack read the address again while the
        // application thread reads it.
        const size_t gets = commands(0x0406);
        // The two addresses alternate, so each round sets an address that differs from the one set
        // in the round before.
        sle_addr_t a = i % 2 == 0 ? kPeerA : kPeerB;
        ASSERT_EQ(sle_set_local_addr(&a), 0u);
        ASSERT_TRUE(eventually([&] { return commands(0x0406) == gets + 1; }));
    }
    stop = true;
    app.join();
    reader.join();
    // Without a single successful read the threads would not have overlapped with an enabled
    // stack, and the test would have shown nothing.
    EXPECT_GT(reads.load(), 0u);
}

// ---- announce and seek on one host --------------------------------------------------------

// Every announce and seek function, with arguments they accept.
struct DdCall {
    const char *name;
    // The seek entries ignore id; they share the signature so that both lists can be run by the
    // same kind of loop.
    std::function<uint32_t(uint8_t id)> call;
};
// A parameter set that is accepted as it stands. Minimum and maximum are equal in both interval
// pairs, and the intervals must not be zero for a start to succeed.
sle_announce_param_t announce_param(uint8_t id, int8_t tx_power = 0) {
    sle_announce_param_t p{};
    p.announce_handle = id;
    p.interval_min = p.interval_max = 0x100;
    p.channel_map = 7;
    p.tx_power = tx_power;
    p.conn_interval_min = p.conn_interval_max = 0x64;
    p.conn_supervision_timeout = 0x1F4;
    return p;
}
// Lives as long as the program, because announce_data returns a struct that only points to it.
const uint8_t kData[4] = {1, 2, 3, 4};
sle_announce_data_t announce_data() {
    sle_announce_data_t d{};
    d.announce_data_len = sizeof kData;
    d.announce_data = const_cast<uint8_t *>(kData);
    return d;
}
std::vector<DdCall> announce_calls() {
    return {
        {"set data", [](uint8_t id) {
             const sle_announce_data_t d = announce_data();
             return sle_set_announce_data(id, &d);
         }},
        {"set param", [](uint8_t id) {
             const sle_announce_param_t p = announce_param(id);
             return sle_set_announce_param(id, &p);
         }},
        {"start", [](uint8_t id) { return sle_start_announce(id); }},
        {"stop", [](uint8_t id) { return sle_stop_announce(id); }},
        {"remove", [](uint8_t id) { return sle_remove_announce(id); }},
    };
}
std::vector<DdCall> seek_calls() {
    return {
        {"set seek param", [](uint8_t) {
             sle_seek_param_t p{};
             p.seek_phys = 1;
             return sle_set_seek_param(&p);
         }},
        {"start seek", [](uint8_t) { return sle_start_seek(); }},
        {"stop seek", [](uint8_t) { return sle_stop_seek(); }},
    };
}

TEST_F(SleServiceTest, AnnounceAndSeekArgumentsAreCheckedBeforeAnythingIsSent) {
    start_sim();
    for (const auto &c : announce_calls()) EXPECT_EQ(c.call(1), SLE_ERR_NOT_ENABLED) << c.name;
    for (const auto &c : seek_calls()) EXPECT_EQ(c.call(1), SLE_ERR_NOT_ENABLED) << c.name;
    enable();
    for (const auto &c : announce_calls()) {
        // 0 and 17 are the neighbours of the range 1 to 16.
        for (uint8_t id : {0, 17}) EXPECT_EQ(c.call(id), SLE_ERR_INVALID_PARAM) << c.name << " id " << int(id);
    }
    const struct {
        int8_t tx;
        uint32_t result;
    } powers[] = {{127, 0}, {-127, 0}, {20, 0}, {21, SLE_ERR_INVALID_PARAM}, {126, SLE_ERR_INVALID_PARAM},
                  {-128, SLE_ERR_INVALID_PARAM}};
    // The probes sit on the edges: -128 fails and -127 passes, 20 passes and 21 fails. 127 is
    // accepted on its own although 126 is not.
    for (const auto &p : powers) {
        const sle_announce_param_t param = announce_param(2, p.tx);
        EXPECT_EQ(sle_set_announce_param(2, &param), p.result) << int(p.tx);
    }
    EXPECT_EQ(sle_set_announce_param(2, nullptr), SLE_ERR_NULL_POINTER);
    EXPECT_EQ(sle_set_announce_data(2, nullptr), SLE_ERR_NULL_POINTER);
    EXPECT_EQ(sle_set_seek_param(nullptr), SLE_ERR_NULL_POINTER);

    // Data but no parameters: the user API refuses the zero intervals, and
    // the id is idle again.
    const sle_announce_data_t d = announce_data();
    ASSERT_EQ(sle_set_announce_data(3, &d), 0u);
    EXPECT_EQ(sle_start_announce(3), SLE_ERR_FAIL);
    EXPECT_EQ(sle_start_announce(3), SLE_ERR_FAIL);

    sle_seek_param_t seek{};
    seek.seek_phys = 8;
    seek.seek_interval[0] = seek.seek_window[0] = 0x60;
    EXPECT_EQ(sle_set_seek_param(&seek), SLE_ERR_INVALID_PARAM);
    // 5 has bits 0 and 2 set while only entry 0 has an interval and a window. The set accepts
    // this; the start is what fails. The stop that follows gives the wrong-state error, so the
    // failed start has not left a seek running.
    seek.seek_phys = 5;
    EXPECT_EQ(sle_set_seek_param(&seek), 0u);
    EXPECT_EQ(sle_start_seek(), SLE_ERR_FAIL);
    EXPECT_EQ(sle_stop_seek(), SLE_ERR_WRONG_STATE);
    // Id 2 has parameters from the power checks but was not started, which is a wrong state. Id 4
    // was never given data or parameters and counts as an invalid argument.
    EXPECT_EQ(sle_stop_announce(2), SLE_ERR_WRONG_STATE);
    EXPECT_EQ(sle_stop_announce(4), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(sle_start_announce(4), SLE_ERR_INVALID_PARAM);

    // Drains the stack first, so a command that one of the refused calls had queued would be in
    // the count.
    ASSERT_TRUE(on_stack([] {}));
    for (uint16_t op : {0x0C02, 0x0C03, 0x0C05, 0x0C08, 0x1001, 0x1002}) EXPECT_EQ(commands(op), 0u) << std::hex << op;
}

// Without the seek-result task (the shared library's form) results come on
// the service task.
TEST_F(SleServiceTest, SeekResultsReachSlotEightOnTheServiceTask) { expect_reports_reach_slot_eight_on("btsrv_task"); }

}  // namespace
}  // namespace sle_test
