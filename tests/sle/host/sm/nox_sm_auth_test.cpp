// The authentication in one host: the scripted controller plays the peer's
// controller, and the test plays the peer. It computes the peer's values with
// the key service (its own key pair, the DH key) and the derivations of the
// security manager over a record of its own, and the commitment with the
// CMAC directly. Covers both nodes from start to end, the success report, the
// methods that stall, the PDUs that come when no authentication runs, a DH
// computation that writes nothing, and pairings cut short.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "crypto/smp_aes_comm.h"
#include "crypto/smp_ecc_reserv.h"
#include "sm/nox_sm_auth.h"
#include "sm/nox_sm_fixture.h"
#include "sm/nox_sm_key.h"
#include "sm/nox_sm_pairing.h"

using namespace nox_test;
using namespace nox_test::sm;

// The key service, wrapped at link time for this program only: while set,
// a DH computation leaves its output unwritten, as it does without memory.
namespace {
std::atomic<bool> g_dh_writes_nothing{false};
}
extern "C" void __real_smp_ecdh_dh_key_reserv(const uint8_t priv[32], const uint8_t peer[64], uint8_t dh[32]);
extern "C" void __wrap_smp_ecdh_dh_key_reserv(const uint8_t priv[32], const uint8_t peer[64], uint8_t dh[32]) {
    if (g_dh_writes_nothing.load()) return;
    __real_smp_ecdh_dh_key_reserv(priv, peer, dh);
}

namespace {

constexpr uint16_t kHandle = 0x0011;
const Addr kPeer = addr_of(1);
const Addr kLocal{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};  // the host's address on the link
// The peer's parameters: io 3, bonding and MITM, key size 16, masks 03 03 07 03.
const Bytes kPeerParams{3, 0, 0x05, 16, 0, 3, 3, 7, 3, 0};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes payload_of(const Bytes &pdu) { return pdu.size() > 5 ? Bytes(pdu.begin() + 5, pdu.end()) : Bytes{}; }
uint16_t opcode_of(const Bytes &pdu) { return pdu.size() >= 5 ? uint16_t(pdu[2] | (pdu[3] << 8)) : 0; }

// Every freed block searched for the values of one pairing.
struct SecretWatch {
    static inline std::mutex mu;
    static inline std::vector<Bytes> needles;
    static inline std::atomic<int> hits{0};
    static void hook(const void *block) {
        const size_t n = malloc_usable_size(const_cast<void *>(block));
        std::lock_guard<std::mutex> l(mu);
        for (const auto &k : needles)
            if (memmem(block, n, k.data(), k.size()) != nullptr) hits.fetch_add(1);
    }
    static void watch(std::vector<Bytes> values) {
        std::lock_guard<std::mutex> l(mu);
        needles = std::move(values);
    }
};

// The peer: its key pair, its record and link as its own host would hold
// them, and the values it sends.
struct Peer {
    std::array<uint8_t, 32> priv{};
    Bytes pub = Bytes(64);
    nox_device_link_t link{};
    nox_secu_link_t rec{};
    Peer(uint8_t role) {
        smp_ecdh_public_key_reserv(priv.data(), pub.data());
        link.role = role;
        link.conn_handle = kHandle;
        std::memcpy(link.local_addr.addr, kPeer.data(), 6);
        std::memcpy(link.peer_addr.addr, kLocal.data(), 6);
        rec.device_link = &link;
        rec.method = 1;
        std::memcpy(role == 0 ? rec.gnode.public_key : rec.tnode.public_key, pub.data(), 64);
    }
    bool t_node() const { return link.role != 0; }
    void host_key(const Bytes &k) { std::memcpy(t_node() ? rec.gnode.public_key : rec.tnode.public_key, k.data(), 64); }
    void params(const Bytes &g, const Bytes &t, const Bytes &algo) {
        rec.gnode.io_ability = g[0];
        rec.gnode.psk_flag = g[9];
        rec.tnode.io_ability = t[0];
        rec.tnode.psk_flag = t[9];
        std::memcpy(rec.algo, algo.data(), 4);
    }
    // The T node's commitment, straight from the CMAC.
    Bytes commitment(const uint8_t t_random[16]) const {
        Bytes msg(rec.gnode.public_key, rec.gnode.public_key + 64);
        msg.insert(msg.end(), rec.tnode.public_key, rec.tnode.public_key + 64);
        Bytes out(16);
        smp_cmac_reverse(t_random, msg.data(), 128, out.data(), 0);
        return out;
    }
    void derive() {
        smp_ecdh_dh_key_reserv(priv.data(), t_node() ? rec.gnode.public_key : rec.tnode.public_key, rec.dhkey);
        EXPECT_EQ(nox_sm_link_key_generate(&rec, rec.link_key), 0u);
    }
    Bytes check_value(bool of_g) {
        uint8_t g[6], t[6];
        EXPECT_EQ(nox_sm_link_addresses(&rec, g, t), 0u);
        Bytes out(16);
        EXPECT_EQ(
            nox_sm_dhkey_confirm_code_key_generate(of_g ? rec.gnode.random : rec.tnode.random, &rec, g, t, out.data()),
            0u);
        return out;
    }
    Bytes link_key() const { return Bytes(rec.link_key, rec.link_key + 16); }
    Bytes dhkey() const { return Bytes(rec.dhkey, rec.dhkey + 32); }
};

class SmAuthTest : public SmHostTest {
 protected:
    void TearDown() override {
        g_dh_writes_nothing = false;
        SmHostTest::TearDown();
    }
    // The host up with a link to the peer in `role`; its own address on
    // the link is kLocal.
    nox_device_link_t *start_linked(uint8_t role, uint32_t time_scale = 1) {
        start_sm(time_scale);
        nox_device_link_t *link = connect(kPeer, kHandle, role);
        on_stack([&] { std::memcpy(link->local_addr.addr, kLocal.data(), 6); });
        return link;
    }
    void inject(uint16_t op, const Bytes &payload, int len = -1) {
        ASSERT_TRUE(SmPdus::inject(ctrl(), op, payload, kHandle, len));
    }
    std::vector<Bytes> pdus() { return SmPdus::pdus(ctrl(), kHandle); }
    Bytes wait_pdu(size_t n) {
        EXPECT_TRUE(eventually([&] { return pdus().size() >= n; })) << "fewer than " << n << " PDUs";
        const auto all = pdus();
        return all.size() >= n ? all[n - 1] : Bytes{};
    }
    // Every handler has run once a probe on an unknown handle is logged.
    void settle() {
        static int probes = 0;
        ++probes;
        ASSERT_TRUE(SmPdus::inject(ctrl(), 0x0134, kPeerParams, 0x0777));
        ASSERT_TRUE(LogCapture::get().wait("link is not exist, handle: 0x0777", size_t(probes)));
    }
    void set_record(uint8_t status, uint8_t wait) {
        on_stack([&] {
            nox_secu_link_t *r = live(kPeer);
            ASSERT_NE(r, nullptr);
            r->status = status;
            r->wait = wait;
        });
    }
    std::vector<nox_sm_auth_result_t> results() {
        std::vector<nox_sm_auth_result_t> out;
        for (const auto &[e, bytes] : SmEvents::get().all()) {
            if (e != 2 || bytes.size() != sizeof(nox_sm_auth_result_t)) continue;
            nox_sm_auth_result_t r;
            std::memcpy(&r, bytes.data(), sizeof r);
            out.push_back(r);
        }
        return out;
    }
    uint8_t authenticated() {
        uint8_t a = 9;
        on_stack([&] { a = nox_sm_link_is_authenticated(kHandle); });
        return a;
    }

    // Host as T node, the test as G node, up to the host's commitment
    // (PDU 3). Host PDUs: 0x0135, 0x0137, 0x0138.
    Bytes t_host_commits(Peer &g, const Bytes &peer_params = kPeerParams, bool commits = true) {
        inject(0x0134, peer_params);
        const Bytes rsp = payload_of(wait_pdu(1));
        g.params(peer_params, rsp, {2, 2, 2, 2});
        inject(0x0136, cat({{16, g.rec.method, 2, 2, 2, 2}, g.pub}));
        const Bytes init = wait_pdu(2);
        EXPECT_EQ(opcode_of(init), 0x0137);
        g.host_key(payload_of(init));
        return commits ? wait_pdu(3) : Bytes{};
    }
    // ... then the G random out, the T random back (PDU 4); the test checks
    // the commitment and derives what the host derived.
    void t_host_swaps_randoms(Peer &g, const Bytes &commitment) {
        std::fill(std::begin(g.rec.gnode.random), std::end(g.rec.gnode.random), 0x5A);
        inject(0x0139, Bytes(g.rec.gnode.random, g.rec.gnode.random + 16));
        const Bytes t_random = wait_pdu(4);
        ASSERT_EQ(opcode_of(t_random), 0x013A);
        std::memcpy(g.rec.tnode.random, payload_of(t_random).data(), 16);
        EXPECT_EQ(payload_of(commitment), g.commitment(g.rec.tnode.random));
        g.derive();
    }
    // Host as G node, the test as T node, up to the host's wait for the
    // commitment. Host PDUs: 0x0134, 0x0136.
    void g_host_waits_for_commitment(Peer &t, const Bytes &peer_params = kPeerParams) {
        const sle_addr_t a = sle_addr(kPeer);
        nox_sm_pairing_start(&a);
        const Bytes req = payload_of(wait_pdu(1));
        inject(0x0135, peer_params);
        const Bytes cfm = payload_of(wait_pdu(2));
        ASSERT_EQ(cfm.size(), 70u);
        t.rec.method = cfm[1];
        t.params(req, peer_params, Bytes(cfm.begin() + 2, cfm.begin() + 6));
        t.host_key(Bytes(cfm.begin() + 6, cfm.end()));
        inject(0x0137, t.pub);
    }
};

// ---- complete pairings ----

// The host as T node: its commitment covers both public keys under its
// random, its check value follows a matching one of the peer, and it reports
// success with the peer's link key before any encryption, which it leaves to
// the G node.
TEST_F(SmAuthTest, TNodeCompletesAgainstTheScriptedGNode) {
    nox_device_link_t *link = start_linked(1);
    Peer g(0);
    const Bytes commitment = t_host_commits(g);
    ASSERT_EQ(opcode_of(commitment), 0x0138);
    EXPECT_EQ(record(kPeer).wait, NOX_SM_ROW_G_RANDOM);
    EXPECT_EQ(record(kPeer).tnode.confirm, nullptr);  // sent and freed
    t_host_swaps_randoms(g, commitment);
    EXPECT_EQ(record(kPeer).wait, NOX_SM_ROW_G_DHKEY_CHECK);
    EXPECT_TRUE(results().empty());

    inject(0x0141, g.check_value(true));
    EXPECT_EQ(wait_pdu(5), SmPdus::pdu(0x0142, g.check_value(false), kHandle));
    ASSERT_TRUE(eventually([&] { return results().size() == 1; }));
    const nox_sm_auth_result_t r = results()[0];
    nox_sm_auth_result_t want{};
    want.conn_handle = kHandle;
    std::memcpy(want.peer.addr, kPeer.data(), 6);
    std::memcpy(want.link_key, g.rec.link_key, 16);
    want.crypt = 2;
    want.key_deriv = 2;
    want.integr_chk = 0;
    want.bond = 1;
    EXPECT_EQ(std::memcmp(&r, &want, sizeof r), 0);
    const nox_secu_link_t rec = record(kPeer);
    EXPECT_EQ(rec.status, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(rec.wait, NOX_SM_ROW_PAIRING_REQ);
    EXPECT_EQ(Bytes(rec.link_key, rec.link_key + 16), g.link_key());
    EXPECT_EQ(rec.tnode.confirm, nullptr);
    EXPECT_EQ(rec.gnode.confirm, nullptr);
    EXPECT_EQ(authenticated(), 1);  // proved here, before encryption
    EXPECT_EQ(sent(0x1C03), 0u);
    // The connection ends and the peer comes back: its key proves nothing
    // until it encrypts.
    on_stack([&] {
        nox_sm_link_release(link);
        nox_sm_link_init(link);
    });
    EXPECT_EQ(record(kPeer).status, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(authenticated(), 0);
}

// The host as G node: it answers the commitment with its random, checks the
// commitment against the T random, sends its check value, and on the peer's
// reports success and asks the controller to encrypt with the link key.
TEST_F(SmAuthTest, GNodeCompletesAgainstTheScriptedTNodeAndEncrypts) {
    start_linked(0);
    Peer t(1);
    g_host_waits_for_commitment(t);
    ASSERT_TRUE(eventually([&] { return record(kPeer).wait == NOX_SM_ROW_CONFIRM; }));
    std::fill(std::begin(t.rec.tnode.random), std::end(t.rec.tnode.random), 0xA5);
    inject(0x0138, t.commitment(t.rec.tnode.random));
    const Bytes g_random = wait_pdu(3);
    ASSERT_EQ(opcode_of(g_random), 0x0139);
    std::memcpy(t.rec.gnode.random, payload_of(g_random).data(), 16);
    EXPECT_NE(record(kPeer).tnode.confirm, nullptr);  // the kept commitment
    inject(0x013A, Bytes(t.rec.tnode.random, t.rec.tnode.random + 16));
    t.derive();
    EXPECT_EQ(wait_pdu(4), SmPdus::pdu(0x0141, t.check_value(true), kHandle));
    EXPECT_EQ(record(kPeer).wait, NOX_SM_ROW_T_DHKEY_CHECK);
    EXPECT_TRUE(results().empty());
    inject(0x0142, t.check_value(false));
    const auto enable = ctrl().wait_command(0x1C03, kWait);
    ASSERT_TRUE(enable.has_value());
    const uint8_t *algo = t.rec.algo;
    const uint8_t crypt = algo[0] == algo[1] ? uint8_t(algo[0] - 1) : 0xFF;
    EXPECT_EQ(enable->params, cat({{uint8_t(kHandle), 0}, t.link_key(), {crypt, uint8_t(algo[2] - 1), 0}}));
    const auto got = results();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0);
    EXPECT_EQ(Bytes(got[0].link_key, got[0].link_key + 16), t.link_key());
    const nox_secu_link_t rec = record(kPeer);
    EXPECT_EQ(rec.wait, NOX_SM_ROW_PAIRING_START);
    EXPECT_EQ(rec.tnode.confirm, nullptr);
    EXPECT_EQ(pdus().size(), 4u);
    // No peer controller answers the encryption here: the link is
    // authenticated by the check value alone.
    EXPECT_EQ(rec.status, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(authenticated(), 1);
}

// ---- changed values: each check ends the pairing with reason 11 ----

TEST_F(SmAuthTest, ChangedValuesAreRefusedWithReason11) {
    // T node: a G check value one bit off.
    {
        SCOPED_TRACE("G check value");
        start_linked(1);
        Peer g(0);
        t_host_swaps_randoms(g, t_host_commits(g));
        Bytes bad = g.check_value(true);
        bad[7] ^= 0x20;
        inject(0x0141, bad);
        EXPECT_EQ(wait_pdu(5), SmPdus::pdu(0x01FF, {11}, kHandle));
        ASSERT_TRUE(eventually([&] { return results().size() == 1; }));
        EXPECT_EQ(results()[0].status, 1);
        EXPECT_EQ(record(kPeer).status, 0);
        EXPECT_TRUE(LogCapture::get().wait("[NOX SM] G DHKey authenticode inconsistent, link: 0x0011."));
        stop();
    }
    // G node: a commitment that the T random does not open; then a T check
    // value one bit off.
    for (bool commitment_bad : {true, false}) {
        SCOPED_TRACE(commitment_bad ? "commitment" : "T check value");
        start_linked(0);
        const size_t before = results().size();
        Peer t(1);
        g_host_waits_for_commitment(t);
        std::fill(std::begin(t.rec.tnode.random), std::end(t.rec.tnode.random), 0xA5);
        Bytes c = t.commitment(t.rec.tnode.random);
        if (commitment_bad) c[0] ^= 1;
        inject(0x0138, c);
        std::memcpy(t.rec.gnode.random, payload_of(wait_pdu(3)).data(), 16);
        inject(0x013A, Bytes(t.rec.tnode.random, t.rec.tnode.random + 16));
        if (commitment_bad) {
            EXPECT_EQ(wait_pdu(4), SmPdus::pdu(0x01FF, {11}, kHandle));
            const nox_secu_link_t r = record(kPeer);
            EXPECT_TRUE(std::all_of(r.dhkey, r.dhkey + 32, [](uint8_t b) { return b == 0; }));  // never computed
        } else {
            t.derive();
            EXPECT_EQ(opcode_of(wait_pdu(4)), 0x0141);
            Bytes bad = t.check_value(false);
            bad[15] ^= 0x80;
            inject(0x0142, bad);
            EXPECT_EQ(wait_pdu(5), SmPdus::pdu(0x01FF, {11}, kHandle));
            EXPECT_TRUE(LogCapture::get().wait("[NOX SM] T DHKey authenticode inconsistent, link: 0x0011."));
        }
        ASSERT_TRUE(eventually([&] { return results().size() == before + 1; }));
        EXPECT_EQ(results().back().status, 1);
        EXPECT_EQ(record(kPeer).status, 0);
        EXPECT_EQ(sent(0x1C03), 0u);
        stop();
    }
}

// A check value or a random of the wrong length is refused by the length
// check (reason 10); nothing of it is read.
TEST_F(SmAuthTest, ShortAuthenticationPdusAreRefused) {
    for (const auto &[op, wait] : std::initializer_list<std::pair<uint16_t, uint8_t>>{
             {0x0139, NOX_SM_ROW_G_RANDOM}, {0x0141, NOX_SM_ROW_G_DHKEY_CHECK}, {0x0138, NOX_SM_ROW_CONFIRM}}) {
        SCOPED_TRACE(op);
        start_linked(1);
        set_record(NOX_SM_STATE_AUTH, wait);
        inject(op, Bytes(15, 0x33));
        EXPECT_EQ(wait_pdu(1), SmPdus::pdu(0x01FF, {10}, kHandle));
        EXPECT_EQ(record(kPeer).status, 0);
        stop();
    }
}

// ---- methods without an exchange ----

// Method 0 (both io 1, MITM): the T node commits and waits; the G node takes
// the commitment and sends nothing; the link timer ends the pairing. Methods
// 2 to 5 send no authentication PDU at all and stay in state 2.
TEST_F(SmAuthTest, MethodsOtherThanNoEntryStall) {
    struct Case {
        const char *name;
        Bytes params;  // both sides
        uint8_t method;
    };
    const Case cases[] = {
        {"NumberCompare", {1, 0, 0x05, 16, 0, 3, 3, 7, 3, 0}, 0},
        {"KeyboardBoth", {2, 0, 0x05, 16, 0, 3, 3, 7, 3, 0}, 3},
        {"Psk", {3, 0, 0x05, 16, 0, 3, 3, 7, 3, 1}, 5},
    };
    for (const Case &c : cases) {
        for (uint8_t role : {1, 0}) {
            SCOPED_TRACE(testing::Message() << c.name << " role " << int(role));
            start_linked(role, 10);  // the link timer: 3 s
            nox_sm_security_params_t p{};
            ASSERT_EQ(nox_sm_get_security_params(&p), 0u);
            p.io_ability = c.params[0];
            p.psk_flag = c.params[9];
            ASSERT_EQ(nox_sm_set_security_params(&p), 0u);
            if (role == 1) {
                Peer g(0);
                g.rec.method = c.method;
                const Bytes third = t_host_commits(g, c.params, c.method == 0);
                if (c.method == 0) {
                    EXPECT_EQ(opcode_of(third), 0x0138);
                }
            } else {
                Peer t(1);
                g_host_waits_for_commitment(t, c.params);
                if (c.method == 0) {
                    ASSERT_TRUE(eventually([&] { return record(kPeer).wait == NOX_SM_ROW_CONFIRM; }));
                    inject(0x0138, Bytes(16, 0x42));
                }
            }
            settle();
            const nox_secu_link_t r = record(kPeer);
            EXPECT_EQ(r.method, c.method);
            EXPECT_EQ(r.status, NOX_SM_STATE_AUTH);
            const size_t by_host = role == 1 && c.method == 0 ? 3u : 2u;
            EXPECT_EQ(pdus().size(), by_host);
            if (c.method == 0) {
                EXPECT_EQ(r.wait, role == 1 ? NOX_SM_ROW_G_RANDOM : NOX_SM_ROW_CONFIRM);
                ASSERT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
                EXPECT_EQ(pdus().size(), by_host);
            }
            EXPECT_TRUE(results().empty());
            stop();
        }
    }
}

// ---- PDUs when no authentication runs ----

// An authentication PDU that the record's wait expects while its state is
// not 2 to 4 (after set-all-unpaired, or a key recovered during a pairing)
// is dropped; a state below 2 becomes 0, one of 5 or more becomes 5.
TEST_F(SmAuthTest, AnExpectedPduOutsideTheAuthenticationIsDropped) {
    struct Case {
        uint8_t status;
        uint8_t after;
    };
    start_linked(0);
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{5, 5}, Case{6, 5}}) {
        SCOPED_TRACE(int(c.status));
        set_record(c.status, NOX_SM_ROW_CONFIRM);
        inject(0x0138, Bytes(16, 0x42));
        settle();
        EXPECT_EQ(record(kPeer).status, c.after);
    }
    EXPECT_TRUE(pdus().empty());
    EXPECT_TRUE(results().empty());
}

// ---- a DH computation that writes nothing ----

// The key service leaves its output unwritten: the DHKey step ends the
// pairing with reason 8 and sends no check value, on either node.
TEST_F(SmAuthTest, ADhKeyThatWasNotComputedEndsThePairingWithReason8) {
    {
        SCOPED_TRACE("T node");
        start_linked(1);
        Peer g(0);
        const Bytes commitment = t_host_commits(g);
        // The DH key of an earlier pairing is still in the record: it must
        // not stand in for the one that was not computed.
        on_stack([&] {
            nox_secu_link_t *r = live(kPeer);
            ASSERT_NE(r, nullptr);
            std::memset(r->dhkey, 0x3C, sizeof r->dhkey);
        });
        g_dh_writes_nothing = true;
        inject(0x0139, Bytes(16, 0x5A));
        EXPECT_EQ(opcode_of(wait_pdu(4)), 0x013A);
        EXPECT_EQ(wait_pdu(5), SmPdus::pdu(0x01FF, {8}, kHandle));
        g_dh_writes_nothing = false;
        ASSERT_TRUE(eventually([&] { return results().size() == 1; }));
        EXPECT_EQ(results()[0].status, 1);
        const nox_secu_link_t r = record(kPeer);
        EXPECT_EQ(r.status, 0);
        // The row of the check value is not left expected by the failed step.
        EXPECT_EQ(r.wait, NOX_SM_ROW_PAIRING_REQ);
        EXPECT_TRUE(std::all_of(r.link_key, r.link_key + 16, [](uint8_t b) { return b == 0; }));
        stop();
    }
    {
        SCOPED_TRACE("G node");
        start_linked(0);
        Peer t(1);
        g_host_waits_for_commitment(t);
        std::fill(std::begin(t.rec.tnode.random), std::end(t.rec.tnode.random), 0xA5);
        inject(0x0138, t.commitment(t.rec.tnode.random));
        wait_pdu(3);
        g_dh_writes_nothing = true;
        inject(0x013A, Bytes(t.rec.tnode.random, t.rec.tnode.random + 16));
        EXPECT_EQ(wait_pdu(4), SmPdus::pdu(0x01FF, {8}, kHandle));
        EXPECT_EQ(pdus().size(), 4u);
        EXPECT_TRUE(LogCapture::get().wait("[NOX SM] dhkey compute fail"));
        const nox_secu_link_t r = record(kPeer);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.wait, NOX_SM_ROW_PAIRING_START);
    }
}

// ---- pairings cut short ----

// A pairing cut short after each authentication PDU, on either node: by the
// link's end, a removal, the store's limit or cleanup. No freed block holds
// the record's private key, nor the DH key or the link key once they exist,
// and LSan finds no work value
// lost (the G node's kept commitment included).
TEST_F(SmAuthTest, APairingCutShortLeavesNoSecretInFreedMemory) {
    enum class Cut { kDisconnect, kRemove, kDrop, kCleanup };
    enum class Stage { kTCommitted, kTRandoms, kTPaired, kGKeptCommitment, kGChecked };
    for (Stage stage :
         {Stage::kTCommitted, Stage::kTRandoms, Stage::kTPaired, Stage::kGKeptCommitment, Stage::kGChecked}) {
        for (Cut cut : {Cut::kDisconnect, Cut::kRemove, Cut::kDrop, Cut::kCleanup}) {
            SCOPED_TRACE(testing::Message() << "stage " << int(stage) << " cut " << int(cut));
            const bool t_node = stage <= Stage::kTPaired;
            nox_device_link_t *link = start_linked(t_node ? 1 : 0);
            std::vector<Bytes> secrets;
            if (t_node) {
                Peer g(0);
                const Bytes commitment = t_host_commits(g);
                if (stage >= Stage::kTRandoms) {
                    t_host_swaps_randoms(g, commitment);
                    secrets = {g.dhkey(), g.link_key()};
                }
                if (stage == Stage::kTPaired) {
                    inject(0x0141, g.check_value(true));
                    EXPECT_EQ(opcode_of(wait_pdu(5)), 0x0142);
                }
            } else {
                Peer t(1);
                g_host_waits_for_commitment(t);
                ASSERT_TRUE(eventually([&] { return record(kPeer).wait == NOX_SM_ROW_CONFIRM; }));
                std::fill(std::begin(t.rec.tnode.random), std::end(t.rec.tnode.random), 0xA5);
                inject(0x0138, t.commitment(t.rec.tnode.random));
                std::memcpy(t.rec.gnode.random, payload_of(wait_pdu(3)).data(), 16);
                if (stage == Stage::kGChecked) {
                    inject(0x013A, Bytes(t.rec.tnode.random, t.rec.tnode.random + 16));
                    t.derive();
                    EXPECT_EQ(opcode_of(wait_pdu(4)), 0x0141);
                    secrets = {t.dhkey(), t.link_key()};
                }
            }
            // The record's copy of the process-wide private key, from the
            // pairing's start.
            const uint8_t *own_private = smp_ecdh_get_global_private_key();
            ASSERT_NE(own_private, nullptr);
            secrets.emplace_back(own_private, own_private + 32);
            SecretWatch::watch(secrets);
            btos_set_free_hook_for_test(&SecretWatch::hook);
            const auto unbind = [&] {
                on_stack([&] {
                    nox_sm_link_release(link);
                    nox_device_link_remove(link);
                    nox_device_link_free(link);
                });
            };
            switch (cut) {
                case Cut::kDisconnect: unbind(); break;
                case Cut::kRemove: {
                    const size_t before = SmEvents::get().statuses(1).size();
                    const sle_addr_t a = sle_addr(kPeer);
                    nox_sm_pairing_remove(&a);
                    ASSERT_TRUE(eventually([&] { return SmEvents::get().statuses(1).size() > before; }));
                    EXPECT_EQ(record(kPeer).status, 0xFF);
                    break;
                }
                case Cut::kDrop: {
                    // Unbound, then 15 recovered keys of other peers push it out.
                    unbind();
                    std::vector<nox_sm_key_t> keys;
                    for (uint8_t i = 2; i <= 16; ++i) keys.push_back(key_for(addr_of(i)));
                    recover(keys);
                    EXPECT_EQ(record(kPeer).status, 0xFF);
                    break;
                }
                case Cut::kCleanup: break;
            }
            stop();
            btos_set_free_hook_for_test(nullptr);
            EXPECT_EQ(SecretWatch::hits.load(), 0);
        }
    }
}

// A fail PDU starts the retry timer ("NOX_SM_R+").
TEST_F(SmAuthTest, AFailPduStartsTheRetryTimer) {
    start_linked(1);
    osal_timer_t *before = reinterpret_cast<osal_timer_t *>(1);
    on_stack([&] { before = nox_stack_ctx()->sm_retry_timer; });
    EXPECT_EQ(before, nullptr);
    inject(0x01FF, {0x0B});
    settle();
    osal_timer_t *after = nullptr;
    on_stack([&] { after = nox_stack_ctx()->sm_retry_timer; });
    EXPECT_NE(after, nullptr);
}

}  // namespace
