// LE addresses against the scripted controller (manual stack timers):
// classes and comparison, the key functions they rest on, the own address
// and its renewal, the accept and resolving lists on the wire, and remote
// records found through private addresses.
#include "hci/hci_addr.h"

#include <array>
#include <cstring>

#include "crypto/smp_aes_comm.h"
#include "data/global_ram.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_controller.h"
#include "hci/hci_le_connect.h"
#include "hci/hci_link.h"
#include "hci/hci_security.h"
#include "le_ctrl_profile.h"
#include "le_link_fixture.h"
#include "le_start_done.h"
#include "os/bth_hw.h"
#include "smp/smp_crypto.h"
#include "stack/ble_conf.h"

namespace le_test {
namespace {

using Key = std::array<uint8_t, 16>;
using Addr6 = std::array<uint8_t, 6>;

// IRKs of two bonded peers (least significant byte first).
constexpr Key kIrkA = {0x9B, 0x7D, 0x39, 0x0A, 0xA6, 0x10, 0x10, 0x34, 0x05, 0xAD, 0xC8, 0x57, 0xA3, 0x34, 0x02, 0xEC};
// The bytes differ from those of kIrkA throughout, so an address made from one key does not
// resolve with the other, which the rows that expect no match rely on.
constexpr Key kIrkB = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Takes the bytes least significant first, as they go on the wire. The top two bits of b[5]
// therefore decide the class of a random address, and type is stored unchanged.
bt_addr_t addr(Addr6 b, uint8_t type) {
    bt_addr_t a{};
    std::memcpy(a.addr, b.data(), 6);
    a.type = type;
    return a;
}

// A resolvable address of irk with the given prand (top bits forced to 01).
bt_addr_t rpa_of(const Key &irk, uint8_t p0, uint8_t p1 = 0x81, uint8_t p2 = 0x70) {
    // The mask keeps six bits of p2 and forces the top two to 01, whatever the caller passes: the
    // default 0x70 stays 0x70, while 0x33 becomes 0x73.
    const uint8_t prand[3] = {p0, p1, uint8_t((p2 & 0x3F) | 0x40)};
    bt_addr_t a{};
    // The call fills all six bytes, the hash in 0 to 2 and the prand in 3 to 5, so the 01 bits end
    // up at the top of a.addr[5], where the class is read.
    le::smp_calc_resolvable_private_addr(irk.data(), 16, prand, 3, a.addr, 6);
    a.type = 1;
    return a;
}

// Builds a heap list with one key record per pair, in the order given. The caller hands it to
// hci_security_le_keys_recover and does not free it here.
list_t *keys_of(std::initializer_list<std::pair<bt_addr_t, Key>> items) {
    auto *list = static_cast<list_t *>(btos_new(sizeof(list_t)));
    *list = list_t{};
    for (const auto &[a, irk] : items) {
        auto *k = static_cast<hci_le_keys_t *>(list_node_new_func(sizeof(hci_le_keys_t)));
        k->peer = a;
        // Only the flag for the peer's IRK is set, so the record offers nothing but address
        // resolution.
        k->keys.key_flags = le::kPeerIrkKnown;
        std::memcpy(k->keys.irk, irk.data(), 16);
        list_add_tail(list, k);
    }
    return list;
}

// The top byte 0x66 has the bits 01, which would make a random address resolvable. Type 0 keeps it
// public, so the tests also show that the type is looked at before the bits.
const bt_addr_t kIdA = addr({0xA1, 0x22, 0x33, 0x44, 0x55, 0x66}, 0);  // public identity of A
// 0xD6 is 1101 0110, and with type 1 the top bits 11 make this a static address.
const bt_addr_t kIdB = addr({0xB1, 0x22, 0x33, 0x44, 0x55, 0xD6}, 1);  // static identity of B

class AddrTest : public LeLinkTest {
 protected:
    // The mode and the switches are globals that outlive the fixture, so a test that changes one
    // must not pass it on to the next. Note that le_privacy goes back to 1 and the others to 0.
    void TearDown() override {
        le::bth_set_pts_mode(0);
        le::g_config_le_slave_use_privacy = 0;
        le::g_config_le_master_use_privacy = 0;
        le::g_config_le_privacy = 1;
        le::g_config_gap_use_static_addr = 0;
        LeLinkTest::TearDown();
    }
    // The recovery is handed to the stack, and the barrier waits for it, so the records exist when
    // this returns. An ASSERT in a helper like this leaves only the helper; the calling test goes
    // on.
    void bond_a_and_b() {
        le::hci_security_le_keys_recover(keys_of({{kIdA, kIrkA}, {kIdB, kIrkB}}));
        ASSERT_TRUE(scheduler_barrier());
    }
    uint8_t compare(const bt_addr_t &a, const bt_addr_t &b) {
        // 0xEE is none of the results 0, 1 and 2, so a comparison that did not run cannot pass for
        // a real answer.
        uint8_t r = 0xEE;
        EXPECT_TRUE(on_stack([&] { r = le::smp_compare_addr(&a, &b); }));
        return r;
    }
    // What the host wrote from index from on.
    std::vector<Bytes> written_from(size_t from) {
        // Waits for work still under way, so that a command written late is not missed and an
        // empty result really means that nothing was sent.
        settle();
        auto all = ctrl.written();
        // Clamping from to the size gives an empty list when nothing new was written, and keeps
        // the iterator inside the vector.
        return std::vector<Bytes>(all.begin() + long(std::min(from, all.size())), all.end());
    }
    // Changes both places that hold the device's identity, the typed address and the bare BD_ADDR.
    // The key functions take no address argument, so this is how a test picks the identity they
    // derive from.
    void set_public(const bt_addr_t &a) {
        ASSERT_TRUE(on_stack([&] {
            local()->public_addr = a;
            std::memcpy(local()->bd_addr, a.addr, 6);
        }));
    }
    // Gives success to the address and list commands used here. A test that wants a refusal adds
    // its own one-shot rule before calling this, so that the refusal is met first.
    void answer_lists() {
        for (uint16_t op : {0x2005, 0x2010, 0x2011, 0x2012, 0x2027, 0x2028, 0x2029, 0x202D, 0x202E, 0x204E, 0x2035,
                            0x2039})
            ctrl.on(op).complete({0});
    }
};

// ---- classes and comparisons ----

TEST_F(AddrTest, ClassesFollowTypeAndTopBits) {
    // The expected classes are 0 for public, 2 for resolvable and 1 for other random addresses.
    // Types 0 and 2 give 0 whatever the top bits are, while types 1 and 3 depend on them.
    struct Row {
        uint8_t type, top, cls;
    };
    const Row rows[] = {{0, 0x40, 0}, {2, 0xC0, 0}, {0, 0x00, 0}, {1, 0xC0, 1}, {1, 0x40, 2}, {1, 0x00, 1},
                        {1, 0x80, 1}, {3, 0xC0, 1}, {3, 0x40, 2}, {3, 0x00, 1}, {2, 0x40, 0}};
    for (const Row &r : rows) {
        // 0x15 has its top two bits clear, so r.top alone sets them: 0x15 | 0x40 is 0x55, bits 01,
        // which is class 2 for type 1 and class 0 for type 2.
        const uint8_t a[6] = {1, 2, 3, 4, 5, uint8_t(0x15 | r.top)};
        EXPECT_EQ(le::le_addr_type_get(a, r.type), r.cls) << int(r.type) << " " << int(r.top);
    }
}

// The results are 0 for no match, 1 for the same address and 2 for a match made through a remote
// record. Result 2 needs either a record whose IRK resolves the address or one whose cur_addr
// holds it.
TEST_F(AddrTest, ComparisonMatchesThroughBondedRecordsOnly) {
    bond_a_and_b();
    const bt_addr_t rpa_a = rpa_of(kIrkA, 0x94);
    const bt_addr_t rpa_a2 = rpa_of(kIrkA, 0x11, 0x22, 0x33);
    const bt_addr_t rpa_b = rpa_of(kIrkB, 0x94);
    // Key{0x55} is 0x55 followed by fifteen zeros. No record holds it, so the address is well
    // formed but belongs to nobody the stack knows.
    const bt_addr_t rpa_unknown = rpa_of(Key{0x55}, 0x94);
    // A record that saw an RPA it cannot resolve: its cur_addr links it.
    const bt_addr_t id_c = addr({0xC1, 0x22, 0x33, 0x44, 0x55, 0x66}, 0);
    // No record holds this IRK either, so the match with id_c can come only from cur_addr, which
    // is set below.
    const bt_addr_t rpa_c = rpa_of(Key{0x77}, 0x05);
    ASSERT_TRUE(on_stack([&] {
        le::hci_remote_t *r = le::hci_remote_find_create(id_c.addr, 0, le::kCapLe);
        // In a lambda the ASSERT returns from the lambda only, which is enough to keep the next
        // line from writing through a null pointer.
        ASSERT_NE(r, nullptr);
        r->cur_addr = rpa_c;
    }));
    bt_addr_t id_a_identity = kIdA;
    // Type 2 is the public identity type. It falls in the same class as type 0, so the pair has to
    // compare as equal with result 1, not 2.
    id_a_identity.type = 2;
    bt_addr_t static_like = rpa_a;
    // The top byte goes from 0x70 to 0xF0 here and to 0x30 in non_res. Both changes touch the
    // class bits, and an implementation that tried the IRK without checking the class first would
    // be at fault in the last two rows.
    static_like.addr[5] |= 0xC0;  // same bytes, static class
    bt_addr_t non_res = rpa_a;
    non_res.addr[5] &= 0x3F;
    const bt_addr_t zero{};
    struct Row {
        const char *what;
        bt_addr_t a, b;
        uint8_t want;
    };
    const Row rows[] = {
        {"zero", zero, kIdA, 0},
        {"equal bytes and class", kIdA, kIdA, 1},
        {"public against public identity", kIdA, id_a_identity, 1},
        {"public against random of the same bytes", kIdA, addr({0xA1, 0x22, 0x33, 0x44, 0x55, 0x66}, 1), 0},
        {"RPA of A against A's identity", rpa_a, kIdA, 2},
        {"RPA of A against A's public identity type", rpa_a, id_a_identity, 2},
        {"RPA of B against B's static identity", rpa_b, kIdB, 2},
        {"RPA of A against B's identity", rpa_a, kIdB, 0},
        {"cur_addr against its record's identity", rpa_c, id_c, 2},
        {"two RPAs of one IRK", rpa_a, rpa_a2, 2},
        {"RPAs of two IRKs", rpa_a, rpa_b, 0},
        {"unknown IRK", rpa_unknown, kIdA, 0},
        {"static bytes never resolve", static_like, kIdA, 0},
        {"non-resolvable bytes never resolve", non_res, kIdA, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(compare(r.a, r.b), r.want) << r.what;
        // The private address may stand on either side, so the comparison has to give the same
        // result with the operands exchanged.
        EXPECT_EQ(compare(r.b, r.a), r.want) << r.what << " (swapped)";
    }
}

// ---- key functions (golden values from an independent AES/CMAC script) ----

TEST_F(AddrTest, KeyFunctionsReproduceReferenceValues) {
    // e: FIPS-197 appendix C.1, operands and result reversed.
    Key k{}, pt{}, ct{};
    // Fills both operands backwards: k[15] is 0x00 and k[0] is 0x0F, pt[15] is 0x00 and pt[0] is
    // 0xFF. The expected result is reversed too, so the published first byte 0x69 stands last.
    for (int i = 0; i < 16; ++i) {
        k[15 - i] = uint8_t(i);
        pt[15 - i] = uint8_t(i * 0x11);
    }
    le::smp_aes128reverse(k.data(), 16, pt.data(), ct.data());
    const Key fips = {0x5A, 0xC5, 0xB4, 0x70, 0x80, 0xB7, 0xCD, 0xD8, 0x30, 0x04, 0x7B, 0x6A, 0xD8, 0xE0, 0xC4, 0x69};
    EXPECT_EQ(ct, fips);
    // ah: the Core's sample (IRK ec02..7d9b, prand 708194, hash 0dfbaa).
    const uint8_t prand[3] = {0x94, 0x81, 0x70};
    uint8_t out[6];
    le::smp_calc_resolvable_private_addr(kIrkA.data(), 16, prand, 3, out, 6);
    EXPECT_EQ(Addr6({out[0], out[1], out[2], out[3], out[4], out[5]}), (Addr6{0xAA, 0xFB, 0x0D, 0x94, 0x81, 0x70}));
    // d1.
    Key k2{}, d1{};
    // The key is 0x10 to 0x1F in ascending order. As it is no palindrome, and the two 16-bit
    // operands differ, a mistake in byte order or an exchange of the operands shows in the result.
    for (int i = 0; i < 16; ++i) k2[i] = uint8_t(16 + i);
    le::smp_calc_d1(k2.data(), 0x1234, 0x5678, d1.data());
    EXPECT_EQ(d1, (Key{0xE4, 0xDB, 0x06, 0x4B, 0xC7, 0x5C, 0x38, 0x7B, 0x60, 0x99, 0x60, 0x51, 0x92, 0x25, 0xAB, 0xA3}));
    // IR, ER and the IRK of two identities, and under another root key.
    struct Row {
        bt_addr_t id;
        Key ir, er, irk;
    };
    // The two identities share their first five bytes and differ in the top byte and the type, yet
    // all three derived keys differ, so the derivation must take in more than the common part.
    const Row rows[] = {
        {addr({0x11, 0x22, 0x33, 0x44, 0x55, 0xE6}, 1),
         {0x46, 0x51, 0x38, 0x76, 0x16, 0x48, 0x30, 0x95, 0x96, 0x7C, 0xA9, 0xA5, 0x4B, 0xBB, 0xE1, 0xF1},
         {0xB4, 0x6B, 0x93, 0x3A, 0xE8, 0x90, 0x5B, 0xBE, 0xA9, 0x07, 0xF3, 0x86, 0xB6, 0x74, 0x27, 0xC2},
         {0xB1, 0xC8, 0x91, 0xBF, 0xD7, 0xE7, 0xE5, 0xD6, 0x1A, 0x1C, 0xC5, 0xA4, 0xB4, 0x91, 0xB8, 0xFD}},
        {addr({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0),
         {0xD5, 0xD2, 0xBA, 0x61, 0x1D, 0xC9, 0xB4, 0xD8, 0x3D, 0xB3, 0x7C, 0x5E, 0xD4, 0xAA, 0x24, 0xD9},
         {0x3E, 0x54, 0x78, 0x23, 0x93, 0xC6, 0x03, 0xC0, 0x5D, 0x1D, 0xAC, 0xB5, 0x0D, 0xE4, 0x25, 0xD8},
         {0xA5, 0x8E, 0x27, 0xDB, 0x3C, 0x11, 0xB3, 0x8C, 0x60, 0xB2, 0x76, 0xA5, 0xBD, 0xC4, 0xBE, 0x8B}},
    };
    for (const Row &r : rows) {
        set_public(r.id);
        Key ir{}, er{}, irk{}, again{};
        // The derivation reads the local identity, so it runs on the stack after set_public. The
        // IRK is computed twice because peers store it: it has to come out the same each time for
        // the same identity.
        ASSERT_TRUE(on_stack([&] {
            le::smp_calc_erir(ir.data(), "IR");
            le::smp_calc_erir(er.data(), "ER");
            le::smp_calc_irk(irk.data(), 16);
            le::smp_calc_irk(again.data(), 16);
        }));
        EXPECT_EQ(ir, r.ir);
        EXPECT_EQ(er, r.er);
        EXPECT_EQ(irk, r.irk);
        EXPECT_EQ(again, irk) << "the same identity gives the same IRK";
    }
    const uint8_t saved[16] = {};
    uint8_t old[16];
    // The root key is global and goes into every derivation, so it is kept here and put back after
    // each calculation with the other key.
    std::memcpy(old, le::g_smp_root_key, 16);
    // The text is exactly sixteen characters, so the copy fills the key and leaves out the
    // terminating zero.
    std::memcpy(le::g_smp_root_key, "AnotherRootKey!!", 16);
    Key irk{};
    ASSERT_TRUE(on_stack([&] { le::smp_calc_irk(irk.data(), 16); }));
    std::memcpy(le::g_smp_root_key, old, 16);
    (void)saved;
    // The loop left the second identity in place. Going back to the first one means that the IRK
    // below differs from rows[0].irk because of the root key alone.
    set_public(rows[0].id);
    ASSERT_TRUE(on_stack([&] {}));
    Key other{};
    std::memcpy(le::g_smp_root_key, "AnotherRootKey!!", 16);
    ASSERT_TRUE(on_stack([&] { le::smp_calc_irk(other.data(), 16); }));
    std::memcpy(le::g_smp_root_key, old, 16);
    EXPECT_EQ(other, (Key{0x88, 0x5F, 0xE0, 0x6A, 0x13, 0x40, 0x2D, 0xCD, 0xB5, 0x3B, 0xF8, 0x06, 0x91, 0x55, 0x63, 0x33}));
}

// Checks generation and resolution against each other: an address made under one identity must
// resolve under it and fail under a second one, since the IRK follows the identity.
TEST_F(AddrTest, GeneratedResolvableAddressesResolveWithTheDeviceIrk) {
    set_public(addr({0x11, 0x22, 0x33, 0x44, 0x55, 0xE6}, 1));
    // The prand is random, so a single round could get the class bits right by chance. Twenty
    // rounds make that very unlikely.
    for (int i = 0; i < 20; ++i) {
        bt_addr_t a{};
        a.type = 1;
        bool mine = false, other = false;
        ASSERT_TRUE(on_stack([&] {
            le::le_addr_resolvable_gen(a.addr, 6);
            mine = le::le_local_resolve_rpa(local(), &a);
        }));
        EXPECT_EQ(a.addr[5] >> 6, 1);
        EXPECT_TRUE(mine);
        // Only the lowest address byte changes, from 0x11 to 0x12, which is enough to give another
        // IRK. The first identity is put back at the end so that the next round starts from it.
        set_public(addr({0x12, 0x22, 0x33, 0x44, 0x55, 0xE6}, 1));
        ASSERT_TRUE(on_stack([&] { other = le::le_local_resolve_rpa(local(), &a); }));
        EXPECT_FALSE(other) << "another identity's IRK does not resolve it";
        set_public(addr({0x11, 0x22, 0x33, 0x44, 0x55, 0xE6}, 1));
    }
}

// ---- own address ----

Bytes set_random(const uint8_t *a) { return cmd(0x2005, Bytes(a, a + 6)); }

// Follows one address through its life: made and sent, kept by a second request without renewal,
// then replaced when its timer expires.
TEST_F(AddrTest, NonResolvableOwnAddressRenewsOnItsTimer) {
    answer_lists();
    set_public(addr({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0));
    size_t from = ctrl.written_count();
    uint8_t type = 0;
    bt_addr_t first{};
    uint32_t period = 0;
    ASSERT_TRUE(on_stack([&] {
        type = le::le_local_set_own_addr(local(), le::kOwnNonResolvable, 0, 0);
        first = local()->own_addr;
        // A missing timer reads as period 0 and fails the check below instead of crashing the
        // stack thread.
        period = local()->timers[1] != nullptr ? local()->timers[1]->timeout : 0;
    }));
    EXPECT_EQ(type, 1);
    // The top bits 00 mark the address as non-resolvable.
    EXPECT_EQ(first.addr[5] >> 6, 0);
    // 900000 ms is 15 minutes.
    EXPECT_EQ(period, 900000u);
    EXPECT_EQ(written_from(from), std::vector<Bytes>{set_random(first.addr)});
    // renew 0 with one in use makes nothing
    from = ctrl.written_count();
    ASSERT_TRUE(on_stack([&] { le::le_local_set_own_addr(local(), le::kOwnNonResolvable, 0, 0); }));
    EXPECT_TRUE(written_from(from).empty());
    // "NADDRC" expires: a new one goes out.
    expire_timers();
    bt_addr_t second{};
    ASSERT_TRUE(on_stack([&] { second = local()->own_addr; }));
    EXPECT_NE(std::memcmp(first.addr, second.addr, 6), 0);
    EXPECT_EQ(written_from(from), std::vector<Bytes>{set_random(second.addr)});
}

// Walks through host-based privacy, where the host makes the address itself, sends it with 0x2005
// and has to renew it by timer.
TEST_F(AddrTest, ResolvableOwnAddressByPrivacyMode) {
    answer_lists();
    set_public(addr({0x11, 0x22, 0x33, 0x44, 0x55, 0xE6}, 1));
    size_t from = ctrl.written_count();
    // Mode 1 (host-based): a new RPA of the device IRK with "RADDRC".
    uint8_t type = 0;
    bt_addr_t own{};
    bool resolves = false;
    uint32_t period = 0;
    ASSERT_TRUE(on_stack([&] {
        type = le::le_local_set_own_addr(local(), le::kOwnPrivate, le::kPrivacyHost, 0);
        own = local()->own_addr;
        // The address is checked with the device's own IRK, because a peer that bonded with this
        // device will resolve it with that key.
        resolves = le::le_local_resolve_rpa(local(), &own);
        period = local()->timers[1]->timeout;
    }));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(own.addr[5] >> 6, 1);
    EXPECT_TRUE(resolves);
    EXPECT_EQ(period, 900000u);
    EXPECT_EQ(written_from(from), std::vector<Bytes>{set_random(own.addr)});
    // At expiry a new address only when a privacy switch is set.
    from = ctrl.written_count();
    expire_timers();
    EXPECT_TRUE(written_from(from).empty());
    // The expiry above was used up with both switches off and renewed nothing, so the timer is
    // started by hand to get a second expiry, this time with a switch on.
    ASSERT_TRUE(on_stack([&] { le::hci_local_start_timer(local(), "RADDRC", 900000, 1, le::kTimerResolvableAddr, 1); }));
    le::g_config_le_slave_use_privacy = 1;
    expire_timers();
    bt_addr_t renewed{};
    ASSERT_TRUE(on_stack([&] { renewed = local()->own_addr; }));
    EXPECT_NE(std::memcmp(renewed.addr, own.addr, 6), 0);
    EXPECT_EQ(written_from(from), std::vector<Bytes>{set_random(renewed.addr)});
    // Qualification-test mode renews every second.
    le::bth_set_pts_mode(1);
    ASSERT_TRUE(on_stack([&] {
        // The last argument 1 asks for a new address although one is in use. With 0 the address
        // would be kept, and the period read below could still be the old one.
        le::le_local_set_own_addr(local(), le::kOwnPrivate, le::kPrivacyHost, 1);
        period = local()->timers[1]->timeout;
    }));
    EXPECT_EQ(period, 1000u);
}

// With privacy in the controller, the controller makes the addresses on the air. The host keeps a
// resolvable one for itself, and nothing may appear on the wire.
TEST_F(AddrTest, ControllerBasedPrivacyKeepsAnAddressAndSendsNothing) {
    answer_lists();
    for (uint8_t public_type : {0, 1}) {
        set_public(addr({0x11, 0x22, 0x33, 0x44, 0x55, 0xE6}, public_type));
        // The second round must not find a resolvable address left by the first: with renewal 0,
        // one that counts as in use would be kept and its type would not follow the new public
        // type.
        ASSERT_TRUE(on_stack([&] { local()->flags &= ~le::kLocalResolvableOwn; }));
        const size_t from = ctrl.written_count();
        uint8_t type = 0;
        bt_addr_t own{};
        ASSERT_TRUE(on_stack([&] {
            type = le::le_local_set_own_addr(local(), le::kOwnPrivate, le::kPrivacyController, 0);
            own = local()->own_addr;
        }));
        // The returned type is 3 in both rounds, while the type stored in own_addr follows the
        // identity: 2 for a public and 3 for a random one.
        EXPECT_EQ(type, 3);
        EXPECT_EQ(own.type, public_type == 1 ? 3 : 2);
        EXPECT_EQ(own.addr[5] >> 6, 1);
        EXPECT_TRUE(written_from(from).empty());
    }
}

TEST_F(AddrTest, TestModeRefreshesTheExtendedAdvertisingSetFirst) {
    answer_lists();
    le::bth_set_pts_mode(1);
    set_public(addr({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0));
    // Marks an extended advertising set as running without starting one, so that the renewal has a
    // set to refresh.
    ASSERT_TRUE(on_stack([&] { local()->le_arbiter[le::kArbExtAdv] = 1; }));
    const size_t from = ctrl.written_count();
    bt_addr_t own{};
    std::string out = stdout_of([&] {
        ASSERT_TRUE(on_stack([&] {
            le::le_local_set_own_addr(local(), le::kOwnNonResolvable, 0, 1);
            own = local()->own_addr;
        }));
    });
    EXPECT_EQ(count_of(out, "[HCI] le local set own addr update adv pts_mode=1, is_le_ext_adving = 1, updated = 1"), 1u)
        << out;
    // 0x2035 takes the advertising handle, here 1, ahead of the six address bytes.
    Bytes with_handle = {1};
    with_handle.insert(with_handle.end(), own.addr, own.addr + 6);
    // The order matters: the set is disabled, gets its address and is enabled again before 0x2005
    // goes out. A controller refuses a new random address for a set that is advertising in a
    // connectable mode.
    const std::vector<Bytes> want = {cmd(0x2039, {0, 1, 1, 0, 0, 0}), cmd(0x2035, with_handle),
                                     cmd(0x2039, {1, 1, 1, 0, 0, 0}), set_random(own.addr)};
    EXPECT_EQ(written_from(from), want);
}

// The static address: from the BD_ADDR at start, or from the random source
// on a controller without one, and kept for the record's life.
class FakeRandom {
 public:
    // The draws waiting to be handed out, first one first. The callbacks are plain function
    // pointers and cannot capture anything, so the queue has to be static; a test fills it by
    // assignment, which also drops leftovers.
    static std::vector<Bytes> &draws() {
        static std::vector<Bytes> d;
        return d;
    }
    static const bth_le_random_ops_t *ops() {
        static const bth_le_random_ops_t o = {[] { return 5; }, [](uint32_t, void *arg) -> uint32_t {
                                                  auto &d = draws();
                                                  // An empty queue still answers, with 32 bytes of
                                                  // 0x5C, and a short draw is padded with the same
                                                  // value. The copy below can therefore take 32 bytes
                                                  // whatever the test queued.
                                                  Bytes b = d.empty() ? Bytes(32, 0x5C) : d.front();
                                                  if (!d.empty()) d.erase(d.begin());
                                                  b.resize(32, 0x5C);
                                                  std::memcpy(arg, b.data(), 32);
                                                  return 0;
                                              }};
        return &o;
    }
};

class OwnAddrStartTest : public AddrTest {
 protected:
    void TearDown() override {
        // The registration is global, so it is withdrawn before the base fixture ends; otherwise a
        // later test would draw from this queue.
        bth_register_le_random(nullptr);
        AddrTest::TearDown();
    }
    // Runs one start of the stack against profile p. The profile has to be installed first,
    // because the start already sends commands that need its answers. calls is the number of
    // completions so far, so a second start in the same test waits for 2.
    void start(le_sim::ControllerProfile p, int calls) {
        p.install(ctrl);
        le::hci_controller_init(StartDone::done, nullptr, 0);
        ASSERT_TRUE(StartDone::get().wait(calls));
        settle();
    }
    uint8_t own(uint8_t *out) {
        uint8_t t = 0;
        EXPECT_TRUE(on_stack([&] { t = le::le_local_get_own_addr(out); }));
        return t;
    }
};

// Covers both halves of the own address: the start gives the controller a static address and uses
// it, and the first connection goes back to the BD_ADDR with type 0.
TEST_F(OwnAddrStartTest, StartMakesTheStaticAddressAndAConnectionPutsBdAddrBack) {
    start(le_sim::ControllerProfile::le5(), 1);
    // Marks every command as supported, so that no command is held back in the connection part for
    // lack of its bit.
    ASSERT_TRUE(on_stack([&] { std::memset(local()->sup_cmds, 0xFF, sizeof local()->sup_cmds); }));
    // 0xE6 is 1110 0110: its top bits 11 are what makes a random address static.
    const uint8_t stat[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xE6};
    auto ops = ctrl.written_opcodes();
    // One 0x2005 in the whole start, and as the last command, so nothing sent after it can depend
    // on another address.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 0x2005), 1);
    EXPECT_EQ(ctrl.written().back(), set_random(stat));
    uint8_t out[6] = {};
    EXPECT_EQ(own(out), 1);
    EXPECT_EQ(std::memcmp(out, stat, 6), 0);
    // A connection runs by_type(0): own type 0, and type 0 afterwards. An
    // LE 5 controller connects with the extended command.
    ctrl.on(0x202D).complete({0});
    ctrl.on(le::kOpLeExtendedCreateConnection).status(0);
    ref(peer_addr(0x77));
    const Bytes create = ctrl.written().back();
    // Bytes 1 and 2 hold the opcode, low byte first. The parameters begin at byte 4, after the
    // length, so create[4 + 1] is the second one, which follows the filter policy.
    ASSERT_EQ(create[1] | (create[2] << 8), le::kOpLeExtendedCreateConnection);
    EXPECT_EQ(create[4 + 1], 0) << "own address type";
    EXPECT_EQ(own(out), 0);
    EXPECT_EQ(std::memcmp(out, le_sim::ControllerProfile::le5().bd_addr.data(), 6), 0);
}

TEST_F(OwnAddrStartTest, WithoutBdAddrTheStaticAddressComesFromTheRandomSourceAndStays) {
    // The first draw's random part is all ones: drawn again.
    Bytes ones(32, 0xFF);
    Bytes good = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    FakeRandom::draws() = {ones, good};
    bth_register_le_random(FakeRandom::ops());
    auto p = le_sim::ControllerProfile::le5();
    // An all-zero BD_ADDR stands for a controller without a public address.
    p.bd_addr = {0, 0, 0, 0, 0, 0};
    start(p, 1);
    // The first six bytes of the second draw with the top two bits set: 0x06 | 0xC0 is 0xC6.
    const uint8_t want[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
    bt_addr_t pub{};
    le::le_local_get_public_static_addr(&pub);
    ASSERT_TRUE(on_stack([&] { le::le_local_get_public_static_addr(&pub); }));
    EXPECT_EQ(std::memcmp(pub.addr, want, 6), 0);
    EXPECT_EQ(pub.type, 1);
    EXPECT_EQ(ctrl.written().back(), set_random(want));
    // A second start keeps it (the source would give other bytes now).
    start(p, 2);
    ASSERT_TRUE(on_stack([&] { le::le_local_get_public_static_addr(&pub); }));
    EXPECT_EQ(std::memcmp(pub.addr, want, 6), 0);
    EXPECT_EQ(ctrl.written().back(), set_random(want));
    // by_type(0) with a zero BD_ADDR changes nothing.
    ASSERT_TRUE(on_stack([&] {
        le::le_local_set_own_addr_by_type(0);
        le::le_local_get_public_static_addr(&pub);
    }));
    EXPECT_EQ(std::memcmp(pub.addr, want, 6), 0);
    EXPECT_EQ(pub.type, 1);
}

class AddrNoControllerTest : public LeHostTest {
 protected:
    // Set in the constructor because that runs before SetUp.
    AddrNoControllerTest() { register_transport_ = false; }
};

TEST_F(AddrNoControllerTest, GettersGiveType1AndCopyNothing) {
    ASSERT_TRUE(on_stack([&] {
        uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(le::le_local_get_own_addr(out), 1);
        EXPECT_EQ(le::le_local_get_own_addr_by_type(out, 1), 1);
        // Checked after both getters, so it covers the two of them: the buffer still holds 9.
        EXPECT_EQ(out[0], 9);
        bt_addr_t pub{};
        pub.addr[0] = 7;
        le::le_local_get_public_static_addr(&pub);
        // Unlike the two getters above, this one does write to its output without a controller:
        // the 7 put there before is cleared.
        EXPECT_EQ(pub.addr[0], 0);
        EXPECT_EQ(le::le_feature_check(0), 0);
        EXPECT_EQ(le::le_state_check(0), 0);
        le::le_white_list_t wl{};
        le::le_get_white_list(&wl);
        EXPECT_EQ(wl.count, 0);
    }));
}

// ---- accept list ----

bt_addr_t nth(uint8_t n, uint8_t type = 0) { return addr({n, 0x22, 0x33, 0x44, 0x55, 0x66}, type); }
// Builds an expected list command. The wire type is passed separately because it can differ from
// a.type: the identity types 2 and 3 go out as 0 and 1.
Bytes list_cmd(uint16_t op, const bt_addr_t &a, uint8_t wire_type) {
    Bytes b = {wire_type};
    b.insert(b.end(), a.addr, a.addr + 6);
    return cmd(op, b);
}

// The host keeps its own copy of the controller's list and decides from it what to send:
// duplicates, unlisted addresses and an empty list cause no traffic, and a full list gives up its
// oldest entry.
TEST_F(AddrTest, AcceptListOnTheWire) {
    answer_lists();
    // Replaces the size taken from the controller, so that the third address already finds the
    // list full.
    ASSERT_TRUE(on_stack([&] { local()->accept_size = 2; }));
    size_t from = ctrl.written_count();
    std::string out = stdout_of([&] {
        ASSERT_TRUE(on_stack([&] {
            const bt_addr_t a1 = nth(1), a1again = nth(1, 2), a2 = nth(2, 3), a3 = nth(3);
            le::le_white_list_add(&a1);
            le::le_white_list_add(&a1again);  // the same peer (identity type): nothing
            le::le_white_list_add(&a2);
            le::le_white_list_add(&a3);  // full: the first goes
        }));
    });
    EXPECT_EQ(count_of(out, "[HCI][WHITE_LIST]TYPE=0, ADDR=01:22:**:**:**:66"), 1u) << out;
    // The log may show only the outer bytes of an address; the middle three are masked.
    EXPECT_EQ(count_of(out, "33:44"), 0u);
    std::vector<Bytes> want = {list_cmd(0x2011, nth(1), 0), list_cmd(0x2011, nth(2), 1), list_cmd(0x2012, nth(1), 0),
                               list_cmd(0x2011, nth(3), 0)};
    EXPECT_EQ(written_from(from), want);
    // Remove sends 0x2012 with the identity type as 1; an unlisted address nothing.
    from = ctrl.written_count();
    ASSERT_TRUE(on_stack([&] {
        // Entry 2 was added with type 3, so its removal has to go out with wire type 1, the type
        // the controller knows it by.
        const bt_addr_t a2 = nth(2, 3), a9 = nth(9);
        le::le_white_list_remove(&a2);
        le::le_white_list_remove(&a9);
        const bt_addr_t zero{};
        le::le_white_list_add(&zero);
    }));
    EXPECT_EQ(written_from(from), std::vector<Bytes>{list_cmd(0x2012, nth(2), 1)});
    // Clear only with entries.
    from = ctrl.written_count();
    ASSERT_TRUE(on_stack([&] {
        le::le_white_list_clear(0);
        // The first clear empties the host's copy, so the second finds nothing to clear and sends
        // nothing.
        le::le_white_list_clear(0);
    }));
    EXPECT_EQ(written_from(from), std::vector<Bytes>{cmd(0x2010, {})});
}

TEST_F(AddrTest, RefusedAddLeavesTheCopyAndALaterAddSendsAgain) {
    // 0x0C is Command Disallowed. The rule applies once and is added before the general ones, so
    // the first add is refused and the second succeeds.
    ctrl.on(0x2011).complete({0x0C}).times(1);
    answer_lists();
    ASSERT_TRUE(on_stack([&] { local()->accept_size = 4; }));
    const bt_addr_t a = nth(5, 2);
    ASSERT_TRUE(on_stack([&] { le::le_white_list_add(&a); }));
    settle();
    // 9 is neither of the expected counts, so a query that did not run is noticed.
    uint32_t n = 9;
    ASSERT_TRUE(on_stack([&] { n = le::le_controller_addr_node_list_count(local(), le::kListAccept); }));
    EXPECT_EQ(n, 0u);
    const size_t from = ctrl.written_count();
    // Had the refused address stayed in the host's copy, this add would be taken for a duplicate
    // and nothing would be sent, leaving the controller without the entry.
    ASSERT_TRUE(on_stack([&] { le::le_white_list_add(&a); }));
    EXPECT_EQ(written_from(from), std::vector<Bytes>{list_cmd(0x2011, nth(5), 0)});
    ASSERT_TRUE(on_stack([&] { n = le::le_controller_addr_node_list_count(local(), le::kListAccept); }));
    EXPECT_EQ(n, 1u);
}

TEST_F(AddrTest, CopyOutCountsWhatItCopied) {
    answer_lists();
    // Larger than the 16 entries that one copy returns, so that the last round can go past that
    // limit.
    ASSERT_TRUE(on_stack([&] { local()->accept_size = 32; }));
    int added = 0;
    for (int want : {0, 3, 20}) {
        ASSERT_TRUE(on_stack([&] {
            // added carries over between the rounds, so the list grows: nothing, then entries 1 to
            // 3, then 4 to 20. The last copy reports 16, the number it holds, not 20.
            for (; added < want; ++added) {
                const bt_addr_t a = nth(uint8_t(added + 1));
                le::le_white_list_add(&a);
            }
        }));
        settle();
        le::le_white_list_t wl{};
        ASSERT_TRUE(on_stack([&] { le::le_get_white_list(&wl); }));
        EXPECT_EQ(wl.count, std::min(want, 16));
        EXPECT_EQ(wl.nodes == nullptr, want == 0);
        for (int i = 0; i < wl.count; ++i) {
            // The entries come out in the order in which they were added, so entry i carries i + 1
            // in its first byte.
            EXPECT_EQ(wl.nodes[i].addr.addr[0], i + 1);
            EXPECT_EQ(wl.nodes[i].lists, le::kListAccept);
        }
        // The copied array belongs to the caller, who has to release it.
        btos_free(wl.nodes);
    }
}

// ---- resolving list ----

Bytes add_resolving(const bt_addr_t &a, uint8_t wire_type, const Key &peer, const Key &mine) {
    // The parameters of 0x2027 in wire order: identity type, identity address, the peer's IRK,
    // then the local IRK. Exchanging the two keys would leave the length right and the entry
    // useless.
    Bytes b = {wire_type};
    b.insert(b.end(), a.addr, a.addr + 6);
    b.insert(b.end(), peer.begin(), peer.end());
    b.insert(b.end(), mine.begin(), mine.end());
    return cmd(0x2027, b);
}
Bytes privacy_mode(const bt_addr_t &a, uint8_t wire_type) {
    Bytes b = {wire_type};
    b.insert(b.end(), a.addr, a.addr + 6);
    // Mode 1 is device privacy, in which the controller also accepts the peer under its identity
    // address.
    b.push_back(1);
    return cmd(0x204E, b);
}

// An entry is sent only for a linked peer whose features include LL Privacy. Each change of the
// list is enclosed by 0x202D with 0 and with 1, since a controller can refuse changes while
// address resolution is on.
TEST_F(AddrTest, ResolvingListOnTheWire) {
    answer_lists();
    const Key mine = {0x42};
    // Two entries fill the list, so the third peer forces out the first.
    ASSERT_TRUE(on_stack([&] { local()->resolving_size = 2; }));
    // No link: nothing.
    size_t from = ctrl.written_count();
    const bt_addr_t p1 = peer_addr(0x71), p2 = peer_addr(0xF2, 1), p3 = peer_addr(0x73);
    ASSERT_TRUE(on_stack([&] { le::le_resolving_list_add(&p1, kIrkA.data(), 16, mine.data(), 16); }));
    EXPECT_TRUE(written_from(from).empty());
    // A link whose peer lacks LL Privacy: the feature lines, nothing on the wire.
    le::hci_acl_link_t *l1 = peer_made(0x40, 0x71);
    // The second link comes from an injected connection complete with handle 0x41 and a peer
    // address of type 1, so that an identity of type 3 can be tried on it below.
    ctrl.inject_le(0x01, conn_complete(0, 0x41, 1, p2));
    settle();
    le::hci_acl_link_t *l2 = nullptr;
    ASSERT_TRUE(on_stack([&] { l2 = le::hci_link_find_by_hdl(local(), 0x41); }));
    ASSERT_NE(l2, nullptr);
    le::hci_acl_link_t *l3 = peer_made(0x42, 0x73);
    ASSERT_NE(l1, nullptr);
    from = ctrl.written_count();
    std::string out = stdout_of([&] {
        ASSERT_TRUE(on_stack([&] {
            // 0x3F sets bits 0 to 5 and leaves bit 6, LL Privacy, clear.
            l1->le_features[0] = 0x3F;
            le::le_resolving_list_add(&p1, kIrkA.data(), 16, mine.data(), 16);
        }));
    });
    EXPECT_EQ(count_of(out, "[HCI] remote feature 0-3: 0x3f, 0x00, 0x00, 0x00"), 1u) << out;
    EXPECT_EQ(count_of(out, "[HCI] remote feature 4-7: 0x00, 0x00, 0x00, 0x00"), 1u) << out;
    EXPECT_TRUE(written_from(from).empty());
    // With LL Privacy: the wrapped add; le_privacy becomes 2.
    uint8_t mode = 0;
    ASSERT_TRUE(on_stack([&] { mode = le::le_privacy(local()); }));
    EXPECT_EQ(mode, 1);
    from = ctrl.written_count();
    ASSERT_TRUE(on_stack([&] {
        // 0x40 is bit 6 alone, LL Privacy, now set on all three links.
        for (auto *l : {l1, l2, l3}) l->le_features[0] = 0x40;
        le::le_resolving_list_add(&p1, kIrkA.data(), 16, mine.data(), 16);
        // Read in the same stack call as the add, so the mode has to change with the request and
        // not with the controller's answer.
        mode = le::le_privacy(local());
    }));
    EXPECT_EQ(mode, 2);
    EXPECT_EQ(written_from(from), (std::vector<Bytes>{cmd(0x202D, {0}), add_resolving(p1, 0, kIrkA, mine),
                                                      privacy_mode(p1, 0), cmd(0x202D, {1})}));
    // Already listed: only the wrap. An identity type goes out as 1.
    from = ctrl.written_count();
    bt_addr_t p2id = p2;
    // The link knows this peer with type 1. Type 3 is the identity form of the same address, so
    // the link still has to be found.
    p2id.type = 3;
    ASSERT_TRUE(on_stack([&] {
        le::le_resolving_list_add(&p1, kIrkA.data(), 16, mine.data(), 16);
        le::le_resolving_list_add(&p2id, kIrkB.data(), 16, mine.data(), 16);
    }));
    EXPECT_EQ(written_from(from),
              (std::vector<Bytes>{cmd(0x202D, {0}), cmd(0x202D, {1}), cmd(0x202D, {0}),
                                  add_resolving(p2, 1, kIrkB, mine), privacy_mode(p2, 1), cmd(0x202D, {1})}));
    // Full: the oldest goes inside the wrap.
    from = ctrl.written_count();
    // p1 is the oldest entry and has to go. Its removal stands between the same pair of 0x202D
    // commands as the new entry, so resolution is switched off only once.
    ASSERT_TRUE(on_stack([&] { le::le_resolving_list_add(&p3, kIrkB.data(), 16, mine.data(), 16); }));
    EXPECT_EQ(written_from(from), (std::vector<Bytes>{cmd(0x202D, {0}), list_cmd(0x2028, p1, 0),
                                                      add_resolving(p3, 0, kIrkB, mine), privacy_mode(p3, 0),
                                                      cmd(0x202D, {1})}));
    // Remove and clear are wrapped the same way; bad IRK lengths change nothing.
    from = ctrl.written_count();
    ASSERT_TRUE(on_stack([&] {
        le::le_resolving_list_add(&p1, kIrkA.data(), 15, mine.data(), 16);
        le::le_resolving_list_remove(&p3);
        // p3 is gone already, so this sends nothing, not even the enclosing pair, unlike an add of
        // a listed peer. The clear that follows still has p2 to remove.
        le::le_resolving_list_remove(&p3);
        le::le_resolving_list_clear(0);
    }));
    EXPECT_EQ(written_from(from), (std::vector<Bytes>{cmd(0x202D, {0}), list_cmd(0x2028, p3, 0), cmd(0x202D, {1}),
                                                      cmd(0x202D, {0}), cmd(0x2029, {}), cmd(0x202D, {1})}));
    // Qualification-test mode sends the one-second time-out first.
    le::bth_set_pts_mode(1);
    from = ctrl.written_count();
    ASSERT_TRUE(on_stack([&] { le::le_resolving_list_add(&p1, kIrkA.data(), 16, mine.data(), 16); }));
    auto got = written_from(from);
    ASSERT_FALSE(got.empty());
    // The time-out is in seconds, low byte first, so {1, 0} is one second. Only the first packet
    // is checked, because the rest is covered above.
    EXPECT_EQ(got.front(), cmd(0x202E, {1, 0}));
}

TEST_F(AddrTest, RefusedResolvingAddClearsItsBit) {
    // 0x07 is Memory Capacity Exceeded, answered once and ahead of the general rules.
    ctrl.on(0x2027).complete({0x07}).times(1);
    answer_lists();
    const Key mine{};
    ASSERT_TRUE(on_stack([&] { local()->resolving_size = 4; }));
    le::hci_acl_link_t *l1 = peer_made(0x40, 0x71);
    ASSERT_NE(l1, nullptr);
    const bt_addr_t p1 = peer_addr(0x71);
    ASSERT_TRUE(on_stack([&] {
        l1->le_features[0] = 0x40;
        le::le_resolving_list_add(&p1, kIrkA.data(), 16, mine.data(), 16);
    }));
    settle();
    uint32_t n = 9;
    ASSERT_TRUE(on_stack([&] { n = le::le_controller_addr_node_list_count(local(), le::kListResolving); }));
    // The host's copy must not count an entry that the controller did not take; otherwise later
    // adds of this peer would be skipped as already listed.
    EXPECT_EQ(n, 0u);
}

TEST_F(AddrTest, FullRemovalWritesTheClearsAtOnce) {
    answer_lists();
    ASSERT_TRUE(on_stack([&] { local()->accept_size = 4; }));
    const bt_addr_t a = nth(1);
    ASSERT_TRUE(on_stack([&] { le::le_white_list_add(&a); }));
    settle();
    const size_t from = ctrl.written_count();
    ASSERT_TRUE(on_stack([&] { le::hci_local_remove(nullptr); }));
    // Reads the packets without settling first, unlike written_from. The clear has to be on the
    // wire when hci_local_remove returns, because the record it depends on is then gone.
    auto all = ctrl.written();
    ASSERT_GT(all.size(), from);
    EXPECT_EQ(all[from], cmd(0x2010, {}));
}

// ---- remote records with private addresses ----

TEST_F(AddrTest, BondedRecordsAreFoundThroughTheirPrivateAddresses) {
    bond_a_and_b();
    // The bond holds only the identity and the IRK, and this address has not been seen before, so
    // the lookup below can succeed only by resolving it.
    const bt_addr_t rpa = rpa_of(kIrkA, 0x31);
    uint32_t before = 0;
    ASSERT_TRUE(on_stack([&] {
        le::hci_remote_t *r = le::hci_remote_find_by_addr(&rpa);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::memcmp(r->id_addr.addr, kIdA.addr, 6), 0);
        // A report from the RPA updates the bonded record and makes none.
        const uint32_t n = list_count(&le::hci_context()->remotes);
        le::hci_remote_t *same = le::hci_remote_find_create(rpa.addr, 1, 0xC1);
        EXPECT_EQ(same, r);
        EXPECT_EQ(list_count(&le::hci_context()->remotes), n);
        EXPECT_EQ(std::memcmp(r->cur_addr.addr, rpa.addr, 6), 0);
        before = le::le_bond_count();
    }));
    EXPECT_EQ(before, 2u);
    // Allocated because the request runs later on the stack, after this function has moved on. The
    // pointer is handed over and not freed here.
    auto *gone = static_cast<bt_addr_t *>(btos_new(sizeof(bt_addr_t)));
    *gone = rpa_of(kIrkA, 0x32);  // removal through another RPA of A
    le::hci_security_le_keys_remove(gone);
    ASSERT_TRUE(scheduler_barrier());
    // A third address of A, seen in no report, so the lookup fails because the IRK is gone and not
    // merely because one stored address was dropped.
    const bt_addr_t fresh = rpa_of(kIrkA, 0x33);
    ASSERT_TRUE(on_stack([&] {
        EXPECT_EQ(le::le_bond_count(), 1u);
        EXPECT_EQ(le::hci_remote_find_by_addr(&fresh), nullptr);
    }));
}

TEST_F(AddrTest, FeatureAndStateBits) {
    ASSERT_TRUE(on_stack([&] {
        std::memset(local()->le_features, 0, 8);
        std::memset(local()->le_states, 0, 8);
        local()->le_features[0] = 0x40;
        // Bits are counted from the lowest bit of byte 0, so 0x80 in byte 7 is bit 7 * 8 + 7 = 63,
        // the last one there is.
        local()->le_states[7] = 0x80;
        EXPECT_EQ(le::le_feature_check(6), 1);
        EXPECT_EQ(le::le_feature_check(5), 0);
        EXPECT_EQ(le::le_state_check(63), 1);
        EXPECT_EQ(le::le_state_check(62), 0);
        // Bit 200 lies beyond the eight bytes. The check has to answer 0 without reading past the
        // array.
        EXPECT_EQ(le::le_feature_check(200), 0);
    }));
}

}  // namespace
}  // namespace le_test
