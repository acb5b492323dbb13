// Random bytes from the registered controller or the operating system, and
// the SLE packet send entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "os/bth_hw.h"

namespace {

// A stand-in adapter whose node, ioctl result and bytes the test chooses.
struct FakeAdapter {
    // A positive descriptor counts as an open node; the cases below use 0 for a closed one.
    int fd = 5;
    uint32_t ioctl_result = 0;
    uint8_t fill = 0xA5;
    int ioctl_calls = 0;
    std::vector<uint8_t> sent;
};
// The adapter callbacks carry no context argument, so they reach the test's settings and records
// through this global.
FakeAdapter g_fake;

int fake_fd() { return g_fake.fd; }
uint32_t fake_ioctl(uint32_t request, void *arg) {
    ++g_fake.ioctl_calls;
    EXPECT_EQ(request, BTH_RANDOM_IOCTL);
    // Bytes are written only on success, so a failing call leaves the caller's block as it was.
    // The block must hold BTH_RANDOM_MAX_BYTES, whatever number of bits was asked for.
    if (g_fake.ioctl_result == 0) std::memset(arg, g_fake.fill, BTH_RANDOM_MAX_BYTES);
    return g_fake.ioctl_result;
}
uint32_t fake_send(const uint8_t *packet, uint16_t length) {
    // Copied, so the test can compare the bytes after the send has returned.
    g_fake.sent.assign(packet, packet + length);
    return 0;
}
const bth_sle_adapter_ops_t kFakeOps = {fake_fd, fake_ioctl, fake_send};

// The LE node as a random source.
struct FakeLeNode {
    int fd = 6;
    uint32_t ioctl_result = 0;
    // Differs from the 0xA5 of the SLE fake, so the bytes in a buffer tell which node supplied
    // them.
    uint8_t fill = 0x5C;
    int ioctl_calls = 0;
};
FakeLeNode g_le;
int le_fd() { return g_le.fd; }
uint32_t le_ioctl(uint32_t request, void *arg) {
    ++g_le.ioctl_calls;
    EXPECT_EQ(request, BTH_RANDOM_IOCTL);
    if (g_le.ioctl_result == 0) std::memset(arg, g_le.fill, BTH_RANDOM_MAX_BYTES);
    return g_le.ioctl_result;
}
const bth_le_random_ops_t kLeOps = {le_fd, le_ioctl};

class BthRandomTest : public testing::Test {
 protected:
    // Registrations and fakes outlive a test, so both sources are removed and both fakes reset;
    // otherwise the next test would start with a node still registered.
    void TearDown() override {
        bth_register_sle_adapter(nullptr);
        bth_register_le_random(nullptr);
        g_fake = FakeAdapter{};
        g_le = FakeLeNode{};
    }
};

TEST_F(BthRandomTest, WritesBitsOverEightBytesAtMostThirtyTwo) {
    struct Case {
        uint32_t bits;
        size_t written;
    };
    // Bits are divided by eight and rounded down, then capped at 32 bytes: 255 gives 31, 7 gives
    // 0, and 300 would give 37 but stops at 32.
    const Case cases[] = {{128, 16}, {7, 0}, {8, 1}, {64, 8}, {255, 31}, {256, 32}, {300, 32}, {4096, 32}};
    bth_register_sle_adapter(&kFakeOps);  // known bytes make the written range visible
    for (const Case &c : cases) {
        // Eight bytes longer than the cap and zeroed first, so a write past the expected range
        // shows up as a nonzero byte.
        std::array<uint8_t, 40> buf{};
        bth_random(buf.data(), c.bits);
        for (size_t i = 0; i < buf.size(); ++i)
            EXPECT_EQ(buf[i], i < c.written ? 0xA5 : 0x00) << "bits " << c.bits << " byte " << i;
    }
    bth_random(nullptr, 128);  // does nothing
}

TEST_F(BthRandomTest, WithoutAdapterTheBytesComeFromTheSystem) {
    std::array<uint8_t, 32> a{}, b{};
    bth_random(a.data(), 256);
    bth_random(b.data(), 256);
    // Two independent draws of 256 bits match with negligible probability, so equal buffers mean
    // that the source repeats itself.
    EXPECT_NE(a, b);
    EXPECT_FALSE(std::all_of(a.begin(), a.end(), [](uint8_t v) { return v == 0; }));
}

TEST_F(BthRandomTest, FailingOrClosedControllerFallsBackToTheSystem) {
    struct Case {
        const char *what;
        int fd;
        uint32_t ioctl_result;
        uint8_t fill;
        int ioctl_calls;
        const char *log;
    };
    const Case cases[] = {
        {"node closed", 0, 0, 0xA5, 0, ""},
        {"ioctl fails", 7, 5, 0xA5, 1, "sle bth_random failed 5 \n"},
        {"ioctl gives zeros", 7, 0, 0x00, 1, "sle bth_random returned no bytes\n"},
    };
    bth_register_sle_adapter(&kFakeOps);
    for (const Case &c : cases) {
        // Starting from a fresh fake sets the call counter back to 0, so each case counts its own
        // ioctl calls only.
        g_fake = FakeAdapter{};
        g_fake.fd = c.fd;
        g_fake.ioctl_result = c.ioctl_result;
        g_fake.fill = c.fill;
        // Starts as zeros, so a fallback that wrote nothing would fail the zero count below.
        std::array<uint8_t, 32> buf{};
        testing::internal::CaptureStdout();
        bth_random(buf.data(), 256);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_fake.ioctl_calls, c.ioctl_calls) << c.what;
        EXPECT_NE(out.find(c.log), std::string::npos) << c.what << ": " << out;
        const size_t zeros = std::count(buf.begin(), buf.end(), 0);
        const size_t pattern = std::count(buf.begin(), buf.end(), 0xA5);
        // Random bytes may include a few zeros or 0xA5 by chance, about one in 256 each, so fewer
        // than 8 of 32 are tolerated rather than none.
        EXPECT_LT(zeros, 8u) << c.what << ": never zero bytes handed out as random";
        EXPECT_LT(pattern, 8u) << c.what;
    }
}

// The LE node answers when no SLE node is open; whatever fails, the bytes
// come from the system and are never all zero.
TEST_F(BthRandomTest, LeNodeAsSource) {
    struct Case {
        const char *what;
        bool sle_registered;
        int sle_fd;
        int le_fd;
        uint32_t le_result;
        uint8_t le_fill;
        // Expected ioctl calls per node: an open SLE node that answers leaves the LE node unasked,
        // and a closed node is not asked at all.
        int sle_calls, le_calls;
        uint8_t expect_fill;  // 0: system bytes
        const char *log;
    };
    const Case cases[] = {
        {"LE open gives its bytes", false, 0, 6, 0, 0x5C, 0, 1, 0x5C, ""},
        {"SLE closed, LE open", true, 0, 6, 0, 0x5C, 0, 1, 0x5C, ""},
        {"SLE open goes first", true, 5, 6, 0, 0x5C, 1, 0, 0xA5, ""},
        {"LE fails", false, 0, 6, 0x13, 0x5C, 0, 1, 0, "ble bth_random failed 13 \n"},
        {"LE closed", false, 0, 0, 0, 0x5C, 0, 0, 0, ""},
        {"LE answers zeros", false, 0, 6, 0, 0x00, 0, 1, 0, "ble bth_random returned no bytes\n"},
    };
    for (const Case &c : cases) {
        g_fake = FakeAdapter{};
        g_fake.fd = c.sle_fd;
        g_le = FakeLeNode{};
        g_le.fd = c.le_fd;
        // The failure code is logged in hexadecimal, so 0x13 appears as 13 in the expected line.
        g_le.ioctl_result = c.le_result;
        g_le.fill = c.le_fill;
        // Passing null removes the adapter that an earlier case registered.
        bth_register_sle_adapter(c.sle_registered ? &kFakeOps : nullptr);
        bth_register_le_random(&kLeOps);
        std::array<uint8_t, 32> a{}, b{};
        testing::internal::CaptureStdout();
        bth_random(a.data(), 256);
        std::string out = testing::internal::GetCapturedStdout();
        // Counted before the second draw further down, which would raise the LE count again.
        EXPECT_EQ(g_fake.ioctl_calls, c.sle_calls) << c.what;
        EXPECT_EQ(g_le.ioctl_calls, c.le_calls) << c.what;
        EXPECT_NE(out.find(c.log), std::string::npos) << c.what << ": " << out;
        // A node that answers must fill all 32 bytes with its own pattern. Such a fixed pattern
        // repeats on every call, so these cases skip the check that two draws differ.
        if (c.expect_fill != 0) {
            EXPECT_EQ(std::count(a.begin(), a.end(), c.expect_fill), 32) << c.what;
            continue;
        }
        testing::internal::CaptureStdout();
        bth_random(b.data(), 256);
        testing::internal::GetCapturedStdout();
        EXPECT_LT(std::count(a.begin(), a.end(), 0), 8) << c.what << ": never zeros";
        // Catches bytes of the rejected node leaking through; in the case that answers zeros, this
        // is the zero check again.
        EXPECT_LT(std::count(a.begin(), a.end(), c.le_fill), 8) << c.what;
        EXPECT_NE(a, b) << c.what << ": two calls differ";
    }
}

TEST(HciDataSend, GoesToTheRegisteredAdapter) {
    const uint8_t packet[] = {0xA1, 0x02, 0x04, 0x00, 0x00};
    testing::internal::CaptureStdout();
    // Has to come before the registration below, since it expects the result for a missing
    // adapter.
    EXPECT_EQ(hci_data_send(packet, sizeof(packet)), BTH_HCI_SEND_NO_ADAPTER);
    testing::internal::GetCapturedStdout();

    bth_register_sle_adapter(&kFakeOps);
    EXPECT_EQ(hci_data_send(packet, sizeof(packet)), 0u);
    EXPECT_EQ(g_fake.sent, std::vector<uint8_t>(packet, packet + sizeof(packet)));

    // A length the node cannot carry is refused, not cut to its low 16 bits.
    g_fake.sent.clear();
    testing::internal::CaptureStdout();
    // Cut to 16 bits, 0x10005 would become 5, exactly the size of this packet, and the send would
    // look normal. The empty record afterwards proves that the adapter was not called.
    EXPECT_EQ(hci_data_send(packet, 0x10005), BTH_HCI_SEND_NO_ADAPTER);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g_fake.sent.empty());
    // This test has no fixture to clean up after it, so it removes the adapter itself.
    bth_register_sle_adapter(nullptr);
}

}  // namespace
