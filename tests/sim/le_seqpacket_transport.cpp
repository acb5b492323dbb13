/*
 * Carries whole H4 packets between the LE host and a Unix SOCK_SEQPACKET socket. The operations
 * are plain functions, so a static registry maps the transport id they receive to an instance.
 * connect_to() has to come first, since startup refuses while there is no socket. Startup launches
 * a reader thread that polls the socket together with an eventfd and passes each packet on in a
 * host block, while sends run on the caller's thread. Shutdown ends the reader and keeps the
 * socket; close_now() ends both.
 */
#include "le_seqpacket_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/btos.h"

namespace le_sim {

namespace {

constexpr size_t kMaxPacket = 1100;  // one byte more than the largest H4 packet tells an oversized one

// Guards the list only. find() returns a bare pointer, so an instance has to outlive the host's
// calls on it.
std::mutex g_registry_mu;
std::vector<SeqpacketTransport *> g_registry;

}  // namespace

SeqpacketTransport::SeqpacketTransport(uint32_t tl_id) : tl_id_(tl_id) {
    std::lock_guard<std::mutex> l(g_registry_mu);
    g_registry.push_back(this);
}

SeqpacketTransport::~SeqpacketTransport() {
    close_now();
    std::lock_guard<std::mutex> l(g_registry_mu);
    std::erase(g_registry, this);
}

SeqpacketTransport *SeqpacketTransport::find(uint32_t tl_id) {
    std::lock_guard<std::mutex> l(g_registry_mu);
    for (SeqpacketTransport *t : g_registry)
        if (t->tl_id_ == tl_id) return t;
    return nullptr;
}

bool SeqpacketTransport::connect_to(const std::string &path) {
    sockaddr_un addr{};
    // sun_path must also hold the terminating zero, so a path that fills it exactly is refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    return stop_fd_ >= 0;
}

void SeqpacketTransport::stop_reader() {
    // Not running, or stopped before: this lets close_now() follow a shutdown.
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) std::perror("le_seqpacket_transport: stop");
    thread_.join();
    // Cleared again, so that a later start-up gets a reader that runs.
    if (read(stop_fd_, &one, sizeof one) < 0) std::perror("le_seqpacket_transport: stop");
    recv_ = nullptr;
}

void SeqpacketTransport::close_now() {
    stop_reader();
    // Closed only after the reader is joined, so it never polls a closed descriptor. The -1 makes
    // a second call harmless and makes startup and send refuse.
    if (fd_ >= 0) close(fd_);
    if (stop_fd_ >= 0) close(stop_fd_);
    fd_ = -1;
    stop_fd_ = -1;
}

const hci_tl_ops_t *SeqpacketTransport::ops() const {
    static const hci_tl_ops_t kOps = {op_get_type, op_startup, op_shutdown, op_send, op_start_sco, op_stop_sco};
    return &kOps;
}

std::vector<SeqpacketTransport::Bytes> SeqpacketTransport::written() const {
    std::lock_guard<std::mutex> l(mu_);
    return written_;
}

std::vector<SeqpacketTransport::Bytes> SeqpacketTransport::received() const {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
}

uint8_t SeqpacketTransport::op_get_type(uint32_t) { return 1; }  // LE only

uint32_t SeqpacketTransport::op_startup(uint32_t tl_id, hci_receive_block_t *recv, void *, void *) {
    SeqpacketTransport *t = find(tl_id);
    if (t == nullptr || t->fd_ < 0 || recv == nullptr) return 1;
    if (t->thread_.joinable()) return 0;  // a second registration shares the reader
    t->recv_ = recv;
    t->thread_ = std::thread([t] { t->reader(); });
    return 0;
}

// The host frees the receive block after the shutdown: no packet may reach
// it from then on. The socket stays open; a later start-up reads on.
void SeqpacketTransport::op_shutdown(uint32_t tl_id) {
    if (SeqpacketTransport *t = find(tl_id)) t->stop_reader();
}

uint32_t SeqpacketTransport::op_send(uint32_t tl_id, uint8_t *packet, uint32_t length, void *) {
    SeqpacketTransport *t = find(tl_id);
    if (t == nullptr || t->fd_ < 0 || packet == nullptr) return 1;
    {
        // Recorded before the send, so written() also holds a packet whose send fails.
        std::lock_guard<std::mutex> l(t->mu_);
        t->written_.emplace_back(packet, packet + length);
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        n = send(t->fd_, packet, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(length) ? 0 : 1;
}

uint32_t SeqpacketTransport::op_start_sco(uint32_t) { return 1; }
void SeqpacketTransport::op_stop_sco(uint32_t) {}

void SeqpacketTransport::reader() {
    // The spare byte exposes oversized packets: recv() cuts a longer one to 1101 bytes, which is
    // above kMaxPacket.
    std::vector<uint8_t> buf(kMaxPacket + 1);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the socket, so a stop wins over packets still waiting there.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // hung up
        if (size_t(n) > kMaxPacket) {
            std::fprintf(stderr, "le_seqpacket_transport: oversized packet dropped\n");
            continue;
        }
        {
            // Recorded before the hand-over: received() already has the packet when the host
            // reacts to it.
            std::lock_guard<std::mutex> l(mu_);
            received_.emplace_back(buf.begin(), buf.begin() + n);
        }
        // One allocation holds the header and the n bytes behind it. If it fails, the packet stays
        // recorded but the host does not get it.
        auto *rx = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + size_t(n))));
        if (rx == nullptr) continue;
        rx->length = uint16_t(n);
        rx->offset = 0;
        std::memcpy(rx->data, buf.data(), size_t(n));
        recv_->recv(tl_id_, rx);
    }
}

}  // namespace le_sim
