// The two netlink channels to the controller drivers and their receive
// threads. Each socket is written by the main thread and read by its own
// receive thread; nothing else shares them, so there is no lock.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounds_checked.h"
#include "rf_test.h"

namespace rftest {

namespace {

constexpr uint32_t kSleProtocol = 22;
constexpr uint32_t kBleProtocol = 23;
constexpr uint32_t kSlePort = 100;
constexpr uint32_t kBlePort = 101;
// After a failed receive on an open channel: a driver that keeps failing
// must not turn the thread into a busy loop.
constexpr useconds_t kRecvRetryUs = 100 * 1000;

struct sockaddr_nl g_sle_src_addr = {AF_NETLINK, 0, kSlePort, 0};
struct sockaddr_nl g_ble_src_addr = {AF_NETLINK, 0, kBlePort, 0};
struct sockaddr_nl g_kernel_addr = {AF_NETLINK, 0, 0, 0};

constexpr size_t align4(size_t n) { return (n + 3u) & ~static_cast<size_t>(3u); }

// One answer as one stdio call: "CMD Send OK", then each byte as "%02X ".
// A single call holds the stream's lock, so the two threads' lines never mix
// within a line.
void print_answer(const uint8_t *data, uint16_t len) {
    static constexpr char kHead[] = "CMD Send OK\n";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[sizeof(kHead) + 3 * (kRecvBufLen - kNlHdrLen) + 2];
    size_t pos = sizeof(kHead) - 1;
    std::memcpy(text, kHead, pos);
    const size_t shown = std::min<size_t>(len, kRecvBufLen - kNlHdrLen);
    for (size_t i = 0; i < shown; i++) {
        text[pos++] = kDigits[data[i] >> 4];
        text[pos++] = kDigits[data[i] & 0x0F];
        text[pos++] = ' ';
    }
    text[pos++] = '\n';
    (void)std::fwrite(text, 1, pos, stdout);
}

void *recv_task(uint32_t chan_id, const char *name) {
    for (;;) {
        if (sle_chan_recv_print(chan_id, name) == 0) {
            continue;
        }
        // The channels open only at start: one that is closed now stays
        // closed, and its thread has nothing left to do.
        if (sle_chan_find(chan_id)->sock_fd < 0) {
            return nullptr;
        }
        usleep(kRecvRetryUs);
    }
}

}  // namespace

sle_chan_t g_sle_chan[kSleChanCount] = {
    {kSleChanId, kSlePort, kSleProtocol, &g_sle_src_addr, &g_kernel_addr, nullptr, -1},
    {kBleChanId, kBlePort, kBleProtocol, &g_ble_src_addr, &g_kernel_addr, nullptr, -1},
};

int sle_chan_init(void) {
    for (sle_chan_t &chan : g_sle_chan) {
        int fd = socket(AF_NETLINK, SOCK_RAW, static_cast<int>(chan.protocol));
        if (fd < 0) {
            std::printf("ERROR: create socket error\n");
            return -1;
        }
        if (bind(fd, reinterpret_cast<const struct sockaddr *>(chan.src_addr), sizeof(struct sockaddr_nl)) != 0) {
            std::printf("ERROR: bind error\n");
            close(fd);
            return -1;
        }
        chan.sock_fd = fd;
    }
    return 0;
}

sle_chan_t *sle_chan_find(uint32_t chan_id) {
    for (sle_chan_t &chan : g_sle_chan) {
        if (chan.chan_id == chan_id) {
            return &chan;
        }
    }
    return nullptr;
}

int sle_chan_send(uint32_t chan_id, const uint8_t *data, uint16_t len) {
    sle_chan_t *chan = sle_chan_find(chan_id);
    if (chan == nullptr) {
        std::printf("ERROR: [sle_chan_send] not find chan, chan_id: %d\n", static_cast<int>(chan_id));
        return -3;
    }
    if (chan->sock_fd < 0) {
        std::printf("ERROR: [sle_chan_send] chan not init: %d\n", static_cast<int>(chan_id));
        return -1;
    }
    const size_t msg_len = kNlHdrLen + len;
    // Netlink aligns messages to 4 bytes: the whole rounded buffer goes out,
    // so the pad bytes are cleared with the header.
    const size_t buf_len = align4(msg_len);
    auto *buf = static_cast<uint8_t *>(std::malloc(buf_len));
    if (buf == nullptr) {
        std::printf("ERROR: [sle_chan_send] nlh malloc fail\n");
        return -1;
    }
    (void)memset_s(buf, buf_len, 0, buf_len);
    struct nlmsghdr hdr = {};
    hdr.nlmsg_len = static_cast<uint32_t>(msg_len);
    hdr.nlmsg_pid = chan->port_id;
    (void)memcpy_s(buf, buf_len, &hdr, sizeof(hdr));
    if (len != 0) {
        // A failed copy is not fatal: the message goes out as it is.
        (void)memcpy_s(buf + kNlHdrLen, buf_len - kNlHdrLen, data, len);
    }
    ssize_t ret = sendto(chan->sock_fd, buf, buf_len, 0, reinterpret_cast<const struct sockaddr *>(chan->dest_addr),
                         sizeof(struct sockaddr_nl));
    std::free(buf);
    if (ret < 0) {
        std::printf("ERROR: sendto error: %d\n", static_cast<int>(ret));
        return -1;
    }
    return 0;
}

int sle_chan_recv_data(uint32_t chan_id, uint8_t **data, uint16_t *len) {
    sle_chan_t *chan = sle_chan_find(chan_id);
    if (chan == nullptr || data == nullptr || len == nullptr) {
        std::printf("ERROR: [sle_chan_recv_data] not find chan, chan_id: %d\n", static_cast<int>(chan_id));
        return -3;
    }
    if (chan->sock_fd < 0) {
        std::printf("ERROR: [sle_chan_recv_data] chan not init: %d\n", static_cast<int>(chan_id));
        return -1;
    }
    uint8_t buf[kRecvBufLen];
    (void)memset_s(buf, sizeof(buf), 0, sizeof(buf));
    struct sockaddr_nl from = {};
    socklen_t from_len = sizeof(from);
    ssize_t got = recvfrom(chan->sock_fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
    if (got == 0) {
        std::printf("ERROR: recvfrom error: %d\n", static_cast<int>(got));
        return -1;
    }
    if (got < static_cast<ssize_t>(kNlHdrLen)) {
        return -1;
    }
    // Only the driver behind the peer address answers; another local socket
    // of the same protocol can reach our port too.
    if (from.nl_pid != chan->dest_addr->nl_pid) {
        std::printf("ERROR: [sle_chan_recv_data] msg from port %u dropped\n", static_cast<unsigned>(from.nl_pid));
        return -1;
    }
    struct nlmsghdr hdr;
    (void)memcpy_s(&hdr, sizeof(hdr), buf, sizeof(hdr));
    if (hdr.nlmsg_len < kNlHdrLen) {
        return -1;
    }
    // The header may claim more than arrived (a lying sender, or an answer
    // cut to the receive buffer): what arrived is handed on, no more.
    size_t msg_len = hdr.nlmsg_len;
    if (msg_len > static_cast<size_t>(got)) {
        std::printf("ERROR: [sle_chan_recv_data] msg len %u > received %d, cut\n", static_cast<unsigned>(hdr.nlmsg_len),
                    static_cast<int>(got));
        msg_len = static_cast<size_t>(got);
    }
    const auto payload_len = static_cast<uint16_t>(msg_len - kNlHdrLen);
    // At least one byte, so that a header-only answer is still handed on.
    auto *payload = static_cast<uint8_t *>(std::malloc(std::max<size_t>(payload_len, 1)));
    if (payload == nullptr) {
        std::printf("ERROR: [sle_chan_recv_data] memory malloc failed!\n");
        return -2;
    }
    if (payload_len != 0 && memcpy_s(payload, payload_len, buf + kNlHdrLen, payload_len) != 0) {
        std::printf("ERROR: [sle_chan_recv_data] memcpy_s failed!\n");
    }
    if (chan->recv_cb != nullptr) {
        chan->recv_cb(payload, payload_len);
    }
    *data = payload;
    *len = payload_len;
    return 0;
}

int sle_chan_sle_send(const uint8_t *data, uint16_t len) { return sle_chan_send(kSleChanId, data, len); }

int sle_chan_ble_send(const uint8_t *data, uint16_t len) { return sle_chan_send(kBleChanId, data, len); }

int sle_chan_sle_recv(uint8_t **data, uint16_t *len) { return sle_chan_recv_data(kSleChanId, data, len); }

int sle_chan_ble_recv(uint8_t **data, uint16_t *len) { return sle_chan_recv_data(kBleChanId, data, len); }

void sle_register_recv_data_cb(sle_chan_recv_cb_t cb) { g_sle_chan[kSleChanId].recv_cb = cb; }

void ble_register_recv_data_cb(sle_chan_recv_cb_t cb) { g_sle_chan[kBleChanId].recv_cb = cb; }

void sle_chan_deinit(void) {
    for (sle_chan_t &chan : g_sle_chan) {
        if (chan.sock_fd >= 0) {
            close(chan.sock_fd);
            chan.sock_fd = -1;
        }
    }
}

int sle_chan_recv_print(uint32_t chan_id, const char *task_name) {
    uint8_t *data = nullptr;
    uint16_t len = 0;
    int ret = sle_chan_recv_data(chan_id, &data, &len);
    if (ret != 0) {
        std::printf("%s failed:0x%x\n", task_name, static_cast<unsigned>(ret));
        return ret;
    }
    print_answer(data, len);
    std::free(data);
    return 0;
}

void *sle_hci_recv_data_task(void *) { return recv_task(kSleChanId, "sle_hci_recv_data_task"); }

void *ble_hci_recv_data_task(void *) { return recv_task(kBleChanId, "ble_hci_recv_data_task"); }

}  // namespace rftest
