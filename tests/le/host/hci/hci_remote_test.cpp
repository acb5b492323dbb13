// Remote-device records: creation, merging of newly seen addresses, the
// limit of eight, collection after a scan, the change reports and the
// address comparisons.
#include "hci/hci_remote.h"

#include <functional>

#include "hci/hci_addr.h"
#include "hci/hci_local.h"
#include "smp/smp_crypto.h"

#include <cstring>

#include "le_test_host.h"

namespace le_test {
namespace {

using le::hci_remote_t;

// Works on the list of remote-device records: a record is found or made from an address, merged
// with newly seen ones, then marked, collected or evicted, and its fields and the list are
// compared. A record holds an identity address and a current one, and much of the merging is about
// which of them moves. New records go to the head, so the order of make() calls decides which is
// the oldest. Keys, a hold or the keep state protect a record from eviction and collection. This
// row routes the change reports to the recorder, and hci_remote_remove(nullptr) empties the list
// between cases.
const le::hci_cbk_row_t kRemoteRows[] = {{le::kKeyRemoteChanged, Recorder::row}};

// The last byte is the most significant one, and for a random address its top two bits tell the
// kind. With first also variable, addresses made for different numbers differ at both ends.
bt_addr_t addr_of(uint8_t last, uint8_t type = 0, uint8_t first = 0x10) {
    bt_addr_t a{};
    const uint8_t b[6] = {first, 0x02, 0x03, 0x04, 0x05, last};
    std::memcpy(a.addr, b, 6);
    a.type = type;
    return a;
}
bt_addr_t public_addr(uint8_t n) { return addr_of(n, 0, n); }
// 0xC0 sets the top bits to 11 (static); the two helpers below use 01 (resolvable) and 00
// (non-resolvable). n must stay below 0x40 or it would change those bits.
bt_addr_t static_addr(uint8_t n) { return addr_of(0xC0 | n, 1, n); }
bt_addr_t resolvable_addr(uint8_t n) { return addr_of(0x40 | n, 1, n); }
bt_addr_t nonresolvable_addr(uint8_t n) { return addr_of(0x00 | n, 1, n); }

// Compares address bytes and type but leaves the flags out.
bool same(const bt_addr_t &a, const bt_addr_t &b) { return std::memcmp(a.addr, b.addr, 6) == 0 && a.type == b.type; }

// Counts since the recorder was last cleared, so callers compare it with an earlier count.
size_t reports() { return Recorder::get().with_low(le::kKeyRemoteChanged).size(); }

// The helpers are public because the case lambdas in MergeTable call make() through a RemoteTest
// reference, which protected access would not allow.
class RemoteTest : public LeHostTest {
 public:
    void SetUp() override {
        LeHostTest::SetUp();
        le::hci_cbk_reg(kRemoteRows, std::size(kRemoteRows));
    }

    // Returns the existing record if the address is already known, so repeated calls do not add
    // records. Call it on the stack's thread.
    hci_remote_t *make(const bt_addr_t &a, uint8_t caps = le::kCapLe) {
        return le::hci_remote_find_create(a.addr, a.type, caps);
    }

    // Walks from the head, so the newest record comes first.
    std::vector<hci_remote_t *> list() {
        std::vector<hci_remote_t *> out;
        for (auto *r = static_cast<hci_remote_t *>(le::hci_context()->remotes.first); r != nullptr;
             r = static_cast<hci_remote_t *>(list_next(r)))
            out.push_back(r);
        return out;
    }

    // Having a key block at all is what makes a record count as bonded. Its contents are not set
    // here; a test that needs particular keys fills them in.
    static void bond(hci_remote_t *r) { r->le_keys = static_cast<smp_key_base_t *>(btos_new(sizeof(smp_key_base_t))); }
};

TEST_F(RemoteTest, NewRecordsGoToTheHeadWithTheDefaults) {
    struct Case {
        const char *name;
        bt_addr_t a;
        uint8_t caps;  // expected
        bool identity;
    };
    // The expected caps are the LE bit 0x01 plus 0x04 for a known identity. A resolvable address
    // does not reveal the identity, so that row stays at 0x01.
    const Case cases[] = {
        {"public", public_addr(1), 0x05, true},
        {"static", static_addr(2), 0x05, true},
        {"non-resolvable", nonresolvable_addr(3), 0x05, true},
        {"resolvable", resolvable_addr(4), 0x01, false},
    };
    ASSERT_TRUE(on_stack([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            hci_remote_t *r = make(c.a);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(list().front(), r);
            // 24 and 40 are the 0x0018 and 0x0028 that a Create Connection carries by default.
            EXPECT_EQ(r->conn_interval_min, 24);
            EXPECT_EQ(r->conn_interval_max, 40);
            EXPECT_EQ(r->state_bits, 0x200);
            EXPECT_EQ(r->dev_class, 2);
            EXPECT_EQ(r->caps, c.caps);
            EXPECT_TRUE(same(r->cur_addr, c.a));
            // For the resolvable row the identity must differ from the address seen, while the
            // current address above equals it.
            EXPECT_EQ(same(r->id_addr, c.a), c.identity);
            // Finds the resolvable row as well, although that record holds the address just as its
            // current one.
            EXPECT_EQ(le::hci_remote_find_by_addr(&c.a), r);
            EXPECT_EQ(make(c.a), r) << "found again, not made again";
        }
        EXPECT_EQ(list().size(), 4u);
    }));
}

// Flags x record state -> identity, current address, caps, report.
TEST_F(RemoteTest, MergeTable) {
    struct Case {
        const char *name;
        // Builds the starting list and returns the record to merge into; it may make other records
        // first.
        std::function<hci_remote_t *(RemoteTest &)> record;  // the record before the merge
        bt_addr_t seen;
        // Bits as the rows use them: 0x01 LE, 0x02 BR/EDR, 0x04 identity, 0x40 clear the mark,
        // 0x80 take the current address.
        uint8_t flags;
        bt_addr_t id;   // expected id_addr
        bt_addr_t cur;  // expected cur_addr
        uint8_t caps;
        bool report;
        // Only true is checked; false makes no statement about the look-up.
        bool found_by_seen = false;  // afterwards the seen address finds the record
    };
    // The expected identity of a record that has none.
    const bt_addr_t zero{};
    // A resolvable address of kIrk, and a record bonded with it.
    static constexpr uint8_t kIrk[16] = {0x9B, 0x7D, 0x39, 0x0A, 0xA6, 0x10, 0x10, 0x34,
                                         0x05, 0xAD, 0xC8, 0x57, 0xA3, 0x34, 0x02, 0xEC};
    bt_addr_t rpa{};
    // The last byte, 0x70, starts with the bits 01 that mark a resolvable address.
    const uint8_t prand[3] = {0x94, 0x81, 0x70};
    le::smp_calc_resolvable_private_addr(kIrk, 16, prand, 3, rpa.addr, 6);
    // The calculation fills just the six address bytes, so the random type is set by hand.
    rpa.type = 1;
    auto bonded = [](RemoteTest &t) {
        hci_remote_t *r = t.make(public_addr(1));
        bond(r);
        // bond() leaves the contents open, so the block is cleared before the flag and the IRK go
        // in.
        std::memset(r->le_keys, 0, sizeof *r->le_keys);
        r->le_keys->key_flags = le::kPeerIrkKnown;
        std::memcpy(r->le_keys->irk, kIrk, 16);
        return r;
    };
    // Two rows worth tracing: merging public address 9 into a record without identity stores it as
    // the identity, yet caps stay 0x01 because another record already holds that address. Flags
    // 0x43 are 0x40 + 0x02 + 0x01, so caps go from 0x05 to 0x07 just as with 0x03, but without the
    // report.
    const Case cases[] = {
        {"resolvable address clears the identity flag", [](RemoteTest &t) { return t.make(resolvable_addr(1)); },
         resolvable_addr(2), 0x05, zero, resolvable_addr(1), 0x01, false},
        {"address another record holds: no identity bit",
         [](RemoteTest &t) {
             t.make(public_addr(9));
             return t.make(resolvable_addr(1));
         },
         public_addr(9), 0x01, public_addr(9), resolvable_addr(1), 0x01, true},
        {"public after public: current stays", [](RemoteTest &t) { return t.make(public_addr(1)); }, public_addr(2),
         0x01, public_addr(1), public_addr(1), 0x05, false},
        {"0x80 always takes the current address", [](RemoteTest &t) { return t.make(public_addr(1)); },
         nonresolvable_addr(2), 0x81, public_addr(1), nonresolvable_addr(2), 0x05, false},
        {"random after public: current moves", [](RemoteTest &t) { return t.make(public_addr(1)); }, resolvable_addr(2),
         0x01, public_addr(1), resolvable_addr(2), 0x05, false},
        {"BR/EDR dropped for a random identity", [](RemoteTest &t) { return t.make(static_addr(1)); }, static_addr(1),
         0x03, static_addr(1), static_addr(1), 0x05, false},
        {"BR/EDR kept for a public identity", [](RemoteTest &t) { return t.make(public_addr(1)); }, public_addr(1),
         0x03, public_addr(1), public_addr(1), 0x07, true},
        {"0x40 clears the mark without a report",
         [](RemoteTest &t) {
             hci_remote_t *r = t.make(public_addr(1));
             r->die |= le::kRemoteDie;
             return r;
         },
         public_addr(1), 0x43, public_addr(1), public_addr(1), 0x07, false},
        {"a bonded peer's resolvable address: current moves, the identity stays", bonded, rpa, 0xC1,
         public_addr(1), rpa, 0x05, false, true},
        {"a resolvable address of another IRK leaves a bonded record's identity", bonded, resolvable_addr(3), 0x01,
         public_addr(1), resolvable_addr(3), 0x05, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(on_stack([&] {
            // Each case needs an empty list, since make() would otherwise return a record changed
            // by an earlier case.
            le::hci_remote_remove(nullptr);
            hci_remote_t *r = c.record(*this);
            // Counted after the record is made, because making one can raise a report of its own.
            const size_t before = reports();
            // The merge takes a non-const pointer and the table is const, so it gets a copy.
            bt_addr_t seen = c.seen;
            le::hci_remote_new_cap_addr(r, &seen, c.flags);
            EXPECT_TRUE(same(r->id_addr, c.id));
            EXPECT_TRUE(same(r->cur_addr, c.cur));
            EXPECT_EQ(r->caps, c.caps);
            EXPECT_EQ(r->die & le::kRemoteDie, 0);
            // With the keep flag the whole field must be zero, not just the mark bit tested above.
            if (c.flags & le::kCapKeep) {
                EXPECT_EQ(r->die, 0);
            }
            // Reports are dispatched synchronously on this thread.
            EXPECT_EQ(reports() > before, c.report);
            if (c.found_by_seen) {
                EXPECT_EQ(le::hci_remote_find_by_addr(&seen), r);
            }
        }));
    }
}

TEST_F(RemoteTest, NinthRecordEvictsTheOldestPlainRecord) {
    std::string out;
    ASSERT_TRUE(on_stack([&] {
        // Eight records fill the limit exactly, and record 1 is the oldest.
        for (uint8_t i = 1; i <= 8; ++i) make(public_addr(i));
        // Capturing output around the ninth creation alone ties the message to that eviction.
        out = stdout_of([&] { make(public_addr(9)); });
        EXPECT_EQ(list().size(), 8u);
        const bt_addr_t first = public_addr(1);
        EXPECT_EQ(le::hci_remote_find_by_addr(&first), nullptr);
        const bt_addr_t ninth = public_addr(9);
        EXPECT_EQ(le::hci_remote_find_by_addr(&ninth), list().front());
    }));
    // The log masks the middle bytes: 01 02 03 04 05 01 appears as 01:02:xx:xx:xx:01.
    EXPECT_EQ(count_of(out, "[HCI] remove remote exceed upper limit 8 addr:01:02:xx:xx:xx:01!"), 1u) << out;
}

TEST_F(RemoteTest, BondedHeldAndKeptRecordsAreNeverEvicted) {
    ASSERT_TRUE(on_stack([&] {
        // Eight records nothing may take: the ninth is kept beyond the limit.
        for (uint8_t i = 1; i <= 8; ++i) bond(make(public_addr(i)));
        // All eight others are bonded, so there is nothing to evict and the limit gives way; the
        // new record itself is not refused.
        hci_remote_t *ninth = make(public_addr(9));
        auto all = list();
        ASSERT_EQ(all.size(), 9u);
        EXPECT_EQ(all.front(), ninth);
        for (uint8_t i = 1; i <= 9; ++i) {
            const bt_addr_t a = public_addr(i);
            hci_remote_t *r = le::hci_remote_find_by_addr(&a);
            ASSERT_NE(r, nullptr);
            EXPECT_TRUE(same(r->id_addr, a));
        }
        // A tenth evicts the only plain one (the ninth), not a bonded one.
        make(public_addr(10));
        // One goes and one comes, 9 - 1 + 1 = 9: the list does not shrink back to eight while
        // bonded records fill it.
        EXPECT_EQ(list().size(), 9u);
        const bt_addr_t a9 = public_addr(9);
        EXPECT_EQ(le::hci_remote_find_by_addr(&a9), nullptr);

        le::hci_remote_remove(nullptr);
        // The oldest is bonded, the next held, the next kept: the fourth goes.
        bond(make(public_addr(1)));
        // Records 1 to 3 are each protected in a different way: by keys, by a hold and by the keep
        // state.
        make(public_addr(2))->hold = 1;
        make(public_addr(3))->state_bits |= le::kRemoteStateKeep;
        // With the three above, record 8 brings the list to eight; making record 9 then passes
        // over the protected ones and evicts record 4.
        for (uint8_t i = 4; i <= 9; ++i) make(public_addr(i));
        EXPECT_EQ(list().size(), 8u);
        // Samples the three protected records, the next in line for eviction and the newest.
        for (uint8_t i : {1, 2, 3, 5, 9}) {
            const bt_addr_t a = public_addr(i);
            EXPECT_NE(le::hci_remote_find_by_addr(&a), nullptr) << int(i);
        }
        const bt_addr_t a4 = public_addr(4);
        EXPECT_EQ(le::hci_remote_find_by_addr(&a4), nullptr);
    }));
}

TEST_F(RemoteTest, CollectionFreesOnlyMarkedPlainRecords) {
    ASSERT_TRUE(on_stack([&] {
        hci_remote_t *plain = make(public_addr(1));
        hci_remote_t *bonded = make(public_addr(2));
        bond(bonded);
        hci_remote_t *held = make(public_addr(3));
        held->hold = 1;
        hci_remote_t *kept = make(public_addr(4));
        kept->state_bits |= le::kRemoteStateKeep;
        hci_remote_t *seen_again = make(public_addr(5));
        hci_remote_t *bredr = make(public_addr(6), le::kCapBredr);
        (void)plain;
        // Marks the LE-capable records; marking alone frees nothing.
        le::hci_remote_set_to_die(le::kCapLe);
        EXPECT_EQ(bredr->die, 0) << "only LE-capable records are marked";
        bt_addr_t a5 = public_addr(5);
        // Stands for a device seen again during the scan: the keep flag takes the mark off, which
        // saves this plain record from the collection.
        le::hci_remote_new_cap_addr(seen_again, &a5, le::kCapLe | le::kCapKeep);
        // A null argument examines the whole list. Of the six records just the marked, unprotected
        // one goes, which leaves five.
        le::hci_remote_remove_unuse(nullptr);
        auto all = list();
        EXPECT_EQ(all.size(), 5u);
        const bt_addr_t a1 = public_addr(1);
        EXPECT_EQ(le::hci_remote_find_by_addr(&a1), nullptr);
        // Protected records survive with their mark still set, so a later collection can take them
        // once the protection ends.
        for (hci_remote_t *r : {bonded, held, kept}) EXPECT_EQ(r->die & le::kRemoteDie, le::kRemoteDie);
        EXPECT_EQ(seen_again->die, 0);
        // A single record: only that one is examined.
        held->hold = 0;
        // The bonded record stays. The released one would qualify now but is not looked at, so the
        // count remains five.
        le::hci_remote_remove_unuse(bonded);
        EXPECT_EQ(list().size(), 5u);
        // Its hold is gone and the old mark still stands, so it is freed without being marked
        // again.
        le::hci_remote_remove_unuse(held);
        EXPECT_EQ(list().size(), 4u);
    }));
}

TEST_F(RemoteTest, ChangeReportBytes) {
    ASSERT_TRUE(on_stack([&] {
        hci_remote_t *r = make(public_addr(1));
        // Removes whatever making the first record reported, so that exactly the three reports
        // below are counted.
        Recorder::get().clear();
        const uint8_t cls[3] = {0x0C, 0x02, 0x5A};
        const uint8_t data[4] = {0x03, 0x19, 0xC1, 0x03};
        le::hci_remote_change_notify(le::kRemoteNonConnectableAdv, r, cls, -40, data, 4);
        le::hci_remote_change_notify(le::kRemoteDirectedOrScanResponse, r, nullptr, 5, nullptr, 0);
        hci_remote_t *rpa = make(resolvable_addr(7));  // raises 255 itself: caps changed
        (void)rpa;
    }));
    auto seen = Recorder::get().with_low(le::kKeyRemoteChanged);
    ASSERT_EQ(seen.size(), 3u);
    // Six address bytes and the type come first, with the event at index 8 and the class in the
    // next three bytes. The signal strength -40 is stored as 256 - 40 = 0xD8, followed by the data
    // length 4 and the data.
    EXPECT_EQ(seen[0].data, Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x00, 0x01, 3, 0x0C, 0x02, 0x5A, 2, 0xD8, 4,
                                   0x03, 0x19, 0xC1, 0x03}));
    // A null class is written as three zero bytes, and a length of 0 ends the report.
    EXPECT_EQ(seen[1].data, Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x00, 0x01, 4, 0, 0, 0, 2, 5, 0}));
    EXPECT_EQ(seen[2].data, Bytes({0x07, 0x02, 0x03, 0x04, 0x05, 0x47, 0x01, 0x01, 255, 0, 0, 0, 2, 0, 0}));
    // 15 bytes is the fixed part; the first report has 15 + 4 = 19.
    EXPECT_EQ(seen[2].length, 15u);
}

TEST_F(RemoteTest, AddressComparisons) {
    struct Case {
        bt_addr_t a, b;
        bool addr, non_0;
    };
    const bt_addr_t zero0{}, zero2 = {{0}, 2, 0};
    // Types match when they agree in the lowest bit, so 0 pairs with 2 and 1 with 3, while 0 and 3
    // do not match. In the last row the bytes are equal, yet hci_compare_addr refuses zero
    // addresses; the other comparison accepts them.
    const Case cases[] = {
        {public_addr(1), public_addr(1), true, true},
        {public_addr(1), addr_of(1, 2, 1), true, true},    // public ~ public identity
        {addr_of(1, 1, 1), addr_of(1, 3, 1), true, true},  // random ~ random identity
        {public_addr(1), addr_of(1, 1, 1), false, false},  // types differ by 1
        {addr_of(1, 0, 1), addr_of(1, 3, 1), false, false},
        {public_addr(1), public_addr(2), false, false},
        {zero0, zero2, false, true},  // an all-zero second address
    };
    for (const Case &c : cases) {
        EXPECT_EQ(le::hci_compare_addr(&c.a, &c.b), c.addr);
        EXPECT_EQ(le::hci_compare_addr_non_0(&c.a, &c.b), c.non_0);
    }
    const bt_addr_t p = public_addr(1);
    const bt_addr_t r = addr_of(1, 1, 1);
    // The bare six bytes carry no type and are matched as a public address, so the same bytes with
    // type 1 below do not match.
    EXPECT_TRUE(le::hci_compare_bd(&p, p.addr));
    EXPECT_FALSE(le::hci_compare_bd(&r, r.addr));
    const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t mixed[4] = {0xFF, 0xFF, 0xFE, 0xFF};
    EXPECT_EQ(le::hci_compare_all_num(ff, 0xFF, 4), 1);
    EXPECT_EQ(le::hci_compare_all_num(mixed, 0xFF, 4), 0);
    // The differing byte is at index 2, outside a length of 2.
    EXPECT_EQ(le::hci_compare_all_num(mixed, 0xFF, 2), 1);
    const uint8_t bits[2] = {0x01, 0x80};
    EXPECT_EQ(le::hci_check_bit(bits, 0), 1);
    EXPECT_EQ(le::hci_check_bit(bits, 1), 0);
    // Bits count from the lowest bit of the first byte: 15 is byte 15 / 8 = 1, bit 15 % 8 = 7,
    // which is set in 0x80.
    EXPECT_EQ(le::hci_check_bit(bits, 15), 1);
}

TEST_F(RemoteTest, LookupsByLinkFindNothingYet) {
    ASSERT_TRUE(on_stack([&] {
        hci_remote_t *r = make(public_addr(1));
        // Set to a non-zero value, so that the 0 expected below shows the look-up found no link
        // and did not read this record.
        r->page0_feature = 0x7F;
        bt_addr_t out{};
        EXPECT_EQ(le::hci_page0feature_find_by_remote_addr(r->id_addr.addr), 0);
        EXPECT_EQ(le::hci_get_remote_addr_by_acl_hdl(1, &out), 0);
        EXPECT_EQ(le::hci_get_mobile_connection_handle(r->id_addr.addr), 0);
        // caps of the remote AND the controller's (1 when either is missing).
        const bt_addr_t unknown = public_addr(9);
        EXPECT_EQ(le::hci_available_addr_cap(&unknown), local()->tl_caps & 1);
        EXPECT_EQ(le::hci_available_addr_cap2(r), r->caps & local()->tl_caps);
    }));
}

// The flag is cleared in the constructor because GoogleTest runs SetUp() after it, so the
// fixture's set-up already sees the changed value.
class RemoteNoControllerTest : public LeHostTest {
 protected:
    RemoteNoControllerTest() { register_transport_ = false; }
};

TEST_F(RemoteNoControllerTest, SizesReadZeroWithoutAController) {
    // The fields start non-zero, so the zero sum proves that the call wrote them.
    le::hci_le_size_number_t s{1, 2, 3, 4, 5};
    le::hci_info_read_le_size_number(&s, 0);
    EXPECT_EQ(s.accept_size + s.resolving_size + s.max_adv_data_len + s.adv_sets + s.periodic_list_size, 0);
}

}  // namespace
}  // namespace le_test
