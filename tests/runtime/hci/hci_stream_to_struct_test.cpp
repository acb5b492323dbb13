// The event decoder against events written from the Core parameter tables:
// each row decoded through the bounded forms and the C forms, read through
// its record struct and written back; then the same row cut short and grown
// past its layout.
#include "hci/hci_stream_to_struct.h"

#include <gtest/gtest.h>

#include <memory>

#include "data/global_ram.h"
#include "hci_event_cases.h"
#include "os/bth_conf.h"
#include "store_log_capture.h"

namespace {

using hci_cases::Bytes;
using hci_cases::EventRow;
using hci_cases::hex;
using hci_cases::Outcome;
using hci_cases::Via;
using store_test::LogCapture;

// Bytes on the heap in a block of exactly their size, so that a read past
// them is a sanitizer error.
class Held {
 public:
    explicit Held(const Bytes &b) : p_(new uint8_t[b.size()]), n_(b.size()) {
        if (n_ != 0) std::memcpy(p_.get(), b.data(), n_);
    }
    std::span<const uint8_t> span() const { return {p_.get(), n_}; }
    const uint8_t *data() const { return p_.get(); }

 private:
    std::unique_ptr<uint8_t[]> p_;
    size_t n_;
};

struct Decoded {
    uint16_t n = 0;
    bool made = false;
    Bytes record;
};

// Takes the record over: its bytes, then mem_frees.
Decoded take(void *record, uint16_t n) {
    Decoded d;
    d.n = n;
    d.made = record != nullptr;
    if (record != nullptr) {
        const auto *p = static_cast<const uint8_t *>(record);
        d.record.assign(p, p + n);
        mem_frees(record);
    }
    return d;
}

// The record of the first step, held exactly, for the second decoder.
Decoded second_step(const EventRow &row, void *first, uint16_t n, bool c_form) {
    EXPECT_NE(first, nullptr) << "the Command Complete or LE Meta record";
    if (first == nullptr) return {};
    const Held held(Bytes(static_cast<uint8_t *>(first), static_cast<uint8_t *>(first) + n));
    mem_frees(first);
    void *record = nullptr;
    uint16_t len = 0;
    if (row.via == Via::kOpcode) {
        len = c_form ? hci_cmd_cmplete_stream_to_struct(held.data(), &record)
                     : runtime::hci::cmd_complete_to_struct(held.span(), &record);
    } else {
        len = c_form ? hci_le_meta_stream_to_struct(held.data(), &record)
                     : runtime::hci::le_meta_to_struct(held.span(), &record);
    }
    return take(record, len);
}

// The row's event with these parameters, as the HCI core decodes it: by
// index, then for Command Complete and LE Meta by opcode or sub-event.
Decoded decode(const EventRow &row, const Bytes &params, bool c_form = false) {
    const Held event(hci_cases::event_packet(row, params));
    void *record = nullptr;
    const uint16_t n = c_form ? hci_stream_to_struct(row.index, event.data(), &record)
                              : runtime::hci::stream_to_struct(row.index, event.span(), &record);
    if (row.via == Via::kIndex) return take(record, n);
    return second_step(row, record, n, c_form);
}

// The same through the steps' own C entry points, from the parameters alone.
Decoded decode_params(const EventRow &row, const Bytes &params) {
    const Held p(params);
    void *record = nullptr;
    uint16_t n = 0;
    switch (row.via) {
        case Via::kIndex:
            n = hci_stream_to_struct_by_index(row.index, uint8_t(params.size()), p.data(), &record);
            break;
        case Via::kOpcode:
            n = hci_cmd_cmplete_stream_to_struct_by_opcode(row.opcode, uint8_t(params.size()), p.data(), &record);
            break;
        case Via::kSubEvent: return decode(row, params);
    }
    return take(record, n);
}

size_t error_lines() {
    size_t n = 0;
    for (const auto &l : LogCapture::snapshot()) n += l.level == BT_LOG_LEVEL_ERROR;
    return n;
}

void expect_records() {
    for (const auto &row : hci_cases::event_rows()) {
        SCOPED_TRACE(row.what);
        LogCapture::clear();
        const Decoded d = decode(row, row.params);
        ASSERT_TRUE(d.made);
        EXPECT_EQ(d.n, row.record.size());
        EXPECT_EQ(row.names(d.record), row.names(row.record));
        EXPECT_EQ(hex(d.record), hex(row.record)) << "gap bytes are zero";
        // A full-size event fills its struct; only the record of a Command
        // Complete without return parameters ends before its trailing gap.
        if (row.record.size() != row.struct_size) {
            EXPECT_EQ(row.via, Via::kIndex);
            EXPECT_EQ(row.index, 13);
            EXPECT_EQ(row.record.size() + 1, row.struct_size);
        }
        EXPECT_EQ(hex(row.wire(d.record, 255)), hex(row.params)) << "the fields written back in Core order";
        EXPECT_EQ(error_lines(), 0u) << LogCapture::all();

        const Decoded c = decode(row, row.params, true);
        EXPECT_EQ(c.n, d.n);
        EXPECT_EQ(hex(c.record), hex(d.record));
        const Decoded steps = decode_params(row, row.params);
        EXPECT_EQ(steps.n, d.n);
        EXPECT_EQ(hex(steps.record), hex(d.record));
    }
}

void expect_variant(const EventRow &row, const hci_cases::Variant &v, const Bytes &params, const char *which) {
    SCOPED_TRACE(std::string(which) + " " + hex(params));
    LogCapture::clear();
    const Decoded d = decode(row, params);
    switch (v.outcome) {
        case Outcome::kNone: return;
        case Outcome::kRefused:
        case Outcome::kEmpty:
            EXPECT_FALSE(d.made);
            EXPECT_EQ(d.n, 0);
            EXPECT_EQ(error_lines(), v.outcome == Outcome::kRefused ? 1u : 0u) << LogCapture::all();
            break;
        case Outcome::kStatusOnly: {
            ASSERT_TRUE(d.made);
            Bytes status_only(v.n, 0);
            status_only[0] = v.status;
            EXPECT_EQ(hex(d.record), hex(status_only));
            EXPECT_EQ(error_lines(), 0u) << LogCapture::all();
            break;
        }
        case Outcome::kBlank:
            ASSERT_TRUE(d.made);
            EXPECT_EQ(hex(d.record), hex(Bytes(v.n, 0)));
            EXPECT_EQ(error_lines(), 0u) << LogCapture::all();
            break;
        case Outcome::kKept:
            ASSERT_TRUE(d.made);
            EXPECT_EQ(d.n, v.n);
            EXPECT_EQ(hex(row.wire(d.record, 255)), hex(row.params)) << "the row's fields kept";
            EXPECT_EQ(error_lines(), 0u) << LogCapture::all();
            break;
        case Outcome::kRefusedCopy: {
            ASSERT_TRUE(d.made);
            EXPECT_EQ(d.n, v.n);
            Bytes expect(row.record.begin(), row.record.begin() + v.zero_from);
            expect.resize(v.n, 0);
            EXPECT_EQ(hex(d.record), hex(expect)) << "the refused part zero";
            EXPECT_EQ(error_lines(), 1u) << LogCapture::all();
            break;
        }
    }
}

void expect_short_and_oversized() {
    for (const auto &row : hci_cases::event_rows()) {
        SCOPED_TRACE(row.what);
        Bytes cut(row.params.begin(), row.params.begin() + row.short_variant.len);
        if (row.short_variant.outcome == Outcome::kStatusOnly) cut[0] = row.short_variant.status;
        expect_variant(row, row.short_variant, cut, "short");

        Bytes grown = row.params;
        for (uint8_t i = 0; i < row.oversized.len; ++i) grown.push_back(uint8_t(0xA0 + i));
        expect_variant(row, row.oversized, grown, "oversized");
    }
}

TEST(HciStreamToStruct, EventsBecomeTheirRecords) {
    LogCapture capture;
    expect_records();
}

TEST(HciStreamToStruct, ShortAndOversizedEvents) {
    LogCapture capture;
    expect_short_and_oversized();
}

// The alignment switch belongs to the record codec; event records are
// naturally aligned in every build.
TEST(HciStreamToStruct, OneByteAlignmentSwitchChangesNoRecord) {
    LogCapture capture;
    g_config_align_onebyte = 1;
    expect_records();
    expect_short_and_oversized();
    g_config_align_onebyte = 0;
}

// A success answered without the values of a fixed layout is malformed;
// only a failure may come as its status alone.
TEST(HciStreamToStruct, SuccessWithoutItsValuesIsRefused) {
    LogCapture capture;
    for (const auto &row : hci_cases::event_rows()) {
        if (row.short_variant.outcome != Outcome::kStatusOnly) continue;
        SCOPED_TRACE(row.what);
        for (size_t len = 1; len < row.params.size(); ++len) {
            const Bytes cut(row.params.begin(), row.params.begin() + long(len));
            LogCapture::clear();
            const Decoded d = decode(row, cut);
            EXPECT_FALSE(d.made) << len << " bytes";
            EXPECT_EQ(error_lines(), 1u) << LogCapture::all();
        }
    }
}

// The bounded forms read only the bytes they were given, whatever the
// headers inside claim.
TEST(HciStreamToStruct, HeaderLongerThanTheBytesHeldIsRefused) {
    LogCapture capture;
    // Disconnection Complete claiming one parameter byte more than it holds.
    const Held event(Bytes{0x05, 0x05, 0x00, 0x40, 0x00, 0x13});
    void *record = &record;
    EXPECT_EQ(runtime::hci::stream_to_struct(4, event.span(), &record), 0);
    EXPECT_EQ(record, nullptr);
    const Held one(Bytes{0x05});
    EXPECT_EQ(runtime::hci::stream_to_struct(4, one.span(), &record), 0);
    EXPECT_EQ(record, nullptr);

    // A Command Complete record whose M exceeds it, and an LE Meta record
    // whose K does.
    const Held complete(Bytes{0x01, 0x00, 0x02, 0x20, 0x05, 0x00, 0xFB, 0x00, 0x0F});
    EXPECT_EQ(runtime::hci::cmd_complete_to_struct(complete.span(), &record), 0);
    EXPECT_EQ(record, nullptr);
    const Held short_complete(Bytes{0x01, 0x00, 0x02, 0x20});
    EXPECT_EQ(runtime::hci::cmd_complete_to_struct(short_complete.span(), &record), 0);
    const Held meta(Bytes{0x03, 0x0A, 0x00, 0x40, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01});
    EXPECT_EQ(runtime::hci::le_meta_to_struct(meta.span(), &record), 0);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(error_lines(), 5u) << LogCapture::all();
}

// Unassigned codes share indices with assigned events, and a controller may
// send anything: every row's event under every index below 65 stays inside
// its bytes and its record, and a length comes only with a record.
TEST(HciStreamToStruct, AnyEventUnderAnyIndexStaysInBounds) {
    LogCapture capture;
    for (const auto &row : hci_cases::event_rows()) {
        const Held event(hci_cases::event_packet(row, row.params));
        for (uint8_t index = 0; index < 65; ++index) {
            void *record = nullptr;
            const uint16_t n = runtime::hci::stream_to_struct(index, event.span(), &record);
            EXPECT_EQ(n == 0, record == nullptr) << row.what << " as index " << unsigned(index);
            if (record == nullptr) continue;
            const Held made(Bytes(static_cast<uint8_t *>(record), static_cast<uint8_t *>(record) + n));
            mem_frees(record);
            void *inner = nullptr;
            uint16_t m = 0;
            if (index == 13) m = runtime::hci::cmd_complete_to_struct(made.span(), &inner);
            if (index == 51) m = runtime::hci::le_meta_to_struct(made.span(), &inner);
            EXPECT_EQ(m == 0, inner == nullptr);
            mem_frees(inner);
        }
    }
}

TEST(HciStreamToStruct, LogLines) {
    LogCapture capture;
    const auto &rows = hci_cases::event_rows();
    auto row_of = [&rows](uint8_t code) {
        for (const auto &r : rows)
            if (r.via == Via::kIndex && r.code == code) return r;
        return rows.front();
    };

    decode(row_of(0x0E), {0x01, 0x03});
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_ERROR, "[HCI][STREAM_TO_STRUCT] HCI_EVI_COMMAND_COMPLETE len(2) error\n"))
        << LogCapture::all();

    LogCapture::clear();
    decode(row_of(0x05), {});
    EXPECT_TRUE(
        LogCapture::has(BT_LOG_LEVEL_ERROR, "[HCI][STREAM_TO_STRUCT] HCI_EVI_DISCONNECTION_COMPLETE plen(0) error\n"))
        << LogCapture::all();

    // Command Status has no row of its own: copied, with the unknown line.
    LogCapture::clear();
    decode(row_of(0x0F), row_of(0x0F).params);
    EXPECT_TRUE(LogCapture::has(BT_LOG_LEVEL_INFO, "[HCI][STREAM_TO_STRUCT] EVENT_INDEX=0xe, unknown hci event\n"))
        << LogCapture::all();
}

TEST(HciStreamToStruct, PlainCopy) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03};
    void *copy = hci_stream_to_struct_cpy_stream(bytes, 3);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, bytes, 3), 0);
    mem_frees(copy);
    EXPECT_EQ(hci_stream_to_struct_cpy_stream(bytes, 0), nullptr);
    EXPECT_EQ(hci_stream_to_struct_cpy_stream(nullptr, 3), nullptr);
}

}  // namespace
