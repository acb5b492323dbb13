// The command encoder against packets written from the Core parameter
// tables: every special rule, the defaults, the smallest structure each rule
// accepts and the nodes it refuses.
#include "hci/hci_struct_to_stream.h"

#include <gtest/gtest.h>

#include <memory>

#include "data/global_ram.h"
#include "hci_command_cases.h"
#include "os/bth_conf.h"
#include "store_log_capture.h"

namespace {

using hci_cases::Bytes;
using hci_cases::hex;
using store_test::LogCapture;

// A command node over a heap block of exactly the structure's bytes, so that
// a read past S is a sanitizer error.
class Node {
 public:
    Node(uint16_t opcode, const Bytes &structure) : params_(new uint8_t[structure.size()]) {
        if (!structure.empty()) std::memcpy(params_.get(), structure.data(), structure.size());
        node_.opcode = opcode;
        node_.params = params_.get();
        node_.plen = uint8_t(structure.size());
    }
    // A node without a structure that claims plen bytes.
    Node(uint16_t opcode, uint8_t plen) {
        node_.opcode = opcode;
        node_.plen = plen;
    }
    const hci_command_node_t *get() const { return &node_; }

 private:
    std::unique_ptr<uint8_t[]> params_;
    hci_command_node_t node_{};
};

Node node_of(const hci_cases::CommandRow &row) {
    return row.has_structure ? Node(row.opcode, row.structure) : Node(row.opcode, uint8_t(0));
}

struct Encoded {
    uint16_t len = 0;
    bool made = false;   // a packet was stored
    bool nulled = true;  // the out pointer was overwritten (with a packet or null)
    Bytes packet;        // L + 4 bytes
};

Encoded encode(const hci_command_node_t *node) {
    uint8_t untouched = 0;
    uint8_t *p = &untouched;  // the encoder must store a packet or null
    Encoded e;
    e.len = hci_struct_to_stream(node, &p);
    e.nulled = p != &untouched;
    e.made = e.nulled && p != nullptr;
    if (e.made) {
        e.packet.assign(p, p + e.len + 4);
        mem_frees(p);
    }
    return e;
}

size_t error_lines() {
    size_t n = 0;
    for (const auto &l : LogCapture::snapshot()) n += l.level == BT_LOG_LEVEL_ERROR;
    return n;
}

void expect_core_packets() {
    for (const auto &row : hci_cases::command_rows()) {
        SCOPED_TRACE(row.what);
        const Node node = node_of(row);
        LogCapture::clear();
        const Encoded e = encode(node.get());
        ASSERT_TRUE(e.made);
        EXPECT_EQ(hex(e.packet), hex(row.packet));
        EXPECT_EQ(e.len, row.packet.size() - 4);
        EXPECT_EQ(hci_get_struct_to_stream_len(node.get()), e.len);
        EXPECT_EQ(error_lines(), 0u) << LogCapture::all();

        // The packet read back in Core order gives the structure again.
        const std::span<const uint8_t> params(e.packet.data() + 4, e.packet.size() - 4);
        const std::optional<Bytes> back = row.read_back(params);
        ASSERT_TRUE(back.has_value()) << "the parameters do not hold the command's fields";
        EXPECT_EQ(row.names(*back), row.names(row.structure));
        EXPECT_EQ(hex(*back), hex(row.structure));
    }
}

TEST(HciStructToStream, CommandsBecomeTheirCorePackets) {
    LogCapture capture;
    expect_core_packets();
}

// The alignment switch belongs to the record codec; command structures are
// naturally aligned in every build.
TEST(HciStructToStream, OneByteAlignmentSwitchChangesNoPacket) {
    LogCapture capture;
    g_config_align_onebyte = 1;
    expect_core_packets();
    g_config_align_onebyte = 0;
}

TEST(HciStructToStream, EachRuleTakesItsSmallestStructureAndNoLess) {
    LogCapture capture;
    for (const auto &row : hci_cases::bound_rows()) {
        SCOPED_TRACE(row.what);
        const Encoded fits = encode(Node(row.opcode, row.structure).get());
        ASSERT_TRUE(fits.made);
        EXPECT_EQ(fits.len, row.len);
        EXPECT_EQ(fits.packet.size(), row.len + 4u);
        EXPECT_EQ(fits.packet[3], row.len);

        const Bytes one_less(row.structure.begin(), row.structure.end() - 1);
        LogCapture::clear();
        const Encoded refused = encode(Node(row.opcode, one_less).get());
        EXPECT_FALSE(refused.made);
        EXPECT_TRUE(refused.nulled);
        EXPECT_EQ(refused.len, 0);
        EXPECT_EQ(error_lines(), 1u) << LogCapture::all();
    }
}

TEST(HciStructToStream, RefusedNodesMakeNoPacket) {
    LogCapture capture;
    for (const auto &row : hci_cases::refusal_rows()) {
        SCOPED_TRACE(row.what);
        const Node node = row.has_structure ? Node(row.opcode, row.structure) : Node(row.opcode, row.plen);
        LogCapture::clear();
        const Encoded e = encode(node.get());
        EXPECT_FALSE(e.made);
        EXPECT_TRUE(e.nulled);
        EXPECT_EQ(e.len, 0);
        EXPECT_EQ(error_lines(), 1u) << LogCapture::all();
        EXPECT_EQ(hci_get_struct_to_stream_len(node.get()), 0);
        uint8_t dest[300];
        std::memset(dest, 0x5A, sizeof(dest));
        EXPECT_EQ(hci_struct_to_stream_data(node.get(), dest, 0), -1);
        EXPECT_EQ(dest[0], 0x5A);
    }

    // The first row: Disconnect with S = 0.
    const auto &disconnect = hci_cases::refusal_rows().front();
    LogCapture::clear();
    encode(Node(disconnect.opcode, disconnect.structure).get());
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "[HCI][STRUCT_TO_STREAM] OPCODE=0x406 plen(0) error\n"))
        << LogCapture::all();
}

// The packing step alone writes exactly L bytes, and only for the node's L.
TEST(HciStructToStream, PackingNeedsTheNodesLength) {
    const auto &row = hci_cases::command_rows().front();
    const Node node = node_of(row);
    const uint16_t len = hci_get_struct_to_stream_len(node.get());
    ASSERT_EQ(len, row.packet.size() - 4);

    Bytes dest(len + 1, 0x5A);
    EXPECT_EQ(hci_struct_to_stream_data(node.get(), dest.data(), len), 0);
    EXPECT_EQ(Bytes(dest.begin(), dest.end() - 1), Bytes(row.packet.begin() + 4, row.packet.end()));
    EXPECT_EQ(dest.back(), 0x5A);

    Bytes other(len + 1, 0x5A);
    EXPECT_EQ(hci_struct_to_stream_data(node.get(), other.data(), uint16_t(len + 1)), -1);
    EXPECT_EQ(other, Bytes(len + 1, 0x5A));

    uint8_t *p = other.data();
    EXPECT_EQ(hci_struct_to_stream(nullptr, &p), 0);
    EXPECT_EQ(p, nullptr);
}

}  // namespace
