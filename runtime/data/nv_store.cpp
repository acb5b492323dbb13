// Configuration store: file layer, item table, item access and the two
// process-wide records (bonding keys, reserved record).
//
// One store lock covers the directory, the current file object, the item
// table and the in-memory records; it is held across each transfer, so a
// file object cannot be released under a reader. Transfers use pread/pwrite
// (no shared file offset) and loop over partial transfers and EINTR.
#include "data/nv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "data/nv_key_store.h"

namespace {

// Keeps configuration records at registered offsets in one file, with the bonding keys and a
// reserved record also held in memory. Before an item can be accessed, a file must be opened and
// installed as the current one, and the item's offset must be registered. An access then looks the
// id up in the table and calls through the file object's read or write pointer. Helpers ending in
// _locked take no lock themselves, which lets the record functions and the key guard chain several
// steps under one lock. Changes to the records in memory reach the file only through an explicit
// write.
constexpr size_t kPathBufferLen = 150;  // directory + file name + NUL
constexpr size_t kSleEmptyTestLen = 26;

std::mutex g_store_mutex;

char g_file_path[NV_FILE_PATH_MAX];
// Null until bgh_set_file_opt installs an object, and null again once that object is released;
// item reads and writes then fail with 1.
nv_file_ops_t *g_nox_config_opt;  // the current file object
// Only the first g_register_num rows are valid, and an id appears in at most one of them.
nv_offset_entry_t g_bgh_nv_offset[NV_OFFSET_TABLE_ROWS];
uint8_t g_register_num;

// Static storage starts as zero, so each slot counts as empty until keys are loaded or saved.
nv_smp_key_store_t g_product_smp_keys;
uint8_t g_product_reserve[NV_RESERVED_LEN];

// ---- file layer -----------------------------------------------------------

// Moves all `length` bytes at `offset` with pread or pwrite, over partial
// transfers and EINTR. A transfer of 0 bytes is a failure (err stays 0), so a
// short file or a full disk never loops for ever.
template <typename Fn, typename Ptr>
bool transfer_all(Fn io, int fd, Ptr data, size_t length, size_t offset, int &err) {
    size_t done = 0;
    while (done < length) {
        // Each call asks for the rest at an absolute position. If the first call of a 317-byte
        // transfer moves 100 bytes, the next asks for 217 bytes at offset + 100.
        ssize_t n = io(fd, data + done, length - done, off_t(offset) + off_t(done));
        // An interrupted call moved nothing, so it is repeated with done unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Offset and length are widened before they are added, so 317 bytes at offset 65500 are checked
// against a size of 65817 and do not wrap. A transfer that fails midway can leave part of the
// buffer filled.
bool config_read(nv_file_ops_t *file, uint16_t offset, void *buffer, uint16_t length) {
    if (file == nullptr || file->fd < 0) return false;
    struct stat st {};
    if (fstat(file->fd, &st) != 0) {
        BT_LOGI("bgh_read_config stat file failed, errno:%d\r\n", errno);
        return false;
    }
    // A file shorter than the item fails as a whole, before any byte is read.
    if (st.st_size < off_t(offset) + off_t(length)) {
        BT_LOGI("bgh_read_config size error, size:%ld len:%d offset:%d\r\n", long(st.st_size), length, offset);
        return false;
    }
    int err = 0;
    if (!transfer_all(pread, file->fd, static_cast<uint8_t *>(buffer), length, offset, err)) {
        BT_LOGI("bgh_read_config write failed,%d\r\n", err);
        return false;
    }
    return true;
}

// There is no size check as in config_read: writing past the end extends the file, which is how a
// newly created one gets its contents. Bytes skipped over by such a write read back as zero.
bool config_write(nv_file_ops_t *file, uint16_t offset, const void *buffer, uint16_t length) {
    if (file == nullptr || file->fd < 0) return false;
    int err = 0;
    if (!transfer_all(pwrite, file->fd, static_cast<const uint8_t *>(buffer), length, offset, err)) {
        BT_LOGI("aapi_sle_write_config write failed,%d\r\n", err);
        return false;
    }
    (void)fsync(file->fd);  // best effort: the record is written either way
    return true;
}

// Frees the block when new_config_file returns early. It does not close the descriptor, which is
// enough because the only early return with a block follows a failed open.
struct BtOsFree {
    void operator()(nv_file_ops_t *p) const { bt_os_free(p); }
};

nv_file_ops_t *new_config_file(const char *path) {
    std::unique_ptr<nv_file_ops_t, BtOsFree> file(static_cast<nv_file_ops_t *>(bt_os_new(sizeof(nv_file_ops_t))));
    if (!file) return nullptr;
    // Bonding keys live in this file: owner read/write only, and the
    // descriptor must not leak into programs the process starts.
    file->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file->fd < 0) {
        BT_LOGI("bgh_new_config_file open file failed, errno:%d\r\n", errno);
        return nullptr;
    }
    // Item access goes through these pointers and never calls the two functions directly.
    file->read = config_read;
    file->write = config_write;
    // Ownership passes to the caller and ends with bgh_release_config_file, which closes the
    // descriptor and frees the block.
    return file.release();
}

// ---- item table and item access (store lock held) --------------------------

std::optional<uint16_t> find_offset(uint16_t id) {
    for (uint8_t i = 0; i < g_register_num; ++i) {
        // Table ids are one byte wide, so only the low byte of id takes part in the comparison.
        if (g_bgh_nv_offset[i].id == uint8_t(id)) return g_bgh_nv_offset[i].offset;
    }
    return std::nullopt;
}

uint32_t item_read_locked(uint16_t id, uint16_t length, uint16_t *real_length, void *buffer) {
    nv_file_ops_t *opt = g_nox_config_opt;
    if (opt == nullptr) {
        BT_LOGE("data_read, opt is null\r\n");
        return 1;
    }
    std::optional<uint16_t> offset = find_offset(id);
    if (!offset) {
        BT_LOGE("data_read get offset fail, id:0x%x\r\n", id);
        return 1;
    }
    // This is the requested length, stored before the read, so it is set even when the read then
    // fails. Only the return value tells whether the buffer is valid.
    if (real_length != nullptr) *real_length = length;
    if (buffer != nullptr && opt->read != nullptr && opt->read(opt, *offset, buffer, length)) {
        BT_LOGI("data_read read config succ, len:%d.\r\n", length);
        return 0;
    }
    BT_LOGE("data_read read config fail\r\n");
    return 1;
}

uint32_t item_write_locked(uint16_t id, const void *buffer, uint16_t length) {
    nv_file_ops_t *opt = g_nox_config_opt;
    if (opt == nullptr) {
        BT_LOGE("data_write, opt is null\r\n");
        return 1;
    }
    std::optional<uint16_t> offset = find_offset(id);
    if (!offset) {
        BT_LOGE("data_write get offset fail, id:0x%x\r\n", id);
        return 1;
    }
    if (buffer != nullptr && opt->write != nullptr && opt->write(opt, *offset, buffer, length)) {
        BT_LOGI("data_write succ write len:%d.\r\n", length);
        return 0;
    }
    BT_LOGE("data_write failed\r\n");
    return 1;
}

// ---- records (store lock held) -----------------------------------------

uint32_t smp_keys_read_locked(void *buffer, uint16_t length) {
    uint16_t real_length = 0;
    uint32_t ret = item_read_locked(NV_ITEM_SMP_KEYS, length, &real_length, buffer);
    if (ret == 0) {
        BT_LOGI("[ACore] bt read nv smp keys succ, real_len:%d.\r\n", real_length);
    } else {
        BT_LOGE("[ACore] bt read nv smp keys fail, errcode: 0x%x\r\n", ret);
    }
    return ret;
}

// Items 13 and 14 share their log lines.
void own_record_write_locked(uint16_t id, const void *buffer, uint16_t length) {
    uint32_t ret = item_write_locked(id, buffer, length);
    if (ret == 0) {
        BT_LOGI("[ACore] bt set own addr config succ.\r\n");
    } else {
        BT_LOGE("[ACore] bt set own addr config fail, errcode: 0x%x\r\n", ret);
    }
}

uint32_t product_write_locked(uint16_t id, const void *buffer, uint16_t length) {
    uint32_t ret = item_write_locked(id, buffer, length);
    if (ret == 0) {
        BT_LOGI("[ACore] bt set nv config succ.\r");
    } else {
        BT_LOGE("[ACore] bt set nv config fail, errcode: 0x%x\r\n", ret);
    }
    return ret;
}

// The span borrows the slot's own bytes and must not outlive it.
std::span<const uint8_t, sizeof(nv_smp_key_slot_t)> slot_bytes(const nv_smp_key_slot_t &slot) {
    return std::span<const uint8_t, sizeof(nv_smp_key_slot_t)>(reinterpret_cast<const uint8_t *>(&slot),
                                                               sizeof(nv_smp_key_slot_t));
}

}  // namespace

extern "C" {

// ---- file layer -------------------------------------------------------------

uint32_t bgh_register_file_path(const char *directory) {
    if (directory == nullptr) return NV_PATH_INVALID;
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // The old path is cleared before the new one is checked, so a rejected directory leaves no
    // path registered rather than the previous one.
    if (g_file_path[0] != '\0') {
        BT_LOGI("bgh_register_file_path, path not null, clear it.\r\n");
        std::memset(g_file_path, 0, sizeof(g_file_path));
    }
    size_t len = std::strlen(directory);
    // Room is left for the '/' that may be appended and the NUL.
    if (len >= NV_FILE_PATH_MAX - 1) {
        BT_LOGE("bgh_register_file_path, path too long:%d\r\n", int(len));
        return NV_PATH_INVALID;
    }
    if (len != 0 && memcpy_s(g_file_path, sizeof(g_file_path), directory, len) != 0) {
        BT_LOGE("bgh_register_file_path, memcpy failed\r");
        return NV_PATH_COPY_FAILED;
    }
    // The stored path ends in '/' so that a file name can be appended directly: "/data" becomes
    // "/data/", while "/data/" is kept and ends at the zero bytes already in the buffer. A
    // zero-length directory becomes "/".
    if (len == 0 || g_file_path[len - 1] != '/') {
        g_file_path[len] = '/';
        g_file_path[len + 1] = '\0';
    }
    return 0;
}

nv_file_ops_t *bgh_init_config(const char *file_name) {
    BT_LOGI("bgh_init_config enter\r\n");
    if (file_name == nullptr) return nullptr;
    std::array<char, kPathBufferLen> path{};
    {
        // The lock covers only the building of the path in a local buffer; the file is opened
        // after it is released.
        std::lock_guard<std::mutex> lock(g_store_mutex);
        if (g_file_path[0] == '\0') {
#if defined(BT_ANDROID_BUILD)
            static constexpr char kDefaultDirectory[] = "/data/misc/zevodoza/";
            // sizeof counts the NUL, so the copied directory is terminated. It stays registered
            // for later calls too.
            if (memcpy_s(g_file_path, sizeof(g_file_path), kDefaultDirectory, sizeof(kDefaultDirectory)) != 0) {
                BT_LOGE("bgh_init_config memcpy faild\r\n");
                return nullptr;
            }
#else
            BT_LOGE("bgh_init_config file path is zero\r");
            return nullptr;
#endif
        }
        size_t dir_len = std::strlen(g_file_path);
        // The second copy includes the NUL and may use only what the directory left over. A
        // directory of 20 characters leaves 130 bytes, so a name of up to 129 characters fits and
        // a longer one makes memcpy_s fail.
        if (memcpy_s(path.data(), path.size(), g_file_path, dir_len) != 0 ||
            memcpy_s(path.data() + dir_len, path.size() - dir_len, file_name, std::strlen(file_name) + 1) != 0) {
            BT_LOGE("bgh_init_config memcpy file name faild\r");
            return nullptr;
        }
    }
    // The new object is not yet the current one; the caller has to pass it to bgh_set_file_opt
    // before items can be accessed.
    nv_file_ops_t *file = new_config_file(path.data());
    if (file == nullptr) {
        BT_LOGE("bgh_init_config bgh_new_config_file faild\r\n");
        return nullptr;
    }
    return file;
}

void bgh_release_config_file(nv_file_ops_t *file) {
    if (file == nullptr) return;
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // The current pointer must go before the object is freed, or the next item access would call
    // through freed memory. Releasing a different object leaves the current one installed.
    if (g_nox_config_opt == file) g_nox_config_opt = nullptr;
    if (file->fd >= 0) (void)close(file->fd);
    bt_os_free(file);
}

// The object installed before is neither closed nor freed, so its owner still has to release it.
// Passing null turns item access off.
void bgh_set_file_opt(nv_file_ops_t *file) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    g_nox_config_opt = file;
}

// The lock covers only the reading of the pointer; the object itself is valid until it is
// released.
nv_file_ops_t *bgh_get_file_opt(void) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    return g_nox_config_opt;
}

// ---- item table -------------------------------------------------------------

uint32_t bgh_register_nv_offset(uint8_t id, uint16_t offset) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    if (g_register_num >= NV_OFFSET_TABLE_ROWS) return NV_TABLE_FULL;
    for (uint8_t i = 0; i < g_register_num; ++i) {
        // Registering a known id again changes its row in place, so find_offset never meets two
        // rows for one id.
        if (g_bgh_nv_offset[i].id == id) {
            g_bgh_nv_offset[i].offset = offset;
            return 0;
        }
    }
    g_bgh_nv_offset[g_register_num] = nv_offset_entry_t{id, offset};
    ++g_register_num;
    return 0;
}

uint32_t bgh_unregister_nv_offset(void) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // With the count at 0 no row is searched, so item access fails until offsets are registered
    // again. The open file is not touched.
    g_register_num = 0;
    std::fill(std::begin(g_bgh_nv_offset), std::end(g_bgh_nv_offset), nv_offset_entry_t{0, 0});
    return 0;
}

uint16_t bgh_get_offset(uint8_t id) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    return find_offset(id).value_or(NV_OFFSET_NOT_FOUND);
}

// ---- item access ------------------------------------------------------------

uint32_t data_read(uint16_t id, uint16_t length, uint16_t *real_length, void *buffer) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    return item_read_locked(id, length, real_length, buffer);
}

uint32_t data_write(uint16_t id, const void *buffer, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    return item_write_locked(id, buffer, length);
}

// ---- records ----------------------------------------------------------------

nv_smp_key_store_t *bt_acore_get_smp_keys_global(void) { return &g_product_smp_keys; }

// This is the live array, not a copy, so bytes changed through the pointer go out with the next
// bt_acore_set_customize_max_pwr.
uint8_t *bt_acore_get_reserve_global(void) { return g_product_reserve; }

uint16_t get_smp_key_index_config(void) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    uint16_t index = g_product_smp_keys.write_index;
    BT_LOGI("bt acore set product type smp_index:0x:%x!\r\n", index);
    return index;
}

// Changes memory only; the file gets the new index with the next write of the whole key store.
// When the store is full, the next save goes to the slot after this index.
void set_smp_key_index_config(uint8_t index) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    g_product_smp_keys.write_index = index;
    BT_LOGI("bt acore set smp index 0x:%x!\r\n", index);
}

uint32_t bt_acore_get_smp_keys_sync_flash(void *buffer, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    return smp_keys_read_locked(buffer, length);
}

void ble_acore_set_smp_keys_sync_flash(const void *buffer, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    own_record_write_locked(NV_ITEM_SMP_KEYS, buffer, length);
}

void ble_acore_set_reserved_sync_flash(const void *buffer, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    own_record_write_locked(NV_ITEM_RESERVED, buffer, length);
}

uint32_t bt_sync_smp_keys_from_file_to_global(void) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // Read into a copy first: a short read leaves bytes in its buffer, and the
    // store in memory must stay whole when the file read fails.
    nv_smp_key_store_t loaded{};
    // The result is 0 whether or not the read succeeded; a failure is visible only in the log.
    if (smp_keys_read_locked(&loaded, sizeof(loaded)) == 0) g_product_smp_keys = loaded;
    return 0;
}

uint32_t bt_sync_smp_keys_from_global_to_file(void) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    own_record_write_locked(NV_ITEM_SMP_KEYS, &g_product_smp_keys, sizeof(g_product_smp_keys));
    return 0;
}

// The table holds offsets but no lengths, so length is taken as given, and one larger than the
// item reads on into the bytes that follow it.
uint32_t bt_get_product_information_sync_flash(uint16_t id, void *buffer, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    uint16_t real_length = 0;
    uint32_t ret = item_read_locked(id, length, &real_length, buffer);
    if (ret == 0) {
        BT_LOGI("[ACore] bt read nv config succ, real_len:%d.\r\n", real_length);
    } else {
        BT_LOGE("[ACore] bt read nv config fail, errcode: 0x%x\r\n", ret);
    }
    return ret;
}

// Unlike the writers of the key and reserved records, this one hands the write result back to the
// caller.
uint32_t bt_set_product_information_sync_flash(uint16_t id, const void *buffer, uint16_t length) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    return product_write_locked(id, buffer, length);
}

uint32_t bt_acore_set_customize_max_pwr(uint8_t first, uint8_t second) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    // Only bytes 0, 2 and 3 change. The rest of the record keeps its values in memory and is
    // written out with them, so whatever the array holds at this moment replaces the record in the
    // file.
    g_product_reserve[0] = 3;
    g_product_reserve[2] = first;
    g_product_reserve[3] = second;
    own_record_write_locked(NV_ITEM_RESERVED, g_product_reserve, sizeof(g_product_reserve));
    return 0;
}

}  // extern "C"

// ---- the shared slot rule ---------------------------------------------------

namespace runtime::nv {

namespace {

// An all-zero slot has the flag bit clear and would pass as an LE entry, which is why
// choose_key_slot tests for emptiness first.
bool owned_by(const nv_smp_key_slot_t &slot, KeyWriter writer) {
    bool sle = (slot.flags & NV_SMP_KEY_FLAG_SLE) != 0;
    return writer == KeyWriter::sle ? sle : !sle;
}

std::span<const uint8_t, 6> peer_addr(const nv_smp_key_slot_t &slot, KeyWriter writer) {
    // LE: bt_addr_t starts with the address; SLE: a type byte comes first.
    return std::span<const uint8_t, 6>(slot.peer + (writer == KeyWriter::sle ? 1 : 0), 6);
}

bool same(std::span<const uint8_t, 6> a, Addr b) { return std::equal(a.begin(), a.end(), b.begin()); }

}  // namespace

bool key_slot_empty(const nv_smp_key_slot_t &slot, KeyWriter writer) {
    auto bytes = slot_bytes(slot);
    // The two writers can disagree: a slot whose only nonzero byte is at index 30 is empty to the
    // SLE side but occupied to the LE side.
    size_t n = writer == KeyWriter::sle ? kSleEmptyTestLen : bytes.size();
    return std::all_of(bytes.begin(), bytes.begin() + n, [](uint8_t b) { return b == 0; });
}

SlotChoice choose_key_slot(const nv_smp_key_store_t &keys, KeyWriter writer, Addr local, Addr peer) {
    std::optional<uint8_t> first_empty;
    for (uint8_t i = 0; i < NV_SMP_KEY_SLOTS; ++i) {
        const nv_smp_key_slot_t &slot = keys.slot[i];
        if (key_slot_empty(slot, writer)) {
            // The search goes on past an empty slot because the peer's own slot may come later.
            // With slot 0 empty and the peer in slot 2 the answer is 2; stopping at 0 would store
            // the same peer twice.
            if (!first_empty) first_empty = i;
            continue;
        }
        // Only the writer's own kind of entry is ever taken as "the peer's
        // slot": an entry of the other host with matching bytes is not ours.
        if (owned_by(slot, writer) && same(std::span<const uint8_t, 6>(slot.local_addr), local) &&
            same(peer_addr(slot, writer), peer)) {
            return SlotChoice{i, false};
        }
    }
    if (first_empty) return SlotChoice{*first_empty, false};
    // A write index of 3 gives (3 + 1) mod 4 = 0. The modulo also brings an index outside the slot
    // range back into it, for example 9 to slot 2.
    return SlotChoice{uint8_t((keys.write_index + 1u) % NV_SMP_KEY_SLOTS), true};
}

// The lock is taken here and given back in the destructor, so the scope of the guard object
// decides how long other store calls wait.
KeyStoreGuard::KeyStoreGuard() { g_store_mutex.lock(); }

KeyStoreGuard::~KeyStoreGuard() { g_store_mutex.unlock(); }

// Refers to the live store, so the reference should not be used once the guard is gone and the
// lock no longer protects it.
nv_smp_key_store_t &KeyStoreGuard::keys() { return g_product_smp_keys; }

SlotChoice KeyStoreGuard::place(KeyWriter writer, Addr local, Addr peer) {
    // The choice has to come before the slot is cleared, since it compares the addresses and flags
    // stored there.
    SlotChoice choice = choose_key_slot(g_product_smp_keys, writer, local, peer);
    nv_smp_key_slot_t &slot = g_product_smp_keys.slot[choice.slot];
    // Start from a clean slot: an entry of the other kind that is overwritten
    // must leave none of its key bytes behind.
    slot = nv_smp_key_slot_t{};
    slot.flags = writer == KeyWriter::sle ? NV_SMP_KEY_FLAG_SLE : NV_SMP_KEY_FLAG_LE;
    std::copy(local.begin(), local.end(), slot.local_addr);
    // Moving the index to the slot just filled makes saves into a full store rotate: from index 1,
    // new peers take slots 2, 3 and then 0.
    g_product_smp_keys.write_index = choice.slot;
    return choice;
}

uint32_t KeyStoreGuard::write_item(uint16_t id, std::span<const uint8_t> record) {
    // The item layer takes a 16-bit length. Without this check a record of 65537 bytes would be
    // cut to a length of 1 and still be reported as written.
    if (record.size() > UINT16_MAX) return 1;
    return product_write_locked(id, record.data(), uint16_t(record.size()));
}

// Writes the store as it stands, so call it after the peer and key bytes of the placed slot are
// filled in.
void KeyStoreGuard::write_keys() {
    own_record_write_locked(NV_ITEM_SMP_KEYS, &g_product_smp_keys, sizeof(g_product_smp_keys));
}

}  // namespace runtime::nv
