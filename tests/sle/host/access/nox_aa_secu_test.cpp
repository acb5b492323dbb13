// The access adapter's security and transmission parts against a scripted
// controller: the encryption commands and their key handling, the encryption
// events as confirmations, controller data both ways, and the security
// manager's answers to the encryption events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "os/btos.h"
#include "transport/nox_adapter.h"
#include "access/nox_aa_secu.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"
#include "managers/nox_dm.h"
#include "nox_test_host.h"
#include "sle_sim_aes.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

constexpr std::array<uint8_t, 16> kKey{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                       0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

sle::sim::Link link(uint16_t handle) {
    sle::sim::Link l;
    l.handle = handle;
    return l;
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return {b, b + n};
}

class SecuTest : public HostTest {
 protected:
    // Enabled against the simulator with these rules; the controller knows
    // a link of each handle given.
    void start(std::function<void(Controller &)> rules = {}, std::vector<uint16_t> links = {}) {
        HostTest::start(HostOptions().rules(rules));
        for (uint16_t h : links) ctrl().add_link(link(h));
    }
    // The parameters of the first command with this opcode the host wrote.
    std::vector<uint8_t> sent(uint16_t opcode) {
        auto p = ctrl().wait_command(opcode, kWait);
        return p ? p->params : std::vector<uint8_t>{};
    }
};

// Every key-carrying command: the parameters go out as the request stood,
// and the caller's key bytes are zero once the command is queued.
TEST_F(SecuTest, KeyCommandsSendTheRequestAndZeroTheCallersKey) {
    start({}, {0x0002});
    CfmRecorder::get().take<35>();
    CfmRecorder::get().take<38>();

    nox_aa_encrypt_block_req_t block{};
    std::memcpy(block.key, kKey.data(), 16);
    for (int i = 0; i < 16; ++i) block.plaintext[i] = uint8_t(i);
    block.flag = 0x5A;
    nox_aa_enable_encryption_req_t enable{};
    enable.conn_handle = 0x0002;
    std::memcpy(enable.key, kKey.data(), 16);
    enable.algo[0] = 1, enable.algo[1] = 2, enable.algo[2] = 3;
    nox_aa_encrypt_param_reply_req_t reply{};
    reply.conn_handle = 0x0002;
    std::memcpy(reply.key, kKey.data(), 16);
    reply.algo[0] = 4, reply.algo[1] = 5;

    std::vector<uint8_t> want_block = bytes_of(&block, sizeof block);
    std::vector<uint8_t> want_enable = bytes_of(&enable, sizeof enable);
    std::vector<uint8_t> want_reply = bytes_of(&reply, sizeof reply);
    on_stack([&] {
        nox_aa_encrypt_block(&block);
        nox_aa_enable_encryption(&enable);
        nox_aa_encrypt_param_req_reply(&reply);
    });
    EXPECT_TRUE(all_zero(block.key, 16));
    EXPECT_TRUE(all_zero(enable.key, 16));
    EXPECT_TRUE(all_zero(reply.key, 16));
    EXPECT_EQ(block.flag, 0x5A);  // only the key is wiped

    EXPECT_EQ(sent(0x1C01), want_block);
    EXPECT_EQ(sent(0x1C03), want_enable);
    EXPECT_EQ(sent(0x1C05), want_reply);

    // The encrypt-block result reaches confirmation 35: the controller's
    // AES of the plaintext under the key that went out.
    ASSERT_TRUE(CfmRecorder::get().wait(35));
    const Cfm c35 = CfmRecorder::get().of(35)[0];
    sle::sim::Block plain{};
    std::copy_n(want_block.begin() + 16, 16, plain.begin());
    const sle::sim::Block cipher = sle::sim::aes128_encrypt(kKey, plain);
    ASSERT_EQ(c35.params.size(), 4u + 16u);
    EXPECT_TRUE(std::equal(cipher.begin(), cipher.end(), c35.params.begin() + 4));
    ASSERT_TRUE(CfmRecorder::get().wait(38));
    EXPECT_EQ(CfmRecorder::get().of(38)[0].params[3], 0);
}

TEST_F(SecuTest, NegativeReplyCarriesTheHandle) {
    start({}, {0x0123});
    CfmRecorder::get().take<39>();
    nox_aa_encrypt_param_neg_reply_req_t neg{0x0123};
    on_stack([&] { nox_aa_encrypt_param_req_negative_reply(&neg); });
    EXPECT_EQ(sent(0x1C06), (std::vector<uint8_t>{0x23, 0x01}));
    ASSERT_TRUE(CfmRecorder::get().wait(39));
    EXPECT_EQ(CfmRecorder::get().of(39)[0].params[3], 0);
}

// However enable encryption ends, confirmation 41 names the handle the
// command was for; a received encryption change keeps its own handle, even
// when its status is the time-out code.
struct ChangeCase {
    const char *name;
    std::function<void(Controller &)> rules;
    uint8_t status;
    friend void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }
};

class EncryptChangeTest : public SecuTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(EncryptChangeTest, ConfirmationCarriesTheCommandsHandle) {
    const ChangeCase &c = GetParam();
    if (c.status == NOX_CMD_STATUS_TIMEOUT) {
        HostTest::start(HostOptions().rules(c.rules).time_scale(20));
    } else {
        start(c.rules);
    }
    CfmRecorder::get().take<41>();
    nox_aa_enable_encryption_req_t enable{};
    enable.conn_handle = 0x0002;
    on_stack([&] { nox_aa_enable_encryption(&enable); });
    ASSERT_TRUE(CfmRecorder::get().wait(41));
    const Cfm got = CfmRecorder::get().of(41)[0];
    ASSERT_GE(got.params.size(), 3u);
    EXPECT_EQ(got.params[0], 0x02);
    EXPECT_EQ(got.params[1], 0x00);
    EXPECT_EQ(got.params[2], c.status);
}

INSTANTIATE_TEST_SUITE_P(Ends, EncryptChangeTest,
                         ::testing::Values(
                             // No link at the controller: refused in the Command Status.
                             ChangeCase{"Refused", {}, 0x02},
                             ChangeCase{"RefusedOther", [](Controller &c) { c.on(0x1C03).refuse_status(0x0C); }, 0x0C},
                             ChangeCase{"TimedOut", [](Controller &c) { c.on(0x1C03).silent(); },
                                        NOX_CMD_STATUS_TIMEOUT},
                             ChangeCase{"Answered",
                                        [](Controller &c) {
                                            c.on(0x1C03).reply_status().then_event(0x0011, {0x02, 0x00, 0x00, 0x01});
                                        },
                                        0x00}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SecuTest, ReceivedEncryptionEventsBecomeConfirmations) {
    start();
    CfmRecorder::get().take<37>();
    CfmRecorder::get().take<41>();
    // A change nobody asked for, with status 13, is the controller's own.
    ctrl().inject_event(0x0011, {0x05, 0x00, 13, 0x00});
    ctrl().inject_event(0x000E, {0x07, 0x00});
    ASSERT_TRUE(CfmRecorder::get().wait(41));
    ASSERT_TRUE(CfmRecorder::get().wait(37));
    EXPECT_EQ(CfmRecorder::get().of(41)[0].params, (std::vector<uint8_t>{0x05, 0x00, 13, 0x00}));
    EXPECT_EQ(CfmRecorder::get().of(37)[0].params, (std::vector<uint8_t>{0x07, 0x00}));
    // Too short for their readers: dropped before any confirmation.
    ctrl().inject_event(0x0011, {0x05, 0x00, 0x00});
    ctrl().inject_event(0x000E, {0x07});
    ctrl().inject_event(0x0011, {0x06, 0x00, 0x00, 0x01});
    ASSERT_TRUE(CfmRecorder::get().wait(41, 2));
    EXPECT_EQ(CfmRecorder::get().of(41)[1].params[0], 0x06);
    EXPECT_EQ(CfmRecorder::get().of(37).size(), 1u);
}

TEST_F(SecuTest, ControllerDataOutIsTheRecordHeadAndPayload) {
    start({}, {0x0003});
    CfmRecorder::get().take<33>();
    const std::vector<uint8_t> payload{1, 2, 3, 4, 5, 6, 7};
    auto *rec = static_cast<nox_sm_packet_t *>(btos_new(sizeof(nox_sm_packet_t) + payload.size()));
    ASSERT_NE(rec, nullptr);
    rec->conn_handle = 0x0003;
    rec->opcode = 0x0A0B;
    rec->payload_len = uint8_t(payload.size());
    std::memcpy(rec->payload, payload.data(), payload.size());
    on_stack([&] { EXPECT_EQ(nox_tm_controller_data_send(rec), 0u); });  // the record is freed there
    const std::vector<uint8_t> want{0x03, 0x00, 0x0B, 0x0A, 7, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(sent(0x1812), want);
    ASSERT_TRUE(CfmRecorder::get().wait(33));
    EXPECT_EQ(CfmRecorder::get().of(33)[0].params[3], 0);
}

TEST_F(SecuTest, ControllerDataInIsCheckedAgainstTheEvent) {
    start();
    CfmRecorder::get().take<34>();
    // Payload length 3 in a 9-byte event: the record is its first 8 bytes.
    ctrl().inject_event(0x0014, {0x01, 0x00, 0x22, 0x11, 3, 0xA, 0xB, 0xC, 0xFF});
    ASSERT_TRUE(CfmRecorder::get().wait(34));
    Cfm c = CfmRecorder::get().of(34)[0];
    EXPECT_EQ(c.param_len, 8u);
    EXPECT_EQ(c.params, (std::vector<uint8_t>{0x01, 0x00, 0x22, 0x11, 3, 0xA, 0xB, 0xC}));
    // A payload length beyond the event, and an event shorter than the head.
    ctrl().inject_event(0x0014, {0x01, 0x00, 0x22, 0x11, 10, 0xA, 0xB, 0xC});
    ctrl().inject_event(0x0014, {0x01, 0x00, 0x22});
    ctrl().inject_event(0x0014, {0x02, 0x00, 0x22, 0x11, 0});
    ASSERT_TRUE(CfmRecorder::get().wait(34, 2));
    EXPECT_EQ(CfmRecorder::get().of(34)[1].params, (std::vector<uint8_t>{0x02, 0x00, 0x22, 0x11, 0}));
    EXPECT_EQ(CfmRecorder::get().of(34).size(), 2u);
    // The payload beyond the event is the handler's to refuse; the event
    // shorter than the head never reaches it.
    EXPECT_EQ(LogCapture::get().count("nox access controller data len error"), 1u);
    EXPECT_EQ(LogCapture::get().count("recv event 0x0014 too short"), 1u);
}

// The security manager's side: a bound security record answers the
// controller's requests and follows the encryption change.
class SmEncryptTest : public SecuTest {
 protected:
    struct Sm {
        std::mutex mu;
        std::vector<nox_sm_pair_status_t> changes;
        static Sm &get() {
            static Sm *s = new Sm;  // never destroyed: see CfmRecorder
            return *s;
        }
        static void on_change(const void *rec) {
            std::lock_guard<std::mutex> l(get().mu);
            nox_sm_pair_status_t r;
            std::memcpy(&r, rec, sizeof r);
            get().changes.push_back(r);
        }
        size_t count() {
            std::lock_guard<std::mutex> l(mu);
            return changes.size();
        }
    };
    // A connected link of role `role` and its security record in `status`.
    void bind(uint16_t handle, uint8_t role, uint8_t status) {
        void (*table[5])(const void *) = {nullptr, nullptr, nullptr, &Sm::on_change, nullptr};
        ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_SM, table, sizeof table), 0u);
        on_stack([&] {
            const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
            nox_device_link_t *link = nox_device_link_add(addr);
            ASSERT_NE(link, nullptr);
            link->conn_handle = handle;
            link->role = role;
            link->status = NOX_LINK_CONNECTED;
            std::memcpy(link->peer_addr.addr, addr, 6);
            auto *rec = static_cast<nox_secu_link_t *>(_list_node_new(sizeof(nox_secu_link_t)));
            ASSERT_NE(rec, nullptr);
            std::memset(rec, 0, sizeof *rec);
            std::memcpy(rec->peer_addr.addr, addr, 6);
            std::memcpy(rec->link_key, kKey.data(), 16);
            rec->algo[0] = 2, rec->algo[1] = 2, rec->algo[2] = 3;
            rec->status = status;
            rec->device_link = link;
            nox_dm_secu_link_add_tail(rec);
            record_ = rec;
        });
    }
    uint8_t record_status() {
        uint8_t s = 0;
        on_stack([&] { s = record_->status; });
        return s;
    }
    nox_secu_link_t *record_ = nullptr;
};

TEST_F(SmEncryptTest, PairedAnnouncerRepliesWithTheLinkKey) {
    start({}, {0x0004});
    bind(0x0004, 1, 5);
    ctrl().inject_event(0x000E, {0x04, 0x00});
    std::vector<uint8_t> want{0x04, 0x00};
    want.insert(want.end(), kKey.begin(), kKey.end());
    want.push_back(1);  // encryption selector - 1
    want.push_back(2);  // key-derivation selector - 1
    EXPECT_EQ(sent(0x1C05), want);
}

struct NegCase {
    uint8_t role;
    uint8_t status;
    friend void PrintTo(const NegCase &c, std::ostream *os) { *os << int(c.role) << "/" << int(c.status); }
};

class SmNegativeTest : public SmEncryptTest, public ::testing::WithParamInterface<NegCase> {};

TEST_P(SmNegativeTest, OthersAnswerNegatively) {
    start({}, {0x0004});
    bind(0x0004, GetParam().role, GetParam().status);
    ctrl().inject_event(0x000E, {0x04, 0x00});
    EXPECT_EQ(sent(0x1C06), (std::vector<uint8_t>{0x04, 0x00}));
    const auto cmds = ctrl().commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1C05), 0);
}

INSTANTIATE_TEST_SUITE_P(RoleOrState, SmNegativeTest,
                         ::testing::Values(NegCase{0, 5}, NegCase{1, 0}, NegCase{1, 6}, NegCase{0, 0}, NegCase{0, 6},
                                           NegCase{1, 1}, NegCase{1, 2}, NegCase{1, 4}),
                         [](const auto &info) {
                             return "Role" + std::to_string(info.param.role) + "State" +
                                    std::to_string(info.param.status);
                         });

TEST_F(SmEncryptTest, EnableEncryptionThroughTheManagerEndsEncrypted) {
    start([](Controller &c) { c.on(0x1C03).reply_status().then_event(0x0011, {0x04, 0x00, 0x00, 0x01}); }, {0x0004});
    bind(0x0004, 0, 5);
    on_stack([&] { EXPECT_EQ(nox_sm_enable_encryption(record_), 0u); });
    std::vector<uint8_t> want{0x04, 0x00};
    want.insert(want.end(), kKey.begin(), kKey.end());
    want.insert(want.end(), {1, 2, 0});
    EXPECT_EQ(sent(0x1C03), want);
    ASSERT_TRUE(eventually([] { return Sm::get().count() == 1; }));
    EXPECT_EQ(record_status(), 6);
    const nox_sm_pair_status_t ev = Sm::get().changes[0];
    EXPECT_EQ(ev.conn_handle, 0x0004);
    EXPECT_EQ(ev.status, 0);
    EXPECT_EQ(ev.peer.addr[5], 6);
}

// A request for a handle without record is not answered.
TEST_F(SmEncryptTest, RequestWithoutRecordIsNotAnswered) {
    start({}, {0x0004, 0x0005});
    bind(0x0004, 1, 5);
    ctrl().inject_event(0x000E, {0x05, 0x00});
    ctrl().inject_event(0x000E, {0x04, 0x00});
    EXPECT_EQ(sent(0x1C05)[0], 0x04);
    const auto cmds = ctrl().commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1C05), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1C06), 0);
}

// The selector bytes of enable encryption: the encryption selector - 1 when
// both agree (else 0xFF), the key-derivation selector - 1, the integrity
// check as stored.
struct SelectorCase {
    uint8_t algo[3];
    uint8_t integr;
    uint8_t want[3];
};

class SmSelectorTest : public SmEncryptTest, public ::testing::WithParamInterface<SelectorCase> {};

TEST_P(SmSelectorTest, EnableEncryptionCarriesTheSelectors) {
    const SelectorCase c = GetParam();
    start({}, {0x0004});
    bind(0x0004, 0, 5);
    on_stack([&] {
        std::memcpy(record_->algo, c.algo, 3);
        record_->integr_chk = c.integr;
        EXPECT_EQ(nox_sm_enable_encryption(record_), 0u);
    });
    const auto p = sent(0x1C03);
    ASSERT_EQ(p.size(), 21u);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 2, p.begin() + 18), std::vector<uint8_t>(kKey.begin(), kKey.end()));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 18, p.end()), std::vector<uint8_t>(c.want, c.want + 3));
}

INSTANTIATE_TEST_SUITE_P(Selectors, SmSelectorTest,
                         ::testing::Values(SelectorCase{{2, 2, 3}, 0, {1, 2, 0}},
                                           SelectorCase{{1, 3, 1}, 1, {0xFF, 0, 1}},
                                           SelectorCase{{0, 0, 0}, 0, {0xFF, 0xFF, 0}}));

// A failed encryption keeps a paired record paired, and leaves every other
// state idle: no peer makes itself paired by failing.
class SmChangeFailTest : public SmEncryptTest, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(SmChangeFailTest, FailureReportsReleasesAndNeverPairs) {
    const uint8_t before = GetParam();
    start({}, {0x0004});
    bind(0x0004, 1, before);
    ctrl().inject_event(0x0011, {0x04, 0x00, 0x3D, 0x00});
    ASSERT_TRUE(eventually([] { return Sm::get().count() == 1; }));
    EXPECT_EQ(Sm::get().changes[0].status, 1);
    EXPECT_EQ(record_status(), before == 5 || before == 6 ? 5 : 0);
    bool unbound = false;
    on_stack([&] { unbound = record_->device_link == nullptr; });
    EXPECT_TRUE(unbound);
    EXPECT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
}

INSTANTIATE_TEST_SUITE_P(States, SmChangeFailTest, ::testing::Values(0, 1, 2, 3, 4, 5, 6),
                         [](const auto &info) { return "State" + std::to_string(info.param); });

// The error completion of a 0x1C03 that timed out finds the record by the
// command's handle and reports the failure.
TEST_F(SmEncryptTest, TimedOutEnableEncryptionReportsTheFailure) {
    HostTest::start(HostOptions().rules([](Controller &c) { c.on(0x1C03).silent(); }).time_scale(20));
    ctrl().add_link(link(0x0004));
    bind(0x0004, 0, 5);
    on_stack([&] { EXPECT_EQ(nox_sm_enable_encryption(record_), 0u); });
    ASSERT_TRUE(eventually([] { return Sm::get().count() == 1; }));
    EXPECT_EQ(Sm::get().changes[0].conn_handle, 0x0004);
    EXPECT_EQ(Sm::get().changes[0].status, 1);
    EXPECT_EQ(record_status(), 5);
}

// A change without parameters, or for a handle without record, is only
// logged.
TEST_F(SmEncryptTest, ChangeWithoutRecordOrParametersIsOnlyLogged) {
    start({}, {0x0004});
    bind(0x0004, 1, 5);
    on_stack([] {
        nox_aa_cfm_t empty{};
        nox_sm_encrypt_change_cbk(&empty);
    });
    ctrl().inject_event(0x0011, {0x09, 0x00, 0x00, 0x01});
    EXPECT_TRUE(LogCapture::get().wait("nox sm encrypt change cbk event_parameter is null"));
    EXPECT_TRUE(LogCapture::get().wait("[NOX SM] encrypt change cbk invalid co_handle"));
    EXPECT_EQ(Sm::get().count(), 0u);
    EXPECT_EQ(record_status(), 5);
}

TEST_F(SmEncryptTest, RefusedEnableEncryptionReportsAndReleasesTheLink) {
    start([](Controller &c) { c.on(0x1C03).refuse_status(0x0C); }, {0x0004});
    bind(0x0004, 0, 5);
    on_stack([&] { EXPECT_EQ(nox_sm_enable_encryption(record_), 0u); });
    ASSERT_TRUE(eventually([] { return Sm::get().count() == 1; }));
    const nox_sm_pair_status_t ev = Sm::get().changes[0];
    EXPECT_EQ(ev.conn_handle, 0x0004);
    EXPECT_EQ(ev.status, 1);
    EXPECT_EQ(record_status(), 5);
    // The release of the link is asked for, and the record is unbound.
    bool unbound = false;
    on_stack([&] { unbound = record_->device_link == nullptr; });
    EXPECT_TRUE(unbound);
}

}  // namespace

namespace {

// The data path's busy and idle reports reach slots 0 and 1 of the
// transmission table through the access adapter.
TEST_F(SecuTest, BusyAndIdleReachTheTransmissionTable) {
    start();
    static std::mutex mu;
    static std::vector<std::vector<uint8_t>> *seen = new std::vector<std::vector<uint8_t>>;
    void (*busy)(void *) = [](void *r) {
        std::lock_guard<std::mutex> l(mu);
        seen->push_back(bytes_of(r, sizeof(nox_tm_busy_t)));
    };
    void (*idle)(void) = [] {
        std::lock_guard<std::mutex> l(mu);
        seen->push_back({});
    };
    void *table[2] = {reinterpret_cast<void *>(busy), reinterpret_cast<void *>(idle)};
    ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_TM, table, sizeof table), 0u);
    on_stack([] {
        EXPECT_EQ(nox_aa_trans_data_send_busy(0x0105, 2), 0u);
        nox_aa_trans_data_buffer_idle();
        EXPECT_EQ(nox_aa_trans_data_send_busy(0x0105, 0), 0u);
    });
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(*seen, (std::vector<std::vector<uint8_t>>{{0x05, 0x01, 2}, {}, {0x05, 0x01, 0}}));
}

}  // namespace
