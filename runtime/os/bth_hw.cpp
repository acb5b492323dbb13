// Random bytes and the SLE packet send entry, through the adapter that
// registered itself, else the operating system.
#include "os/bth_hw.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <span>

#include "bounds_checked.h"
#include "os/bt_log.h"

namespace {

std::atomic<const bth_sle_adapter_ops_t *> g_sle_adapter{nullptr};
std::atomic<const bth_le_random_ops_t *> g_le_random{nullptr};

bool fill_all(std::span<uint8_t> out, int fd) {
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n =
            fd < 0 ? getrandom(out.data() + got, out.size() - got, 0) : read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The operating system's random source. If even that is gone there is no
// random byte to give, and handing out predictable ones as keys would be
// worse than stopping.
void os_random(std::span<uint8_t> out) {
    if (fill_all(out, -1)) return;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        bool ok = fill_all(out, fd);
        close(fd);
        if (ok) return;
    }
    BT_LOGE("bth_random: no random source\n");
    std::abort();
}

// One request to an open node: false when the request failed or left the
// area all zero (not filled, whatever the result said).
bool node_random(std::span<uint8_t> out, uint32_t (*ioctl)(uint32_t, void *), const char *who) {
    uint32_t ret = ioctl(BTH_RANDOM_IOCTL, out.data());
    if (ret != 0) {
        BT_LOGE("%s bth_random failed %x \n", who, static_cast<unsigned>(ret));
        return false;
    }
    for (uint8_t b : out)
        if (b != 0) return true;
    BT_LOGE("%s bth_random returned no bytes\n", who);
    return false;
}

// The first registered node that is open answers (SLE, then LE).
bool controller_random(std::span<uint8_t> out) {
    const bth_sle_adapter_ops_t *sle = g_sle_adapter.load(std::memory_order_acquire);
    if (sle != nullptr && sle->get_file_handle != nullptr && sle->ioctl != nullptr && sle->get_file_handle() > 0) {
        return node_random(out, sle->ioctl, "sle");
    }
    const bth_le_random_ops_t *le = g_le_random.load(std::memory_order_acquire);
    if (le != nullptr && le->get_file_handle != nullptr && le->ioctl != nullptr && le->get_file_handle() > 0) {
        return node_random(out, le->ioctl, "ble");
    }
    return false;
}

}  // namespace

extern "C" {

void bth_register_sle_adapter(const bth_sle_adapter_ops_t *ops) { g_sle_adapter.store(ops, std::memory_order_release); }

void bth_register_le_random(const bth_le_random_ops_t *ops) { g_le_random.store(ops, std::memory_order_release); }

void bth_random(void *buffer, uint32_t bits) {
    if (buffer == nullptr) return;
    std::array<uint8_t, BTH_RANDOM_MAX_BYTES> area{};
    if (!controller_random(area)) {
        memset_s(area.data(), area.size(), 0, area.size());
        os_random(area);
    }
    const uint32_t n = bits / 8 < BTH_RANDOM_MAX_BYTES ? bits / 8 : BTH_RANDOM_MAX_BYTES;
    if (n != 0) memcpy_s(buffer, n, area.data(), n);
    memset_s(area.data(), area.size(), 0, area.size());
}

uint32_t hci_data_send(const uint8_t *packet, uint32_t length) {
    const bth_sle_adapter_ops_t *ops = g_sle_adapter.load(std::memory_order_acquire);
    if (ops == nullptr || ops->hci_send_data == nullptr) {
        BT_LOGE("hci_data_send: no controller adapter\n");
        return BTH_HCI_SEND_NO_ADAPTER;
    }
    // The node takes 16-bit lengths; a longer packet would go out cut short.
    if (length > 0xFFFFu) {
        BT_LOGE("hci_data_send: packet too long %u\n", static_cast<unsigned>(length));
        return BTH_HCI_SEND_NO_ADAPTER;
    }
    return ops->hci_send_data(packet, static_cast<uint16_t>(length));
}

}  // extern "C"
