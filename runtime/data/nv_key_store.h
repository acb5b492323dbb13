// The bonding-key store shared by the LE and SLE key writers: one slot rule,
// and a guard that holds the store lock while a writer reads or changes the
// in-memory store and writes it back.
#pragma once

#include <cstdint>
#include <span>

#include "data/nv_store.h"

namespace runtime::nv {

// Which key database is saving. The two differ in how they see a slot: the LE
// side owns slots with flag bit 0 clear, compares the peer address at bytes
// 9-14 and calls a slot empty when all 79 bytes are zero; the SLE side owns
// slots with bit 0 set, compares bytes 10-15 and tests the first 26 bytes.
enum class KeyWriter : uint8_t { le, sle };

using Addr = std::span<const uint8_t, 6>;

struct SlotChoice {
    uint8_t slot;
    bool store_full;  // no own slot and no empty one: the slot after the
                      // write index is overwritten, whoever owns it
};

// The slot rule of a key save: the writer's own slot for (local, peer) when
// there is one, else the first empty slot, else (write index + 1) mod 4.
SlotChoice choose_key_slot(const nv_smp_key_store_t &keys, KeyWriter writer, Addr local, Addr peer);

// Whether the slot is empty in the writer's eyes.
bool key_slot_empty(const nv_smp_key_slot_t &slot, KeyWriter writer);

// Holds the store lock for its lifetime. Key writers do all of a save under
// one guard: choose, fill, write their own record, write the key store.
// The store lock is not recursive: while a guard lives, call only the guard's
// functions, never data_read/data_write or the record functions.
class KeyStoreGuard {
 public:
    KeyStoreGuard();
    ~KeyStoreGuard();
    KeyStoreGuard(const KeyStoreGuard &) = delete;
    KeyStoreGuard &operator=(const KeyStoreGuard &) = delete;

    nv_smp_key_store_t &keys();

    // Runs the slot rule, clears the chosen slot, stamps the writer's flags
    // and the local address, and sets the write index to the slot. The
    // writer then fills the peer and key bytes of keys().slot[choice.slot].
    SlotChoice place(KeyWriter writer, Addr local, Addr peer);

    // data_write under the held lock (the writer's own record); 0 or 1.
    uint32_t write_item(uint16_t id, std::span<const uint8_t> record);
    // The whole 317-byte in-memory store as item 13, with the record log lines.
    void write_keys();
};

}  // namespace runtime::nv
