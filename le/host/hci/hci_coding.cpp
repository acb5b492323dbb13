// The LE sub-event programs and their interpreter. A program is a bit
// stream (least significant bit of each byte first) of items, each opening
// with a 2-bit operation:
//   0            end of the program, or of one array element
//   1 + 2 bits   1 u8, 2 u16 (aligned to 2 in the record), 3 u32 (aligned
//                to 4), 0 array: a u8 count, then the element's items up to
//                the next 0, count times, each element aligned to its
//                largest fixed item; the array ends the program
//   2 + 4 bits   n > 0: n + 1 raw bytes; 0: variable tail (every remaining
//                byte; in the record a u8 length and the bytes)
//   3 + 8 bits   n raw bytes
// Raw bytes and u8 are never aligned. Before every item the source must hold
// the item's bytes, or the run stops and what was produced stands.
#include "hci/hci_coding.h"

#include <cstring>

namespace le {

// Programs of the LE sub-events 0x01-0x14 (indices 65-84); index 0-64 share
// the empty program at offset 0.
const uint8_t hci_table_coding_event[60] = {
    0x00,                          // the empty program of indices 0-64
    0x95, 0x55, 0x56, 0x66, 0x16,  // 0x01 Connection Complete: u8 u16 u8 u8 6 raw u16 u16 u16 u8
    0x25, 0x00,                    // 0x02 Advertising Report: u8 tail
    0x95, 0x99, 0x09,              // 0x03 Connection Update Complete: u8 u16 u16 u16 u16
    0x95, 0x1E,                    // 0x04 Read Remote Features Complete: u8 u16 8 raw
    0xE9, 0x25,                    // 0x05 Long Term Key Request: u16 8 raw u16
    0x99, 0x99, 0x09,              // 0x06 Remote Connection Parameter Request: u16 u16 u16 u16 u16
    0x99, 0x99, 0x09,              // 0x07 Data Length Change: u16 u16 u16 u16 u16
    0x35, 0x10,                    // 0x08 Read Local P-256 Public Key Complete: u8 64 raw
    0x35, 0x08,                    // 0x09 Generate DHKey Complete: u8 32 raw
    0x95, 0x55, 0x96, 0x65, 0x65,
    0x66, 0x01,                    // 0x0A Enhanced Connection Complete: u8 u16 u8 u8 6 raw 6 raw 6 raw u16 u16 u16 u8
    0x51, 0x65, 0x95, 0x55, 0x00,  // 0x0B Directed Advertising Report: array{ u8 u8 6 raw u8 6 raw u8 }
    0x95, 0x55, 0x00,              // 0x0C PHY Update Complete: u8 u16 u8 u8
    0x25, 0x00,                    // 0x0D Extended Advertising Report: u8 tail
    0x95, 0x55, 0x56, 0x65, 0x01,  // 0x0E Periodic Advertising Sync Established: u8 u16 u8 u8 6 raw u8 u16 u8
    0x59, 0x55, 0x25, 0x00,        // 0x0F Periodic Advertising Report: u16 u8 u8 u8 u8 tail
    0x09,                          // 0x10 Periodic Advertising Sync Lost: u16
    0x00,                          // 0x11 Scan Timeout: no parameters
    0x55, 0x59, 0x00,              // 0x12 Advertising Set Terminated: u8 u8 u16 u8
    0x55, 0x16,                    // 0x13 Scan Request Received: u8 u8 6 raw
    0x59, 0x00,                    // 0x14 Channel Selection Algorithm: u16 u8
};
const uint8_t hci_table_codingoff_event[85] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0, 0,
    0, 0, 0, 0, 0, 0, 0, 1, 6, 8, 11, 13, 15, 18, 21, 23, 25, 32, 37, 40, 42, 47, 51, 52, 53, 56, 58,
};

const uint8_t *hci_coding_program(uint8_t index) {
    if (index >= sizeof hci_table_codingoff_event) return nullptr;
    return hci_table_coding_event + hci_table_codingoff_event[index];
}

bool hci_coding_program_empty(const uint8_t *program) { return program != nullptr && (program[0] & 0x03) == 0; }

uint8_t hci_coding_get_bits(hci_coding_reader_t *r, uint8_t n) {
    unsigned v = 0;
    for (uint8_t i = 0; i < n; ++i) {
        v |= unsigned((*r->p >> r->bit) & 1u) << i;
        if (++r->bit == 8) {
            r->bit = 0;
            ++r->p;
        }
    }
    return uint8_t(v);
}

namespace {

enum Op : uint8_t { kEnd = 0, kNumber = 1, kRawShort = 2, kRawLong = 3 };

// One item of a program, read from the bit stream.
struct Item {
    Op op;
    uint8_t arg;  // number size code, short raw code, or long raw count
};

Item next_item(hci_coding_reader_t *r) {
    Item it{Op(hci_coding_get_bits(r, 2)), 0};
    switch (it.op) {
        case kNumber: it.arg = hci_coding_get_bits(r, 2); break;
        case kRawShort: it.arg = hci_coding_get_bits(r, 4); break;
        case kRawLong: it.arg = hci_coding_get_bits(r, 8); break;
        case kEnd: break;
    }
    return it;
}

constexpr uint8_t number_size(uint8_t code) { return code == 1 ? 1 : code == 2 ? 2 : 4; }

size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// The walk shared by the three entry points. The packed side is the wire,
// the aligned side the record; which one is the source depends on the
// direction. With counting set nothing is written.
class Walk {
 public:
    Walk(const uint8_t *src, const uint8_t *src_end, uint8_t *dst, bool encode, bool counting)
        : src_(src), src_end_(src_end), dst_(dst), encode_(encode), counting_(counting) {}

    void run(const uint8_t *program) {
        hci_coding_reader_t r{program, 0};
        for (;;) {
            const Item it = next_item(&r);
            if (it.op == kEnd) return;
            if (it.op == kNumber && it.arg == 0) {
                array(r);
                return;
            }
            if (!item(it)) return;
        }
    }

    size_t written() const { return out_; }
    size_t reserved() const { return reserve_; }
    size_t consumed() const { return in_; }

 private:
    size_t src_left() const { return size_t(src_end_ - src_) - in_; }

    // Aligns the record side to a.
    void align(size_t a) {
        if (encode_) {
            in_ = align_up(in_, a);
            if (in_ > size_t(src_end_ - src_)) in_ = size_t(src_end_ - src_);
        } else {
            const size_t to = align_up(out_, a);
            if (!counting_) std::memset(dst_ + out_, 0, to - out_);
            reserve_ += to - out_;
            out_ = to;
        }
    }

    bool copy(size_t n) {
        if (src_left() < n) return false;
        if (!counting_) std::memcpy(dst_ + out_, src_ + in_, n);
        in_ += n;
        out_ += n;
        reserve_ += n;
        return true;
    }

    bool item(const Item &it) {
        switch (it.op) {
            case kNumber: {
                const uint8_t size = number_size(it.arg);
                align(size);
                if (src_left() < size) return false;
                if (!counting_) hci_coding_endian(dst_ + out_, src_ + in_, size);
                in_ += size;
                out_ += size;
                reserve_ += size;
                return true;
            }
            case kRawShort:
                if (it.arg > 0) return copy(size_t(it.arg) + 1);
                return tail();
            case kRawLong: return copy(it.arg);
            case kEnd: return true;
        }
        return false;
    }

    // Decoding: every remaining source byte, behind a u8 length. Encoding:
    // the bytes behind the record's length byte, without it.
    bool tail() {
        if (encode_) {
            if (src_left() < 1) return false;
            const uint8_t n = src_[in_];
            ++in_;
            return copy(n);
        }
        size_t n = src_left();
        if (n > 255) n = 255;
        if (!counting_) dst_[out_] = uint8_t(n);
        ++out_;
        reserve_ += 1;
        ++reserve_;  // the length function reserves 2 + n
        return copy(n);
    }

    void array(hci_coding_reader_t r) {
        if (src_left() < 1) return;
        const uint8_t count = src_[in_];
        if (!counting_) dst_[out_] = count;
        ++in_;
        ++out_;
        ++reserve_;
        if (count == 0) return;
        const uint8_t a = hci_coding_get_max_ele(r);
        align(a);
        for (unsigned i = 0; i < count; ++i) {
            hci_coding_reader_t e = r;
            for (;;) {
                const Item it = next_item(&e);
                if (it.op == kEnd) break;
                if (it.op == kNumber && it.arg == 0) return;  // arrays do not nest
                if (!item(it)) return;
            }
            align(a);
        }
    }

    const uint8_t *src_;
    const uint8_t *src_end_;
    uint8_t *dst_;
    bool encode_;
    bool counting_;
    size_t in_ = 0;
    size_t out_ = 0;
    size_t reserve_ = 0;
};

}  // namespace

uint8_t hci_coding_get_max_ele(hci_coding_reader_t r) {
    uint8_t a = 1;
    for (;;) {
        const Item it = next_item(&r);
        if (it.op == kEnd) return a;
        if (it.op == kNumber && it.arg != 0) {
            const uint8_t size = number_size(it.arg);
            if (size > a) a = size;
        } else if (it.op == kNumber) {
            return a;
        }
    }
}

void hci_coding_endian(uint8_t *dst, const uint8_t *src, uint8_t size) { std::memcpy(dst, src, size); }

uint32_t hci_coding_len(const uint8_t *src, const uint8_t *src_end, const uint8_t *program, uint8_t mode) {
    if (src == nullptr || src_end < src || program == nullptr) return 0;
    Walk w(src, src_end, nullptr, (mode & kCodingEncode) != 0, true);
    w.run(program);
    if (mode & kCodingCountSource) return uint32_t(w.consumed());
    return uint32_t((mode & kCodingEncode) ? w.written() : w.reserved());
}

uint32_t hci_coding(const uint8_t *src, const uint8_t *src_end, uint8_t *dst, const uint8_t *program, uint8_t mode) {
    if (src == nullptr || src_end < src || dst == nullptr || program == nullptr) return 0;
    Walk w(src, src_end, dst, (mode & kCodingEncode) != 0, false);
    w.run(program);
    return uint32_t(w.written());
}

}  // namespace le
