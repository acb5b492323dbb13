// The bonding-key slot rule shared by the LE and SLE key writers, and the
// store under concurrent writers and readers.
#include "data/nv_key_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "store_log_capture.h"
#include "store_test_dir.h"

namespace {

using runtime::nv::KeyStoreGuard;
using runtime::nv::KeyWriter;
using runtime::nv::SlotChoice;
using Addr6 = std::array<uint8_t, 6>;

// No byte value occurs twice across the four addresses, so an entry can match a wrong address or a
// shifted one only where a test builds that on purpose.
const Addr6 kLocal = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
const Addr6 kOtherLocal = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26};
const Addr6 kPeer = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
const Addr6 kOtherPeer = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6};

// An entry as each writer lays it out.
nv_smp_key_slot_t le_entry(const Addr6 &local, const Addr6 &peer, uint8_t type = 0) {
    // Zeroing first matters: the rule compares whole byte ranges with zero, and the bytes no field
    // assignment reaches must not hold leftovers.
    nv_smp_key_slot_t s{};
    s.flags = NV_SMP_KEY_FLAG_LE;
    std::copy(local.begin(), local.end(), s.local_addr);
    std::copy(peer.begin(), peer.end(), s.peer);
    // LE puts the six address bytes first and the type behind them. sle_entry does the reverse, so
    // the same peer sits one byte later in an SLE slot.
    s.peer[6] = type;
    std::fill(std::begin(s.key), std::end(s.key), 0x5A);
    return s;
}

nv_smp_key_slot_t sle_entry(const Addr6 &local, const Addr6 &peer, uint8_t type = 0) {
    nv_smp_key_slot_t s{};
    s.flags = NV_SMP_KEY_FLAG_SLE;
    std::copy(local.begin(), local.end(), s.local_addr);
    s.peer[0] = type;
    std::copy(peer.begin(), peer.end(), s.peer + 1);
    // Only the first 19 key bytes belong to an SLE entry; the rest of the block stays zero, while
    // le_entry fills all of it.
    std::fill(s.key, s.key + 19, 0x3C);
    return s;
}

// An LE entry whose bytes 10-15 read as kPeer to an SLE reader.
nv_smp_key_slot_t le_entry_shadowing_sle_peer() {
    // The address field starts at byte 9. A leading zero pushes kPeer[0] to byte 10, and the type
    // byte at 15 supplies kPeer[5], so only the flags tell the two kinds of entry apart.
    Addr6 shifted = {0x00, kPeer[0], kPeer[1], kPeer[2], kPeer[3], kPeer[4]};
    return le_entry(kLocal, shifted, kPeer[5]);
}

// An SLE entry whose bytes 9-14 read as kPeer to an LE reader.
nv_smp_key_slot_t sle_entry_shadowing_le_peer() {
    // The mirror image: the type byte at 9 supplies kPeer[0] and the address carries kPeer[1] to
    // kPeer[5] in bytes 10 to 14. The closing zero falls on the byte where an LE reader expects
    // the type.
    Addr6 shifted = {kPeer[1], kPeer[2], kPeer[3], kPeer[4], kPeer[5], 0x00};
    return sle_entry(kLocal, shifted, kPeer[0]);
}

// Zero in the 26 bytes an SLE reader looks at, not zero behind them.
nv_smp_key_slot_t tail_only() {
    nv_smp_key_slot_t s{};
    // The key block starts at byte 17, so key[30] is byte 47: behind the 26 bytes SLE tests, but
    // inside the 79 that LE tests.
    s.key[30] = 1;
    return s;
}

// One call of the slot rule. slots lists just the occupied positions and the others stay zero; the
// peer looked for is kPeer in each case, so a case varies only what is stored, the writer, the
// local address and the write index.
struct SlotCase {
    const char *what;
    KeyWriter writer;
    std::vector<std::pair<int, nv_smp_key_slot_t>> slots;
    uint8_t write_index;
    Addr6 local;
    SlotChoice expect;
};

// The four peers differ from one another and from kPeer, so neither writer finds a slot of its own
// or an empty one and the choice falls to the write index.
std::vector<std::pair<int, nv_smp_key_slot_t>> full_of_le() {
    return {
        {0, le_entry(kLocal, {1})}, {1, le_entry(kLocal, {2})}, {2, le_entry(kLocal, {3})}, {3, le_entry(kLocal, {4})}};
}

const SlotCase kSlotCases[] = {
    {"LE, empty store", KeyWriter::le, {}, 0, kLocal, {0, false}},
    {"SLE, empty store", KeyWriter::sle, {}, 0, kLocal, {0, false}},
    {"LE, own slot beats an earlier empty one", KeyWriter::le, {{2, le_entry(kLocal, kPeer)}}, 0, kLocal, {2, false}},
    {"SLE, own slot beats an earlier empty one",
     KeyWriter::sle,
     {{3, sle_entry(kLocal, kPeer)}},
     0,
     kLocal,
     {3, false}},
    {"LE, other peer: first empty", KeyWriter::le, {{0, le_entry(kLocal, kOtherPeer)}}, 0, kLocal, {1, false}},
    {"LE, same peer under another local address",
     KeyWriter::le,
     {{0, le_entry(kOtherLocal, kPeer)}},
     0,
     kLocal,
     {1, false}},
    {"SLE, same peer under another local address",
     KeyWriter::sle,
     {{0, sle_entry(kOtherLocal, kPeer)}},
     0,
     kLocal,
     {1, false}},
    {"SLE never takes an LE slot with matching bytes",
     KeyWriter::sle,
     {{0, le_entry_shadowing_sle_peer()}},
     0,
     kLocal,
     {1, false}},
    {"LE never takes an SLE slot with matching bytes",
     KeyWriter::le,
     {{0, sle_entry_shadowing_le_peer()}},
     0,
     kLocal,
     {1, false}},
    {"LE peer's SLE entry is not the LE slot", KeyWriter::le, {{0, sle_entry(kLocal, kPeer)}}, 0, kLocal, {1, false}},
    {"full store, write index 3: slot 0", KeyWriter::sle, full_of_le(), 3, kLocal, {0, true}},
    {"full store, write index 1: slot 2", KeyWriter::le, full_of_le(), 1, kLocal, {2, true}},
    {"full store, write index out of range", KeyWriter::le, full_of_le(), 7, kLocal, {0, true}},
    {"SLE tests 26 bytes for empty", KeyWriter::sle, {{0, tail_only()}}, 0, kLocal, {0, false}},
    {"LE tests 79 bytes for empty", KeyWriter::le, {{0, tail_only()}}, 0, kLocal, {1, false}},
};

TEST(KeySlotRule, ChoosesOwnSlotThenEmptyThenRoundRobin) {
    for (const auto &c : kSlotCases) {
        // A fresh zeroed store for each case keeps slots of the previous one from leaking in. The
        // choice is made on this local copy, so the case needs no guard and no file.
        nv_smp_key_store_t keys{};
        keys.write_index = c.write_index;
        for (const auto &[i, s] : c.slots) keys.slot[i] = s;
        // The rule goes from own slot to first empty slot to the one after the write index, modulo
        // 4. Index 3 gives (3 + 1) mod 4 = 0 and index 1 gives 2; store_full is set only in that
        // last step.
        SlotChoice got = runtime::nv::choose_key_slot(keys, c.writer, c.local, kPeer);
        EXPECT_EQ(got.slot, c.expect.slot) << c.what;
        EXPECT_EQ(got.store_full, c.expect.store_full) << c.what;
    }
}

TEST(KeySlotRule, PlaceClearsTheSlotItOverwrites) {
    KeyStoreGuard guard;
    // keys refers to the store the guard gives access to, not to a copy, so what place changes is
    // visible here and the test can edit slots between calls.
    nv_smp_key_store_t &keys = guard.keys();
    keys = nv_smp_key_store_t{};
    for (const auto &[i, s] : full_of_le()) keys.slot[i] = s;
    keys.write_index = 3;

    SlotChoice c = guard.place(KeyWriter::sle, kLocal, kPeer);
    EXPECT_EQ(c.slot, 0);
    EXPECT_TRUE(c.store_full);
    EXPECT_EQ(keys.write_index, 0);
    // The expected slot has flags and local address but a zero peer: place prepares the slot, and
    // filling in peer and key is left to the writer.
    nv_smp_key_slot_t expect{};
    expect.flags = NV_SMP_KEY_FLAG_SLE;
    std::copy(kLocal.begin(), kLocal.end(), expect.local_addr);
    // None of the overwritten LE key block survives under the SLE entry.
    EXPECT_EQ(std::memcmp(&keys.slot[0], &expect, sizeof(expect)), 0);

    // The same peer again finds its slot once the writer has filled it.
    std::copy(kPeer.begin(), kPeer.end(), keys.slot[0].peer + 1);
    // Index 2 is a decoy. Had the store been treated as full, slot 3 would have been chosen;
    // finding the own slot sets the index back to 0 instead.
    keys.write_index = 2;
    c = guard.place(KeyWriter::sle, kLocal, kPeer);
    EXPECT_EQ(c.slot, 0);
    EXPECT_FALSE(c.store_full);
    EXPECT_EQ(keys.write_index, 0);

    // Slot 0 now holds this very peer, but as an SLE entry, so the LE writer does not accept it
    // and round robin moves on from index 0.
    c = guard.place(KeyWriter::le, kLocal, kPeer);
    EXPECT_EQ(c.slot, 1);  // full of others: (0 + 1) mod 4
    EXPECT_EQ(keys.slot[1].flags, NV_SMP_KEY_FLAG_LE);
    // Empty the store again so that no entry of this test is left for the tests that run after it.
    keys = nv_smp_key_store_t{};
}

// Concurrent use as in a process running both hosts: the LE and SLE key
// writers on their threads, the service task reading records, and the
// scheduler reloading the key store and swapping the file object.
class KeyStoreConcurrency : public ::testing::Test {
 protected:
    // The three records lie back to back in one file: 74 bytes of SLE product information, 317
    // bytes of keys up to 390, then the BLE product information from 391. The file has to be
    // installed before the threads start, since item access works on the current file object.
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(bgh_register_file_path(dir_.path().c_str()), 0u);
        nv_file_ops_t *file = bgh_init_config("sle_conf");
        ASSERT_NE(file, nullptr);
        bgh_set_file_opt(file);
        bgh_register_nv_offset(NV_ITEM_SLE_PRODUCT_INFO, 0);
        bgh_register_nv_offset(NV_ITEM_SMP_KEYS, 74);
        bgh_register_nv_offset(NV_ITEM_BLE_PRODUCT_INFO, 391);
        *bt_acore_get_smp_keys_global() = nv_smp_key_store_t{};
    }
    void TearDown() override {
        // The scheduler thread has replaced the file object many times by now, so the current one
        // is asked for rather than remembered from SetUp.
        bgh_release_config_file(bgh_get_file_opt());
        bgh_unregister_nv_offset();
    }

    store_test::TempDir dir_;
    store_test::LogCapture log_;
};

// Every save fills a slot with one tag byte; a slot is whole when all of its
// writer's bytes carry the same tag and the rest is zero.
bool slot_whole(const nv_smp_key_slot_t &s) {
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&s);
    // A slot nobody has used yet counts as whole. save uses tags from 1 to 150, so a filled slot
    // never passes as an empty one.
    if (std::all_of(raw, raw + sizeof(s), [](uint8_t b) { return b == 0; })) return true;
    if (s.flags == NV_SMP_KEY_FLAG_LE) {
        return std::all_of(std::begin(s.key), std::end(s.key), [&](uint8_t b) { return b == s.key[0]; });
    }
    if (s.flags == NV_SMP_KEY_FLAG_SLE) {
        // Bytes 16 to 18 are fixed and the tail must be zero: leftovers of an LE key under an SLE
        // entry, which would fill all 62 bytes with its tag, are caught here.
        return std::all_of(s.key, s.key + 16, [&](uint8_t b) { return b == s.key[0]; }) && s.key[16] == 1 &&
               s.key[17] == 2 && s.key[18] == 3 &&
               std::all_of(s.key + 19, std::end(s.key), [](uint8_t b) { return b == 0; });
    }
    return false;
}

bool store_whole(const nv_smp_key_store_t &k) {
    return k.write_index < NV_SMP_KEY_SLOTS && std::all_of(std::begin(k.slot), std::end(k.slot), slot_whole);
}

// One complete save as a host does it. The guard lives from choosing the slot to writing the keys,
// because the slot is incomplete between place and the last fill; releasing it earlier would let a
// reader or the other writer meet a half-filled slot.
void save(KeyWriter writer, uint8_t peer_low, uint8_t tag) {
    const Addr6 peer = {peer_low, 0x02, 0x03, 0x04, 0x05, 0x06};
    KeyStoreGuard guard;
    SlotChoice c = guard.place(writer, kLocal, peer);
    nv_smp_key_slot_t &s = guard.keys().slot[c.slot];
    if (writer == KeyWriter::le) {
        std::copy(peer.begin(), peer.end(), s.peer);
        std::fill(std::begin(s.key), std::end(s.key), tag);
        std::vector<uint8_t> own(NV_BLE_PRODUCT_INFO_LEN, tag);
        guard.write_item(NV_ITEM_BLE_PRODUCT_INFO, own);
    } else {
        std::copy(peer.begin(), peer.end(), s.peer + 1);
        std::fill(s.key, s.key + 16, tag);
        s.key[16] = 1;
        s.key[17] = 2;
        s.key[18] = 3;
        std::vector<uint8_t> own(NV_SLE_PRODUCT_INFO_LEN, tag);
        guard.write_item(NV_ITEM_SLE_PRODUCT_INFO, own);
    }
    guard.write_keys();
}

TEST_F(KeyStoreConcurrency, WritersAndReadersKeepEveryRecordWhole) {
    constexpr int kSaves = 150;
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};

    std::thread le([&] {
        // Six peers per writer, 0x40 to 0x45 here and 0x80 to 0x85 for SLE, compete for four
        // slots, so both the own-slot and the full-store path keep being used.
        for (int i = 0; i < kSaves; ++i) save(KeyWriter::le, uint8_t(0x40 + i % 6), uint8_t(1 + i % 200));
    });
    std::thread sle([&] {
        for (int i = 0; i < kSaves; ++i) save(KeyWriter::sle, uint8_t(0x80 + i % 6), uint8_t(1 + i % 200));
    });
    std::thread service([&] {
        while (!stop.load()) {
            nv_smp_key_store_t k{};
            uint16_t real = 0;
            // A failed read is not counted as torn: until the first save has written the keys, the
            // file is too short for them.
            if (data_read(NV_ITEM_SMP_KEYS, sizeof(k), &real, &k) == 0 && !store_whole(k)) ++torn;
            std::array<uint8_t, NV_SLE_PRODUCT_INFO_LEN> own{};
            if (bt_get_product_information_sync_flash(NV_ITEM_SLE_PRODUCT_INFO, own.data(), own.size()) == 0 &&
                !std::all_of(own.begin(), own.end(), [&](uint8_t b) { return b == own[0]; })) {
                ++torn;
            }
            (void)get_smp_key_index_config();
        }
    });
    std::thread scheduler([&] {
        while (!stop.load()) {
            bt_sync_smp_keys_from_file_to_global();
            // Swap in a fresh file object and release the old one while the
            // writers are busy: nobody may be left holding the old one.
            nv_file_ops_t *fresh = bgh_init_config("sle_conf");
            ASSERT_NE(fresh, nullptr);
            nv_file_ops_t *old = bgh_get_file_opt();
            // The new object is installed before the old one is released, so the current pointer
            // never refers to a released file.
            bgh_set_file_opt(fresh);
            bgh_release_config_file(old);
        }
    });
    le.join();
    sle.join();
    // The two loops end only on this flag, so it is set after both writers are done and the
    // readers overlap with the whole run of saves.
    stop = true;
    service.join();
    scheduler.join();

    EXPECT_EQ(torn.load(), 0);
    KeyStoreGuard guard;
    EXPECT_TRUE(store_whole(guard.keys()));
    // The file is read directly, past the store's own functions, while the guard is held. Its key
    // section must equal memory byte for byte, as each save ends with write_keys.
    std::vector<uint8_t> file = store_test::read_file(dir_.file("sle_conf"));
    ASSERT_EQ(file.size(), 391u + NV_BLE_PRODUCT_INFO_LEN);
    EXPECT_EQ(std::memcmp(file.data() + 74, &guard.keys(), NV_SMP_KEY_STORE_LEN), 0);
    // Both hosts' last peers are in the store side by side.
    int le_slots = 0;
    int sle_slots = 0;
    for (const auto &s : guard.keys().slot) {
        le_slots += s.flags == NV_SMP_KEY_FLAG_LE;
        sle_slots += s.flags == NV_SMP_KEY_FLAG_SLE;
    }
    // Twelve peers have gone through four slots, so none is left empty. How the slots divide
    // between LE and SLE depends on thread timing; only the sum is fixed.
    EXPECT_EQ(le_slots + sle_slots, 4);
}

}  // namespace
