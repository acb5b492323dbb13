// The RF test tool in process against user-space peers: the tool's two
// channel rows are pointed at NETLINK_USERSOCK and their peer addresses at
// sockets this test binds, inside the private network namespace the test
// runs in (its CTest command starts it under `unshare --net --ipc`), so the
// fixed ports 100 and 101 meet nobody else's. The tool's standard output goes
// to a file in the test's own temporary directory.
#ifndef RF_NL_FIXTURE_H
#define RF_NL_FIXTURE_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "at_process.h"
#include "rf_test.h"

namespace rftest_test {

using Bytes = std::vector<uint8_t>;

using at_test::kPatience;
using at_test::wait_until;

inline constexpr uint32_t kSlePeerPort = 7100;
inline constexpr uint32_t kBlePeerPort = 7101;

// The program makes its standard output line-buffered before it prints
// anything; so does the test, before the test framework prints.
inline const bool kStdoutLineBuffered = std::setvbuf(stdout, nullptr, _IOLBF, 0) == 0;

// Empty when this process may open netlink sockets of the local protocol;
// otherwise why not (the 32-bit ARM emulator refuses them).
inline std::string netlink_unusable() {
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    if (fd < 0) {
        return std::string("netlink sockets refused here: ") + std::strerror(errno);
    }
    close(fd);
    return {};
}

// One user socket on the local protocol, standing in for a driver.
class NlPeer {
 public:
    explicit NlPeer(uint32_t port) {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
        addr_ = {AF_NETLINK, 0, port, 0};
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_)) == 0;
    }
    ~NlPeer() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    NlPeer(const NlPeer &) = delete;
    NlPeer &operator=(const NlPeer &) = delete;

    bool bound() const { return bound_; }
    sockaddr_nl *addr() { return &addr_; }

    // The next datagram whole, and its sender's port; nothing when none
    // comes within the wait.
    std::optional<Bytes> recv(uint32_t *from_port = nullptr, int wait_ms = 60000) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) {
            return std::nullopt;
        }
        Bytes buf(65536);
        sockaddr_nl from = {};
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            return std::nullopt;
        }
        buf.resize(static_cast<size_t>(n));
        if (from_port != nullptr) {
            *from_port = from.nl_pid;
        }
        return buf;
    }
    // Everything already queued, without waiting.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        while (std::optional<Bytes> b = recv(nullptr, 0)) {
            out.push_back(*b);
        }
        return out;
    }
    bool send_to(uint32_t port, const Bytes &bytes) {
        sockaddr_nl to = {AF_NETLINK, 0, port, 0};
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
               static_cast<ssize_t>(bytes.size());
    }

 private:
    int fd_ = -1;
    sockaddr_nl addr_ = {};
    bool bound_ = false;
};

// A message as a driver sends it: the 16-byte header with the given length
// (the true one unless stated), then the payload.
inline Bytes nl_message(const Bytes &payload, std::optional<uint32_t> claimed_len = std::nullopt) {
    nlmsghdr hdr = {};
    hdr.nlmsg_len = claimed_len.value_or(static_cast<uint32_t>(sizeof(hdr) + payload.size()));
    const auto *head = reinterpret_cast<const uint8_t *>(&hdr);
    Bytes out(head, head + sizeof(hdr));
    for (uint8_t b : payload) {
        out.push_back(b);
    }
    return out;
}

inline std::string hex_line(const Bytes &bytes) {
    std::string out;
    char two[4];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02X ", b);
        out += two;
    }
    return out;
}

// The tool's rows on the local protocol and the test's peers, a temporary
// working directory (the console queue's key comes from it), and the tool's
// standard output in a file there.
class RfNlTest : public ::testing::Test {
 protected:
    void SetUp() override {
        std::string why = netlink_unusable();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        char tmpl[] = "/tmp/rftest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        sle_peer_ = std::make_unique<NlPeer>(kSlePeerPort);
        ble_peer_ = std::make_unique<NlPeer>(kBlePeerPort);
        ASSERT_TRUE(sle_peer_->bound() && ble_peer_->bound()) << std::strerror(errno);
        // The rows as the tool has them, also after a case that left its
        // threads and rows behind in this process.
        static const rftest::sle_chan_t kToolRows[2] = {rftest::g_sle_chan[0], rftest::g_sle_chan[1]};
        saved_rows_[0] = kToolRows[0];
        saved_rows_[1] = kToolRows[1];
        rftest::g_sle_chan[0] = kToolRows[0];
        rftest::g_sle_chan[1] = kToolRows[1];
        for (rftest::sle_chan_t &chan : rftest::g_sle_chan) {
            chan.protocol = NETLINK_USERSOCK;
        }
        rftest::g_sle_chan[rftest::kSleChanId].dest_addr = sle_peer_->addr();
        rftest::g_sle_chan[rftest::kBleChanId].dest_addr = ble_peer_->addr();
        capture_stdout();
    }

    void TearDown() override {
        if (!keep_rows_) {
            rftest::sle_chan_deinit();
        }
        if (saved_stdout_ >= 0) {
            std::fflush(stdout);
            dup2(saved_stdout_, STDOUT_FILENO);
            close(saved_stdout_);
            if (HasFailure()) {
                std::printf("--- the tool's output ---\n%s--- end ---\n", output().c_str());
            }
        }
        if (!dir_.empty()) {
            if (!keep_rows_) {
                rftest::g_sle_chan[0] = saved_rows_[0];
                rftest::g_sle_chan[1] = saved_rows_[1];
            }
            (void)chdir("/");
            std::string rm = "rm -rf '" + dir_ + "'";
            (void)std::system(rm.c_str());
        }
    }

    std::string output() const {
        std::ifstream in(dir_ + "/stdout.txt", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // What the tool printed since the last call.
    std::string new_output() {
        std::string all = output();
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }
    // Waits until at least `expect`'s length has been printed since the last
    // call, then gives what was printed.
    std::string next_output(const std::string &expect) {
        (void)wait_until([&] { return output().size() >= seen_ + expect.size(); });
        return new_output();
    }

    // Receive threads on open channels read the rows until the process
    // ends: the test leaves the rows and their sockets as they are.
    void keep_rows() { keep_rows_ = true; }

    NlPeer &sle_peer() { return *sle_peer_; }
    NlPeer &ble_peer() { return *ble_peer_; }

    std::string dir_;

 private:
    void capture_stdout() {
        ASSERT_TRUE(kStdoutLineBuffered);
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        int fd = open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }

    std::unique_ptr<NlPeer> sle_peer_;
    std::unique_ptr<NlPeer> ble_peer_;
    rftest::sle_chan_t saved_rows_[2] = {};
    int saved_stdout_ = -1;
    bool keep_rows_ = false;
    size_t seen_ = 0;
};

}  // namespace rftest_test

#endif
