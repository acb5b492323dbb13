// The pairing phase in one host: the scripted controller plays the peer's
// controller and delivers the peer's PDUs as controller-data events; the host's
// PDUs are read back from the controller-data commands it writes. Covers the
// receive path's checks, the fail PDU, the pairing start in both roles, the
// peer public keys refused, the PDUs as bytes and the fourth mask of 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/smp_ecc_reserv.h"
#include "os/btos.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "sm/nox_sm_fixture.h"
#include "sm/nox_sm.h"
#include "sm/nox_sm_pairing.h"
#include "sched/stack_timer.h"

using namespace nox_test;
using nox_test::sm::Bytes;

namespace {

using Addr = std::array<uint8_t, 6>;
const Addr kPeer{0x01, 0x22, 0x33, 0x44, 0x55, 0x66};
const Addr kSyncPeer{0x02, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr uint16_t kHandle = 0x0011;
constexpr uint16_t kSyncHandle = 0x0022;
// The default parameters as a peer sends them (io 3, bonding and MITM, key
// size 16, the default masks).
const Bytes kPeerParams{3, 0, 0x05, 16, 0, 3, 3, 7, 3, 0};

// A point of the curve with x = 5, and its x + p (still below 2^256).
const Bytes kX5{0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kX5PlusP{0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kY5{0xCC, 0xFB, 0x48, 0x32, 0x08, 0x5C, 0x41, 0x33, 0xC5, 0xA3, 0xD9, 0x64, 0x3C, 0x50, 0xCA, 0x11,
                0xDE, 0x7A, 0x81, 0x99, 0xCE, 0x3B, 0x91, 0xFE, 0x06, 0x18, 0x58, 0xAA, 0xB9, 0x43, 0x92, 0x45};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint16_t opcode_of(const Bytes &pdu) { return pdu.size() >= 5 ? uint16_t(pdu[2] | (pdu[3] << 8)) : 0; }

struct Events {
    std::mutex mu;
    std::vector<std::pair<int, Bytes>> got;
    static Events &get() {
        static Events *e = new Events;  // never destroyed: host threads may still call
        return *e;
    }
    template <int N, typename T>
    static void on(const T *rec) {
        std::lock_guard<std::mutex> l(get().mu);
        const auto *b = reinterpret_cast<const uint8_t *>(rec);
        get().got.emplace_back(N, Bytes(b, b + sizeof(T)));
    }
    std::vector<std::pair<int, Bytes>> all() {
        std::lock_guard<std::mutex> l(mu);
        return got;
    }
};

class SmPairTest : public HostTest {
 protected:
    void SetUp() override {
        HostTest::SetUp();
        std::lock_guard<std::mutex> l(Events::get().mu);
        Events::get().got.clear();
    }
    // The host up, with a link to the peer in `role` and a second link used
    // to know when earlier controller events have been handled.
    void start_linked(uint8_t role, std::function<void(sle::sim::Controller &)> rules = {}) {
        HostTest::start(HostOptions().rules(std::move(rules)).before_enable([] {
            nox_sm_cbks_t t{};
            t.pairing_start = Events::on<0, nox_sm_pair_status_t>;
            t.authentication_complete = Events::on<2, nox_sm_auth_result_t>;
            t.encrypt_complete = Events::on<3, nox_sm_pair_status_t>;
            ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_SM, &t, sizeof t), 0u);
        }));
        connect(kPeer, kHandle, role);
        connect(kSyncPeer, kSyncHandle, 1);
    }
    void connect(const Addr &a, uint16_t handle, uint8_t role) {
        on_stack([&] { sm::add_connected_link(a, handle, role); });
    }
    void inject(uint16_t op, const Bytes &payload, int len = -1, uint16_t handle = kHandle) {
        ASSERT_TRUE(sm::SmPdus::inject(ctrl(), op, payload, handle, len));
    }
    // Every security PDU the host wrote, whole.
    std::vector<Bytes> pdus(uint16_t handle = kHandle) { return sm::SmPdus::pdus(ctrl(), handle); }
    // Earlier events are handled once the sync link's fail PDU is written.
    void sync() {
        const size_t before = pdus(kSyncHandle).size();
        inject(0x0999, {0}, -1, kSyncHandle);
        ASSERT_TRUE(eventually([&] { return pdus(kSyncHandle).size() > before; }));
    }
    Bytes wait_pdu(size_t n) {
        EXPECT_TRUE(eventually([&] { return pdus().size() >= n; })) << "fewer than " << n << " PDUs";
        auto all = pdus();
        return all.size() >= n ? all[n - 1] : Bytes{};
    }
    static Bytes pdu(uint16_t op, const Bytes &payload, uint16_t handle = kHandle) {
        return sm::SmPdus::pdu(op, payload, handle);
    }
    size_t count_of(uint16_t op) {
        const auto c = ctrl().commands();
        return size_t(std::count(c.begin(), c.end(), op));
    }
    // The last module-5 event of this kind for the peer's link.
    static Bytes last_event(int kind) {
        const auto ev = Events::get().all();
        for (auto it = ev.rbegin(); it != ev.rend(); ++it)
            if (it->first == kind && it->second.size() >= 2 && (it->second[0] | (it->second[1] << 8)) == kHandle)
                return it->second;
        return {};
    }
    static size_t events_of(int kind) {
        const auto ev = Events::get().all();
        return size_t(std::count_if(ev.begin(), ev.end(), [&](const auto &e) { return e.first == kind; }));
    }
    nox_secu_link_t record() {
        nox_secu_link_t r{};
        r.status = 0xFF;
        on_stack([&] {
            if (const nox_secu_link_t *p = nox_dm_secu_link_find_by_rmt_addr(kPeer.data())) r = *p;
        });
        return r;
    }
    void set_record(uint8_t status, uint8_t wait, uint8_t auth_this_link = 0) {
        on_stack([&] {
            nox_secu_link_t *p = nox_dm_secu_link_find_by_rmt_addr(kPeer.data());
            ASSERT_NE(p, nullptr);
            p->status = status;
            p->wait = wait;
            p->auth_this_link = auth_this_link;
        });
    }
    Bytes own_public_key() {
        Bytes k;
        on_stack([&] {
            const uint8_t *p = smp_ecdh_get_global_public_key();
            if (p != nullptr) k.assign(p, p + 64);
        });
        return k;
    }
    // T node: the peer's request answered; the record now waits for the confirm.
    void t_waits_for_confirm() {
        inject(0x0134, kPeerParams);
        wait_pdu(1);
        ASSERT_EQ(record().wait, 3);
    }
    // G node: started, the peer's response answered; waits for the initial information.
    void g_waits_for_init_info() {
        sle_addr_t a{0, {}};
        std::memcpy(a.addr, kPeer.data(), 6);
        nox_sm_pairing_start(&a);
        wait_pdu(1);
        inject(0x0135, kPeerParams);
        wait_pdu(2);
        ASSERT_EQ(record().wait, 4);
    }
};

// ---- the receive path ----

// In both roles: at a G node, which expects row 0, an unknown opcode taken
// for row 0 would start a pairing instead of drawing reason 7.
TEST_F(SmPairTest, UnknownOpcodesWrongLengthsAndUnexpectedRowsAreRefused) {
    struct Case {
        uint16_t op;
        size_t len;
        uint8_t reason;
    };
    std::vector<Case> cases{{0x0150, 1, 7}, {0x0000, 0, 7}, {0x0132, 1, 7}, {0x0134, 9, 10}, {0x0136, 64, 10},
                            {0x01FF, 2, 10}};
    for (uint8_t row : {8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25})
        cases.push_back({nox_sm_cmd_list[row].opcode, nox_sm_cmd_list[row].len, 7});
    for (uint8_t role : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "role " << int(role));
        start_linked(role);
        const size_t events_before = events_of(2);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto &c = cases[i];
            inject(c.op, Bytes(c.len, 0x11));
            EXPECT_EQ(wait_pdu(i + 1), pdu(0x01FF, {c.reason})) << "opcode " << c.op;
        }
        sync();
        EXPECT_EQ(pdus().size(), cases.size());
        EXPECT_EQ(events_of(2), events_before + cases.size() + 1);  // and the sync link's one
        const auto r = record();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.wait, role);
        stop();
    }
}

TEST_F(SmPairTest, ARequestWhileTheTNodeWaitsForTheConfirmIsUnexpected) {
    start_linked(1);
    t_waits_for_confirm();
    inject(0x0134, kPeerParams);
    EXPECT_EQ(wait_pdu(2), pdu(0x01FF, {7}));
    const auto r = record();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.wait, 1);
}

TEST_F(SmPairTest, AFailPduEndsThePairingInAnyStateWithoutAReply) {
    for (uint8_t role : {0, 1}) {
        SCOPED_TRACE(role);
        if (role == 1) {
            stop();
            start_linked(1);
        } else {
            start_linked(0);
        }
        // A pairing runs here: states 1 to 4, or 5 proved on this link and
        // not yet encrypted (the T node's early success).
        for (uint8_t status : {0, 1, 2, 3, 4, 5}) {
            set_record(status, 9, status == 5 ? 1 : 0);
            on_stack([&] {
                nox_secu_link_t *p = nox_dm_secu_link_find_by_rmt_addr(kPeer.data());
                p->gnode.work = static_cast<uint8_t *>(btos_new(16));
            });
            inject(0x01FF, {0x0B});
            sync();
            EXPECT_TRUE(pdus().empty());
            const auto r = record();
            EXPECT_EQ(r.status, 0) << "state " << int(status);
            EXPECT_EQ(r.wait, role == 1 ? 1 : 0);
            EXPECT_EQ(r.gnode.work, nullptr);
        }
        // Event 2: handle, type 0, the record's address, status 1, the rest zero.
        nox_sm_auth_result_t want{};
        want.conn_handle = kHandle;
        std::memcpy(want.peer.addr, kPeer.data(), 6);
        want.status = 1;
        const auto *b = reinterpret_cast<const uint8_t *>(&want);
        EXPECT_EQ(last_event(2), Bytes(b, b + sizeof want));
    }
}

// A bond on a link where no pairing runs: a fail PDU, or a PDU that draws
// one, ends only its own exchange. The record stays paired (or encrypted),
// and nothing is reported as a failed pairing.
TEST_F(SmPairTest, AFailOrMalformedPduWithoutPairingKeepsTheBond) {
    struct Pdu {
        const char *what;
        uint16_t op;
        Bytes payload;
        int reply;  // reason of the fail PDU sent back, -1 none
    };
    const Pdu pdus_in[] = {
        {"fail", 0x01FF, {0x0B}, -1},
        {"wrong length", 0x0134, Bytes(9, 0x11), 10},
        {"unknown opcode", 0x0150, {0x11}, 7},
        {"unexpected row", 0x0137, Bytes(64, 0x11), 7},
    };
    for (uint8_t role : {0, 1}) {
        start_linked(role);
        size_t sent = 0;
        for (uint8_t status : {NOX_SM_STATE_PAIRED, NOX_SM_STATE_ENCRYPTED}) {
            for (const Pdu &in : pdus_in) {
                SCOPED_TRACE(testing::Message() << "role " << int(role) << " state " << int(status) << " " << in.what);
                set_record(status, role);
                const size_t failed = events_of(2);
                inject(in.op, in.payload);
                sync();
                if (in.reply >= 0) {
                    ++sent;
                    EXPECT_EQ(wait_pdu(sent), pdu(0x01FF, {uint8_t(in.reply)}));
                }
                EXPECT_EQ(pdus().size(), sent);
                const auto r = record();
                EXPECT_EQ(r.status, status);
                EXPECT_EQ(r.wait, role);
                EXPECT_EQ(events_of(2), failed + 1);  // the sync link's only
            }
        }
        stop();
    }
}

// A paired G node asked to encrypt again and again by its T node sends one
// enable-encryption command while one is pending; the encryption change ends
// the wait, and a later request is served again.
TEST_F(SmPairTest, APairedGNodeHasOneEncryptionPendingAtATime) {
    start_linked(0, [](sle::sim::Controller &c) { c.on(0x1C03).reply_status(); });
    set_record(NOX_SM_STATE_PAIRED, 0);
    for (int i = 0; i < 3; ++i) inject(0x0133, {0x05});
    sync();
    ASSERT_TRUE(ctrl().wait_command(0x1C03, kWait).has_value());
    sync();
    EXPECT_EQ(count_of(0x1C03), 1u);
    EXPECT_EQ(LogCapture::get().count("[NOX SM] pairing start ignored, encryption pending, handle: 0x0011"), 2u);
    EXPECT_EQ(record().encrypt_pending, 1);
    // The change arrives (refused: the link stays paired and is released).
    ASSERT_TRUE(ctrl().inject_event(0x0011, {0x11, 0x00, 0x06, 0x00}));
    ASSERT_TRUE(eventually([&] { return events_of(3) == 1; }));
    EXPECT_EQ(record().encrypt_pending, 0);
    EXPECT_TRUE(pdus().empty());
}

// A pairing-phase PDU that the record's wait expects while the record is in
// authentication (states 2 to 4) is not taken: the state becomes 0, nothing
// is sent and no pairing starts.
TEST_F(SmPairTest, APairingPduDuringTheAuthenticationIsNotTaken) {
    struct Case {
        uint8_t role;
        uint8_t wait;
        uint16_t op;
        Bytes payload;
    };
    const Case cases[] = {
        {0, 0, 0x0133, {0x05}},
        {0, 2, 0x0135, kPeerParams},
        {0, 4, 0x0137, cat({kX5, kY5})},
        {1, 1, 0x0134, kPeerParams},
        {1, 3, 0x0136, cat({{16, 1, 2, 2, 2, 2}, kX5, kY5})},
    };
    for (uint8_t role : {0, 1}) {
        start_linked(role);
        for (const Case &c : cases) {
            if (c.role != role) continue;
            for (uint8_t status : {2, 3, 4}) {
                SCOPED_TRACE(testing::Message() << "opcode " << c.op << " state " << int(status));
                set_record(status, c.wait);
                const size_t logged = LogCapture::get().count("[NOX SM] pairing procedure status error");
                inject(c.op, c.payload);
                sync();
                EXPECT_EQ(record().status, 0);
                EXPECT_EQ(LogCapture::get().count("[NOX SM] pairing procedure status error"), logged + 1);
            }
        }
        EXPECT_TRUE(pdus().empty());
        EXPECT_EQ(events_of(0), 0u);
        stop();
    }
}

// The T node's initial information does not restart the link timer: it keeps
// running from the response. Method 5 (both psk) sends nothing after the
// initial information, so the timer running then is the one the test put
// in place of the response's: a manual one, due when the test says.
TEST_F(SmPairTest, TheInitialInformationLeavesTheLinkTimerRunning) {
    start_linked(1);
    nox_sm_security_params_t p{};
    ASSERT_EQ(nox_sm_get_security_params(&p), 0u);
    p.psk_flag = 1;
    ASSERT_EQ(nox_sm_set_security_params(&p), 0u);
    Bytes params = kPeerParams;
    params[9] = 1;
    inject(0x0134, params);
    ASSERT_EQ(opcode_of(wait_pdu(1)), 0x0135);
    on_stack([&] {
        nox_secu_link_t *r = nox_dm_secu_link_find_by_rmt_addr(kPeer.data());
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->timer, nullptr);
        stack_timer_set_manual(1);
        nox_sm_timer_link_restart(r);
        stack_timer_set_manual(0);
    });
    ASSERT_EQ(record().method, 5);
    inject(0x0136, cat({{16, 5, 2, 2, 2, 2}, kX5, kY5}));
    ASSERT_EQ(opcode_of(wait_pdu(2)), 0x0137);
    sync();
    EXPECT_EQ(record().status, NOX_SM_STATE_AUTH);
    stack_timer_expire_all();
    // The expiry of the manual timer releases the unpaired link.
    EXPECT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
    EXPECT_EQ(pdus().size(), 2u);
}

TEST_F(SmPairTest, APduForAHandleWithoutRecordIsDropped) {
    start_linked(1);
    inject(0x0134, kPeerParams, -1, 0x0333);
    inject(0x0150, {1}, -1, 0x0333);
    sync();
    EXPECT_TRUE(pdus(0x0333).empty());
    EXPECT_TRUE(pdus().empty());
}

TEST_F(SmPairTest, OnAnEncryptedLink) {
    // T node: the expected request unpairs without reply; another PDU is unexpected.
    start_linked(1);
    set_record(6, 1);
    inject(0x0134, kPeerParams);
    sync();
    EXPECT_TRUE(pdus().empty());
    EXPECT_EQ(record().status, 0);
    set_record(6, 1);
    inject(0x0135, kPeerParams);
    EXPECT_EQ(wait_pdu(1), pdu(0x01FF, {7}));
    // G node: the T node's request for encryption changes nothing.
    stop();
    start_linked(0);
    set_record(6, 0);
    inject(0x0133, {0x05});
    sync();
    EXPECT_TRUE(pdus().empty());
    EXPECT_EQ(record().status, 6);
    EXPECT_EQ(count_of(0x1C03), 0u);
}

TEST_F(SmPairTest, AnExpectedAuthenticationPduGoesToTheAuthenticationPhase) {
    start_linked(1);
    set_record(2, 5);
    inject(0x0138, Bytes(16, 0x42));
    sync();
    EXPECT_TRUE(pdus().empty());
    EXPECT_EQ(record().status, 2);
    inject(0x0139, Bytes(16, 0x42));  // not the expected row
    EXPECT_EQ(wait_pdu(1), pdu(0x01FF, {7}));
}

// ---- peer public keys ----

TEST_F(SmPairTest, PeerKeysOffTheCurveAreRefused) {
    const Bytes valid = cat({kX5, kY5});
    Bytes flipped = valid;
    flipped[40] ^= 0x10;
    const Bytes zero_x = cat({Bytes(32, 0), kY5});
    const Bytes beyond_p = cat({kX5PlusP, kY5});
    for (uint8_t role : {1, 0}) {
        for (const Bytes *key : std::initializer_list<const Bytes *>{&flipped, &zero_x, &beyond_p, &valid}) {
            SCOPED_TRACE(testing::Message() << "role " << int(role) << " key " << (key - &flipped));
            stop();
            start_linked(role);
            if (role == 1) {
                t_waits_for_confirm();
                inject(0x0136, cat({{16, 1, 2, 2, 2, 2}, *key}));
            } else {
                g_waits_for_init_info();
                inject(0x0137, *key);
            }
            const size_t sent = role == 1 ? 2 : 3;
            if (key == &valid) {
                if (role == 1) {
                    EXPECT_EQ(wait_pdu(sent)[2], 0x37);  // the initial information
                }
                EXPECT_TRUE(eventually([&] { return record().status == 2; }));
                continue;
            }
            EXPECT_EQ(wait_pdu(sent), pdu(0x01FF, {10}));
            EXPECT_EQ(record().status, 0);
        }
    }
}

// ---- pairing start ----

TEST_F(SmPairTest, PairingStartInState0) {
    sle_addr_t a{0, {}};
    std::memcpy(a.addr, kPeer.data(), 6);
    // T node: 0x0133 with its flags byte, its link timer running.
    start_linked(1);
    nox_sm_pairing_start(&a);
    EXPECT_EQ(wait_pdu(1), pdu(0x0133, {0x05}));
    auto r = record();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.wait, 1);
    EXPECT_NE(r.timer, nullptr);
    EXPECT_EQ(Bytes(r.tnode.public_key, r.tnode.public_key + 64), own_public_key());
    // G node: the request.
    stop();
    start_linked(0);
    nox_sm_pairing_start(&a);
    EXPECT_EQ(wait_pdu(1), pdu(0x0134, kPeerParams));
    r = record();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.wait, 2);
    EXPECT_NE(r.timer, nullptr);
    EXPECT_EQ(Bytes(r.gnode.public_key, r.gnode.public_key + 64), own_public_key());
}

TEST_F(SmPairTest, APairedTNodeAsksAndStaysPaired) {
    start_linked(1);
    set_record(5, 1);
    sle_addr_t a{0, {}};
    std::memcpy(a.addr, kPeer.data(), 6);
    nox_sm_pairing_start(&a);
    EXPECT_EQ(wait_pdu(1), pdu(0x0133, {0x05}));
    const auto r = record();
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.wait, 1);
    EXPECT_EQ(r.timer, nullptr);
    EXPECT_EQ(count_of(0x1C03), 0u);
}

// ---- the PDUs as bytes ----

TEST_F(SmPairTest, PduBytesFromGivenParametersInBothRoles) {
    // io 2, oob 0, key size 12, option 0, masks 0F 0F 05 06, psk 0, bonding 1
    // without MITM and the further requirement.
    nox_sm_security_params_t p{2, 2, 0, 12, 1, 0, {0x0F, 0x0F, 0x05, 0x06}, 0, 0x09};
    const Bytes own{2, 0, 0x09, 12, 1, 0x0F, 0x0F, 0x05, 0x06, 0};
    // G node: request, then the confirm after the peer's response.
    start_linked(0);
    ASSERT_EQ(nox_sm_set_security_params(&p), 0u);
    sle_addr_t a{0, {}};
    std::memcpy(a.addr, kPeer.data(), 6);
    nox_sm_pairing_start(&a);
    EXPECT_EQ(wait_pdu(1), pdu(0x0134, own));
    inject(0x0135, kPeerParams);
    // Key size 12; MITM on the peer's side: matrix T 3, G 2 gives 1; masks
    // AND: 03 03 05 02: bit 0 common, the fourth bit 1.
    EXPECT_EQ(wait_pdu(2), pdu(0x0136, cat({{12, 1, 1, 1, 1, 2}, own_public_key()})));
    EXPECT_EQ(last_event(0), (Bytes{uint8_t(kHandle), 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    // T node: response, then the initial information, then a refused PDU.
    stop();
    start_linked(1);
    ASSERT_EQ(nox_sm_set_security_params(&p), 0u);
    inject(0x0134, kPeerParams);
    EXPECT_EQ(wait_pdu(1), pdu(0x0135, own));
    inject(0x0136, cat({{12, 1, 1, 1, 1, 2}, own_public_key()}));
    EXPECT_EQ(wait_pdu(2), pdu(0x0137, own_public_key()));
    EXPECT_EQ(wait_pdu(3)[2], 0x38);  // the authentication follows at once
    EXPECT_EQ(record().status, 2);
    inject(0x0137, own_public_key());
    EXPECT_EQ(wait_pdu(4), pdu(0x01FF, {7}));
}

TEST_F(SmPairTest, AFourthMaskOfZeroMarksThePeerAndBonds) {
    start_linked(1);
    Bytes q = kPeerParams;
    q[2] = 0x04;  // MITM, no bonding
    q[8] = 0;
    inject(0x0134, q);
    wait_pdu(1);
    uint8_t dev_type = 0;
    on_stack([&] { dev_type = nox_device_link_get_by_handle(kHandle)->dev_type; });
    EXPECT_EQ(dev_type, 3);
    EXPECT_EQ(record().bond, 1);
    EXPECT_EQ(record().algo[3], 2);
    EXPECT_EQ(last_event(0), (Bytes{uint8_t(kHandle), 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
