// The codec tests declare each command structure and each event record as
// the LE host declares it: a plain struct, fields at natural alignment. Each
// struct lists its wire fields in the Core parameter order in
//
//   template <class F, class S> static void fields(F &f, S &s)
//
// calling f(name, field) for every field on the wire and f.derived(name,
// field) for a field that only the record has (a length the decoder counts).
// The visitors below walk that list to read a struct from wire bytes, write
// it back as wire bytes, and name its values for failure messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "data/byte_io.h"

namespace hci_cases {

using Bytes = std::vector<uint8_t>;

// The peer address of the fixtures, as it lies on the wire.
constexpr uint8_t kAddr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

template <class T>
Bytes bytes_of(const T &s) {
    const auto *p = reinterpret_cast<const uint8_t *>(&s);
    return Bytes(p, p + sizeof(T));
}

// "01 0b 20 07 ..." for failure messages.
inline std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : " %02x", unsigned(bytes[i]));
        out += buf;
    }
    return out;
}

// a = v for a byte-array field: set(s.bd_addr, {0x11, 0x22, ...}).
template <size_t N>
void set(uint8_t (&a)[N], const uint8_t (&v)[N]) {
    std::memcpy(a, v, N);
}

// Writes the wire fields in order, least significant byte first.
class FieldWriter {
 public:
    explicit FieldWriter(std::span<uint8_t> out) : w_(out) {}

    template <class T>
    void operator()(const char *, const T &v) {
        if constexpr (std::is_array_v<T>) {
            static_assert(std::is_same_v<std::remove_extent_t<T>, uint8_t>, "byte arrays only");
            ok_ = ok_ && w_.bytes(std::span<const uint8_t>(v));
        } else if constexpr (sizeof(T) == 1) {
            ok_ = ok_ && w_.u8(uint8_t(v));
        } else if constexpr (sizeof(T) == 2) {
            ok_ = ok_ && w_.u16le(uint16_t(v));
        } else {
            static_assert(sizeof(T) == 4, "u8, u16, u32 and byte arrays");
            ok_ = ok_ && w_.u32le(uint32_t(v));
        }
    }
    template <class T>
    void derived(const char *, const T &) {}

    bool ok() const { return ok_; }
    size_t size() const { return w_.size(); }

 private:
    runtime::ByteWriter w_;
    bool ok_ = true;
};

// Reads the wire fields in order; done() when every field was read and no
// byte is left over.
class FieldReader {
 public:
    explicit FieldReader(std::span<const uint8_t> in) : r_(in) {}

    template <class T>
    void operator()(const char *, T &v) {
        if constexpr (std::is_array_v<T>) {
            ok_ = ok_ && r_.bytes(std::span<uint8_t>(v));
        } else if constexpr (sizeof(T) == 1) {
            ok_ = ok_ && r_.u8(v);
        } else if constexpr (sizeof(T) == 2) {
            ok_ = ok_ && r_.u16le(v);
        } else {
            ok_ = ok_ && r_.u32le(v);
        }
    }
    template <class T>
    void derived(const char *, T &) {}

    bool done() const { return ok_ && r_.left() == 0; }

 private:
    runtime::ByteReader r_;
    bool ok_ = true;
};

// "name=value" for every field, derived ones included, in list order.
class FieldNamer {
 public:
    template <class T>
    void operator()(const char *name, const T &v) {
        add(name, v);
    }
    template <class T>
    void derived(const char *name, const T &v) {
        add(name, v);
    }
    const std::vector<std::string> &list() const { return list_; }

 private:
    template <class T>
    void add(const char *name, const T &v) {
        std::string text = std::string(name) + "=";
        char buf[16];
        if constexpr (std::is_array_v<T>) {
            for (size_t i = 0; i < std::extent_v<T>; ++i) {
                std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : " %02x", unsigned(v[i]));
                text += buf;
            }
        } else {
            std::snprintf(buf, sizeof(buf), "0x%0*x", int(2 * sizeof(T)), unsigned(v));
            text += buf;
        }
        list_.push_back(text);
    }

    std::vector<std::string> list_;
};

// The struct T held in bytes (at most sizeof(T) of them; the rest zero).
template <class T>
T struct_from(std::span<const uint8_t> bytes) {
    T s;
    std::memset(&s, 0, sizeof(T));
    if (!bytes.empty()) std::memcpy(&s, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
    return s;
}

template <class T>
std::vector<std::string> named_fields(std::span<const uint8_t> bytes) {
    T s = struct_from<T>(bytes);
    FieldNamer f;
    T::fields(f, s);
    return f.list();
}

// The wire bytes of the struct held in bytes; empty when a field does not fit
// max_len bytes.
template <class T>
Bytes wire_of(std::span<const uint8_t> bytes, size_t max_len = 255) {
    T s = struct_from<T>(bytes);
    Bytes out(max_len);
    FieldWriter f(out);
    T::fields(f, s);
    if (!f.ok()) return {};
    out.resize(f.size());
    return out;
}

}  // namespace hci_cases
