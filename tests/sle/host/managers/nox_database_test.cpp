// The local device store over the configuration store, in a temporary
// directory: defaults, the SLE save rule, keys of another local address,
// the file's bytes and a reopen.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "nox_database.h"
#include "data/nv_key_store.h"
#include "data/nv_store.h"
#include "nox_test_host.h"

using namespace nox_test;
using Bytes = std::vector<uint8_t>;

namespace {

const uint8_t kDefaultAddr[6] = {0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C};

nox_sm_key_t key(uint8_t peer0, uint8_t fill) {
    nox_sm_key_t k{};
    k.peer_type = 0;
    const uint8_t peer[6] = {peer0, 2, 3, 4, 5, 6};
    memcpy(k.peer_addr, peer, 6);
    memset(k.link_key, fill, 16);
    k.crypt = 1;
    k.key_deriv = 2;
    k.integr_chk = 3;
    return k;
}

class LocalStoreTest : public ::testing::Test {
 protected:
    void SetUp() override {
        LogCapture::get().install();
        char tmpl[] = "/tmp/nox_store_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        ASSERT_EQ(bgh_register_file_path(dir_.c_str()), 0u);
        ASSERT_EQ(nox_file_store_init(), 0u);
        ASSERT_EQ(nox_sync_config_from_file_to_global(), 0u);
    }
    void TearDown() override {
        nox_file_store_deinit();
        std::remove((dir_ + "sle_conf").c_str());
        rmdir(dir_.c_str());
    }
    Bytes file() {
        std::ifstream f(dir_ + "sle_conf", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    }
    nv_smp_key_slot_t slot(size_t i) {
        runtime::nv::KeyStoreGuard g;
        return g.keys().slot[i];
    }
    uint8_t write_index() {
        runtime::nv::KeyStoreGuard g;
        return g.keys().write_index;
    }
    std::string dir_;
};

TEST_F(LocalStoreTest, NewFileKeepsDefaultsAndTheFirstSaveWritesBothItems) {
    EXPECT_TRUE(std::equal(kDefaultAddr, kDefaultAddr + 6, nox_database_get_addr()));
    EXPECT_STREQ(reinterpret_cast<const char *>(nox_database_get_name()), "KeyboardNOX");
    const nox_sm_key_t k = key(0xA1, 0x5A);
    nox_save_sm_key(&k);
    const Bytes f = file();
    ASSERT_EQ(f.size(), 391u);
    // Offset 0: the 74-byte record.
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(kDefaultAddr, kDefaultAddr + 6));
    EXPECT_EQ(std::string(f.begin() + 6, f.begin() + 17), "KeyboardNOX");
    EXPECT_TRUE(std::all_of(f.begin() + 17, f.begin() + 74, [](uint8_t b) { return b == 0; }));
    // Offset 74: write index, then slot 0 with the SLE bytes.
    Bytes s0(f.begin() + 75, f.begin() + 75 + 79);
    Bytes want(79, 0);
    want[0] = 1;
    std::copy(kDefaultAddr, kDefaultAddr + 6, want.begin() + 1);
    want[9] = 0;
    const uint8_t peer[6] = {0xA1, 2, 3, 4, 5, 6};
    std::copy(peer, peer + 6, want.begin() + 10);
    std::fill(want.begin() + 17, want.begin() + 33, 0x5A);
    want[33] = 1;
    want[34] = 2;
    want[35] = 3;
    EXPECT_EQ(f[74], 0);
    EXPECT_EQ(s0, want);
    // Reopen: the file's record replaces what memory holds now.
    ASSERT_EQ(nox_database_set_name(reinterpret_cast<const uint8_t *>("Other"), 5), 0u);
    nox_file_store_deinit();
    ASSERT_EQ(nox_file_store_init(), 0u);
    ASSERT_EQ(nox_sync_config_from_file_to_global(), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(nox_database_get_name()), "KeyboardNOX");
    nox_sm_key_t out[4];
    uint8_t n = 99;
    nox_get_sm_keys(out, &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(memcmp(&out[0], &k, sizeof k), 0);
}

// Slots as the table sets them up before the save: 'e' empty, 'S' an SLE
// entry of peer (0xB0 + i), 'L' an LE entry whose bytes match the saved
// peer and local address, 'l' an LE entry of another peer.
struct SaveCase {
    const char *what;
    const char *slots;
    uint8_t write_index;
    uint8_t peer0;
    uint8_t expect_slot;
    bool full;
};

const SaveCase kSaveCases[] = {
    {"new peer takes the first empty slot", "SeSe", 0, 0xC0, 1, false},
    {"same peer is overwritten in place", "eSSe", 0, 0xB2, 2, false},
    {"full store overwrites the slot after the write index", "llll", 1, 0xC0, 2, true},
    {"full store wraps", "lllS", 3, 0xC0, 0, true},
    {"an LE slot with matching bytes is not ours", "Leee", 0, 0xC0, 1, false},
};

TEST_F(LocalStoreTest, SaveRule) {
    for (const auto &c : kSaveCases) {
        {
            runtime::nv::KeyStoreGuard g;
            auto &ks = g.keys();
            ks = nv_smp_key_store_t{};
            ks.write_index = c.write_index;
            for (uint8_t i = 0; i < 4; ++i) {
                auto &s = ks.slot[i];
                switch (c.slots[i]) {
                    case 'S':
                        s.flags = 1;
                        std::copy(kDefaultAddr, kDefaultAddr + 6, s.local_addr);
                        s.peer[1] = uint8_t(0xB0 + i);
                        s.key[0] = 0x77;
                        break;
                    case 'L':  // LE layout, bytes placed where an SLE entry of this peer has them
                        s.flags = 0x80;
                        std::copy(kDefaultAddr, kDefaultAddr + 6, s.local_addr);
                        s.peer[1] = c.peer0;
                        s.peer[2] = 2, s.peer[3] = 3, s.peer[4] = 4, s.peer[5] = 5, s.peer[6] = 6;
                        s.key[0] = 0x66;
                        break;
                    case 'l':
                        s.flags = 0x80;
                        s.peer[0] = uint8_t(0x10 + i);
                        s.key[0] = 0x66;
                        break;
                    default: break;
                }
            }
        }
        std::array<nv_smp_key_slot_t, 4> before;
        for (size_t i = 0; i < 4; ++i) before[i] = slot(i);
        const size_t full_logs = LogCapture::get().count("nox acore save sm full");
        nox_sm_key_t k = key(c.peer0, 0x42);
        if (c.slots[c.expect_slot] == 'S') {
            // The peer of the SLE entry already there: address B0+i, 0, 0, 0, 0, 0.
            memset(k.peer_addr, 0, 6);
            k.peer_addr[0] = c.peer0;
        }
        ASSERT_EQ(nox_acore_set_nv_sm_key(&k, kDefaultAddr), 0u) << c.what;
        EXPECT_EQ(write_index(), c.expect_slot) << c.what;
        const nv_smp_key_slot_t got = slot(c.expect_slot);
        EXPECT_EQ(got.flags, 1) << c.what;
        EXPECT_EQ(got.key[0], 0x42) << c.what;
        EXPECT_EQ(LogCapture::get().count("nox acore save sm full") - full_logs, c.full ? 1u : 0u) << c.what;
        for (size_t i = 0; i < 4; ++i) {
            if (i == c.expect_slot) continue;
            const nv_smp_key_slot_t now = slot(i);
            EXPECT_EQ(memcmp(&before[i], &now, sizeof now), 0) << c.what << " slot " << i;
        }
    }
}

TEST_F(LocalStoreTest, ChangedLocalAddressHidesTheOldKeys) {
    const nox_sm_key_t a = key(0xA1, 1), b = key(0xA2, 2);
    nox_save_sm_key(&a);
    nox_save_sm_key(&b);
    nox_sm_key_t out[4];
    uint8_t n = 0;
    nox_get_sm_keys(out, &n);
    EXPECT_EQ(n, 2);
    sle_addr_t bonded[4];
    uint16_t nb = 0;
    ASSERT_EQ(nox_acore_get_bonded_device(bonded, &nb), 0u);
    EXPECT_EQ(nb, 2);
    const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(nox_database_set_addr(other), 0u);
    n = 99;
    nox_get_sm_keys(out, &n);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(nox_acore_get_bonded_device(bonded, &nb), 0u);
    EXPECT_EQ(nb, 0);
    // Removal ignores the local address: the old entry of A goes.
    nox_acore_remove_sm_key(&a);
    ASSERT_EQ(nox_database_set_addr(kDefaultAddr), 0u);
    nox_get_sm_keys(out, &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0].peer_addr[0], 0xA2);
    nox_acore_delete_sm_keys();
    nox_get_sm_keys(out, &n);
    EXPECT_EQ(n, 0);
}

struct StoredNameCase {
    const char *what;
    Bytes field;       // the 68 bytes of the name field in the file
    std::string name;  // what the record hands out afterwards
};

// The record's name is a string whatever the file (or a caller handing the
// whole record in) holds: a field without a NUL is cut to its first 67
// bytes; the file itself is left as it was.
TEST_F(LocalStoreTest, StoredNameIsAlwaysTerminated) {
    const StoredNameCase cases[] = {
        {"no NUL in the field", Bytes(68, 'N'), std::string(67, 'N')},
        {"NUL-padded",
         [] {
             Bytes b(68, 0);
             b[0] = 'A', b[1] = 'b', b[2] = 'c';
             return b;
         }(),
         "Abc"},
    };
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        nox_file_store_deinit();
        Bytes image(391, 0);  // the record, then an empty key store
        std::copy(addr, addr + 6, image.begin());
        std::copy(c.field.begin(), c.field.end(), image.begin() + 6);
        {
            std::ofstream f(dir_ + "sle_conf", std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
        }
        ASSERT_EQ(nox_file_store_init(), 0u);
        ASSERT_EQ(nox_sync_config_from_file_to_global(), 0u);
        EXPECT_TRUE(std::equal(addr, addr + 6, nox_database_get_addr()));
        const auto *name = reinterpret_cast<const char *>(nox_database_get_name());
        ASSERT_LT(strnlen(name, 68), 68u);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(file(), image);
        // The same record handed in whole by a caller.
        nox_database_set_name(reinterpret_cast<const uint8_t *>("x"), 1);
        ASSERT_EQ(nox_product_information_data_write(image.data(), NOX_PRODUCT_INFO_LEN), 0u);
        EXPECT_EQ(std::string(name), c.name);
        nox_database_set_name(reinterpret_cast<const uint8_t *>("x"), 1);
        nox_set_product_information_sync_global(image.data(), NOX_PRODUCT_INFO_LEN);
        EXPECT_EQ(std::string(name), c.name);
    }
}

TEST_F(LocalStoreTest, RecordSettersKeepTheirBounds) {
    const Bytes name67(67, 'n'), name68(68, 'n');
    EXPECT_EQ(nox_database_set_name(name67.data(), 67), 0u);
    EXPECT_EQ(strlen(reinterpret_cast<const char *>(nox_database_get_name())), 67u);
    EXPECT_EQ(nox_database_set_name(name68.data(), 68), NOX_ERR_COPY);
    EXPECT_EQ(nox_database_get_name()[0], 0);
    const nox_sm_key_t k = key(0xA1, 1);
    EXPECT_EQ(nox_acore_set_nv_sm_key_by_index(&k, kDefaultAddr, 4), 4u);
    EXPECT_EQ(nox_acore_set_nv_sm_key_by_index(&k, kDefaultAddr, 3), 0u);
    EXPECT_EQ(write_index(), 3);
    uint8_t n = 99;
    nox_get_sm_keys(nullptr, &n);
    EXPECT_EQ(n, 0);  // the count is always set
}

}  // namespace
