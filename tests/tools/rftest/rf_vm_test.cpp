// The unchanged rf_test_tool in the test VM, against the stand-in drivers of
// rfnl_sim on netlink 22 (SLE) and 23 (LE), driven through the console
// queue by the unchanged ostrel: what reaches the drivers byte for byte, and
// what the tool prints of their answers. Runs as root inside the VM, where
// both programs lie in /bin and rfnl_sim is loaded.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "at_process.h"

namespace {

using at_test::Program;
using at_test::read_file;
using at_test::wait_until;
using Bytes = std::vector<uint8_t>;

constexpr char kRecords[] = "/proc/rfnl_sim";
constexpr uint32_t kSleProto = 22;
constexpr uint32_t kLeProto = 23;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

std::string hex_line(const Bytes &b) {
    std::string s;
    char buf[4];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof(buf), "%02X ", v);
        s += buf;
    }
    return s;
}

// What a driver received, as rfnl_sim records it: protocol, sender port,
// length received, the header's fields and every byte behind the header.
std::string record_line(uint32_t proto, const Bytes &payload) {
    const uint32_t port = proto == kSleProto ? 100 : 101;
    Bytes padded = payload;
    padded.resize((payload.size() + 3) / 4 * 4, 0);
    std::ostringstream s;
    s << "proto " << proto << " port " << port << " len " << 16 + padded.size() << " hdr_len " << 16 + payload.size()
      << " type 0 flags 0 seq 0 pid " << port << " data";
    for (uint8_t v : padded) {
        char buf[4];
        std::snprintf(buf, sizeof(buf), " %02X", v);
        s << buf;
    }
    return s.str();
}

std::vector<std::string> records() {
    std::vector<std::string> out;
    std::istringstream in(read_file(kRecords));
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool stand_in(const std::string &request) {
    FILE *f = std::fopen(kRecords, "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fputs(request.c_str(), f) >= 0;
    return std::fclose(f) == 0 && ok;
}

class RfToolVmTest : public ::testing::Test {
 protected:
    void SetUp() override {
        ASSERT_TRUE(stand_in("clear"));
        work_ = std::make_unique<at_test::WorkDir>("rf_vm_test");
        dir_ = work_->path();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        console_.reset();
        tool_.reset();
        work_.reset();
    }
    // One console line; then waits until the tool printed `answers` answers
    // in all, and the drivers hold `sent` records in all.
    void type(const std::string &line, size_t answers, size_t sent) {
        console_->write(line + "\n");
        EXPECT_TRUE(wait_until([&] { return records().size() >= sent; })) << line << "\n" << read_file(kRecords);
        EXPECT_TRUE(wait_until([&] { return count_of(tool_->output(), "CMD Send OK\n") >= answers; }))
            << line << "\n" << tool_->output();
    }

    std::unique_ptr<at_test::WorkDir> work_;
    std::string dir_;
    std::unique_ptr<Program> tool_;
    std::unique_ptr<Program> console_;
};

TEST_F(RfToolVmTest, CommandsReachTheDriversAndAnswersArePrinted) {
    tool_ = std::make_unique<Program>(std::vector<std::string>{"rf_test_tool"}, dir_ + "/tool.out", false);
    ASSERT_TRUE(tool_->wait_output("sle_chan_init\n")) << tool_->output();
    console_ = std::make_unique<Program>(std::vector<std::string>{"ostrel"}, dir_ + "/ostrel.out", true);
    ASSERT_TRUE(console_->wait_output("server started")) << console_->output();

    // Before dev_enable: refused, nothing sent.
    console_->write("bpcmd^read_temp\n");
    ASSERT_TRUE(tool_->wait_output("Please enable bt device factory test")) << tool_->output();

    struct Step {
        const char *line;
        uint32_t proto;
        Bytes packet;
        Bytes answer;  // empty: the stand-in does not answer
    };
    const std::vector<Step> steps = {
        {"bpcmd^dev_enable", kLeProto, {0x00, 0x00, 0x00, 0x00}, {}},
        {"bpcmd^temp_wr_efuse 0x1234", kLeProto, {0x01, 0xBD, 0xFD, 0x03, 0x07, 0x34, 0x12},
         {0x04, 0x0E, 0x04, 0x01, 0xBD, 0xFD, 0x00}},
        {"bpcmd^ble_tx 00 25 00 01", kLeProto, {0x01, 0x34, 0x20, 0x04, 0x00, 0x25, 0x00, 0x01},
         {0x04, 0x0E, 0x04, 0x01, 0x34, 0x20, 0x00}},
        {"bpcmd^ble_trx_end", kLeProto, {0x01, 0x1F, 0x20, 0x00},
         {0x04, 0x0E, 0x06, 0x01, 0x1F, 0x20, 0x00, 0x03, 0x00}},
        {"ble_send_dft_data 3 0x010203", kLeProto, {0x01, 0x02, 0x03}, {0x04, 0x0E, 0x04, 0x01, 0x02, 0x03, 0x00}},
        {"bpcmd^sle_rst", kSleProto, {0xA1, 0x08, 0x04, 0x00, 0x00}, {0xA2, 0x0E, 0x00, 0x03, 0x00, 0x08, 0x04, 0x00}},
        {"bpcmd^sle_rx 00 01 02 03 0400", kSleProto, {0xA1, 0x01, 0xFC, 0x06, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00},
         {0xA2, 0x0E, 0x00, 0x03, 0x00, 0x01, 0xFC, 0x00}},
        {"sle_send_dft_data 2 a1B2", kSleProto, {0xA1, 0xB2}, {}},
        {"bpcmd^dev_disable", kLeProto, {0x01, 0x01, 0x01, 0x01}, {0x04, 0x0E, 0x04, 0x01, 0x01, 0x01, 0x00}},
    };
    size_t answers = 0;
    std::vector<std::string> expected_records;
    for (const auto &step : steps) {
        answers += step.answer.empty() ? 0 : 1;
        expected_records.push_back(record_line(step.proto, step.packet));
        type(step.line, answers, expected_records.size());
        if (!step.answer.empty()) {
            EXPECT_NE(tool_->output().find("CMD Send OK\n" + hex_line(step.answer) + "\n"), std::string::npos)
                << step.line << "\n" << tool_->output();
        }
    }
    EXPECT_EQ(records(), expected_records);

    // The gate is closed again.
    console_->write("bpcmd^read_temp\n");
    EXPECT_TRUE(wait_until([&] { return count_of(tool_->output(), "Please enable bt device factory test") == 2; }))
        << tool_->output();

    // What a driver may send on its own: an answer nobody asked for, a
    // header-only answer, and a header that claims more than arrived.
    ASSERT_TRUE(stand_in("unsolicited 22 100"));
    EXPECT_TRUE(tool_->wait_output("CMD Send OK\n04 FF 02 01 C7 \n")) << tool_->output();
    ASSERT_TRUE(stand_in("empty 23 101"));
    EXPECT_TRUE(tool_->wait_output("CMD Send OK\n\n")) << tool_->output();
    ASSERT_TRUE(stand_in("lying 22 100"));
    EXPECT_TRUE(tool_->wait_output("ERROR: [sle_chan_recv_data] msg len 400 > received 20, cut\n")) << tool_->output();
    EXPECT_TRUE(tool_->wait_output("CMD Send OK\n01 02 03 04 \n")) << tool_->output();

    // Another local process on protocol 22 posing as the driver.
    {
        int s = socket(AF_NETLINK, SOCK_RAW, kSleProto);
        ASSERT_GE(s, 0);
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        self.nl_pid = 4242;
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&self), sizeof(self)), 0);
        sockaddr_nl tool{};
        tool.nl_family = AF_NETLINK;
        tool.nl_pid = 100;
        const uint8_t forged[20] = {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x0E, 0x04, 0x01};
        EXPECT_EQ(sendto(s, forged, sizeof(forged), 0, reinterpret_cast<sockaddr *>(&tool), sizeof(tool)), 20);
        close(s);
    }
    EXPECT_TRUE(tool_->wait_output("ERROR: [sle_chan_recv_data] msg from port 4242 dropped\n")) << tool_->output();

    console_->write("Quit\n");
    EXPECT_EQ(console_->wait_exit(), std::optional<int>(0)) << console_->output();
    EXPECT_EQ(tool_->wait_exit(), std::optional<int>(0)) << tool_->output();
    const std::string out = tool_->output();
    EXPECT_NE(out.find("client Quit!\nmain end.\n"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, "CMD Send OK\n"), answers + 3) << out;
    EXPECT_EQ(out.find("04 0E 04 01 \n"), std::string::npos) << out;  // the forged bytes never printed
    EXPECT_EQ(records(), expected_records);  // nothing more reached the drivers
}

}  // namespace
