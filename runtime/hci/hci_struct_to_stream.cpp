// LE HCI command encoder. One table of rules says, per opcode, how the
// parameter length follows from the structure and which structure bytes make
// up the packet; every length, copy and bounds check is one walk over a rule.
#include "hci/hci_struct_to_stream.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <optional>
#include <span>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "os/bt_log.h"

// Multi-byte values are copied from the structure as they lie in memory and
// must leave least significant byte first.
static_assert(std::endian::native == std::endian::little, "the encoder copies host-order values as wire order");

namespace {

using runtime::ByteReader;
using runtime::ByteWriter;

constexpr uint8_t kH4Command = 0x01;
constexpr size_t kHeader = 4;
constexpr uint16_t kMaxParamLen = 255;

// Structure bytes [from, from + count) go to the packet next. kRest: the bytes
// still missing to L.
constexpr uint8_t kRest = 0xFF;
struct Piece {
    uint8_t from;
    uint8_t count;  // 0 ends a list
};

// Elements counted by the structure byte B[count_at]: element i starts at
// from + i * stride; parts are relative to its start.
struct Group {
    uint8_t count_at;
    uint8_t from;
    uint8_t stride;  // 0: the rule has no group
    Piece parts[2];
};

// L = S - minus for rules without a group; with a group, L is the head's
// bytes plus the count times an element's bytes. Packing: the head pieces,
// then every element; rules whose pieces cover fewer than L bytes (fixed
// layouts in a larger structure) end in zeros.
struct Rule {
    uint16_t opcode;
    uint8_t minus;
    Piece head[3];
    Group group;
};

// Sorted by opcode. Structures as the LE host declares them; the comments
// give the gaps each rule drops.
constexpr Rule kRules[] = {
    {0x0403, 1, {{0, kRest}}, {}},                       // Periodic Inquiry Mode
    {0x0405, 1, {{0, kRest}}, {}},                       // Create Connection
    {0x0406, 1, {{0, kRest}}, {}},                       // Disconnect
    {0x0413, 1, {{0, kRest}}, {}},                       // Set Connection Encryption
    {0x041C, 1, {{0, kRest}}, {}},                       // Read Remote Extended Features
    {0x0428, 3, {{0, 2}, {4, 13}, {18, kRest}}, {}},     // Setup Synchronous Connection: gaps 2-3, 17
    {0x0429, 3, {{0, 6}, {8, 13}, {22, kRest}}, {}},     // Accept Synchronous Connection Request: 6-7, 21
    {0x042E, 2, {{0, 6}, {8, kRest}}, {}},               // User Passkey Request Reply: 6-7
    {0x043D, 5, {{0, 2}, {4, 22}, {28, kRest}}, {}},     // Enhanced Setup Synchronous Connection: 2-3, 26-27
    {0x043E, 5, {{0, 6}, {8, 22}, {32, kRest}}, {}},     // Enhanced Accept Synchronous Connection: 6-7, 30-31
    {0x043F, 1, {{0, 7}, {8, kRest}}, {}},               // Truncated Page: 7
    {0x0441, 1, {{0, 3}, {4, kRest}}, {}},               // Set Connectionless Peripheral Broadcast: 3
    {0x0810, 3, {{0, 5}, {8, kRest}}, {}},               // Flow Specification: 5-7
    {0x0C2D, 1, {{0, kRest}}, {}},                       // Read Transmit Power Level
    {0x0C33, 1, {{0, 3}, {4, kRest}}, {}},               // Host Buffer Size: 3
    {0x0C35, 0, {{0, 1}}, {0, 2, 4, {{0, 4}}}},          // Host Number Of Completed Packets: 1
    {0x0C5F, 1, {{0, kRest}}, {}},                       // Enhanced Flush
    {0x0C68, 1, {{0, kRest}}, {}},                       // Read Enhanced Transmit Power Level
    {0x0C6E, 2, {{0, 1}, {2, kRest}}, {}},               // Set MWS Channel Parameters: 1
    {0x0C6F, 0, {{0, 7}}, {6, 8, 3, {{0, 3}}}},          // Set External Frame Configuration: 7
    {0x0C71, 3, {{0, 1}, {4, 4}, {8, 4}}, {}},           // Set MWS Transport Layer: 1-3
    {0x0C72, 0, {{0, 1}}, {0, 2, 4, {{0, 4}}}},          // Set MWS Scan Frequency Table: 1
    {0x0C73, 0, {{0, 2}}, {1, 2, 3, {{0, 3}}}},          // Set MWS_PATTERN Configuration: B[1] intervals of 3
    {0x0C76, 0, {{0, 3}}, {2, 3, 1, {{0, 1}}}},          // Set Connectionless Peripheral Broadcast Data
    {0x0C78, 3, {{0, kRest}}, {}},                       // Write Synchronization Train Parameters
    {0x2006, 1, {{0, kRest}}, {}},                       // LE Set Advertising Parameters
    {0x200B, 1, {{0, 1}, {2, kRest}}, {}},               // LE Set Scan Parameters: 1
    {0x200D, 1, {{0, 13}, {14, kRest}}, {}},             // LE Create Connection: 13
    {0x2021, 1, {{0, kRest}}, {}},                       // LE Remote Conn. Param. Request Negative Reply
    {0x2032, 1, {{0, 5}, {6, 2}}, {}},                   // LE Set PHY: 5
    {0x2036, 1, {{0, 1}, {2, kRest}}, {}},               // LE Set Extended Advertising Parameters: 1
    {0x2037, 0, {{0, 4}}, {3, 4, 1, {{0, 1}}}},          // LE Set Extended Advertising Data
    {0x2038, 0, {{0, 4}}, {3, 4, 1, {{0, 1}}}},          // LE Set Extended Scan Response Data
    {0x2039, 0, {{0, 2}}, {1, 2, 6, {{0, 1}, {2, 3}}}},  // LE Set Extended Advertising Enable: 1, 5 of each set
    {0x203E, 1, {{0, 1}, {2, kRest}}, {}},               // LE Set Periodic Advertising Parameters: 1
    {0x2044, 2, {{0, 9}, {10, kRest}}, {}},              // LE Periodic Advertising Create Sync: 9
};
constexpr Rule kDefaultRule = {0, 0, {{0, kRest}}, {}};

constexpr bool sorted_by_opcode() {
    for (size_t i = 1; i < std::size(kRules); ++i)
        if (kRules[i - 1].opcode >= kRules[i].opcode) return false;
    return true;
}
static_assert(sorted_by_opcode(), "kRules is searched by opcode");
static_assert(std::size(kRules) == 36, "the commands whose structure is not sent as it lies");

// A rule with a group has a head of fixed pieces: its length is their sum.
constexpr bool group_heads_fixed() {
    for (const Rule &r : kRules)
        for (const Piece &p : r.head)
            if (r.group.stride != 0 && p.count == kRest) return false;
    return true;
}
static_assert(group_heads_fixed(), "a counted rule has no head piece of the rest");

// Opcodes below this one (link control, link policy, controller and
// baseband, informational) are packed by hci_struct_to_stream_data_part1.
constexpr uint16_t kFirstPart2Opcode = 0x2000;

const Rule *special_rule(uint16_t opcode) {
    const Rule *end = std::end(kRules);
    const Rule *r = std::lower_bound(std::begin(kRules), end, opcode,
                                     [](const Rule &rule, uint16_t op) { return rule.opcode < op; });
    return (r != end && r->opcode == opcode) ? r : nullptr;
}

const Rule &rule_for(uint16_t opcode) {
    const Rule *r = special_rule(opcode);
    return r != nullptr ? *r : kDefaultRule;
}

// The structure as far as it may be read: none without a parameter pointer.
std::span<const uint8_t> structure_of(const hci_command_node_t &node) {
    if (node.params == nullptr) return {};
    return {static_cast<const uint8_t *>(node.params), node.plen};
}

size_t group_element_bytes(const Group &g) {
    size_t n = 0;
    for (const Piece &p : g.parts) n += p.count;
    return n;
}

// Calls copy(from, count) for every run of structure bytes the rule puts in
// a packet of len parameter bytes, in packet order; stops at the first false.
// Returns the bytes covered, or nothing when a run is refused or the pieces
// need more than len.
template <typename Copy>
std::optional<size_t> walk(const Rule &rule, std::span<const uint8_t> s, size_t len, Copy copy) {
    size_t written = 0;
    for (const Piece &p : rule.head) {
        if (p.count == 0) break;
        size_t count = p.count;
        if (p.count == kRest) {
            if (len < written) return std::nullopt;
            count = len - written;
        }
        if (!copy(p.from, count)) return std::nullopt;
        written += count;
    }
    const Group &g = rule.group;
    if (g.stride != 0) {
        ByteReader r(s);
        uint8_t n = 0;
        if (!r.skip(g.count_at) || !r.u8(n)) return std::nullopt;
        const size_t element = group_element_bytes(g);
        if (g.parts[0].from == 0 && element == g.stride) {
            // Elements back to back: one run.
            if (!copy(g.from, n * element)) return std::nullopt;
            written += n * element;
        } else {
            for (size_t i = 0; i < n; ++i) {
                for (const Piece &p : g.parts) {
                    if (p.count == 0) break;
                    if (!copy(g.from + i * g.stride + p.from, p.count)) return std::nullopt;
                    written += p.count;
                }
            }
        }
    }
    if (written > len) return std::nullopt;
    return written;
}

// L of a node under its rule, when every byte the rule reads lies inside the
// structure and L fits the header byte.
std::optional<uint16_t> plan(const Rule &rule, const hci_command_node_t &node) {
    const std::span<const uint8_t> s = structure_of(node);
    if (node.params == nullptr && node.plen != 0) return std::nullopt;
    long len = 0;
    if (rule.group.stride != 0) {
        ByteReader r(s);
        uint8_t count = 0;
        if (!r.skip(rule.group.count_at) || !r.u8(count)) return std::nullopt;
        for (const Piece &p : rule.head) len += p.count;
        len += long(count) * long(group_element_bytes(rule.group));
    } else {
        len = long(node.plen) - long(rule.minus);
    }
    if (len < 0 || len > kMaxParamLen) return std::nullopt;
    auto inside = [&s](size_t from, size_t count) { return count == 0 || from + count <= s.size(); };
    if (!walk(rule, s, size_t(len), inside)) return std::nullopt;
    return uint16_t(len);
}

// Packs the parameters into out, which holds exactly L bytes.
bool pack(const Rule &rule, const hci_command_node_t &node, std::span<uint8_t> out) {
    const std::span<const uint8_t> s = structure_of(node);
    ByteWriter w(out);
    auto copy = [&s, &w](size_t from, size_t count) {
        if (count == 0) return true;
        ByteReader r(s);
        std::span<const uint8_t> run;
        return r.skip(from) && r.view(count, run) && w.bytes(run);
    };
    if (!walk(rule, s, out.size(), copy)) return false;
    return w.zeros(w.room());
}

void log_refused(const hci_command_node_t &node) {
    BT_LOGE("[HCI][STRUCT_TO_STREAM] OPCODE=0x%x plen(%u) error\n", unsigned(node.opcode), unsigned(node.plen));
}

// Shared by the two packing parts: the node's rule into dest, which must be
// exactly L bytes.
int pack_into(const Rule &rule, const hci_command_node_t &node, uint8_t *dest, uint16_t len) {
    const std::optional<uint16_t> l = plan(rule, node);
    if (!l || *l != len || (dest == nullptr && len != 0)) return -1;
    return pack(rule, node, {dest, len}) ? 0 : -1;
}

}  // namespace

extern "C" {

int hci_get_struct_to_stream_len_part(const hci_command_node_t *node, uint16_t *len) {
    if (node == nullptr || len == nullptr) return -1;
    const std::optional<uint16_t> l = plan(rule_for(node->opcode), *node);
    if (!l) return -1;
    *len = *l;
    return 0;
}

int hci_struct_to_stream_data_part1(const hci_command_node_t *node, uint8_t *dest, uint16_t len) {
    if (node == nullptr) return -1;
    const Rule *rule = special_rule(node->opcode);
    if (node->opcode >= kFirstPart2Opcode || rule == nullptr) return 1;
    return pack_into(*rule, *node, dest, len);
}

int hci_struct_to_stream_data_part2(const hci_command_node_t *node, uint8_t *dest, uint16_t len) {
    if (node == nullptr) return -1;
    const Rule *rule = special_rule(node->opcode);
    if (node->opcode < kFirstPart2Opcode && rule != nullptr) return 1;
    return pack_into(rule != nullptr ? *rule : kDefaultRule, *node, dest, len);
}

uint16_t hci_get_struct_to_stream_len(const hci_command_node_t *node) {
    uint16_t len = 0;
    return hci_get_struct_to_stream_len_part(node, &len) == 0 ? len : 0;
}

int hci_struct_to_stream_data(const hci_command_node_t *node, uint8_t *dest, uint16_t len) {
    const int done = hci_struct_to_stream_data_part1(node, dest, len);
    return done != 1 ? done : hci_struct_to_stream_data_part2(node, dest, len);
}

uint16_t hci_struct_to_stream(const hci_command_node_t *node, uint8_t **packet) {
    if (packet == nullptr) return 0;
    *packet = nullptr;
    if (node == nullptr) return 0;
    uint16_t len = 0;
    if (hci_get_struct_to_stream_len_part(node, &len) != 0) {
        log_refused(*node);
        return 0;
    }
    const uint32_t size = uint32_t(len) + kHeader;
    auto *p = static_cast<uint8_t *>(mem_news(size));
    if (p == nullptr) {
        BT_LOGE("[HCI][STRUCT_TO_STREAM] OPCODE=0x%x no memory for %u bytes\n", unsigned(node->opcode), unsigned(size));
        return 0;
    }
    ByteWriter zero({p, size});
    ByteWriter w({p, size});
    const bool header = zero.zeros(size) && w.u8(kH4Command) && w.u16le(node->opcode) && w.u8(uint8_t(len));
    if (!header || hci_struct_to_stream_data(node, p + kHeader, len) != 0) {
        // Not reached: the length step has checked every read.
        mem_frees(p);
        log_refused(*node);
        return 0;
    }
    *packet = p;
    return len;
}

}  // extern "C"
