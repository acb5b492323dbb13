// The LE sub-event programs: the layouts they give, alignment of array
// elements, early stops on short sources, and decode/encode round trips.
#include "hci/hci_coding.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Wire bytes of one full sub-event (tails and arrays with the given sizes).
struct Layout {
    uint8_t sub;
    size_t wire;    // packed bytes
    size_t record;  // aligned record bytes
};

// Full-length parameters: record sizes follow from the items' alignment.
const Layout kLayouts[] = {
    {0x01, 18, 19}, {0x03, 9, 10},  {0x04, 11, 12}, {0x05, 12, 12}, {0x06, 10, 10}, {0x07, 10, 10},
    {0x08, 65, 65}, {0x09, 33, 33}, {0x0A, 30, 31}, {0x0C, 5, 6},   {0x0E, 15, 17}, {0x10, 2, 2},
    {0x11, 0, 0},   {0x12, 5, 5},   {0x13, 8, 8},   {0x14, 3, 3},
};

Bytes decode(uint8_t sub, const Bytes &wire, uint32_t *reserved = nullptr) {
    const uint8_t *prog = le::hci_coding_program(uint8_t(0x40 + sub));
    const uint32_t n = le::hci_coding_len(wire.data(), wire.data() + wire.size(), prog, 0);
    if (reserved != nullptr) *reserved = n;
    Bytes rec(n + 8, 0xEE);
    const uint32_t w = le::hci_coding(wire.data(), wire.data() + wire.size(), rec.data(), prog, 0);
    EXPECT_LE(w, n) << "sub-event " << int(sub);
    EXPECT_EQ(rec[n], 0xEE) << "wrote past the computed size";
    rec.resize(w);
    return rec;
}

Bytes encode(uint8_t sub, const Bytes &rec) {
    const uint8_t *prog = le::hci_coding_program(uint8_t(0x40 + sub));
    Bytes wire(rec.size() + 8, 0);
    const uint32_t w = le::hci_coding(rec.data(), rec.data() + rec.size(), wire.data(), prog, le::kCodingEncode);
    wire.resize(w);
    return wire;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto &x : b) x = uint8_t(g());
    return b;
}

TEST(Coding, FixedLayoutsDecodeToAlignedRecordsAndEncodeBack) {
    for (const Layout &l : kLayouts) {
        const Bytes wire = random_bytes(l.wire, l.sub);
        const Bytes rec = decode(l.sub, wire);
        EXPECT_EQ(rec.size(), l.record) << "sub-event " << int(l.sub);
        EXPECT_EQ(encode(l.sub, rec), wire) << "sub-event " << int(l.sub);
    }
}

TEST(Coding, EnhancedConnectionCompleteIsTheElevenItemRecord) {
    Bytes wire = {0x00, 0x40, 0x00, 0x01, 0x01, 1,  2,  3,  4,    5,    6,    7,    8,    9,    10,
                  11,   12,   13,   14,   15,   16, 17, 18, 0x18, 0x00, 0x02, 0x00, 0x48, 0x00, 0x05};
    const Bytes rec = decode(0x0A, wire);
    ASSERT_EQ(rec.size(), 31u);
    EXPECT_EQ(rec[0], 0x00);                    // status
    EXPECT_EQ(rec[2] | (rec[3] << 8), 0x0040);  // handle, aligned
    EXPECT_EQ(rec[4], 0x01);                    // role
    EXPECT_EQ(rec[5], 0x01);                    // peer address type
    EXPECT_EQ(Bytes(rec.begin() + 6, rec.begin() + 24), Bytes(wire.begin() + 5, wire.begin() + 23));
    EXPECT_EQ(rec[24] | (rec[25] << 8), 0x0018);  // interval
    EXPECT_EQ(rec[26] | (rec[27] << 8), 0x0002);  // latency
    EXPECT_EQ(rec[28] | (rec[29] << 8), 0x0048);  // supervision timeout
    EXPECT_EQ(rec[30], 0x05);                     // clock accuracy
}

TEST(Coding, DirectedReportsAreAlignedElementsBehindTheCount) {
    Bytes wire = {2};
    for (int i = 0; i < 2; ++i) {
        const Bytes e = random_bytes(16, 100 + i);
        wire.insert(wire.end(), e.begin(), e.end());
    }
    const Bytes rec = decode(0x0B, wire);
    ASSERT_EQ(rec.size(), 33u);
    EXPECT_EQ(rec[0], 2);
    EXPECT_EQ(Bytes(rec.begin() + 1, rec.end()), Bytes(wire.begin() + 1, wire.end()));
    EXPECT_EQ(encode(0x0B, rec), wire);
}

TEST(Coding, VariableTailsKeepTheirLength) {
    for (uint8_t sub : {0x02, 0x0D}) {
        Bytes wire = {1};
        const Bytes reports = random_bytes(20, sub);
        wire.insert(wire.end(), reports.begin(), reports.end());
        uint32_t reserved = 0;
        const Bytes rec = decode(sub, wire, &reserved);
        ASSERT_EQ(rec.size(), 22u);
        EXPECT_EQ(reserved, 23u);  // the length function keeps one byte more for a tail
        EXPECT_EQ(rec[1], 20);
        EXPECT_EQ(encode(sub, rec), wire);
    }
    Bytes periodic = random_bytes(6 + 9, 7);
    const Bytes rec = decode(0x0F, periodic);
    ASSERT_EQ(rec.size(), 6u + 1 + 9);
    EXPECT_EQ(rec[6], 9);
    EXPECT_EQ(encode(0x0F, rec), periodic);
}

TEST(Coding, ShortSourceStopsAndKeepsWhatWasDecoded) {
    // Enhanced Connection Complete cut inside the peer address.
    const Bytes wire = {0x00, 0x40, 0x00, 0x01, 0x01, 1, 2, 3};
    const Bytes rec = decode(0x0A, wire);
    EXPECT_EQ(rec, (Bytes{0x00, 0x00, 0x40, 0x00, 0x01, 0x01}));
    // A count claiming more elements than the source holds.
    Bytes directed = {3};
    const Bytes one = random_bytes(16, 9);
    directed.insert(directed.end(), one.begin(), one.end());
    const Bytes d = decode(0x0B, directed);
    EXPECT_EQ(d.size(), 17u);
    // A count of zero ends at once; an empty source gives nothing.
    EXPECT_EQ(decode(0x0B, Bytes{0}), Bytes{0});
    EXPECT_TRUE(decode(0x01, Bytes{}).empty());
    EXPECT_EQ(le::hci_coding_len(nullptr, nullptr, le::hci_coding_program(0x41), 0), 0u);
}

TEST(Coding, SourceCountModeGivesTheBytesConsumed) {
    const Bytes wire = random_bytes(25, 3);  // 0x01 reads 18
    const uint8_t *prog = le::hci_coding_program(0x41);
    EXPECT_EQ(le::hci_coding_len(wire.data(), wire.data() + wire.size(), prog, le::kCodingCountSource), 18u);
}

}  // namespace
