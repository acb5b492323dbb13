// The LE host's transport operations over a Unix SOCK_SEQPACKET client
// socket, for tests against the simulated LE controller: one H4 packet per
// write, and a reader thread that hands every packet read to the host as a
// ble_hci_rx_buf_t block through the receive block startup received. Both
// directions are recorded, so a test can compare what the host stored with
// what the controller actually answered.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "le_hci_api.h"

namespace le_sim {

class SeqpacketTransport {
 public:
    using Bytes = std::vector<uint8_t>;

    explicit SeqpacketTransport(uint32_t tl_id = 1);
    ~SeqpacketTransport();
    SeqpacketTransport(const SeqpacketTransport &) = delete;
    SeqpacketTransport &operator=(const SeqpacketTransport &) = delete;

    bool connect_to(const std::string &path);
    // Stops the reader and closes the socket (also done by the destructor;
    // the transport's shutdown stops the reader only).
    void close_now();

    const hci_tl_ops_t *ops() const;
    uint32_t tl_id() const { return tl_id_; }

    // Whole H4 packets, in order.
    std::vector<Bytes> written() const;
    std::vector<Bytes> received() const;

 private:
    static uint8_t op_get_type(uint32_t tl_id);
    static uint32_t op_startup(uint32_t tl_id, hci_receive_block_t *recv, void *local, void *arg);
    static void op_shutdown(uint32_t tl_id);
    static uint32_t op_send(uint32_t tl_id, uint8_t *packet, uint32_t length, void *extra);
    static uint32_t op_start_sco(uint32_t tl_id);
    static void op_stop_sco(uint32_t tl_id);
    static SeqpacketTransport *find(uint32_t tl_id);

    void reader();
    void stop_reader();

    const uint32_t tl_id_;
    int fd_ = -1;
    int stop_fd_ = -1;
    hci_receive_block_t *recv_ = nullptr;
    mutable std::mutex mu_;
    std::vector<Bytes> written_;
    std::vector<Bytes> received_;
    std::thread thread_;
};

}  // namespace le_sim
