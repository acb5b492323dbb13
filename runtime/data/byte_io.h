// Little-endian readers and writers over bounded spans: every decoder of
// controller, peer or file bytes reads through ByteReader, every encoder writes
// through ByteWriter. Nothing casts a byte pointer to a wider type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace runtime {

class ByteReader {
 public:
    explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

    // Each read returns false, and consumes nothing, when too few bytes are left.
    bool u8(uint8_t &v) { return read_le(v); }
    bool u16le(uint16_t &v) { return read_le(v); }
    bool u24le(uint32_t &v) {
        if (left() < 3) return false;
        v = uint32_t(in_[pos_]) | uint32_t(in_[pos_ + 1]) << 8 | uint32_t(in_[pos_ + 2]) << 16;
        pos_ += 3;
        return true;
    }
    bool u32le(uint32_t &v) { return read_le(v); }
    bool u64le(uint64_t &v) { return read_le(v); }
    bool bytes(std::span<uint8_t> out) {
        if (left() < out.size()) return false;
        if (!out.empty()) std::memcpy(out.data(), in_.data() + pos_, out.size());
        pos_ += out.size();
        return true;
    }
    // A view of the next n bytes, consumed; false when fewer are left.
    bool view(size_t n, std::span<const uint8_t> &out) {
        if (left() < n) return false;
        out = in_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    bool skip(size_t n) {
        if (left() < n) return false;
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> rest() const { return in_.subspan(pos_); }
    size_t left() const { return in_.size() - pos_; }
    size_t pos() const { return pos_; }

 private:
    template <typename T>
    bool read_le(T &v) {
        if (left() < sizeof(T)) return false;
        T out = 0;
        for (size_t i = 0; i < sizeof(T); ++i) out |= T(T(in_[pos_ + i]) << (8 * i));
        v = out;
        pos_ += sizeof(T);
        return true;
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

class ByteWriter {
 public:
    explicit ByteWriter(std::span<uint8_t> out) : out_(out) {}

    // Each write returns false, and writes nothing, when the room is too small.
    bool u8(uint8_t v) { return write_le(v); }
    bool u16le(uint16_t v) { return write_le(v); }
    bool u24le(uint32_t v) {
        if (room() < 3) return false;
        for (size_t i = 0; i < 3; ++i) out_[pos_ + i] = uint8_t(v >> (8 * i));
        pos_ += 3;
        return true;
    }
    bool u32le(uint32_t v) { return write_le(v); }
    bool u64le(uint64_t v) { return write_le(v); }
    bool bytes(std::span<const uint8_t> in) {
        if (room() < in.size()) return false;
        if (!in.empty()) std::memcpy(out_.data() + pos_, in.data(), in.size());
        pos_ += in.size();
        return true;
    }
    bool zeros(size_t n) {
        if (room() < n) return false;
        if (n) std::memset(out_.data() + pos_, 0, n);
        pos_ += n;
        return true;
    }
    size_t room() const { return out_.size() - pos_; }
    size_t size() const { return pos_; }
    std::span<uint8_t> written() const { return out_.first(pos_); }

 private:
    template <typename T>
    bool write_le(T v) {
        if (room() < sizeof(T)) return false;
        for (size_t i = 0; i < sizeof(T); ++i) out_[pos_ + i] = uint8_t(v >> (8 * i));
        pos_ += sizeof(T);
        return true;
    }

    std::span<uint8_t> out_;
    size_t pos_ = 0;
};

}  // namespace runtime
