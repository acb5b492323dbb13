// Configuration store against real files in a temporary directory.
#include "data/nv_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "store_log_capture.h"
#include "store_test_dir.h"

namespace {

using store_test::LogCapture;
using store_test::TempDir;

// The two files as the hosts leave them after one save of each record.
const char kSleConfDump[] = R"(00000000  ee ef 33 9b 8d 5c 4b 65 79 62 6f 61 72 64 4e 4f
00000010  58 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000020  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000030  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000040  00 00 00 00 00 00 00 00 00 00 01 80 01 02 03 04
00000050  05 06 00 00 a1 a2 a3 a4 a5 a6 01 01 10 11 12 13
00000060  14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23
00000070  24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33
00000080  34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40 41 42 43
00000090  44 45 46 47 48 49 4a 4b 4c 4d 01 ee ef 33 9b 8d
000000a0  5c 00 00 00 b1 b2 b3 b4 b5 b6 00 60 61 62 63 64
000000b0  65 66 67 68 69 6a 6b 6c 6d 6e 6f 01 02 03 00 00
000000c0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
000000d0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
000000e0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
000000f0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000100  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000110  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000120  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000130  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000140  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000150  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000160  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000170  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000180  00 00 00 00 00 00 00
)";
// The BLE product record is one byte longer than the SLE one, so the same key store begins at 0x4b
// instead of 0x4a and the file ends after 75 + 317 = 392 bytes.
const char kBleConfDump[] = R"(00000000  36 89 dc ec 55 66 56 51 30 38 44 65 76 69 63 65
00000010  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000020  00 00 00 00 00 00 02 01 00 00 00 00 00 00 00 00
00000030  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000040  00 00 00 00 00 00 00 00 00 00 00 01 80 01 02 03
00000050  04 05 06 00 00 a1 a2 a3 a4 a5 a6 01 01 10 11 12
00000060  13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22
00000070  23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32
00000080  33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40 41 42
00000090  43 44 45 46 47 48 49 4a 4b 4c 4d 01 ee ef 33 9b
000000a0  8d 5c 00 00 00 b1 b2 b3 b4 b5 b6 00 60 61 62 63
000000b0  64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 01 02 03 00
000000c0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
000000d0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
000000e0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
000000f0  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000100  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000110  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000120  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000130  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000140  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000150  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000160  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000170  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00
00000180  00 00 00 00 00 00 00 00
)";

// resize would also cut a head longer than n, so callers pass a head that fits.
std::vector<uint8_t> padded(std::vector<uint8_t> head, size_t n) {
    head.resize(n, 0);
    return head;
}

// The terminating NUL is not copied; the zeros padded adds later end the name.
std::vector<uint8_t> with_text(std::vector<uint8_t> head, const char *text) {
    head.insert(head.end(), text, text + std::strlen(text));
    return head;
}

std::vector<uint8_t> sle_product_record() {
    // Six address bytes and eleven characters make 17; the remaining 57 of the 74 bytes are zero.
    return padded(with_text({0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C}, "KeyboardNOX"), NV_SLE_PRODUCT_INFO_LEN);
}

std::vector<uint8_t> ble_product_record() {
    // The first padding stops at 38 so that the product type falls on byte 38, which is 0x26 in
    // the dump. The five bytes after it bring the record to 43 before it is filled up to 75.
    std::vector<uint8_t> r = padded(with_text({0x36, 0x89, 0xDC, 0xEC, 0x55, 0x66}, "VQ08Device"), 38);
    r.insert(r.end(), {0x02, 0x01, 0x00, 0x00, 0x00});  // product type, system configuration
    return padded(r, NV_BLE_PRODUCT_INFO_LEN);
}

// One LE entry in slot 0, one SLE entry in slot 1, written last.
nv_smp_key_store_t sample_keys() {
    // Zeroing covers slots 2 and 3 and the bytes no assignment below reaches. The files are
    // compared in full, so stray bytes would show up in the dumps.
    nv_smp_key_store_t k{};
    k.write_index = 1;
    nv_smp_key_slot_t &le = k.slot[0];
    le.flags = NV_SMP_KEY_FLAG_LE;
    const uint8_t le_local[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t le_peer[8] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x01, 0x01};
    std::memcpy(le.local_addr, le_local, 6);
    std::memcpy(le.peer, le_peer, 8);
    // The key bytes run from 0x10 to 0x4d, each value once, so a shifted or shortened copy is
    // visible in the dump.
    for (uint8_t i = 0; i < 62; ++i) le.key[i] = uint8_t(0x10 + i);
    nv_smp_key_slot_t &sle = k.slot[1];
    sle.flags = NV_SMP_KEY_FLAG_SLE;
    const uint8_t sle_local[6] = {0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C};
    // The type comes before the address here, whereas le_peer has its address first. Both are
    // copied as the raw eight bytes of the field.
    const uint8_t sle_peer[8] = {0x00, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0x00};
    std::memcpy(sle.local_addr, sle_local, 6);
    std::memcpy(sle.peer, sle_peer, 8);
    // The SLE key bytes continue from 0x60 to 0x6f, a range the LE key does not touch, so bytes
    // landing in the wrong slot can be told apart.
    for (uint8_t i = 0; i < 16; ++i) sle.key[i] = uint8_t(0x60 + i);
    sle.key[16] = 1;
    sle.key[17] = 2;
    sle.key[18] = 3;
    return k;
}

// The store keeps its directory, current file, item table, key store and reserved area in
// process-wide state. The fixture puts all of it into a known condition before each test and gives
// each test a directory of its own.
class StoreTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        bgh_set_file_opt(nullptr);
        bgh_unregister_nv_offset();
        *bt_acore_get_smp_keys_global() = nv_smp_key_store_t{};
        std::memset(bt_acore_get_reserve_global(), 0, NV_RESERVED_LEN);
        // Registering a path can itself log, for instance when it replaces an earlier one, so the
        // log is cleared last and a test sees only its own lines.
        ASSERT_EQ(bgh_register_file_path(dir_.path().c_str()), 0u);
        LogCapture::clear();
    }
    void TearDown() override {
        // A test that closed the store itself has no current file left; releasing null does
        // nothing, so this runs after every test.
        bgh_release_config_file(bgh_get_file_opt());
        bgh_unregister_nv_offset();
    }

    // What a host does at enable: open, install, register its items.
    nv_file_ops_t *open_store(const char *name, uint8_t own_id, uint16_t keys_offset) {
        nv_file_ops_t *file = bgh_init_config(name);
        if (file == nullptr) return nullptr;
        bgh_set_file_opt(file);
        EXPECT_EQ(bgh_register_nv_offset(own_id, 0), 0u);
        EXPECT_EQ(bgh_register_nv_offset(NV_ITEM_SMP_KEYS, keys_offset), 0u);
        return file;
    }
    // What a host does at disable.
    void close_store() {
        // Releasing the current file also clears the current pointer, as the check below confirms,
        // so no separate call has to reset it.
        bgh_release_config_file(bgh_get_file_opt());
        bgh_unregister_nv_offset();
        EXPECT_EQ(bgh_get_file_opt(), nullptr);
    }

    TempDir dir_;
    LogCapture log_;
};

struct PathCase {
    std::string directory;
    uint32_t result;
};

TEST_F(StoreTest, RegisterPathAppendsOneSlashAndRefusesLongPaths) {
    // The longest accepted directory has 126 characters and 127 is the first to be refused; the
    // log names the length it measured. The repeated calls also exercise the replacement of a path
    // that is already set.
    const std::string d = dir_.path();
    const PathCase cases[] = {
        {d, 0},
        {d + "/", 0},
        {"/" + std::string(125, 'a'), 0},                // 126 characters
        {"/" + std::string(126, 'a'), NV_PATH_INVALID},  // 127 characters
        {"/" + std::string(300, 'a'), NV_PATH_INVALID},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bgh_register_file_path(c.directory.c_str()), c.result) << c.directory.size();
    }
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "bgh_register_file_path, path too long:127\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "bgh_register_file_path, path not null, clear it.\r\n"));
    // Null gives the same result as a path that is too long, and it is the last registration
    // before the open below.
    EXPECT_EQ(bgh_register_file_path(nullptr), NV_PATH_INVALID);

    // A refused path leaves no directory behind.
    LogCapture::clear();
    EXPECT_EQ(bgh_init_config("sle_conf"), nullptr);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "bgh_init_config file path is zero\r"));

    // With and without the final slash the file lands in the same place.
    for (const std::string &dir : {d, d + "/"}) {
        // Registering a valid directory is enough to recover from the refusal; nothing has to be
        // reset in between.
        ASSERT_EQ(bgh_register_file_path(dir.c_str()), 0u);
        nv_file_ops_t *f = bgh_init_config("ble_conf");
        ASSERT_NE(f, nullptr);
        bgh_release_config_file(f);
        struct stat st {};
        EXPECT_EQ(stat(dir_.file("ble_conf").c_str(), &st), 0) << dir;
    }
}

// One configuration file: the host's own record at offset 0, the key store at keys_offset, and the
// expected contents. keys_offset equals the size of own_record, so the file has no gap.
struct ConfCase {
    const char *name;
    uint8_t own_id;
    std::vector<uint8_t> own_record;
    uint16_t keys_offset;
    const char *dump;
};

TEST_F(StoreTest, FilesMatchTheirLayoutAndReload) {
    const ConfCase cases[] = {
        {"sle_conf", NV_ITEM_SLE_PRODUCT_INFO, sle_product_record(), 74, kSleConfDump},
        {"ble_conf", NV_ITEM_BLE_PRODUCT_INFO, ble_product_record(), 75, kBleConfDump},
    };
    const nv_smp_key_store_t keys = sample_keys();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nv_file_ops_t *file = open_store(c.name, c.own_id, c.keys_offset);
        ASSERT_NE(file, nullptr);

        struct stat st {};
        ASSERT_EQ(stat(dir_.file(c.name).c_str(), &st), 0);
        // The file holds keys, so only its owner may read or write it, and the descriptor must not
        // pass to a program the process executes.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(fcntl(file->fd, F_GETFD) & FD_CLOEXEC, 0);

        // A new file is empty: every read fails before touching the buffer.
        std::vector<uint8_t> buf(c.own_record.size(), 0xCC);
        EXPECT_EQ(bt_get_product_information_sync_flash(c.own_id, buf.data(), uint16_t(buf.size())), 1u);
        EXPECT_EQ(buf, std::vector<uint8_t>(c.own_record.size(), 0xCC));

        EXPECT_EQ(bt_set_product_information_sync_flash(c.own_id, c.own_record.data(), uint16_t(c.own_record.size())),
                  0u);
        *bt_acore_get_smp_keys_global() = keys;
        // The keys go from the global store to the file at their registered offset. Together with
        // the product record just written, this completes the file that is compared with the dump.
        EXPECT_EQ(bt_sync_smp_keys_from_global_to_file(), 0u);
        EXPECT_EQ(store_test::hexdump(store_test::read_file(dir_.file(c.name))), c.dump);

        // Disable, forget everything in memory, enable again and reload.
        close_store();
        *bt_acore_get_smp_keys_global() = nv_smp_key_store_t{};
        // The store in memory is zero at this point and the item table is registered anew, so
        // whatever the reload finds can only come from the file.
        ASSERT_NE(open_store(c.name, c.own_id, c.keys_offset), nullptr);
        EXPECT_EQ(bt_sync_smp_keys_from_file_to_global(), 0u);
        EXPECT_EQ(std::memcmp(bt_acore_get_smp_keys_global(), &keys, sizeof(keys)), 0);
        std::vector<uint8_t> own(c.own_record.size());
        EXPECT_EQ(bt_get_product_information_sync_flash(c.own_id, own.data(), uint16_t(own.size())), 0u);
        EXPECT_EQ(own, c.own_record);
        // The index is 1 because sample_keys set it so and the reload brought it back with the
        // slots; nothing in this test sets it separately.
        EXPECT_EQ(get_smp_key_index_config(), 1u);
        close_store();
    }
    // The logs carry lengths and results, never record bytes.
    const std::string logs = LogCapture::all();
    // The samples are the first bytes of both keys, 0x60 0x61 and 0x10 0x11, and the start of the
    // LE peer address, each in spellings a hex log would use.
    for (const char *secret : {"6061", "60 61", "0x60", "1011", "10 11", "a1a2", "A1A2"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    // 317 is one index byte and four slots of 79 bytes. The lines below cover both files, since
    // the log is not cleared between the cases.
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "[ACore] bt read nv smp keys succ, real_len:317.\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "[ACore] bt set own addr config succ.\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "[ACore] bt set nv config succ.\r"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "[ACore] bt read nv config succ, real_len:75.\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "[ACore] bt read nv config fail, errcode: 0x1\r\n"));
    // This comes from the read on the new file: size 0 cannot hold 74 bytes at offset 0, so the
    // request is turned down before reading.
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "bgh_read_config size error, size:0 len:74 offset:0\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "data_write succ write len:317.\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "data_read read config succ, len:317.\r\n"));
}

TEST_F(StoreTest, ShortFileFailsTheWholeItem) {
    ASSERT_NE(open_store("sle_conf", NV_ITEM_SLE_PRODUCT_INFO, 74), nullptr);
    // Only the key store written: bytes 0-73 now exist and read as zeros.
    *bt_acore_get_smp_keys_global() = sample_keys();
    bt_sync_smp_keys_from_global_to_file();
    // The write starts at 74 and is 317 long, which puts the end at 391. The skipped bytes in
    // front count towards the size, and that is why the product record can be read at all.
    EXPECT_EQ(store_test::read_file(dir_.file("sle_conf")).size(), 391u);
    std::vector<uint8_t> own(NV_SLE_PRODUCT_INFO_LEN, 0xCC);
    uint16_t real = 0;
    // The record was never written, yet the read succeeds: the range lies inside the file. A
    // caller can't tell a missing record from one full of zeros by the result alone.
    EXPECT_EQ(data_read(NV_ITEM_SLE_PRODUCT_INFO, uint16_t(own.size()), &real, own.data()), 0u);
    EXPECT_EQ(own, std::vector<uint8_t>(NV_SLE_PRODUCT_INFO_LEN, 0));

    // Cut the file inside the key store: the read fails before any byte
    // arrives, the returned length is still the requested one, and the store
    // in memory is kept.
    ASSERT_EQ(truncate(dir_.file("sle_conf").c_str(), 100), 0);
    LogCapture::clear();
    std::vector<uint8_t> keys(NV_SMP_KEY_STORE_LEN, 0xCC);
    real = 0;
    EXPECT_EQ(data_read(NV_ITEM_SMP_KEYS, uint16_t(keys.size()), &real, keys.data()), 1u);
    // real is set even though the read failed, so it says nothing about how much arrived; the
    // return value has to be checked first.
    EXPECT_EQ(real, NV_SMP_KEY_STORE_LEN);
    EXPECT_EQ(keys, std::vector<uint8_t>(NV_SMP_KEY_STORE_LEN, 0xCC));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "bgh_read_config size error, size:100 len:317 offset:74\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_read read config fail\r\n"));

    // The copy is taken before the reload to show that a failed read leaves the old keys in place.
    // The call returns 0 in this case too, and the failure shows in the log.
    const nv_smp_key_store_t before = *bt_acore_get_smp_keys_global();
    EXPECT_EQ(bt_sync_smp_keys_from_file_to_global(), 0u);
    EXPECT_EQ(std::memcmp(bt_acore_get_smp_keys_global(), &before, sizeof(before)), 0);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "[ACore] bt read nv smp keys fail, errcode: 0x1\r\n"));
}

TEST_F(StoreTest, ItemTableHoldsTenRows) {
    // Offsets of id * 100 give each row a distinct value, so a lookup that returned the wrong row
    // would be noticed.
    for (uint8_t id = 1; id <= 10; ++id) EXPECT_EQ(bgh_register_nv_offset(id, uint16_t(id * 100)), 0u);
    EXPECT_EQ(bgh_register_nv_offset(11, 1100), NV_TABLE_FULL);
    EXPECT_EQ(bgh_register_nv_offset(5, 1), NV_TABLE_FULL);  // the full table is refused before the id is looked at
    // The refused calls changed nothing: id 5 keeps 500 instead of moving to 1, and id 11 is
    // unknown.
    EXPECT_EQ(bgh_get_offset(5), 500u);
    EXPECT_EQ(bgh_get_offset(11), NV_OFFSET_NOT_FOUND);

    EXPECT_EQ(bgh_unregister_nv_offset(), 0u);
    for (uint8_t id = 1; id <= 10; ++id) EXPECT_EQ(bgh_get_offset(id), NV_OFFSET_NOT_FOUND);

    // With room, a known id only moves.
    EXPECT_EQ(bgh_register_nv_offset(7, 10), 0u);
    // Registering id 7 a second time replaces its offset and takes no new row. With nine more ids
    // from 20 to 28 the table reaches ten rows, so 29 is the first to be refused.
    EXPECT_EQ(bgh_register_nv_offset(7, 20), 0u);
    EXPECT_EQ(bgh_get_offset(7), 20u);
    for (uint8_t id = 20; id < 29; ++id) EXPECT_EQ(bgh_register_nv_offset(id, 0), 0u);
    EXPECT_EQ(bgh_register_nv_offset(29, 0), NV_TABLE_FULL);
}

// The id is wider than the one byte the table stores. Offset 255 is the largest value of one byte
// and must still count as an ordinary offset, not as a marker for a missing item.
TEST_F(StoreTest, ItemAccessMatchesTheLowByteOfTheIdAndWorksAtOffset255) {
    nv_file_ops_t *file = bgh_init_config("sle_conf");
    ASSERT_NE(file, nullptr);
    bgh_set_file_opt(file);
    ASSERT_EQ(bgh_register_nv_offset(NV_ITEM_SMP_KEYS, 255), 0u);
    const uint8_t rec[4] = {1, 2, 3, 4};
    // Written with bit 8 set and read back below without it: both ids share their low byte and
    // reach the same row.
    EXPECT_EQ(data_write(0x100 | NV_ITEM_SMP_KEYS, rec, sizeof(rec)), 0u);
    uint8_t back[4] = {};
    uint16_t real = 0;
    EXPECT_EQ(data_read(NV_ITEM_SMP_KEYS, sizeof(back), &real, back), 0u);
    EXPECT_EQ(std::memcmp(rec, back, sizeof(rec)), 0);
    // Writing past the end extends the file with zeros in between.
    std::vector<uint8_t> bytes = store_test::read_file(dir_.file("sle_conf"));
    // 255 bytes in front and 4 bytes of record make 259.
    ASSERT_EQ(bytes.size(), 259u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 255, [](uint8_t b) { return b == 0; }));
}

TEST_F(StoreTest, ItemAccessFailsWithoutFileOrOffset) {
    uint8_t buf[8] = {};
    uint16_t real = 0;
    // SetUp has installed no file and registered no item. The log names the missing file, so that
    // is tested before the item table is consulted.
    EXPECT_EQ(data_read(NV_ITEM_SMP_KEYS, sizeof(buf), &real, buf), 1u);
    EXPECT_EQ(data_write(NV_ITEM_SMP_KEYS, buf, sizeof(buf)), 1u);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_read, opt is null\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_write, opt is null\r\n"));

    ASSERT_NE(open_store("sle_conf", NV_ITEM_SLE_PRODUCT_INFO, 74), nullptr);
    // Now a file is open but 0x22 has no row, so the access fails at the second condition, the
    // offset.
    EXPECT_EQ(data_read(0x22, sizeof(buf), &real, buf), 1u);
    EXPECT_EQ(data_write(0x22, buf, sizeof(buf)), 1u);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_read get offset fail, id:0x22\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_write get offset fail, id:0x22\r\n"));

    // Releasing the current file leaves none; item access fails again.
    bgh_release_config_file(bgh_get_file_opt());
    EXPECT_EQ(bgh_get_file_opt(), nullptr);
    LogCapture::clear();
    // The item is still registered and only the file is gone, so the error is again the missing
    // file and not the offset.
    EXPECT_EQ(data_write(NV_ITEM_SLE_PRODUCT_INFO, buf, sizeof(buf)), 1u);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_write, opt is null\r\n"));
    bgh_release_config_file(nullptr);  // nothing to do
}

TEST_F(StoreTest, WriteCutShortByTheFileSizeLimitFails) {
    ASSERT_NE(open_store("sle_conf", NV_ITEM_SLE_PRODUCT_INFO, 74), nullptr);
    // The file may grow to 100 bytes: the key store's write gets part of its
    // bytes in, and the next attempt fails. A partly written record is a
    // failed write.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ ends the process by default. With the signal ignored, the write call returns EFBIG
    // instead and the store's own error handling gets to run.
    auto *old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
    // again, and restoring it below would then fail.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const nv_smp_key_store_t keys = sample_keys();
    // From offset 74, only 26 of the 317 bytes fit below the limit. The result is kept and the
    // limit and handler are restored before any check, as the limit applies to every file the
    // process writes, test output included.
    const uint32_t ret = data_write(NV_ITEM_SMP_KEYS, &keys, sizeof(keys));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(ret, 1u);
    EXPECT_TRUE(
        LogCapture::has(BT_LOG_LEVEL_INFO, "aapi_sle_write_config write failed," + std::to_string(EFBIG) + "\r\n"))
        << LogCapture::all();
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_write failed\r\n"));
    // The part that got in is not rolled back: the file ends exactly at the limit although the
    // write was reported as failed.
    EXPECT_EQ(store_test::read_file(dir_.file("sle_conf")).size(), 100u);
}

TEST_F(StoreTest, OpenFailures) {
    EXPECT_EQ(bgh_init_config(nullptr), nullptr);

    // Directory and name together longer than 149 characters.
    const std::string long_dir = "/" + std::string(120, 'd');
    ASSERT_EQ(bgh_register_file_path(long_dir.c_str()), 0u);
    LogCapture::clear();
    EXPECT_EQ(bgh_init_config(std::string(28, 'n').c_str()), nullptr);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "bgh_init_config memcpy file name faild\r"));

    // A directory that does not exist.
    ASSERT_EQ(bgh_register_file_path(dir_.file("missing").c_str()), 0u);
    LogCapture::clear();
    // The open creates a missing file but not a missing directory, so the caller gets null and
    // both levels log the failure.
    EXPECT_EQ(bgh_init_config("sle_conf"), nullptr);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "bgh_new_config_file open file failed, errno:2\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "bgh_init_config bgh_new_config_file faild\r\n"));
}

TEST_F(StoreTest, ReopeningNeverTruncates) {
    ASSERT_NE(open_store("ble_conf", NV_ITEM_BLE_PRODUCT_INFO, 75), nullptr);
    std::vector<uint8_t> rec = ble_product_record();
    bt_set_product_information_sync_flash(NV_ITEM_BLE_PRODUCT_INFO, rec.data(), uint16_t(rec.size()));
    close_store();
    // The file is opened but not installed as the current one, so releasing it directly is enough.
    // Its contents must survive an open without any access in between.
    nv_file_ops_t *again = bgh_init_config("ble_conf");
    ASSERT_NE(again, nullptr);
    bgh_release_config_file(again);
    EXPECT_EQ(store_test::read_file(dir_.file("ble_conf")), rec);
}

TEST_F(StoreTest, CustomizedMaxPowerStaysInMemory) {
    ASSERT_NE(open_store("sle_conf", NV_ITEM_SLE_PRODUCT_INFO, 74), nullptr);
    // This gives the file some contents first, so that the later comparison would notice a changed
    // byte as well as an added one.
    bt_sync_smp_keys_from_global_to_file();
    const std::vector<uint8_t> file_before = store_test::read_file(dir_.file("sle_conf"));
    LogCapture::clear();
    // The call returns 0 although the write to the file does not happen: its item, 0xe, is not
    // registered here. The two values reach the reserved area in memory and go no further.
    EXPECT_EQ(bt_acore_set_customize_max_pwr(0x11, 0x22), 0u);
    const uint8_t *reserve = bt_acore_get_reserve_global();
    EXPECT_EQ(reserve[0], 3);
    // The two arguments land in bytes 2 and 3 in the order they were passed, behind the two
    // leading bytes checked above.
    EXPECT_EQ(reserve[1], 0);
    EXPECT_EQ(reserve[2], 0x11);
    EXPECT_EQ(reserve[3], 0x22);
    EXPECT_EQ(store_test::read_file(dir_.file("sle_conf")), file_before);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "data_write get offset fail, id:0xe\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "[ACore] bt set own addr config fail, errcode: 0x1\r\n"));
}

TEST_F(StoreTest, WriteIndexAccessorsLog) {
    // The setter changes write_index in the global key store directly, so the getter and a look at
    // the structure must agree. No file is open in this test, which shows that neither accessor
    // needs one.
    set_smp_key_index_config(2);
    EXPECT_EQ(get_smp_key_index_config(), 2u);
    EXPECT_EQ(bt_acore_get_smp_keys_global()->write_index, 2);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "bt acore set smp index 0x:2!\r\n"));
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "bt acore set product type smp_index:0x:2!\r\n"));
}

}  // namespace
