// Arbitrary "sle_conf" files through the store's own read path: the SLE side
// opens its file in a private directory, loads the local device record and
// the shared bonding-key store from it, hands the keys and the bonded peers
// out, changes the store as the operation byte asks, and reloads what it
// wrote. Every input starts from the built-in record and an empty key store,
// as a fresh process does.
//
// Input: byte 0 chooses the operations, in this order: bit 3 set a new local
// address, bit 0 save a key for a peer taken from the input, bit 1 remove
// that key, bit 2 delete every SLE key, bit 4 write the record back. The rest
// is the file, written whole (any length) before the store opens it.
//
// Oracles besides the sanitizers: the readers never report more entries than
// the store has slots, every entry they report is an SLE entry of the current
// local address, and what the store wrote reads back unchanged.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/nv_key_store.h"
#include "data/nv_store.h"
#include "nox_database.h"
#include "os/bt_log.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_store_load: %s\n", what);
    abort();
}

std::string g_file;
nox_product_information_t g_defaults;

void remove_dir() {
    unlink(g_file.c_str());
    rmdir(g_file.substr(0, g_file.rfind('/')).c_str());
}

void start_process() {
    h_logger_register(quiet);
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/sle_conf_fuzz_XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) fail("no private directory");
    if (bgh_register_file_path(dir.c_str()) != 0) fail("directory refused");
    g_file = dir + "/sle_conf";
    atexit(remove_dir);
    if (nox_product_information_data_read(&g_defaults, sizeof g_defaults) != 0) fail("no built-in record");
}

void write_file(const uint8_t *data, size_t size) {
    const int fd = open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write the file");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) fail("cannot write the file");
        done += size_t(n);
    }
    close(fd);
}

nv_smp_key_store_t keys_now() {
    runtime::nv::KeyStoreGuard guard;
    return guard.keys();
}

// The readers against the store in memory.
void check_readers() {
    const nv_smp_key_store_t store = keys_now();
    const uint8_t *local = nox_database_get_addr();
    size_t own = 0;
    for (const auto &s : store.slot) {
        const bool zero = std::all_of(reinterpret_cast<const uint8_t *>(&s), reinterpret_cast<const uint8_t *>(&s) + 26,
                                      [](uint8_t b) { return b == 0; });
        own += !zero && (s.flags & NV_SMP_KEY_FLAG_SLE) != 0 && std::memcmp(s.local_addr, local, 6) == 0;
    }
    std::array<nox_sm_key_t, NOX_KEY_SLOTS> keys{};
    uint8_t count = 0xFF;
    nox_get_sm_keys(keys.data(), &count);
    if (count != own) fail("key count differs from the SLE entries of this address");
    for (uint8_t i = 0; i < count; ++i) {
        bool found = false;
        for (const auto &s : store.slot) {
            found =
                found || ((s.flags & NV_SMP_KEY_FLAG_SLE) != 0 && std::memcmp(s.peer + 1, keys[i].peer_addr, 6) == 0);
        }
        if (!found) fail("a key for a peer that no SLE entry names");
    }
    std::array<sle_addr_t, NOX_KEY_SLOTS> peers{};
    uint16_t peer_count = 0xFFFF;
    if (nox_acore_get_bonded_device(peers.data(), &peer_count) != 0 || peer_count > NOX_KEY_SLOTS)
        fail("bonded devices beyond the slots");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        start_process();
    }
    if (size == 0) return 0;
    const uint8_t ops = data[0];
    // A fresh process: the built-in record, an empty key store.
    nox_product_information_data_write(&g_defaults, sizeof g_defaults);
    {
        runtime::nv::KeyStoreGuard guard;
        guard.keys() = nv_smp_key_store_t{};
    }
    write_file(data + 1, size - 1);

    if (nox_file_store_init() != 0) fail("store did not open");
    nox_sync_config_from_file_to_global();
    check_readers();

    // A peer and key from the file's own bytes, so saves meet what is there.
    nox_sm_key_t key{};
    std::memcpy(&key, data + 1, std::min(sizeof key, size - 1));
    if ((ops & 0x08) != 0) nox_database_set_addr(key.link_key);
    if ((ops & 0x01) != 0) nox_save_sm_key(&key);
    if ((ops & 0x02) != 0) nox_acore_remove_sm_key(&key);
    if ((ops & 0x04) != 0) nox_acore_delete_sm_keys();
    if ((ops & 0x10) != 0) nox_sync_product_information_global_to_file();
    check_readers();

    // What the store wrote must read back as it is in memory.
    if ((ops & 0x17) != 0) {
        nox_product_information_t record{};
        nox_product_information_data_read(&record, sizeof record);
        const nv_smp_key_store_t keys = keys_now();
        nox_sync_config_from_file_to_global();
        nox_product_information_t again{};
        nox_product_information_data_read(&again, sizeof again);
        const nv_smp_key_store_t keys_again = keys_now();
        if ((ops & 0x11) != 0 && std::memcmp(&record, &again, sizeof record) != 0) fail("record changed on reload");
        if (std::memcmp(&keys, &keys_again, sizeof keys) != 0) fail("key store changed on reload");
    }
    nox_file_store_deinit();
    return 0;
}
