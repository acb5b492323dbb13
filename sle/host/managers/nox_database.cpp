// Local device store: opens and closes "sle_conf" for the SLE side, keeps the
// local device record, and reads, saves and deletes the SLE entries of the
// bonding-key store it shares with the LE host. Key operations run under the
// store's key-store guard; the slot rule is the store's own.
#include "nox_database.h"

#include <algorithm>
#include <array>
#include <span>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "data/nv_key_store.h"
#include "data/nv_store.h"

namespace {

using runtime::nv::KeyStoreGuard;
using runtime::nv::KeyWriter;

constexpr uint16_t kItem10Offset = 0;
constexpr uint16_t kItem13Offset = kItem10Offset + NOX_PRODUCT_INFO_LEN;
// Right behind the 317-byte key store: one byte earlier would overwrite its
// last byte.
constexpr uint16_t kItem15Offset = kItem13Offset + NV_SMP_KEY_STORE_LEN;
// The address takes 6 bytes and the name field 68, so the keys start at 74; 74 + 317 puts the next
// item at 391. Moving an offset would make an existing file be read at the wrong places.
static_assert(kItem13Offset == 74 && kItem15Offset == 391, "sle_conf layout");
// The record is written to and read from the file as raw bytes, so the struct must have exactly
// the length of the item, with no padding.
static_assert(sizeof(nox_product_information_t) == NV_SLE_PRODUCT_INFO_LEN, "item 10 length");
// Callers size their key arrays and slot indexes by NOX_KEY_SLOTS.
static_assert(NOX_KEY_SLOTS == NV_SMP_KEY_SLOTS, "one slot count");

// The loop stops before the literal's NUL: sizeof is 12, so indexes 0 to 10 are copied. The rest
// of the name stays zero from the braces and ends the string.
constexpr nox_product_information_t defaults() {
    nox_product_information_t p{{0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C}, {}};
    constexpr char kName[] = "KeyboardNOX";
    for (size_t i = 0; i + 1 < sizeof kName; ++i) p.name[i] = uint8_t(kName[i]);
    return p;
}

// The live record. It holds the defaults until a sync or a setter replaces them, and its address
// decides which stored keys count as belonging to this device.
nox_product_information_t g_nox_product_information_config = defaults();
// Null means the store is closed; nox_file_store_init relies on this to open it only once.
nv_file_ops_t *g_sle_file_opt = nullptr;
// Kept in RAM only: the setter writes nothing to the file, so each start begins at 0.
uint8_t g_sle_save_smp_keys_mode = 0;

// The SLE bytes of a slot: peer type at 9, peer address at 10-15, key and
// algorithm bytes at 17-35.
constexpr size_t kSleEmptyLen = 26;

// The test runs over bytes 0 to 25, which takes in the peer type, the peer address and the first
// nine key bytes (17-25).
bool sle_slot_empty(const nv_smp_key_slot_t &s) {
    const auto *b = reinterpret_cast<const uint8_t *>(&s);
    return std::all_of(b, b + kSleEmptyLen, [](uint8_t v) { return v == 0; });
}

bool slot_all_zero(const nv_smp_key_slot_t &s) {
    const auto *b = reinterpret_cast<const uint8_t *>(&s);
    return std::all_of(b, b + sizeof s, [](uint8_t v) { return v == 0; });
}

bool is_sle(const nv_smp_key_slot_t &s) { return (s.flags & NV_SMP_KEY_FLAG_SLE) != 0; }

// Compares address bytes alone; the address type plays no part in a match.
bool same6(const uint8_t *a, const uint8_t *b) { return std::equal(a, a + 6, b); }

// Writes only the peer and key fields and leaves the flags and the local address as they are, so
// those must be set elsewhere. The three algorithm bytes follow the 16-byte link key, at key[16]
// to key[18]. key_of reads the same layout back, so change both together.
void fill_sle_slot(nv_smp_key_slot_t &s, const nox_sm_key_t &e) {
    s.peer[0] = e.peer_type;
    std::copy(e.peer_addr, e.peer_addr + 6, s.peer + 1);
    std::copy(e.link_key, e.link_key + 16, s.key);
    s.key[16] = e.crypt;
    s.key[17] = e.key_deriv;
    s.key[18] = e.integr_chk;
}

nox_sm_key_t key_of(const nv_smp_key_slot_t &s) {
    nox_sm_key_t e{};
    e.peer_type = s.peer[0];
    std::copy(s.peer + 1, s.peer + 7, e.peer_addr);
    std::copy(s.key, s.key + 16, e.link_key);
    e.crypt = s.key[16];
    e.key_deriv = s.key[17];
    e.integr_chk = s.key[18];
    return e;
}

// The name is handed out as a string: a record that comes whole from the
// file or a caller keeps at most 67 name bytes, as nox_database_set_name does.
void terminate_name() { g_nox_product_information_config.name[NOX_NAME_FIELD_LEN - 1] = 0; }

// A view of the live record, not a copy: what gets written is the record's content at the time of
// the write.
std::span<const uint8_t> record_bytes() {
    return {reinterpret_cast<const uint8_t *>(&g_nox_product_information_config), NOX_PRODUCT_INFO_LEN};
}

}  // namespace

extern "C" {

// A repeated call succeeds without opening the file again. A failed open leaves the global pointer
// null, so a later call can try once more.
uint32_t nox_file_store_init(void) {
    BT_LOGI("nox_file_store_init enter.\n");
    if (g_sle_file_opt != nullptr) {
        BT_LOGI("nox_file_store_init already init.\n");
        return NOX_OK;
    }
    nv_file_ops_t *f = bgh_init_config("sle_conf");
    if (f == nullptr) return NOX_ERR_NV_NOT_OPEN;
    g_sle_file_opt = f;
    bgh_set_file_opt(f);
    bgh_register_nv_offset(NV_ITEM_SLE_PRODUCT_INFO, kItem10Offset);
    bgh_register_nv_offset(NV_ITEM_SMP_KEYS, kItem13Offset);
#if defined(BT_ANDROID_BUILD)
    // Item 15 has a place in the file only in Android builds; elsewhere the layout ends with the
    // key store.
    bgh_register_nv_offset(NV_ITEM_HID_DEVICES, kItem15Offset);
#endif
    return NOX_OK;
}

uint32_t nox_file_store_deinit(void) {
    BT_LOGI("nox_deinit_config enter.\n");
    bgh_release_config_file(g_sle_file_opt);
    // Clearing the pointer lets a later nox_file_store_init open the file again instead of
    // returning early.
    g_sle_file_opt = nullptr;
    bgh_unregister_nv_offset();
    return NOX_STORE_DEINIT_RESULT;
}

// Loads the record first, then the keys. The read goes through a scratch buffer, so if it fails
// the record in RAM keeps its previous content, the defaults on a first start. That case still
// returns NOX_OK and the keys are still loaded; only a failed allocation returns 1, before either
// load.
uint32_t nox_sync_config_from_file_to_global(void) {
    const runtime::BtosPtr<uint8_t> buf(static_cast<uint8_t *>(btos_new(NOX_PRODUCT_INFO_LEN)));
    if (!buf) {
        BT_LOGE("[ACore] sync config err, malloc fail.\n");
        return 1;
    }
    BT_LOGI("[ACore] nox get nv config data_len = %d.\n", int(NOX_PRODUCT_INFO_LEN));
    if (bt_get_product_information_sync_flash(NV_ITEM_SLE_PRODUCT_INFO, buf.get(), NOX_PRODUCT_INFO_LEN) == 0) {
        memcpy_s(&g_nox_product_information_config, sizeof g_nox_product_information_config, buf.get(),
                 NOX_PRODUCT_INFO_LEN);
        terminate_name();
    }
    bt_sync_smp_keys_from_file_to_global();
    return NOX_OK;
}

// Returns NOX_OK whatever the write reports; nox_set_product_information_sync_flash hands the
// write's result to its caller.
uint32_t nox_sync_product_information_global_to_file(void) {
    bt_set_product_information_sync_flash(NV_ITEM_SLE_PRODUCT_INFO, &g_nox_product_information_config,
                                          NOX_PRODUCT_INFO_LEN);
    return NOX_OK;
}

// Reads from the store into the caller's buffer and leaves the record in RAM untouched; the name
// is not terminated here.
uint32_t nox_get_product_information_sync_flash(void *buffer, uint16_t length) {
    return bt_get_product_information_sync_flash(NV_ITEM_SLE_PRODUCT_INFO, buffer, length);
}

uint32_t nox_set_product_information_sync_flash(const void *buffer, uint16_t length) {
    return bt_set_product_information_sync_flash(NV_ITEM_SLE_PRODUCT_INFO, buffer, length);
}

// This getter and the three after it return pointers into the live record. A write through them
// takes effect at once but reaches the file only with a later sync or key save.
nox_product_information_t *nox_get_product_information_config(void) { return &g_nox_product_information_config; }
// Despite its name this returns the whole record, not just the six address bytes.
nox_product_information_t *nox_acore_get_local_addr(void) { return &g_nox_product_information_config; }
uint8_t *nox_database_get_addr(void) { return g_nox_product_information_config.addr; }
uint8_t *nox_database_get_name(void) { return g_nox_product_information_config.name; }

// Changes the record in RAM only. Stored keys carry the local address they were saved under, so
// after a change nox_get_sm_keys and nox_acore_get_bonded_device no longer list those saved under
// the old one.
uint32_t nox_database_set_addr(const uint8_t address[6]) {
    if (address == nullptr || memcpy_s(g_nox_product_information_config.addr, 6, address, 6) != 0) {
        BT_LOGE("memcpy failed\n");
        return NOX_ERR_COPY;
    }
    // The three middle bytes are masked to keep the full address out of the log.
    BT_LOGI("nox set addr: 0x%02x:**:**:**:%02x:%02x\n", address[0], address[4], address[5]);
    return NOX_OK;
}

// The field is cleared first so that a shorter name leaves no tail of a longer one. A length of 67
// fits; 68 or a null name fails and leaves the name empty, not the previous one.
uint32_t nox_database_set_name(const uint8_t *name, uint8_t length) {
    uint8_t *field = g_nox_product_information_config.name;
    memset_s(field, NOX_NAME_FIELD_LEN, 0, NOX_NAME_FIELD_LEN);
    // At most 67 bytes, so that a NUL always ends the name.
    const int r = name == nullptr ? 22 : memcpy_s(field, NOX_NAME_FIELD_LEN - 1, name, length);
    if (r != 0) {
        BT_LOGE("memcpy = %d failed\n", r);
        memset_s(field, NOX_NAME_FIELD_LEN, 0, NOX_NAME_FIELD_LEN);
        return NOX_ERR_COPY;
    }
    for (uint8_t i = 0; i < length; ++i) BT_LOGD("nox set name[%d] = 0x%02x\n", i, field[i]);
    return NOX_OK;
}

// A short length replaces only the start of the record: 6 changes the address and keeps the name.
// A length above 74 copies nothing and is only logged, since there is no return value.
void nox_set_product_information_sync_global(const void *source, uint32_t length) {
    if (source == nullptr) {
        BT_LOGE("[ACore] data config write err.\n");
        return;
    }
    if (length > NOX_PRODUCT_INFO_LEN ||
        memcpy_s(&g_nox_product_information_config, NOX_PRODUCT_INFO_LEN, source, length) != 0) {
        BT_LOGE("[ACore] config sync data memcpy err.\n");
    }
    terminate_name();
}

// Same copy as nox_set_product_information_sync_global, but a rejected source or length returns 1
// and leaves the record alone.
uint32_t nox_product_information_data_write(const void *source, uint16_t length) {
    if (source == nullptr || length > NOX_PRODUCT_INFO_LEN ||
        memcpy_s(&g_nox_product_information_config, NOX_PRODUCT_INFO_LEN, source, length) != 0) {
        BT_LOGE("nox config data write err!\n");
        return 1;
    }
    terminate_name();
    return 0;
}

// The length also serves as the destination size, so the caller's buffer must hold at least that
// many bytes. Fewer than 74 gives just the start of the record.
uint32_t nox_product_information_data_read(void *destination, uint16_t length) {
    if (destination == nullptr || length > NOX_PRODUCT_INFO_LEN ||
        memcpy_s(destination, length, &g_nox_product_information_config, length) != 0) {
        BT_LOGE("nox acore config data read memcpy err!\n");
        return 1;
    }
    return 0;
}

// Binds the key to the current local address, so set that address before saving. The result of the
// save is not passed on.
void nox_save_sm_key(const nox_sm_key_t *entry) {
    if (entry == nullptr) {
        BT_LOGE("nox acore save smp keys param err!\n");
        return;
    }
    nox_acore_set_nv_sm_key(entry, g_nox_product_information_config.addr);
}

// Leaves the choice of slot to the store, given the writer kind and both addresses. Unlike the
// by_index variant it neither clears the slot nor sets its flag or local address itself.
uint32_t nox_acore_set_nv_sm_key(const nox_sm_key_t *entry, const uint8_t local_addr[6]) {
    if (entry == nullptr || local_addr == nullptr) return NOX_ERR_COPY;
    nox_sm_key_t e;
    memcpy_s(&e, sizeof e, entry, sizeof e);
    KeyStoreGuard guard;
    const auto choice = guard.place(KeyWriter::sle, std::span<const uint8_t, 6>(local_addr, 6),
                                    std::span<const uint8_t, 6>(e.peer_addr, 6));
    // A full store is no failure: a slot is still returned, and its peer and key fields are
    // overwritten below.
    if (choice.store_full) BT_LOGW("nox acore save sm full, write_index:%02x!\n", choice.slot);
    fill_sle_slot(guard.keys().slot[choice.slot], e);
    BT_LOGI("nox acore save sm key write_index:%02x!\n", choice.slot);
    // The product record is saved along with the keys, so pending changes to the address or name
    // reach the file here too.
    guard.write_item(NV_ITEM_SLE_PRODUCT_INFO, record_bytes());
    guard.write_keys();
    return NOX_OK;
}

// The caller picks the slot; nothing checks whether another slot already holds this peer. The
// index is validated before the guard is taken.
uint32_t nox_acore_set_nv_sm_key_by_index(const nox_sm_key_t *entry, const uint8_t local_addr[6], uint8_t slot) {
    if (slot >= NOX_KEY_SLOTS) return NOX_ERR_NV_NOT_OPEN;
    if (entry == nullptr || local_addr == nullptr) return NOX_ERR_COPY;
    nox_sm_key_t e;
    memcpy_s(&e, sizeof e, entry, sizeof e);
    KeyStoreGuard guard;
    nv_smp_key_slot_t &s = guard.keys().slot[slot];
    // Wipes the whole slot first so that nothing of its former entry survives. The flag and local
    // address set next are what the readers below filter on.
    s = nv_smp_key_slot_t{};
    s.flags = NV_SMP_KEY_FLAG_SLE;
    std::copy(local_addr, local_addr + 6, s.local_addr);
    fill_sle_slot(s, e);
    guard.keys().write_index = slot;
    BT_LOGI("nox acore save sm key write_index:%02x!\n", slot);
    guard.write_item(NV_ITEM_SLE_PRODUCT_INFO, record_bytes());
    guard.write_keys();
    return NOX_OK;
}

// Packs matching entries without gaps: if slots 0 and 2 match, they land in out[0] and out[1] and
// the count is 2. The array must have room for NOX_KEY_SLOTS entries, as no size is passed in.
void nox_get_sm_keys(nox_sm_key_t *out, uint8_t *count) {
    if (out == nullptr || count == nullptr) {
        BT_LOGE("nox acore get smp keys param err!\n");
        if (count != nullptr) *count = 0;
        return;
    }
    uint8_t n = 0;
    {
        KeyStoreGuard guard;
        for (const auto &s : guard.keys().slot) {
            if (sle_slot_empty(s) || !is_sle(s)) {
                BT_LOGD("nox acore smp keys memcmp err, data all zero!\n");
                continue;
            }
            // Keys saved under another local address stay in the store but are not handed out.
            if (!same6(s.local_addr, g_nox_product_information_config.addr)) {
                BT_LOGD("nox acore smp keys memcmp err, addr not match!\n");
                continue;
            }
            const nox_sm_key_t e = key_of(s);
            memcpy_s(&out[n], sizeof e, &e, sizeof e);
            ++n;
        }
    }
    *count = n;
}

// Lists only the peers' types and addresses, for the same local address and SLE flag as
// nox_get_sm_keys. The count is written only on success; here too the array needs room for
// NOX_KEY_SLOTS entries.
uint32_t nox_acore_get_bonded_device(sle_addr_t *out, uint16_t *count) {
    if (out == nullptr || count == nullptr) return NOX_ERR_FAIL;
    uint16_t n = 0;
    KeyStoreGuard guard;
    for (const auto &s : guard.keys().slot) {
        if (slot_all_zero(s) || !is_sle(s) || !same6(s.local_addr, g_nox_product_information_config.addr)) continue;
        sle_addr_t a{};
        a.type = s.peer[0];
        std::copy(s.peer + 1, s.peer + 7, a.addr);
        if (memcpy_s(&out[n], sizeof a, &a, sizeof a) != 0) {
            BT_LOGE("sle acore get bonded device memcpy err!\n");
            return NOX_ERR_FAIL;
        }
        ++n;
    }
    *count = n;
    return NOX_OK;
}

// Matches on the peer address alone, whatever the peer type or local address, and clears only the
// first hit. The entire slot is zeroed, and the keys are written back even when nothing matched.
void nox_acore_remove_sm_key(const nox_sm_key_t *entry) {
    if (entry == nullptr) return;
    KeyStoreGuard guard;
    for (auto &s : guard.keys().slot) {
        if (is_sle(s) && same6(s.peer + 1, entry->peer_addr)) {
            s = nv_smp_key_slot_t{};
            break;
        }
    }
    guard.write_keys();
}

// Clears SLE slots of every local address, not just the current one; slots without the SLE flag
// are kept. One write at the end stores the result.
void nox_acore_delete_sm_keys(void) {
    KeyStoreGuard guard;
    for (auto &s : guard.keys().slot)
        if (is_sle(s)) s = nv_smp_key_slot_t{};
    guard.write_keys();
}

uint8_t sle_get_save_smp_keys_mode(void) { return g_sle_save_smp_keys_mode; }
void sle_set_save_smp_keys_mode(uint8_t mode) { g_sle_save_smp_keys_mode = mode; }

}  // extern "C"
