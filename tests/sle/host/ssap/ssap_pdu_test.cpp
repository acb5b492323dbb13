// The SLE UUID record against its wire form, and the two records that the
// SSAP layers hand each other, written field by field and read back at the
// offsets their readers use.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "nox_types.h"
#include "ssap/ssap_pdu.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Expected UUIDs are built from these 16 base bytes. A 16-bit value takes bytes 14 and 15, low
// byte first, so 0x0102 ends the record in 02 01.
const Bytes kBase(sle_uuid_base, sle_uuid_base + 16);

// The length is stored without a look at the bytes, so a case can pair a length with bytes that do
// not fit it. At most 16 bytes may be passed, the room in u.uuid; fewer leave the rest zero.
bt_uuid_t record(uint8_t len, const Bytes &bytes) {
    bt_uuid_t u{};
    u.len = len;
    std::copy(bytes.begin(), bytes.end(), u.uuid);
    return u;
}

Bytes uuid_bytes(const bt_uuid_t &u) { return Bytes(u.uuid, u.uuid + 16); }

Bytes base_with(uint8_t low, uint8_t high) {
    Bytes b = kBase;
    b[14] = low;
    b[15] = high;
    return b;
}

// Off the base, yet its last two bytes still read as a value: F0 0F gives 0x0FF0 from uuid_getu2,
// which therefore says nothing about the base by itself.
const Bytes kCustom = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};

struct GetCase {
    const char *name;
    Bytes wire;
    uint8_t want_len;
    Bytes want_uuid;  // the 16 UUID bytes
    Bytes put_back;   // what uuid_put writes for the record
    bool std_base;
    uint16_t u2;
};

// Lengths 4 and 0 are no error for uuid_get: it returns NOX_OK with the empty record, length 0 and
// sixteen zero bytes, and writing that back puts out nothing. A full UUID on the base keeps its
// length 16 and goes back as 16 bytes, not two.
const GetCase kGetCases[] = {
    {"short", {0x02, 0x01}, 2, base_with(0x02, 0x01), {0x02, 0x01}, true, 0x0102},
    {"custom full", kCustom, 16, kCustom, kCustom, false, 0x0FF0},
    {"full on the base", base_with(0x34, 0x12), 16, base_with(0x34, 0x12), base_with(0x34, 0x12), true, 0x1234},
    {"length 4", {1, 2, 3, 4}, 0, Bytes(16, 0), {}, false, 0},
    {"length 0", {}, 0, Bytes(16, 0), {}, false, 0},
};

TEST(SsapUuid, WireBytesReadAndWrittenBack) {
    for (const auto &c : kGetCases) {
        SCOPED_TRACE(c.name);
        bt_uuid_t u;
        std::memset(&u, 0xA5, sizeof u);  // whatever was there before
        ASSERT_EQ(uuid_get(&u, c.wire.data(), uint16_t(c.wire.size())), NOX_OK);
        EXPECT_EQ(u.len, c.want_len);
        EXPECT_EQ(uuid_bytes(u), c.want_uuid);
        EXPECT_EQ(uuid_check_std_base(&u), c.std_base);
        EXPECT_EQ(uuid_getu2(&u), c.u2);

        // Two bytes longer than the longest wire form, so that a write past 16 bytes lands in the
        // fill and is seen.
        std::array<uint8_t, 18> out;
        out.fill(0xCC);
        ASSERT_EQ(uuid_put(&u, out.data()), NOX_OK);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.put_back.size()), c.put_back);
        EXPECT_TRUE(std::all_of(out.begin() + c.put_back.size(), out.end(), [](uint8_t b) { return b == 0xCC; }))
            << "wrote past the wire form";
    }
}

TEST(SsapUuid, SetU2PutsTheValueBehindTheBase) {
    bt_uuid_t u;
    // With every byte set beforehand, the comparison below proves that the length and all 16 bytes
    // are written, the base included, and not just the last two.
    std::memset(&u, 0xFF, sizeof u);
    ASSERT_EQ(uuid_setu2(&u, 0xBEEF), NOX_OK);
    EXPECT_EQ(u.len, 2);
    EXPECT_EQ(uuid_bytes(u), base_with(0xEF, 0xBE));
    EXPECT_EQ(uuid_getu2(&u), 0xBEEF);
}

// A short record holds at most the two value bytes: any other short length
// would copy from past the end of the record.
TEST(SsapUuid, PutOfALengthWithoutAWireFormWritesNothing) {
    for (uint8_t len : {3, 4, 15, 17, 255}) {
        bt_uuid_t u = record(len, base_with(1, 2));
        std::array<uint8_t, 32> out;
        out.fill(0xCC);
        EXPECT_NE(uuid_put(&u, out.data()), NOX_OK) << unsigned(len);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xCC; })) << unsigned(len);
    }
    // Length 1 does have a form: the single byte at uuid[14], here 0x42. The 0x43 behind it must
    // stay out, so out[1] keeps its fill.
    bt_uuid_t one = record(1, base_with(0x42, 0x43));
    uint8_t out[2] = {0xCC, 0xCC};
    ASSERT_EQ(uuid_put(&one, out), NOX_OK);
    EXPECT_EQ(out[0], 0x42);
    EXPECT_EQ(out[1], 0xCC);
}

// A failed read must not leave the old UUID behind: the record starts as a full custom one and has
// to end with length 0 and zero bytes. A null destination has its own error code.
TEST(SsapUuid, NullSourceGivesTheEmptyRecordAndAFailure) {
    bt_uuid_t u = record(16, kCustom);
    EXPECT_EQ(uuid_get(&u, nullptr, 16), NOX_ERR_COPY);
    EXPECT_EQ(u.len, 0);
    EXPECT_EQ(uuid_bytes(u), Bytes(16, 0));
    EXPECT_EQ(uuid_get(nullptr, kCustom.data(), 16), NOX_ERR_NULL);
}

struct WireCase {
    const char *name;
    bt_uuid_t uuid;
    Bytes wire;
};

// Builders test the base, not the length byte.
TEST(SsapUuid, BuilderSendsBaseUuidsInTwoBytes) {
    bt_uuid_t le_form{};  // a 16-bit value as the LE layer keeps it: not on the SLE base
    bts_data_to_uuid_len2(0x1801, &le_form);
    Bytes le_wire(le_form.uuid, le_form.uuid + 16);
    // The last case goes out in all 16 bytes although its value has 16 bits: two bytes would be
    // read back as a value on the SLE base, which is a different UUID.
    const WireCase cases[] = {
        {"short", record(2, base_with(0x02, 0x01)), {0x02, 0x01}},
        {"full on the base", record(16, base_with(0x02, 0x01)), {0x02, 0x01}},
        {"custom", record(16, kCustom), kCustom},
        {"short, off the base", le_form, le_wire},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 16> out{};
        runtime::ByteWriter w(out);
        ASSERT_TRUE(sle::ssap::write_wire_uuid(w, c.uuid));
        EXPECT_EQ(Bytes(w.written().begin(), w.written().end()), c.wire);

        runtime::ByteReader r(w.written());
        bt_uuid_t back{};
        ASSERT_TRUE(sle::ssap::read_wire_uuid(r, c.wire.size(), back));
        EXPECT_EQ(r.left(), 0u);
        // Two wire bytes come back as a short record even when the source had length 16, so only
        // the value can be compared here, not the source's length.
        if (c.wire.size() == 2) {
            EXPECT_EQ(back.len, 2);
            EXPECT_EQ(uuid_getu2(&back), uuid_getu2(&c.uuid));
        } else {
            EXPECT_EQ(uuid_bytes(back), uuid_bytes(c.uuid));
        }
    }
    // Room for the short form only.
    std::array<uint8_t, 2> small{};
    runtime::ByteWriter w(small);
    const bt_uuid_t custom = record(16, kCustom);
    // The custom UUID needs 16 bytes and the writer has room for 2. It fails as a whole: a size of
    // 0 shows that no first part was written.
    EXPECT_FALSE(sle::ssap::write_wire_uuid(w, custom));
    EXPECT_EQ(w.size(), 0u);
}

// A read that fails consumes nothing, so all 15 bytes are still there for the next one. Stepping
// over 4 of them then leaves 15 - 4 = 11, with the record emptied.
TEST(SsapUuid, ReaderNeedsTheWholeWireUuid) {
    const Bytes fifteen(15, 0x5A);
    runtime::ByteReader r(fifteen);
    bt_uuid_t u = record(2, base_with(1, 1));
    EXPECT_FALSE(sle::ssap::read_wire_uuid(r, 16, u));
    EXPECT_EQ(r.left(), 15u);
    EXPECT_EQ(u.len, 2) << "untouched on a short read";
    // A length without a wire form still steps over its bytes.
    ASSERT_TRUE(sle::ssap::read_wire_uuid(r, 4, u));
    EXPECT_EQ(u.len, 0);
    EXPECT_EQ(r.left(), 11u);
}

// Reads a value stored low byte first; both at and at + 1 must lie inside b.
uint16_t le16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// The 16-bit fields have different bytes in their two halves, so a swapped byte order shows up as
// well as a wrong offset.
TEST(SsapRecords, PropertyValueFieldsSitAtTheirOffsets) {
    sle::ssap::PropertyValue h;
    h.client_id = 0x11;
    h.opcode = SSAP_OP_WRITE_REQ;
    h.status = SSAP_ERR_WRITE_NOT_PERMITTED;
    h.control = SSAP_CTRL_WRITE_REQ;
    h.addr = {1, 2, 3, 4, 5, 6};
    h.request_id = 0x2122;
    h.service_handle = 0x0010;
    uuid_setu2(&h.service_uuid, 0x0601);
    h.handle = 0x0011;
    h.uuid = record(16, kCustom);
    h.start_handle = 0x3132;
    h.end_handle = 0x4142;
    h.data_type = 2;
    h.need_rsp = 1;
    h.pending = 1;
    const Bytes value = {0xD0, 0xD1, 0xD2};

    // Exactly 59 header bytes and 3 of value, 62 in all. The 0xEE fill makes a byte that the
    // writer skips differ from a written zero.
    Bytes rec(SSAP_PROPERTY_VALUE_HEADER_LEN + value.size(), 0xEE);
    ASSERT_TRUE(sle::ssap::write_property_value(rec, h, value));
    EXPECT_EQ(rec[0], 0x11);
    EXPECT_EQ(rec[1], SSAP_OP_WRITE_REQ);
    EXPECT_EQ(rec[2], SSAP_ERR_WRITE_NOT_PERMITTED);
    EXPECT_EQ(rec[3], SSAP_CTRL_WRITE_REQ);
    EXPECT_EQ(Bytes(rec.begin() + 4, rec.begin() + 10), Bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(le16(rec, 10), 0x2122);
    EXPECT_EQ(le16(rec, 12), 0x0010);
    // A UUID is kept here as its whole 17-byte record, length first, even when it is short:
    // service_uuid fills bytes 14 to 30 and uuid fills 33 to 49.
    EXPECT_EQ(rec[14], 2);
    EXPECT_EQ(Bytes(rec.begin() + 15, rec.begin() + 31), base_with(0x01, 0x06));
    EXPECT_EQ(le16(rec, 31), 0x0011);
    EXPECT_EQ(rec[33], 16);
    EXPECT_EQ(Bytes(rec.begin() + 34, rec.begin() + 50), kCustom);
    EXPECT_EQ(le16(rec, 50), 0x3132);
    EXPECT_EQ(le16(rec, 52), 0x4142);
    EXPECT_EQ(rec[54], 2);
    EXPECT_EQ(rec[55], 1);
    EXPECT_EQ(rec[56], 1);
    EXPECT_EQ(le16(rec, 57), 3);
    EXPECT_EQ(Bytes(rec.begin() + 59, rec.end()), value);

    // The C record that the service layer reads sees the same fields.
    ssap_property_value_t c;
    std::memcpy(&c, rec.data(), sizeof c);
    // The casts make temporary copies. EXPECT_EQ takes its arguments by reference, and a field of
    // a packed record, such as value_len at the odd offset 57, cannot be bound to one.
    EXPECT_EQ(uint16_t(c.request_id), 0x2122);
    EXPECT_EQ(uint16_t(c.handle), 0x0011);
    EXPECT_EQ(uint16_t(c.end_handle), 0x4142);
    EXPECT_EQ(uint16_t(c.value_len), 3);

    sle::ssap::PropertyValue back;
    // A span owns no bytes, so rec has to stay alive and unchanged in size while back_value is in
    // use.
    std::span<const uint8_t> back_value;
    ASSERT_TRUE(sle::ssap::read_property_value(rec, back, back_value));
    EXPECT_EQ(back.request_id, h.request_id);
    EXPECT_EQ(back.addr, h.addr);
    EXPECT_EQ(std::memcmp(&back.service_uuid, &h.service_uuid, sizeof(bt_uuid_t)), 0);
    EXPECT_EQ(std::memcmp(&back.uuid, &h.uuid, sizeof(bt_uuid_t)), 0);
    EXPECT_EQ(back.end_handle, h.end_handle);
    EXPECT_EQ(back.pending, 1);
    EXPECT_EQ(Bytes(back_value.begin(), back_value.end()), value);
}

TEST(SsapRecords, ValuePduFieldsSitAtTheirOffsets) {
    sle::ssap::ValuePdu h;
    h.client_id = 255;
    h.addr = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    h.opcode = SSAP_OP_WRITE_RSP;
    h.status = 0;
    h.control = SSAP_CTRL_ERROR_FORM;
    h.handle = 0x1234;
    h.data_type = 3;
    // Bytes 1 and 2 of the body spell the same 0x1234 as the handle field, low byte first, but the
    // body has to come out byte for byte as it went in.
    const Bytes body = {1, 0x34, 0x12, SSAP_ERR_WRITE_NOT_PERMITTED};

    Bytes rec(SSAP_VALUE_PDU_HEADER_LEN + body.size());
    ASSERT_TRUE(sle::ssap::write_value_pdu(rec, h, body));
    EXPECT_EQ(rec[0], 255);
    EXPECT_EQ(Bytes(rec.begin() + 1, rec.begin() + 7), Bytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
    EXPECT_EQ(rec[7], SSAP_OP_WRITE_RSP);
    EXPECT_EQ(rec[8], 0);
    EXPECT_EQ(rec[9], SSAP_CTRL_ERROR_FORM);
    EXPECT_EQ(le16(rec, 10), 0x1234);
    EXPECT_EQ(rec[12], 3);
    // The length counts the body alone: 4, not the 19 bytes of the record with its 15-byte header.
    EXPECT_EQ(le16(rec, 13), 4);
    EXPECT_EQ(Bytes(rec.begin() + 15, rec.end()), body);

    ssapc_value_record_t c;
    std::memcpy(&c, rec.data(), sizeof c);
    EXPECT_EQ(uint16_t(c.handle), 0x1234);
    EXPECT_EQ(uint16_t(c.length), 4);

    sle::ssap::ValuePdu back;
    std::span<const uint8_t> back_body;
    ASSERT_TRUE(sle::ssap::read_value_pdu(rec, back, back_body));
    EXPECT_EQ(back.addr, h.addr);
    EXPECT_EQ(back.handle, 0x1234);
    EXPECT_EQ(back.control, SSAP_CTRL_ERROR_FORM);
    EXPECT_EQ(Bytes(back_body.begin(), back_body.end()), body);
}

// A record whose length field promises more than it holds is refused, and a
// writer never goes past its room.
TEST(SsapRecords, LengthsAreCheckedBothWays) {
    sle::ssap::PropertyValue pv;
    const Bytes value(10, 0x77);
    Bytes rec(SSAP_PROPERTY_VALUE_HEADER_LEN + value.size());
    ASSERT_TRUE(sle::ssap::write_property_value(rec, pv, value));
    std::span<const uint8_t> v;
    // The record has 69 bytes, 59 of header and 10 of value. The cuts leave 68 (one value byte
    // missing), 59 (header whole, no value), 58 (the length field itself cut in half) and 0.
    for (size_t cut : {size_t(1), value.size(), value.size() + 1, rec.size()}) {
        EXPECT_FALSE(sle::ssap::read_property_value(std::span<const uint8_t>(rec).first(rec.size() - cut), pv, v))
            << "cut " << cut;
    }
    // One byte less than needed, 68 for 69. The fill must survive completely, so the room has to
    // be checked before the first header byte is written.
    Bytes small(SSAP_PROPERTY_VALUE_HEADER_LEN + value.size() - 1, 0xEE);
    EXPECT_FALSE(sle::ssap::write_property_value(small, pv, value));
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xEE; }));

    sle::ssap::ValuePdu vp;
    const Bytes body(5, 0x66);
    Bytes pdu(SSAP_VALUE_PDU_HEADER_LEN + body.size());
    ASSERT_TRUE(sle::ssap::write_value_pdu(pdu, vp, body));
    // Of 20 bytes, the cuts leave 19, with 4 of the 5 body bytes, and 14, where the second byte of
    // the length field is gone.
    for (size_t cut : {size_t(1), body.size() + 1}) {
        EXPECT_FALSE(sle::ssap::read_value_pdu(std::span<const uint8_t>(pdu).first(pdu.size() - cut), vp, v))
            << "cut " << cut;
    }
    // There is room for the header and the body, so only the length can be the reason to refuse:
    // 65536 is one more than a u16 holds and would be stored as 0.
    Bytes huge(SSAP_VALUE_PDU_HEADER_LEN + 65536);
    EXPECT_FALSE(sle::ssap::write_value_pdu(huge, vp, Bytes(65536, 1))) << "length must fit its u16";
}

}  // namespace
