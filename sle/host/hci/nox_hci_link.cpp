// The HCI layer's way into the device manager's store of links: the table of
// lookups the device manager registers. Read from the scheduler thread and
// from application threads (synchronous sends), written at init.
#include "hci/nox_hci_link.h"

#include <atomic>

namespace {

std::atomic<const nox_link_store_t *> g_link_store{nullptr};

}  // namespace

extern "C" {

void nox_hci_reg_link_store(const nox_link_store_t *store) { g_link_store.store(store, std::memory_order_release); }

nox_device_link_t *nox_link_by_rmt_addr(const uint8_t address[6]) {
    const nox_link_store_t *s = g_link_store.load(std::memory_order_acquire);
    return s != nullptr ? s->by_rmt_addr(address) : nullptr;
}

nox_device_link_t *nox_link_by_handle(uint16_t handle) {
    const nox_link_store_t *s = g_link_store.load(std::memory_order_acquire);
    return s != nullptr ? s->by_handle(handle) : nullptr;
}

nox_device_link_t *nox_link_by_status(uint8_t status) {
    const nox_link_store_t *s = g_link_store.load(std::memory_order_acquire);
    return s != nullptr ? s->by_status(status) : nullptr;
}

nox_device_link_t *nox_link_add(const uint8_t address[6]) {
    const nox_link_store_t *s = g_link_store.load(std::memory_order_acquire);
    return s != nullptr ? s->add(address) : nullptr;
}

uint32_t nox_link_count(void) {
    const nox_link_store_t *s = g_link_store.load(std::memory_order_acquire);
    return s != nullptr ? s->count() : 0;
}

nox_device_link_t *nox_link_find(int (*match)(const nox_device_link_t *link, const void *ctx), const void *ctx) {
    const nox_link_store_t *s = g_link_store.load(std::memory_order_acquire);
    return s != nullptr && match != nullptr ? s->find(match, ctx) : nullptr;
}

}  // extern "C"
