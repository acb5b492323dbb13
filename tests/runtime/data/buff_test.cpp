// Packet buffers: layout at creation, size limits, moving the data start,
// copies, and the global_ram names over them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/bth_conf.h"
#include "os/btos.h"
#include "data/buff.h"
#include "data/global_ram.h"

namespace {

struct BuffFree {
    void operator()(buff_t *b) const { btos_free(b); }
};
using Buff = std::unique_ptr<buff_t, BuffFree>;

TEST(Buff, LayoutAtCreation) {
    struct Case {
        uint16_t capacity, headroom, end, offset;
        uint8_t kind;
    };
    const Case cases[] = {
        {100, 12, 104, 16, 3},
        {10, 4, 14, 8, 0},
        {8, 8, 12, 12, 3},
        {0, 0, 4, 4, 0},
    };
    for (const Case &c : cases) {
        Buff b(_buff_new(c.capacity, c.headroom));
        ASSERT_NE(b, nullptr) << c.capacity;
        EXPECT_EQ(b->end, c.end);
        EXPECT_EQ(b->offset, c.offset);
        EXPECT_EQ(buff_len(b.get()), c.capacity - c.headroom);
        if (c.capacity > 0) {
            EXPECT_EQ(*buff_kind(b.get()), c.kind);
        }
        EXPECT_EQ(buff_data(b.get()), reinterpret_cast<uint8_t *>(b.get()) + 8 + c.headroom);
    }
}

TEST(Buff, MovingTheDataStart) {
    Buff b(_buff_new(100, 12));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(buff_res(b.get(), -5), 1);
    EXPECT_EQ(b->offset, 11);
    EXPECT_EQ(buff_len(b.get()), 93);
    EXPECT_EQ(buff_res(b.get(), 94), 0) << "11 + 94 > 104";
    EXPECT_EQ(b->offset, 11);
    EXPECT_EQ(buff_res(b.get(), 93), 1);
    EXPECT_EQ(buff_len(b.get()), 0);

    // Back past the start of the block is refused as well: the offset would
    // wrap to a huge u16 and the data would lie outside the block.
    EXPECT_EQ(buff_res(b.get(), -104), 1);
    EXPECT_EQ(b->offset, 0);
    EXPECT_EQ(buff_res(b.get(), -1), 0);
    EXPECT_EQ(b->offset, 0);
    EXPECT_EQ(buff_res(nullptr, 1), 0);
}

TEST(Buff, SizeLimits) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(_buff_new(65528, 0), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[BUFF_NEW]size_cpy=65528, off=0, total_size=65536 too long"), std::string::npos) << out;
    Buff big(_buff_new(65527, 0));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->end, 65531);

    // The second entry has no switch limit, but a block beyond 65535 bytes
    // cannot be described by the u16 header.
    EXPECT_EQ(_buff_new_s(65528, 0), nullptr);
    EXPECT_EQ(_buff_new_s(65535, 0), nullptr);
    Buff s(_buff_new_s(65527, 20));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(buff_len(s.get()), 65507);

    // Head room larger than the capacity would put the data past the block.
    EXPECT_EQ(_buff_new(10, 11), nullptr);
    EXPECT_EQ(_buff_new_s(10, 11), nullptr);

    const uint32_t saved = g_buff_new_max_len;
    g_buff_new_max_len = 108;
    testing::internal::CaptureStdout();
    EXPECT_EQ(_buff_new(101, 0), nullptr);
    testing::internal::GetCapturedStdout();
    Buff fits(_buff_new(100, 0));
    EXPECT_NE(fits, nullptr);
    Buff unlimited(_buff_new_s(1000, 0));
    EXPECT_NE(unlimited, nullptr);
    g_buff_new_max_len = saved;
}

TEST(Buff, CopyIsTheWholeBlock) {
    Buff b(_buff_new(40, 12));
    ASSERT_NE(b, nullptr);
    std::memset(buff_data(b.get()), 0x5A, buff_len(b.get()));
    ASSERT_EQ(buff_res(b.get(), -4), 1);
    std::memcpy(buff_data(b.get()), "HDR!", 4);
    Buff c(buff_copy(b.get()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::memcmp(c.get(), b.get(), 48), 0);
    EXPECT_EQ(c->offset, b->offset);
    EXPECT_EQ(buff_copy(nullptr), nullptr);
}

TEST(GlobalRam, BufferAndMemoryNames) {
    Buff p(pri_buf_new_func(30, 12, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*buff_kind(p.get()), 1);
    // A buffer of capacity 0 has no kind byte; setting one must not write past it.
    Buff empty(pri_buf_new_func(0, 0, 1));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(buff_len(empty.get()), 0);

    auto *z = static_cast<uint8_t *>(new0fun(32));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
    mem_frees(z);
    buff_free_func(buff_new_func(16, 0));
    buff_free_func(buff_new_s_func(16, 0));
    EXPECT_EQ(is_bth_with_smart_wear(), 1);
}

}  // namespace
