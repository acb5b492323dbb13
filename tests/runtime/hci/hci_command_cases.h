// The command encoder's cases: every command whose structure the encoder
// does not send as it lies, and a few it does. Each structure is declared as
// the LE host declares it (natural alignment, sizeof gives S); each packet
// is written by hand from the command's parameter table in the HCI chapter
// of the Bluetooth Core, H4 indicator first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hci_case_fields.h"

namespace hci_cases {

// Structure bytes the encoder must drop: every structure is filled with this
// before its fields are set.
constexpr uint8_t kGap = 0xEE;

// ---- Link control -------------------------------------------------------

struct hci_periodic_inquiry_mode_t {
    // Nine wire bytes lie from offset 0 without a gap, but the u16 alignment rounds the size up to
    // 10. The encoder is handed S = 10 and has to send L = 9, so the last structure byte must be
    // dropped.
    uint16_t max_period_length;
    uint16_t min_period_length;
    // A byte array goes out in memory order, unlike the u16 fields, which the visitors write and
    // read low byte first.
    uint8_t lap[3];
    uint8_t inquiry_length;
    uint8_t num_responses;
    // One list serves several visitors: FieldNamer turns it into text for failure messages and
    // FieldReader fills the struct from parameter bytes. The order of the calls is the wire order,
    // so a field left out or swapped here makes read_back return nothing or a different structure.
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("max_period_length", s.max_period_length);
        f("min_period_length", s.min_period_length);
        f("lap", s.lap);
        f("inquiry_length", s.inquiry_length);
        f("num_responses", s.num_responses);
    }
};
// The offsets are pinned because the rows hand the encoder raw structure bytes. Should a compiler
// lay the struct out differently, the build stops here instead of the rows failing with confusing
// bytes. The same holds for the asserts below.
static_assert(sizeof(hci_periodic_inquiry_mode_t) == 10 &&
              offsetof(hci_periodic_inquiry_mode_t, min_period_length) == 2 &&
              offsetof(hci_periodic_inquiry_mode_t, lap) == 4 &&
              offsetof(hci_periodic_inquiry_mode_t, inquiry_length) == 7 &&
              offsetof(hci_periodic_inquiry_mode_t, num_responses) == 8);

// The wire length is 6 + 2 + 1 + 1 + 2 + 1 = 13. No gap falls between the fields, since the
// reserved byte at offset 9 brings clock_offset to the even offset 10; the one byte to drop is the
// padding at 13.
struct hci_create_connection_t {
    uint8_t bd_addr[6];
    uint16_t packet_type;
    uint8_t page_scan_repetition_mode;
    // Part of the wire format and not padding, so fields() lists it and the expected packet
    // carries it. Without it the packet would be a byte short and clock_offset would move.
    uint8_t reserved;
    uint16_t clock_offset;
    uint8_t allow_role_switch;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("packet_type", s.packet_type);
        f("page_scan_repetition_mode", s.page_scan_repetition_mode);
        f("reserved", s.reserved);
        f("clock_offset", s.clock_offset);
        f("allow_role_switch", s.allow_role_switch);
    }
};
static_assert(sizeof(hci_create_connection_t) == 14 && offsetof(hci_create_connection_t, packet_type) == 6 &&
              offsetof(hci_create_connection_t, page_scan_repetition_mode) == 8 &&
              offsetof(hci_create_connection_t, reserved) == 9 &&
              offsetof(hci_create_connection_t, clock_offset) == 10 &&
              offsetof(hci_create_connection_t, allow_role_switch) == 12);

// Disconnect, Set Connection Encryption, Read Remote Extended Features, Read
// Transmit Power Level, Enhanced Flush, Read Enhanced Transmit Power Level,
// LE Remote Connection Parameter Request Negative Reply: a handle and a byte.
struct hci_handle_byte_t {
    // Three wire bytes in a structure of four. The padding at offset 3 is what the rule "S - 1,
    // first L bytes" of the bound rows drops.
    uint16_t connection_handle;
    // The meaning depends on the opcode: the rows use it as a disconnect reason, a page number or
    // the choice of a power level, among others.
    uint8_t value;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("value", s.value);
    }
};
static_assert(sizeof(hci_handle_byte_t) == 4 && offsetof(hci_handle_byte_t, value) == 2);

// Two separate gaps: offsets 2 and 3 before the first u32, and offset 17 between
// retransmission_effort and the u16 after it. That makes 20 - 3 = 17 wire bytes, the 0x11 of the
// row's packet.
struct hci_setup_synchronous_connection_t {
    uint16_t connection_handle;
    uint32_t transmit_bandwidth;
    uint32_t receive_bandwidth;
    uint16_t max_latency;
    uint16_t voice_setting;
    uint8_t retransmission_effort;
    // Needs an even offset, hence 18 and not 17. Sending the bytes from 16 on unchanged would put
    // the gap byte where the low byte of this field belongs.
    uint16_t packet_type;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("transmit_bandwidth", s.transmit_bandwidth);
        f("receive_bandwidth", s.receive_bandwidth);
        f("max_latency", s.max_latency);
        f("voice_setting", s.voice_setting);
        f("retransmission_effort", s.retransmission_effort);
        f("packet_type", s.packet_type);
    }
};
static_assert(sizeof(hci_setup_synchronous_connection_t) == 20 &&
              offsetof(hci_setup_synchronous_connection_t, transmit_bandwidth) == 4 &&
              offsetof(hci_setup_synchronous_connection_t, receive_bandwidth) == 8 &&
              offsetof(hci_setup_synchronous_connection_t, max_latency) == 12 &&
              offsetof(hci_setup_synchronous_connection_t, voice_setting) == 14 &&
              offsetof(hci_setup_synchronous_connection_t, retransmission_effort) == 16 &&
              offsetof(hci_setup_synchronous_connection_t, packet_type) == 18);

// The address ends at offset 6, so two bytes are skipped before the u32 at 8, and one more at 21
// before packet_type. That leaves 24 - 3 = 21 wire bytes.
struct hci_accept_synchronous_connection_request_t {
    uint8_t bd_addr[6];
    uint32_t transmit_bandwidth;
    uint32_t receive_bandwidth;
    uint16_t max_latency;
    uint16_t voice_setting;
    uint8_t retransmission_effort;
    uint16_t packet_type;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("transmit_bandwidth", s.transmit_bandwidth);
        f("receive_bandwidth", s.receive_bandwidth);
        f("max_latency", s.max_latency);
        f("voice_setting", s.voice_setting);
        f("retransmission_effort", s.retransmission_effort);
        f("packet_type", s.packet_type);
    }
};
static_assert(sizeof(hci_accept_synchronous_connection_request_t) == 24 &&
              offsetof(hci_accept_synchronous_connection_request_t, transmit_bandwidth) == 8 &&
              offsetof(hci_accept_synchronous_connection_request_t, receive_bandwidth) == 12 &&
              offsetof(hci_accept_synchronous_connection_request_t, max_latency) == 16 &&
              offsetof(hci_accept_synchronous_connection_request_t, voice_setting) == 18 &&
              offsetof(hci_accept_synchronous_connection_request_t, retransmission_effort) == 20 &&
              offsetof(hci_accept_synchronous_connection_request_t, packet_type) == 22);

// The u32 cannot start at offset 6, so it lies at 8 and bytes 6 and 7 are a gap: 12 bytes in
// memory, 10 on the wire.
struct hci_user_passkey_request_reply_t {
    uint8_t bd_addr[6];
    uint32_t numeric_value;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("numeric_value", s.numeric_value);
    }
};
static_assert(sizeof(hci_user_passkey_request_reply_t) == 12 &&
              offsetof(hci_user_passkey_request_reply_t, numeric_value) == 8);

// The audio part shared by the two enhanced synchronous connection commands,
// from Transmit_Bandwidth on. Its u32 fields make it 4-aligned, so it lies
// in both commands as its fields would lie written out.
struct hci_sync_audio_t {
    // 57 wire bytes in a struct of 60: a gap at offsets 22 and 23 before input_bandwidth, and one
    // byte of padding after retransmission_effort. Both enhanced commands inherit these on top of
    // the gap in front of their audio part.
    uint32_t transmit_bandwidth;
    uint32_t receive_bandwidth;
    // Two five-byte arrays in a row take 10 bytes, an even number, so the u16 at 18 follows
    // directly although the second array starts at the odd offset 13. The input and output formats
    // at 32 and 37 repeat this, with a u16 at 42.
    uint8_t transmit_coding_format[5];
    uint8_t receive_coding_format[5];
    uint16_t transmit_codec_frame_size;
    uint16_t receive_codec_frame_size;
    uint32_t input_bandwidth;
    uint32_t output_bandwidth;
    uint8_t input_coding_format[5];
    uint8_t output_coding_format[5];
    uint16_t input_coded_data_size;
    uint16_t output_coded_data_size;
    // Eight single bytes from 46 to 53 bring max_latency to the even offset 54, so this run has no
    // gap. One byte more or less would shift the layout of what follows.
    uint8_t input_pcm_data_format;
    uint8_t output_pcm_data_format;
    uint8_t input_pcm_sample_payload_msb_position;
    uint8_t output_pcm_sample_payload_msb_position;
    uint8_t input_data_path;
    uint8_t output_data_path;
    uint8_t input_transport_unit_size;
    uint8_t output_transport_unit_size;
    uint16_t max_latency;
    uint16_t packet_type;
    uint8_t retransmission_effort;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("transmit_bandwidth", s.transmit_bandwidth);
        f("receive_bandwidth", s.receive_bandwidth);
        f("transmit_coding_format", s.transmit_coding_format);
        f("receive_coding_format", s.receive_coding_format);
        f("transmit_codec_frame_size", s.transmit_codec_frame_size);
        f("receive_codec_frame_size", s.receive_codec_frame_size);
        f("input_bandwidth", s.input_bandwidth);
        f("output_bandwidth", s.output_bandwidth);
        f("input_coding_format", s.input_coding_format);
        f("output_coding_format", s.output_coding_format);
        f("input_coded_data_size", s.input_coded_data_size);
        f("output_coded_data_size", s.output_coded_data_size);
        f("input_pcm_data_format", s.input_pcm_data_format);
        f("output_pcm_data_format", s.output_pcm_data_format);
        f("input_pcm_sample_payload_msb_position", s.input_pcm_sample_payload_msb_position);
        f("output_pcm_sample_payload_msb_position", s.output_pcm_sample_payload_msb_position);
        f("input_data_path", s.input_data_path);
        f("output_data_path", s.output_data_path);
        f("input_transport_unit_size", s.input_transport_unit_size);
        f("output_transport_unit_size", s.output_transport_unit_size);
        f("max_latency", s.max_latency);
        f("packet_type", s.packet_type);
        f("retransmission_effort", s.retransmission_effort);
    }
};
// These offsets are relative to the audio part. Add 4 for the setup command, where input_bandwidth
// then lies at 28, or 8 for the accept command, where it lies at 32.
static_assert(sizeof(hci_sync_audio_t) == 60 && offsetof(hci_sync_audio_t, receive_bandwidth) == 4 &&
              offsetof(hci_sync_audio_t, transmit_coding_format) == 8 &&
              offsetof(hci_sync_audio_t, receive_coding_format) == 13 &&
              offsetof(hci_sync_audio_t, transmit_codec_frame_size) == 18 &&
              offsetof(hci_sync_audio_t, receive_codec_frame_size) == 20 &&
              offsetof(hci_sync_audio_t, input_bandwidth) == 24 && offsetof(hci_sync_audio_t, output_bandwidth) == 28 &&
              offsetof(hci_sync_audio_t, input_coding_format) == 32 &&
              offsetof(hci_sync_audio_t, output_coding_format) == 37 &&
              offsetof(hci_sync_audio_t, input_coded_data_size) == 42 &&
              offsetof(hci_sync_audio_t, output_coded_data_size) == 44 &&
              offsetof(hci_sync_audio_t, input_pcm_data_format) == 46 &&
              offsetof(hci_sync_audio_t, output_transport_unit_size) == 53 &&
              offsetof(hci_sync_audio_t, max_latency) == 54 && offsetof(hci_sync_audio_t, packet_type) == 56 &&
              offsetof(hci_sync_audio_t, retransmission_effort) == 58);

// The audio part needs 4-byte alignment, so a two-byte gap follows the handle. The wire length is
// 2 + 57 = 59, or 0x3B, out of a structure of 64.
struct hci_enhanced_setup_synchronous_connection_t {
    uint16_t connection_handle;
    hci_sync_audio_t audio;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        // Passing the same visitor on keeps its position, so the audio fields follow the handle in
        // one flat list, and their names carry no prefix.
        hci_sync_audio_t::fields(f, s.audio);
    }
};
static_assert(sizeof(hci_enhanced_setup_synchronous_connection_t) == 64 &&
              offsetof(hci_enhanced_setup_synchronous_connection_t, audio) == 4);

// The six address bytes push audio to offset 8, leaving a gap at 6 and 7. The wire length is 6 +
// 57 = 63, or 0x3F, out of 68.
struct hci_enhanced_accept_synchronous_connection_request_t {
    uint8_t bd_addr[6];
    hci_sync_audio_t audio;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        hci_sync_audio_t::fields(f, s.audio);
    }
};
static_assert(sizeof(hci_enhanced_accept_synchronous_connection_request_t) == 68 &&
              offsetof(hci_enhanced_accept_synchronous_connection_request_t, audio) == 8);

// mSBC over the air, 16-bit linear PCM to the host over HCI.
inline void fill_sync_audio(hci_sync_audio_t &a) {
    // Each field of the part is set, which leaves the 0xEE filler in the gaps alone. 8000 is
    // 0x1F40 and appears as 40 1F 00 00 in enhanced_sync_packet, whose bytes are written by hand
    // and must change along with the values here.
    a.transmit_bandwidth = 8000;
    a.receive_bandwidth = 8000;
    set(a.transmit_coding_format, {0x05, 0x00, 0x00, 0x00, 0x00});
    set(a.receive_coding_format, {0x05, 0x00, 0x00, 0x00, 0x00});
    a.transmit_codec_frame_size = 60;
    a.receive_codec_frame_size = 60;
    // mSBC carries 16 kHz speech, and 16-bit samples at that rate make 32000 bytes a second. That
    // is 0x7D00, or 00 7D 00 00 on the wire.
    a.input_bandwidth = 32000;
    a.output_bandwidth = 32000;
    set(a.input_coding_format, {0x04, 0x00, 0x00, 0x00, 0x00});
    set(a.output_coding_format, {0x04, 0x00, 0x00, 0x00, 0x00});
    a.input_coded_data_size = 16;
    a.output_coded_data_size = 16;
    a.input_pcm_data_format = 0x02;
    a.output_pcm_data_format = 0x02;
    a.input_pcm_sample_payload_msb_position = 0x00;
    a.output_pcm_sample_payload_msb_position = 0x00;
    a.input_data_path = 0x01;
    a.output_data_path = 0x01;
    a.input_transport_unit_size = 0x00;
    a.output_transport_unit_size = 0x00;
    a.max_latency = 0x000D;
    a.packet_type = 0x0380;
    a.retransmission_effort = 0x02;
}

// The packet of an enhanced synchronous command: the header, the handle or
// address, then the audio part of fill_sync_audio.
inline Bytes enhanced_sync_packet(uint8_t ocf, uint8_t len, const Bytes &head) {
    // The opcode goes low byte first, so ocf comes before the shared high byte 0x04: 0x043D is 3D
    // 04. This form serves the opcodes 0x0400 to 0x04FF. len comes from the caller and is not
    // counted here, so it has to match the head plus 57.
    Bytes p = {0x01, ocf, 0x04, len};
    p.insert(p.end(), head.begin(), head.end());
    // 57 bytes, without the gap that the struct has at 22 and 23 and without its padding at 59.
    // Line by line they are 8, 10, 4, 8, 10, 4, 8 and 5.
    const Bytes audio = {
        0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00,              // transmit, receive bandwidth
        0x05, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,  // coding formats
        0x3C, 0x00, 0x3C, 0x00,                                      // codec frame sizes
        0x00, 0x7D, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00,              // input, output bandwidth
        0x04, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,  // coding formats
        0x10, 0x00, 0x10, 0x00,                                      // coded data sizes
        0x02, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,  // PCM formats, MSB positions, data paths, unit sizes
        0x0D, 0x00, 0x80, 0x03, 0x02,                    // max latency, packet type, retransmission effort
    };
    p.insert(p.end(), audio.begin(), audio.end());
    return p;
}

// Seven bytes come before the u16, so offset 7 is a gap. Nine of the ten bytes are sent, and there
// is no padding at the end.
struct hci_truncated_page_t {
    uint8_t bd_addr[6];
    uint8_t page_scan_repetition_mode;
    uint16_t clock_offset;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("page_scan_repetition_mode", s.page_scan_repetition_mode);
        f("clock_offset", s.clock_offset);
    }
};
static_assert(sizeof(hci_truncated_page_t) == 10 && offsetof(hci_truncated_page_t, page_scan_repetition_mode) == 6 &&
              offsetof(hci_truncated_page_t, clock_offset) == 8);

// Three bytes, then u16 fields to the end: the single gap is at offset 3, and 12 - 1 = 11 is the
// 0x0B in the packet.
struct hci_set_connectionless_peripheral_broadcast_t {
    uint8_t enable;
    uint8_t lt_addr;
    uint8_t lpo_allowed;
    uint16_t packet_type;
    uint16_t interval_min;
    uint16_t interval_max;
    uint16_t supervision_timeout;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("enable", s.enable);
        f("lt_addr", s.lt_addr);
        f("lpo_allowed", s.lpo_allowed);
        f("packet_type", s.packet_type);
        f("interval_min", s.interval_min);
        f("interval_max", s.interval_max);
        f("supervision_timeout", s.supervision_timeout);
    }
};
static_assert(sizeof(hci_set_connectionless_peripheral_broadcast_t) == 12 &&
              offsetof(hci_set_connectionless_peripheral_broadcast_t, lpo_allowed) == 2 &&
              offsetof(hci_set_connectionless_peripheral_broadcast_t, packet_type) == 4 &&
              offsetof(hci_set_connectionless_peripheral_broadcast_t, interval_min) == 6 &&
              offsetof(hci_set_connectionless_peripheral_broadcast_t, interval_max) == 8 &&
              offsetof(hci_set_connectionless_peripheral_broadcast_t, supervision_timeout) == 10);

// ---- Link policy ---------------------------------------------------------

struct hci_flow_specification_t {
    // Five bytes precede the first u32, so the gap is three bytes wide, from 5 to 7. The wire
    // length is 5 + 4 * 4 = 21 out of 24.
    uint16_t connection_handle;
    // A wire byte in spite of its name. It must stay in fields(), or flow_direction would be read
    // from its place.
    uint8_t unused;
    uint8_t flow_direction;
    uint8_t service_type;
    uint32_t token_rate;
    uint32_t token_bucket_size;
    uint32_t peak_bandwidth;
    uint32_t access_latency;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("unused", s.unused);
        f("flow_direction", s.flow_direction);
        f("service_type", s.service_type);
        f("token_rate", s.token_rate);
        f("token_bucket_size", s.token_bucket_size);
        f("peak_bandwidth", s.peak_bandwidth);
        f("access_latency", s.access_latency);
    }
};
static_assert(sizeof(hci_flow_specification_t) == 24 && offsetof(hci_flow_specification_t, unused) == 2 &&
              offsetof(hci_flow_specification_t, flow_direction) == 3 &&
              offsetof(hci_flow_specification_t, service_type) == 4 &&
              offsetof(hci_flow_specification_t, token_rate) == 8 &&
              offsetof(hci_flow_specification_t, token_bucket_size) == 12 &&
              offsetof(hci_flow_specification_t, peak_bandwidth) == 16 &&
              offsetof(hci_flow_specification_t, access_latency) == 20);

// ---- Controller and baseband --------------------------------------------

struct hci_host_buffer_size_t {
    // The single byte in the middle leaves a gap at offset 3 before the two packet totals, so 8
    // bytes in memory give 7 on the wire.
    uint16_t host_acl_data_packet_length;
    uint8_t host_synchronous_data_packet_length;
    uint16_t host_total_num_acl_data_packets;
    uint16_t host_total_num_synchronous_data_packets;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("host_acl_data_packet_length", s.host_acl_data_packet_length);
        f("host_synchronous_data_packet_length", s.host_synchronous_data_packet_length);
        f("host_total_num_acl_data_packets", s.host_total_num_acl_data_packets);
        f("host_total_num_synchronous_data_packets", s.host_total_num_synchronous_data_packets);
    }
};
static_assert(sizeof(hci_host_buffer_size_t) == 8 &&
              offsetof(hci_host_buffer_size_t, host_synchronous_data_packet_length) == 2 &&
              offsetof(hci_host_buffer_size_t, host_total_num_acl_data_packets) == 4 &&
              offsetof(hci_host_buffer_size_t, host_total_num_synchronous_data_packets) == 6);

// The repeated element: two u16 fill its four bytes without padding, so its memory and wire forms
// have the same size.
struct hci_handle_completed_t {
    uint16_t connection_handle;
    uint16_t host_num_completed_packets;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("host_num_completed_packets", s.host_num_completed_packets);
    }
};
static_assert(sizeof(hci_handle_completed_t) == 4 && offsetof(hci_handle_completed_t, host_num_completed_packets) == 2);

// Arrays hold room for two elements; the count field says how many are on
// the wire.
template <class E, size_t N, class F, class S, class C>
void counted(F &f, C count, S (&elements)[N]) {
    // The count must already be known, so callers list the count field first; a FieldReader has
    // then filled it by the time it is passed here. The bound N keeps a larger count inside the
    // array. When reading, elements beyond N stay in the input and done() turns false.
    for (size_t i = 0; i < size_t(count) && i < N; ++i) E::fields(f, elements[i]);
}

// With n handles the wire length is 1 + 4 * n, so 9 for two and 1 for none. Offset 1 is a gap in
// front of the first handle, since the elements need even offsets.
struct hci_host_number_of_completed_packets_t {
    uint8_t num_handles;
    hci_handle_completed_t handles[2];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_handles", s.num_handles);
        counted<hci_handle_completed_t>(f, s.num_handles, s.handles);
    }
};
static_assert(sizeof(hci_host_number_of_completed_packets_t) == 10 &&
              offsetof(hci_host_number_of_completed_packets_t, handles) == 2);

// Gaps lie at offset 1, after the enable byte, and at 11, after the last field. Dropping both
// turns S = 12 into L = 10; the first has to be skipped in place, as cutting two bytes from the
// end would lose mws_channel_type.
struct hci_set_mws_channel_parameters_t {
    uint8_t mws_channel_enable;
    uint16_t mws_rx_center_frequency;
    uint16_t mws_tx_center_frequency;
    uint16_t mws_rx_channel_bandwidth;
    uint16_t mws_tx_channel_bandwidth;
    uint8_t mws_channel_type;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("mws_channel_enable", s.mws_channel_enable);
        f("mws_rx_center_frequency", s.mws_rx_center_frequency);
        f("mws_tx_center_frequency", s.mws_tx_center_frequency);
        f("mws_rx_channel_bandwidth", s.mws_rx_channel_bandwidth);
        f("mws_tx_channel_bandwidth", s.mws_tx_channel_bandwidth);
        f("mws_channel_type", s.mws_channel_type);
    }
};
static_assert(sizeof(hci_set_mws_channel_parameters_t) == 12 &&
              offsetof(hci_set_mws_channel_parameters_t, mws_rx_center_frequency) == 2 &&
              offsetof(hci_set_mws_channel_parameters_t, mws_tx_center_frequency) == 4 &&
              offsetof(hci_set_mws_channel_parameters_t, mws_rx_channel_bandwidth) == 6 &&
              offsetof(hci_set_mws_channel_parameters_t, mws_tx_channel_bandwidth) == 8 &&
              offsetof(hci_set_mws_channel_parameters_t, mws_channel_type) == 10);

// A period of the external frame and an interval of an MWS pattern: three
// bytes each, back to back (the duration's u16 kept as its two wire bytes).
struct hci_mws_period_t {
    // As a uint16_t this field would make the struct 2-aligned and four bytes long, which would
    // put a padding byte between neighbouring periods. Two single bytes keep it at three. The low
    // byte comes first: C4 09 is 2500.
    uint8_t period_duration[2];
    uint8_t period_type;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("period_duration", s.period_duration);
        f("period_type", s.period_type);
    }
};
static_assert(sizeof(hci_mws_period_t) == 3 && offsetof(hci_mws_period_t, period_type) == 2);

// Seven head bytes, a gap at offset 7, then three bytes for each period: 7 + 3 * 2 = 13 on the
// wire out of 14.
struct hci_set_external_frame_configuration_t {
    uint16_t mws_frame_duration;
    uint16_t mws_frame_sync_assert_offset;
    uint16_t mws_frame_sync_assert_jitter;
    uint8_t mws_num_periods;
    // hci_mws_period_t has alignment 1, so without alignas the array would start at offset 7 and
    // there would be no gap for the encoder to skip. Aligning the member leaves the elements three
    // bytes apart.
    alignas(2) hci_mws_period_t periods[2];  // after the gap that closes the u16 head
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("mws_frame_duration", s.mws_frame_duration);
        f("mws_frame_sync_assert_offset", s.mws_frame_sync_assert_offset);
        f("mws_frame_sync_assert_jitter", s.mws_frame_sync_assert_jitter);
        f("mws_num_periods", s.mws_num_periods);
        counted<hci_mws_period_t>(f, s.mws_num_periods, s.periods);
    }
};
static_assert(sizeof(hci_set_external_frame_configuration_t) == 14 &&
              offsetof(hci_set_external_frame_configuration_t, mws_frame_sync_assert_offset) == 2 &&
              offsetof(hci_set_external_frame_configuration_t, mws_frame_sync_assert_jitter) == 4 &&
              offsetof(hci_set_external_frame_configuration_t, mws_num_periods) == 6 &&
              offsetof(hci_set_external_frame_configuration_t, periods) == 8);

// One byte comes before two u32, so offsets 1 to 3 are a gap and 1 + 8 = 9 bytes go out of 12. The
// two numbers reach up to B[11], which is why the refusal rows list S = 4.
struct hci_set_mws_transport_layer_t {
    uint8_t transport_layer;
    uint32_t to_mws_baud_rate;
    uint32_t from_mws_baud_rate;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("transport_layer", s.transport_layer);
        f("to_mws_baud_rate", s.to_mws_baud_rate);
        f("from_mws_baud_rate", s.from_mws_baud_rate);
    }
};
static_assert(sizeof(hci_set_mws_transport_layer_t) == 12 &&
              offsetof(hci_set_mws_transport_layer_t, to_mws_baud_rate) == 4 &&
              offsetof(hci_set_mws_transport_layer_t, from_mws_baud_rate) == 8);

// Two u16 without padding, so element i of the table starts at offset 2 + 4 * i in memory and at 1
// + 4 * i among the parameters.
struct hci_scan_frequency_t {
    uint16_t scan_frequency_low;
    uint16_t scan_frequency_high;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("scan_frequency_low", s.scan_frequency_low);
        f("scan_frequency_high", s.scan_frequency_high);
    }
};

// The count byte is followed by a gap at offset 1. Two ranges give 1 + 2 * 4 = 9 wire bytes out of
// 10.
struct hci_set_mws_scan_frequency_table_t {
    uint8_t num_scan_frequencies;
    hci_scan_frequency_t frequencies[2];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_scan_frequencies", s.num_scan_frequencies);
        counted<hci_scan_frequency_t>(f, s.num_scan_frequencies, s.frequencies);
    }
};
static_assert(sizeof(hci_set_mws_scan_frequency_table_t) == 10 &&
              offsetof(hci_set_mws_scan_frequency_table_t, frequencies) == 2);

// No gap here: the two leading bytes end at offset 2 and the intervals consist of bytes. With both
// intervals in use S and L are 8; with fewer, L follows the count as 2 + 3 * n.
struct hci_set_mws_pattern_configuration_t {
    uint8_t mws_pattern_index;
    uint8_t mws_pattern_num_intervals;
    hci_mws_period_t intervals[2];  // interval duration and type
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("mws_pattern_index", s.mws_pattern_index);
        f("mws_pattern_num_intervals", s.mws_pattern_num_intervals);
        counted<hci_mws_period_t>(f, s.mws_pattern_num_intervals, s.intervals);
    }
};
static_assert(sizeof(hci_set_mws_pattern_configuration_t) == 8 &&
              offsetof(hci_set_mws_pattern_configuration_t, intervals) == 2);

// Bytes throughout, so there are no gaps. fields() lists the whole four-byte array whatever
// data_length says, so a row made from this struct has to set data_length to 4 for its packet and
// read_back to agree.
struct hci_set_connectionless_peripheral_broadcast_data_t {
    uint8_t lt_addr;
    uint8_t fragment;
    uint8_t data_length;
    uint8_t data[4];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("lt_addr", s.lt_addr);
        f("fragment", s.fragment);
        f("data_length", s.data_length);
        f("data", s.data);
    }
};
static_assert(sizeof(hci_set_connectionless_peripheral_broadcast_data_t) == 7 &&
              offsetof(hci_set_connectionless_peripheral_broadcast_data_t, data) == 3);

// The two u16 end at offset 4, where a u32 may start, so no gap lies between the fields. Three
// bytes of padding follow service_data: 12 in memory, 9 on the wire.
struct hci_write_synchronization_train_parameters_t {
    uint16_t interval_min;
    uint16_t interval_max;
    uint32_t sync_train_timeout;
    uint8_t service_data;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("interval_min", s.interval_min);
        f("interval_max", s.interval_max);
        f("sync_train_timeout", s.sync_train_timeout);
        f("service_data", s.service_data);
    }
};
static_assert(sizeof(hci_write_synchronization_train_parameters_t) == 12 &&
              offsetof(hci_write_synchronization_train_parameters_t, interval_max) == 2 &&
              offsetof(hci_write_synchronization_train_parameters_t, sync_train_timeout) == 4 &&
              offsetof(hci_write_synchronization_train_parameters_t, service_data) == 8);

// Three bytes with alignment 1, so the size is 3 and the structure equals the parameters. Its row
// covers a command that is sent as its structure lies.
struct hci_write_class_of_device_t {
    uint8_t class_of_device[3];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("class_of_device", s.class_of_device);
    }
};
static_assert(sizeof(hci_write_class_of_device_t) == 3);

// ---- LE controller -------------------------------------------------------

struct hci_le_set_advertising_parameters_t {
    // The two u16 come first and the rest are bytes, so the fields are contiguous even with
    // peer_address at the odd offset 7. They make 15 wire bytes; the sixteenth byte of the struct
    // is padding.
    uint16_t advertising_interval_min;
    uint16_t advertising_interval_max;
    uint8_t advertising_type;
    uint8_t own_address_type;
    uint8_t peer_address_type;
    uint8_t peer_address[6];
    uint8_t advertising_channel_map;
    uint8_t advertising_filter_policy;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("advertising_interval_min", s.advertising_interval_min);
        f("advertising_interval_max", s.advertising_interval_max);
        f("advertising_type", s.advertising_type);
        f("own_address_type", s.own_address_type);
        f("peer_address_type", s.peer_address_type);
        f("peer_address", s.peer_address);
        f("advertising_channel_map", s.advertising_channel_map);
        f("advertising_filter_policy", s.advertising_filter_policy);
    }
};
static_assert(sizeof(hci_le_set_advertising_parameters_t) == 16 &&
              offsetof(hci_le_set_advertising_parameters_t, advertising_interval_max) == 2 &&
              offsetof(hci_le_set_advertising_parameters_t, advertising_type) == 4 &&
              offsetof(hci_le_set_advertising_parameters_t, peer_address) == 7 &&
              offsetof(hci_le_set_advertising_parameters_t, advertising_channel_map) == 13 &&
              offsetof(hci_le_set_advertising_parameters_t, advertising_filter_policy) == 14);

// The gap lies at offset 1, right after the scan type. Dropping the last byte in its place would
// also give seven bytes, but with the filler as the low byte of the scan interval and no filter
// policy.
struct hci_le_set_scan_parameters_t {
    uint8_t le_scan_type;
    uint16_t le_scan_interval;
    uint16_t le_scan_window;
    uint8_t own_address_type;
    uint8_t scanning_filter_policy;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("le_scan_type", s.le_scan_type);
        f("le_scan_interval", s.le_scan_interval);
        f("le_scan_window", s.le_scan_window);
        f("own_address_type", s.own_address_type);
        f("scanning_filter_policy", s.scanning_filter_policy);
    }
};
static_assert(sizeof(hci_le_set_scan_parameters_t) == 8 &&
              offsetof(hci_le_set_scan_parameters_t, le_scan_interval) == 2 &&
              offsetof(hci_le_set_scan_parameters_t, le_scan_window) == 4 &&
              offsetof(hci_le_set_scan_parameters_t, own_address_type) == 6 &&
              offsetof(hci_le_set_scan_parameters_t, scanning_filter_policy) == 7);

// Its two bytes are the two parameters, so S and L are both 2 and nothing is dropped.
struct hci_le_set_scan_enable_t {
    uint8_t le_scan_enable;
    uint8_t filter_duplicates;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("le_scan_enable", s.le_scan_enable);
        f("filter_duplicates", s.filter_duplicates);
    }
};
static_assert(sizeof(hci_le_set_scan_enable_t) == 2);

// The fields are contiguous up to offset 12; offset 13 is the gap before the last six u16. 13 + 12
// = 25 wire bytes, or 0x19, out of 26.
struct hci_le_create_connection_t {
    uint16_t le_scan_interval;
    uint16_t le_scan_window;
    uint8_t initiator_filter_policy;
    uint8_t peer_address_type;
    uint8_t peer_address[6];
    uint8_t own_address_type;
    uint16_t connection_interval_min;
    uint16_t connection_interval_max;
    uint16_t max_latency;
    uint16_t supervision_timeout;
    uint16_t min_ce_length;
    uint16_t max_ce_length;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("le_scan_interval", s.le_scan_interval);
        f("le_scan_window", s.le_scan_window);
        f("initiator_filter_policy", s.initiator_filter_policy);
        f("peer_address_type", s.peer_address_type);
        f("peer_address", s.peer_address);
        f("own_address_type", s.own_address_type);
        f("connection_interval_min", s.connection_interval_min);
        f("connection_interval_max", s.connection_interval_max);
        f("max_latency", s.max_latency);
        f("supervision_timeout", s.supervision_timeout);
        f("min_ce_length", s.min_ce_length);
        f("max_ce_length", s.max_ce_length);
    }
};
static_assert(sizeof(hci_le_create_connection_t) == 26 && offsetof(hci_le_create_connection_t, le_scan_window) == 2 &&
              offsetof(hci_le_create_connection_t, initiator_filter_policy) == 4 &&
              offsetof(hci_le_create_connection_t, peer_address_type) == 5 &&
              offsetof(hci_le_create_connection_t, peer_address) == 6 &&
              offsetof(hci_le_create_connection_t, own_address_type) == 12 &&
              offsetof(hci_le_create_connection_t, connection_interval_min) == 14 &&
              offsetof(hci_le_create_connection_t, connection_interval_max) == 16 &&
              offsetof(hci_le_create_connection_t, max_latency) == 18 &&
              offsetof(hci_le_create_connection_t, supervision_timeout) == 20 &&
              offsetof(hci_le_create_connection_t, min_ce_length) == 22 &&
              offsetof(hci_le_create_connection_t, max_ce_length) == 24);

// The handle and three bytes end at offset 5, so that byte is the gap and phy_options starts at 6.
// Seven of the 8 bytes are sent.
struct hci_le_set_phy_t {
    uint16_t connection_handle;
    uint8_t all_phys;
    uint8_t tx_phys;
    uint8_t rx_phys;
    uint16_t phy_options;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("all_phys", s.all_phys);
        f("tx_phys", s.tx_phys);
        f("rx_phys", s.rx_phys);
        f("phy_options", s.phy_options);
    }
};
static_assert(sizeof(hci_le_set_phy_t) == 8 && offsetof(hci_le_set_phy_t, all_phys) == 2 &&
              offsetof(hci_le_set_phy_t, rx_phys) == 4 && offsetof(hci_le_set_phy_t, phy_options) == 6);

// Offset 1 is the one gap in these 26 bytes. After the u16 at 2 come bytes and byte arrays up to
// offset 25, and the size is then even, so no padding follows. L is 25.
struct hci_le_set_extended_advertising_parameters_t {
    uint8_t advertising_handle;
    uint16_t advertising_event_properties;
    // Three-byte numbers, low byte first: 00 08 00 stands for 0x000800. A uint32_t would take a
    // fourth byte and 4-byte alignment and so change the layout.
    uint8_t primary_advertising_interval_min[3];
    uint8_t primary_advertising_interval_max[3];
    uint8_t primary_advertising_channel_map;
    uint8_t own_address_type;
    uint8_t peer_address_type;
    uint8_t peer_address[6];
    uint8_t advertising_filter_policy;
    uint8_t advertising_tx_power;
    uint8_t primary_advertising_phy;
    uint8_t secondary_advertising_max_skip;
    uint8_t secondary_advertising_phy;
    uint8_t advertising_sid;
    uint8_t scan_request_notification_enable;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("advertising_handle", s.advertising_handle);
        f("advertising_event_properties", s.advertising_event_properties);
        f("primary_advertising_interval_min", s.primary_advertising_interval_min);
        f("primary_advertising_interval_max", s.primary_advertising_interval_max);
        f("primary_advertising_channel_map", s.primary_advertising_channel_map);
        f("own_address_type", s.own_address_type);
        f("peer_address_type", s.peer_address_type);
        f("peer_address", s.peer_address);
        f("advertising_filter_policy", s.advertising_filter_policy);
        f("advertising_tx_power", s.advertising_tx_power);
        f("primary_advertising_phy", s.primary_advertising_phy);
        f("secondary_advertising_max_skip", s.secondary_advertising_max_skip);
        f("secondary_advertising_phy", s.secondary_advertising_phy);
        f("advertising_sid", s.advertising_sid);
        f("scan_request_notification_enable", s.scan_request_notification_enable);
    }
};
static_assert(sizeof(hci_le_set_extended_advertising_parameters_t) == 26 &&
              offsetof(hci_le_set_extended_advertising_parameters_t, advertising_event_properties) == 2 &&
              offsetof(hci_le_set_extended_advertising_parameters_t, primary_advertising_interval_min) == 4 &&
              offsetof(hci_le_set_extended_advertising_parameters_t, primary_advertising_interval_max) == 7 &&
              offsetof(hci_le_set_extended_advertising_parameters_t, primary_advertising_channel_map) == 10 &&
              offsetof(hci_le_set_extended_advertising_parameters_t, peer_address) == 13 &&
              offsetof(hci_le_set_extended_advertising_parameters_t, advertising_filter_policy) == 19 &&
              offsetof(hci_le_set_extended_advertising_parameters_t, scan_request_notification_enable) == 25);

// Four head bytes, then the data. The array here holds three bytes, so advertising_data_length
// must be 3, and L is 4 + 3 = 7, the same as S.
struct hci_le_set_extended_advertising_data_t {
    uint8_t advertising_handle;
    uint8_t operation;
    uint8_t fragment_preference;
    uint8_t advertising_data_length;
    uint8_t advertising_data[3];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("advertising_handle", s.advertising_handle);
        f("operation", s.operation);
        f("fragment_preference", s.fragment_preference);
        f("advertising_data_length", s.advertising_data_length);
        f("advertising_data", s.advertising_data);
    }
};
static_assert(sizeof(hci_le_set_extended_advertising_data_t) == 7 &&
              offsetof(hci_le_set_extended_advertising_data_t, advertising_data_length) == 3 &&
              offsetof(hci_le_set_extended_advertising_data_t, advertising_data) == 4);

// Same layout as the advertising data, with room for five data bytes: 4 + 5 = 9.
struct hci_le_set_extended_scan_response_data_t {
    uint8_t advertising_handle;
    uint8_t operation;
    uint8_t fragment_preference;
    uint8_t scan_response_data_length;
    uint8_t scan_response_data[5];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("advertising_handle", s.advertising_handle);
        f("operation", s.operation);
        f("fragment_preference", s.fragment_preference);
        f("scan_response_data_length", s.scan_response_data_length);
        f("scan_response_data", s.scan_response_data);
    }
};
static_assert(sizeof(hci_le_set_extended_scan_response_data_t) == 9 &&
              offsetof(hci_le_set_extended_scan_response_data_t, scan_response_data) == 4);

// Four wire bytes in six: a gap at offset 1 before duration, and padding at 5. The padding is part
// of the stride, so the next set starts six bytes later.
struct hci_advertising_set_t {
    uint8_t advertising_handle;
    uint16_t duration;
    uint8_t max_extended_advertising_events;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("advertising_handle", s.advertising_handle);
        f("duration", s.duration);
        f("max_extended_advertising_events", s.max_extended_advertising_events);
    }
};
static_assert(sizeof(hci_advertising_set_t) == 6 && offsetof(hci_advertising_set_t, duration) == 2 &&
              offsetof(hci_advertising_set_t, max_extended_advertising_events) == 4);

// The wire length is 2 + 4 * n. With two sets S is 2 + 2 * 6 = 14 and L is 10; the dropped bytes
// are offsets 3 and 7 in the first set and 9 and 13 in the second.
struct hci_le_set_extended_advertising_enable_t {
    uint8_t enable;
    uint8_t num_sets;
    hci_advertising_set_t sets[2];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("enable", s.enable);
        f("num_sets", s.num_sets);
        counted<hci_advertising_set_t>(f, s.num_sets, s.sets);
    }
};
static_assert(sizeof(hci_le_set_extended_advertising_enable_t) == 14 &&
              offsetof(hci_le_set_extended_advertising_enable_t, sets) == 2);

// One byte, a gap at offset 1, then three u16: 7 of the 8 bytes are sent.
struct hci_le_set_periodic_advertising_parameters_t {
    uint8_t advertising_handle;
    uint16_t periodic_advertising_interval_min;
    uint16_t periodic_advertising_interval_max;
    uint16_t periodic_advertising_properties;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("advertising_handle", s.advertising_handle);
        f("periodic_advertising_interval_min", s.periodic_advertising_interval_min);
        f("periodic_advertising_interval_max", s.periodic_advertising_interval_max);
        f("periodic_advertising_properties", s.periodic_advertising_properties);
    }
};
static_assert(sizeof(hci_le_set_periodic_advertising_parameters_t) == 8 &&
              offsetof(hci_le_set_periodic_advertising_parameters_t, periodic_advertising_interval_min) == 2 &&
              offsetof(hci_le_set_periodic_advertising_parameters_t, periodic_advertising_interval_max) == 4 &&
              offsetof(hci_le_set_periodic_advertising_parameters_t, periodic_advertising_properties) == 6);

// The first nine bytes are contiguous, then offset 9 is a gap and 15 is padding, so L = 16 - 2 =
// 14.
struct hci_le_periodic_advertising_create_sync_t {
    uint8_t options;
    uint8_t advertising_sid;
    uint8_t advertiser_address_type;
    uint8_t advertiser_address[6];
    uint16_t skip;
    uint16_t sync_timeout;
    uint8_t sync_cte_type;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("options", s.options);
        f("advertising_sid", s.advertising_sid);
        f("advertiser_address_type", s.advertiser_address_type);
        f("advertiser_address", s.advertiser_address);
        f("skip", s.skip);
        f("sync_timeout", s.sync_timeout);
        f("sync_cte_type", s.sync_cte_type);
    }
};
static_assert(sizeof(hci_le_periodic_advertising_create_sync_t) == 16 &&
              offsetof(hci_le_periodic_advertising_create_sync_t, advertiser_address) == 3 &&
              offsetof(hci_le_periodic_advertising_create_sync_t, skip) == 10 &&
              offsetof(hci_le_periodic_advertising_create_sync_t, sync_timeout) == 12 &&
              offsetof(hci_le_periodic_advertising_create_sync_t, sync_cte_type) == 14);

// ---- The table -------------------------------------------------------------

struct CommandRow {
    // A row no longer knows its struct type: what remains is raw bytes and two function pointers
    // made for that type, so commands with different structures fit in one vector.
    std::string what;
    uint16_t opcode;
    // False for a command without parameters; structure is then empty, and the seed writer makes a
    // bare node with S = 0.
    bool has_structure;
    Bytes structure;  // as it lies in memory: S = its size
    // The complete packet: 0x01, the opcode low byte first, L, then L parameter bytes.
    Bytes packet;     // from the Core table
    // The structure's named fields, from structure bytes.
    std::vector<std::string> (*names)(std::span<const uint8_t>);
    // A structure read back from parameter bytes in Core order (gaps kGap);
    // nothing when the bytes do not hold exactly its wire fields.
    std::optional<Bytes> (*read_back)(std::span<const uint8_t>);
};

// Goes the opposite way to the encoder: it takes parameter bytes and lays them out as a T. The
// gaps hold the same filler as in command(), so the result can be compared byte by byte with a
// row's structure.
template <class T>
std::optional<Bytes> read_back(std::span<const uint8_t> params) {
    T s;
    // The fill must come before the reading, since the visitor writes fields and leaves padding as
    // it is. For Disconnect, 40 00 13 becomes 40 00 13 EE.
    std::memset(&s, kGap, sizeof(T));
    FieldReader f(params);
    T::fields(f, s);
    // Rejects both too few bytes and leftovers, so parameters with a gap byte still in them do not
    // pass as a longer form of the same command.
    if (!f.done()) return std::nullopt;
    return bytes_of(s);
}

// fill works on the typed struct and the row keeps a byte copy, so S is sizeof(T), padding at the
// end included. packet is passed separately and not derived from the struct, so a mistake in one
// does not carry over into the other.
template <class T, class Fill>
CommandRow command(std::string what, uint16_t opcode, Fill fill, Bytes packet) {
    T s;
    // The filler marks what fill does not touch. A gap byte that the encoder lets through then
    // appears as EE in the packet, and so does a field that a row forgot to set.
    std::memset(&s, kGap, sizeof(T));
    fill(s);
    // T is known here for the last time, so the two functions for it are instantiated and stored
    // now.
    return {std::move(what), opcode, true, bytes_of(s), std::move(packet), &named_fields<T>, &read_back<T>};
}

// Gives rows without a structure a function to point to, so that callers can use names without a
// null check.
inline std::vector<std::string> no_names(std::span<const uint8_t>) { return {}; }
// Keeps the contract of read_back for a command with no fields: a parameter byte is an error, and
// no bytes give an empty structure, which is a value and not nullopt.
inline std::optional<Bytes> no_fields(std::span<const uint8_t> params) {
    if (!params.empty()) return std::nullopt;
    return Bytes();
}

// Builds the row directly, since there is no struct type from which command() could take a size or
// a field list.
inline CommandRow without_structure(std::string what, uint16_t opcode, Bytes packet) {
    return {std::move(what), opcode, false, {}, std::move(packet), &no_names, &no_fields};
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. In each packet the fourth byte is L and exactly L bytes follow it, so a new row
// needs that count adjusted by hand.
inline const std::vector<CommandRow> &command_rows() {
    static const std::vector<CommandRow> rows = {
        command<hci_periodic_inquiry_mode_t>(
            "Periodic Inquiry Mode", 0x0403,
            [](auto &s) {
                // S is 10 and L is 9. 0x0010 goes out as 10 00, while the three lap bytes keep the
                // order given.
                s.max_period_length = 0x0010;
                s.min_period_length = 0x0008;
                set(s.lap, {0x33, 0x8B, 0x9E});
                s.inquiry_length = 0x04;
                s.num_responses = 0x00;
            },
            {0x01, 0x03, 0x04, 0x09, 0x10, 0x00, 0x08, 0x00, 0x33, 0x8B, 0x9E, 0x04, 0x00}),
        command<hci_create_connection_t>(
            "Create Connection", 0x0405,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                // 0xCC18 becomes 18 CC. Its two bytes differ, so a swap would show; the same goes
                // for clock_offset, where 0x9234 becomes 34 92.
                s.packet_type = 0xCC18;
                s.page_scan_repetition_mode = 0x01;
                s.reserved = 0x00;
                s.clock_offset = 0x9234;
                s.allow_role_switch = 0x01;
            },
            {0x01, 0x05, 0x04, 0x0D, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x18, 0xCC, 0x01, 0x00, 0x34, 0x92, 0x01}),
        command<hci_handle_byte_t>(
            "Disconnect", 0x0406,
            [](auto &s) {
                // The handle 0x0040 is sent as 40 00, and the fourth structure byte, 0xEE, must
                // not follow the reason: L is 3.
                s.connection_handle = 0x0040;
                s.value = 0x13;  // reason: remote user terminated
            },
            {0x01, 0x06, 0x04, 0x03, 0x40, 0x00, 0x13}),
        command<hci_handle_byte_t>(
            "Set Connection Encryption", 0x0413,
            [](auto &s) {
                s.connection_handle = 0x0041;
                s.value = 0x01;
            },
            {0x01, 0x13, 0x04, 0x03, 0x41, 0x00, 0x01}),
        command<hci_handle_byte_t>(
            "Read Remote Extended Features", 0x041C,
            [](auto &s) {
                s.connection_handle = 0x0042;
                s.value = 0x02;  // page number
            },
            {0x01, 0x1C, 0x04, 0x03, 0x42, 0x00, 0x02}),
        command<hci_setup_synchronous_connection_t>(
            "Setup Synchronous Connection", 0x0428,
            [](auto &s) {
                // The packet shows both gaps closed: the handle 40 00 is followed at once by 40 1F
                // 00 00, and the retransmission effort 02 at once by 80 03.
                s.connection_handle = 0x0040;
                s.transmit_bandwidth = 8000;
                s.receive_bandwidth = 8000;
                s.max_latency = 0x000D;
                s.voice_setting = 0x0060;
                s.retransmission_effort = 0x02;
                s.packet_type = 0x0380;
            },
            {0x01, 0x28, 0x04, 0x11, 0x40, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F,
             0x00, 0x00, 0x0D, 0x00, 0x60, 0x00, 0x02, 0x80, 0x03}),
        command<hci_accept_synchronous_connection_request_t>(
            "Accept Synchronous Connection Request", 0x0429,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                s.transmit_bandwidth = 8000;
                s.receive_bandwidth = 8000;
                // The FF bytes here and in retransmission_effort are data and differ from the EE
                // filler, so a gap byte sent at offset 21 could be told from them.
                s.max_latency = 0xFFFF;
                s.voice_setting = 0x0060;
                s.retransmission_effort = 0xFF;
                s.packet_type = 0x003F;
            },
            {0x01, 0x29, 0x04, 0x15, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x40, 0x1F, 0x00,
             0x00, 0x40, 0x1F, 0x00, 0x00, 0xFF, 0xFF, 0x60, 0x00, 0xFF, 0x3F, 0x00}),
        command<hci_user_passkey_request_reply_t>(
            "User Passkey Request Reply", 0x042E,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                // 123456 is 0x0001E240, so the last four bytes are 40 E2 01 00. They come right
                // behind the address, though the u32 lies two bytes further on in the structure.
                s.numeric_value = 123456;
            },
            {0x01, 0x2E, 0x04, 0x0A, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x40, 0xE2, 0x01, 0x00}),
        command<hci_enhanced_setup_synchronous_connection_t>(
            "Enhanced Setup Synchronous Connection", 0x043D,
            [](auto &s) {
                s.connection_handle = 0x0040;
                fill_sync_audio(s.audio);
            },
            enhanced_sync_packet(0x3D, 0x3B, {0x40, 0x00})),
        command<hci_enhanced_accept_synchronous_connection_request_t>(
            "Enhanced Accept Synchronous Connection Request", 0x043E,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                fill_sync_audio(s.audio);
            },
            enhanced_sync_packet(0x3E, 0x3F, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66})),
        command<hci_truncated_page_t>(
            "Truncated Page", 0x043F,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                s.page_scan_repetition_mode = 0x01;
                // The expected 34 12 comes directly after the repetition mode 01; in memory the
                // filler at offset 7 lies between them.
                s.clock_offset = 0x1234;
            },
            {0x01, 0x3F, 0x04, 0x09, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x34, 0x12}),
        command<hci_set_connectionless_peripheral_broadcast_t>(
            "Set Connectionless Peripheral Broadcast", 0x0441,
            [](auto &s) {
                s.enable = 0x01;
                s.lt_addr = 0x01;
                s.lpo_allowed = 0x00;
                s.packet_type = 0x0008;
                s.interval_min = 0x0050;
                s.interval_max = 0x00A0;
                // 0x2000 becomes 00 20. Its high byte is the last byte of the structure, so a rule
                // that cut the end off instead of the gap would lose it.
                s.supervision_timeout = 0x2000;
            },
            {0x01, 0x41, 0x04, 0x0B, 0x01, 0x01, 0x00, 0x08, 0x00, 0x50, 0x00, 0xA0, 0x00, 0x00, 0x20}),
        command<hci_flow_specification_t>(
            "Flow Specification", 0x0810,
            [](auto &s) {
                s.connection_handle = 0x0040;
                s.unused = 0x00;
                s.flow_direction = 0x01;
                s.service_type = 0x01;
                // 4000 is 0x0FA0, 8000 is 0x1F40 and 10000 is 0x2710; as four bytes, low byte
                // first, they are A0 0F 00 00, 40 1F 00 00 and 10 27 00 00.
                s.token_rate = 4000;
                s.token_bucket_size = 0x0200;
                s.peak_bandwidth = 8000;
                s.access_latency = 10000;
            },
            {0x01, 0x10, 0x08, 0x15, 0x40, 0x00, 0x00, 0x01, 0x01, 0xA0, 0x0F, 0x00, 0x00,
             0x00, 0x02, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00}),
        command<hci_handle_byte_t>(
            "Read Transmit Power Level", 0x0C2D,
            [](auto &s) {
                s.connection_handle = 0x0040;
                s.value = 0x01;  // maximum
            },
            {0x01, 0x2D, 0x0C, 0x03, 0x40, 0x00, 0x01}),
        command<hci_host_buffer_size_t>(
            "Host Buffer Size", 0x0C33,
            [](auto &s) {
                // 1021 is 0x03FD, sent as FD 03. The byte 40 follows, then 08 00 without the
                // filler of offset 3.
                s.host_acl_data_packet_length = 1021;
                s.host_synchronous_data_packet_length = 0x40;
                s.host_total_num_acl_data_packets = 8;
                s.host_total_num_synchronous_data_packets = 1;
            },
            {0x01, 0x33, 0x0C, 0x07, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x01, 0x00}),
        command<hci_host_number_of_completed_packets_t>(
            "Host Number Of Completed Packets, two handles", 0x0C35,
            [](auto &s) {
                s.num_handles = 2;
                // Whole elements may be assigned here because they have no padding that the copy
                // could overwrite. On the wire the two are 40 00 03 00 and 41 00 01 00.
                s.handles[0] = {0x0040, 3};
                s.handles[1] = {0x0041, 1};
            },
            {0x01, 0x35, 0x0C, 0x09, 0x02, 0x40, 0x00, 0x03, 0x00, 0x41, 0x00, 0x01, 0x00}),
        command<hci_host_number_of_completed_packets_t>(
            "Host Number Of Completed Packets, no handle: one parameter byte", 0x0C35,
            [](auto &s) { s.num_handles = 0; }, {0x01, 0x35, 0x0C, 0x01, 0x00}),
        command<hci_handle_byte_t>(
            "Enhanced Flush", 0x0C5F,
            [](auto &s) {
                s.connection_handle = 0x0040;
                s.value = 0x00;  // automatically flushable only
            },
            {0x01, 0x5F, 0x0C, 0x03, 0x40, 0x00, 0x00}),
        command<hci_handle_byte_t>(
            "Read Enhanced Transmit Power Level", 0x0C68,
            [](auto &s) {
                s.connection_handle = 0x0043;
                s.value = 0x00;  // current
            },
            {0x01, 0x68, 0x0C, 0x03, 0x43, 0x00, 0x00}),
        command<hci_set_mws_channel_parameters_t>(
            "Set MWS Channel Parameters", 0x0C6E,
            [](auto &s) {
                s.mws_channel_enable = 0x01;
                // 2350 is 0x092E and 2351 is 0x092F, so 2E 09 and 2F 09 are expected. The receive
                // and transmit values differ, so a swap of the two fields would show.
                s.mws_rx_center_frequency = 2350;
                s.mws_tx_center_frequency = 2351;
                s.mws_rx_channel_bandwidth = 20;
                s.mws_tx_channel_bandwidth = 10;
                s.mws_channel_type = 0x01;
            },
            {0x01, 0x6E, 0x0C, 0x0A, 0x01, 0x2E, 0x09, 0x2F, 0x09, 0x14, 0x00, 0x0A, 0x00, 0x01}),
        command<hci_set_external_frame_configuration_t>(
            "Set External Frame Configuration, two periods", 0x0C6F,
            [](auto &s) {
                // 5000 is 0x1388, sent as 88 13. The two periods below are 0x09C4 each, and 2500 +
                // 2500 adds up to this duration.
                s.mws_frame_duration = 5000;
                s.mws_frame_sync_assert_offset = 0;
                s.mws_frame_sync_assert_jitter = 10;
                s.mws_num_periods = 2;
                set(s.periods[0].period_duration, {0xC4, 0x09});
                s.periods[0].period_type = 0x01;
                set(s.periods[1].period_duration, {0xC4, 0x09});
                s.periods[1].period_type = 0x02;
            },
            {0x01, 0x6F, 0x0C, 0x0D, 0x88, 0x13, 0x00, 0x00, 0x0A, 0x00, 0x02, 0xC4, 0x09, 0x01, 0xC4, 0x09, 0x02}),
        command<hci_set_mws_transport_layer_t>(
            "Set MWS Transport Layer", 0x0C71,
            [](auto &s) {
                s.transport_layer = 0x01;
                // 115200 is 0x0001C200 and 921600 is 0x000E1000; the expected bytes are 00 C2 01
                // 00 and 00 10 0E 00.
                s.to_mws_baud_rate = 115200;
                s.from_mws_baud_rate = 921600;
            },
            {0x01, 0x71, 0x0C, 0x09, 0x01, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x10, 0x0E, 0x00}),
        command<hci_set_mws_scan_frequency_table_t>(
            "Set MWS Scan Frequency Table, two ranges", 0x0C72,
            [](auto &s) {
                s.num_scan_frequencies = 2;
                // The ranges become 62 09 B0 09 and 60 09 B3 09. They differ in both bounds, so
                // sending the first element twice would show.
                s.frequencies[0] = {2402, 2480};
                s.frequencies[1] = {2400, 2483};
            },
            {0x01, 0x72, 0x0C, 0x09, 0x02, 0x62, 0x09, 0xB0, 0x09, 0x60, 0x09, 0xB3, 0x09}),
        command<hci_set_mws_pattern_configuration_t>(
            "Set MWS_PATTERN Configuration, two intervals", 0x0C73,
            [](auto &s) {
                s.mws_pattern_index = 1;
                // Two intervals use up the whole structure, so here S = L = 8. The durations 88 13
                // and E8 03 are 5000 and 1000.
                s.mws_pattern_num_intervals = 2;
                set(s.intervals[0].period_duration, {0x88, 0x13});
                s.intervals[0].period_type = 0x00;
                set(s.intervals[1].period_duration, {0xE8, 0x03});
                s.intervals[1].period_type = 0x01;
            },
            {0x01, 0x73, 0x0C, 0x08, 0x01, 0x02, 0x88, 0x13, 0x00, 0xE8, 0x03, 0x01}),
        command<hci_set_connectionless_peripheral_broadcast_data_t>(
            "Set Connectionless Peripheral Broadcast Data", 0x0C76,
            [](auto &s) {
                s.lt_addr = 0x01;
                s.fragment = 0x03;
                // Must equal the size of data, as the packet holds the four bytes and L is 3 + 4 =
                // 7.
                s.data_length = 4;
                set(s.data, {0xDE, 0xAD, 0xBE, 0xEF});
            },
            {0x01, 0x76, 0x0C, 0x07, 0x01, 0x03, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}),
        command<hci_write_synchronization_train_parameters_t>(
            "Write Synchronization Train Parameters", 0x0C78,
            [](auto &s) {
                s.interval_min = 0x0080;
                s.interval_max = 0x0100;
                // The EE in the packet is the second byte of this number and not filler:
                // 0x0002EE00 goes out as 00 EE 02 00.
                s.sync_train_timeout = 0x0002EE00;
                s.service_data = 0x5A;
            },
            {0x01, 0x78, 0x0C, 0x09, 0x80, 0x00, 0x00, 0x01, 0x00, 0xEE, 0x02, 0x00, 0x5A}),
        command<hci_le_set_advertising_parameters_t>(
            "LE Set Advertising Parameters", 0x2006,
            [](auto &s) {
                // The intervals go out as 00 08 and 00 09. The fields fill offsets 0 to 14 and L
                // is 15, so the filler at offset 15 stays behind.
                s.advertising_interval_min = 0x0800;
                s.advertising_interval_max = 0x0900;
                s.advertising_type = 0x00;
                s.own_address_type = 0x01;
                s.peer_address_type = 0x00;
                set(s.peer_address, kAddr);
                s.advertising_channel_map = 0x07;
                s.advertising_filter_policy = 0x00;
            },
            {0x01, 0x06, 0x20, 0x0F, 0x00, 0x08, 0x00, 0x09, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
             0x07, 0x00}),
        command<hci_le_set_scan_parameters_t>(
            "LE Set Scan Parameters: 8 bytes, the gap after the scan type dropped, opcode 0B 20", 0x200B,
            [](auto &s) {
                // In memory the structure is 01 EE 10 00 08 00 00 00; the parameters are the same
                // bytes without the EE.
                s.le_scan_type = 0x01;
                s.le_scan_interval = 0x0010;
                s.le_scan_window = 0x0008;
                s.own_address_type = 0x00;
                s.scanning_filter_policy = 0x00;
            },
            {0x01, 0x0B, 0x20, 0x07, 0x01, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00}),
        command<hci_le_create_connection_t>(
            "LE Create Connection", 0x200D,
            [](auto &s) {
                s.le_scan_interval = 0x0060;
                s.le_scan_window = 0x0030;
                s.initiator_filter_policy = 0x00;
                s.peer_address_type = 0x01;
                set(s.peer_address, kAddr);
                s.own_address_type = 0x00;
                // The first field behind the gap at offset 13. The packet has 00 for
                // own_address_type and then 18 00, with no EE between them.
                s.connection_interval_min = 0x0018;
                s.connection_interval_max = 0x0028;
                s.max_latency = 0x0000;
                s.supervision_timeout = 0x01F4;
                s.min_ce_length = 0x0000;
                s.max_ce_length = 0x0002;
            },
            {0x01, 0x0D, 0x20, 0x19, 0x60, 0x00, 0x30, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55,
             0x66, 0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 0x00, 0x02, 0x00}),
        command<hci_handle_byte_t>(
            "LE Remote Connection Parameter Request Negative Reply", 0x2021,
            [](auto &s) {
                s.connection_handle = 0x0040;
                s.value = 0x3B;  // unacceptable connection parameters
            },
            {0x01, 0x21, 0x20, 0x03, 0x40, 0x00, 0x3B}),
        command<hci_le_set_phy_t>(
            "LE Set PHY", 0x2032,
            [](auto &s) {
                s.connection_handle = 0x0040;
                s.all_phys = 0x00;
                s.tx_phys = 0x02;
                s.rx_phys = 0x04;
                // Lies at offset 6, so its 01 00 has to follow the 04 of rx_phys although offset 5
                // separates them in memory.
                s.phy_options = 0x0001;
            },
            {0x01, 0x32, 0x20, 0x07, 0x40, 0x00, 0x00, 0x02, 0x04, 0x01, 0x00}),
        command<hci_le_set_extended_advertising_parameters_t>(
            "LE Set Extended Advertising Parameters", 0x2036,
            [](auto &s) {
                s.advertising_handle = 0x01;
                // Lies behind the gap at offset 1, so the parameters start 01 13 00. From here on
                // the structure is copied without a break.
                s.advertising_event_properties = 0x0013;
                set(s.primary_advertising_interval_min, {0x00, 0x08, 0x00});
                set(s.primary_advertising_interval_max, {0x00, 0x09, 0x00});
                s.primary_advertising_channel_map = 0x07;
                s.own_address_type = 0x00;
                s.peer_address_type = 0x00;
                set(s.peer_address, kAddr);
                s.advertising_filter_policy = 0x00;
                s.advertising_tx_power = 0x7F;
                s.primary_advertising_phy = 0x01;
                s.secondary_advertising_max_skip = 0x00;
                s.secondary_advertising_phy = 0x02;
                s.advertising_sid = 0x03;
                s.scan_request_notification_enable = 0x00;
            },
            {0x01, 0x36, 0x20, 0x19, 0x01, 0x13, 0x00, 0x00, 0x08, 0x00, 0x00, 0x09, 0x00, 0x07, 0x00,
             0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0x7F, 0x01, 0x00, 0x02, 0x03, 0x00}),
        command<hci_le_set_extended_advertising_data_t>(
            "LE Set Extended Advertising Data", 0x2037,
            [](auto &s) {
                s.advertising_handle = 0x01;
                s.operation = 0x03;
                s.fragment_preference = 0x01;
                s.advertising_data_length = 3;
                set(s.advertising_data, {0x02, 0x01, 0x06});
            },
            {0x01, 0x37, 0x20, 0x07, 0x01, 0x03, 0x01, 0x03, 0x02, 0x01, 0x06}),
        command<hci_le_set_extended_scan_response_data_t>(
            "LE Set Extended Scan Response Data", 0x2038,
            [](auto &s) {
                s.advertising_handle = 0x02;
                s.operation = 0x03;
                s.fragment_preference = 0x01;
                // The five data bytes are 04 09 61 62 63, the letters given as their character
                // codes. The leading 04 is data itself and counts the four bytes behind it, while
                // this field counts five.
                s.scan_response_data_length = 5;
                set(s.scan_response_data, {0x04, 0x09, 'a', 'b', 'c'});
            },
            {0x01, 0x38, 0x20, 0x09, 0x02, 0x03, 0x01, 0x05, 0x04, 0x09, 0x61, 0x62, 0x63}),
        command<hci_le_set_extended_advertising_enable_t>(
            "LE Set Extended Advertising Enable, two sets", 0x2039,
            [](auto &s) {
                s.enable = 0x01;
                s.num_sets = 2;
                // Field by field: assigning a whole set would copy its gaps too.
                s.sets[0].advertising_handle = 0x01;
                s.sets[0].duration = 0x0000;
                s.sets[0].max_extended_advertising_events = 0x00;
                // The second set starts at offset 2 + 6 = 8, with its duration at 10 and its event
                // limit at 12. Its four wire bytes are 02 F4 01 05.
                s.sets[1].advertising_handle = 0x02;
                s.sets[1].duration = 0x01F4;
                s.sets[1].max_extended_advertising_events = 0x05;
            },
            {0x01, 0x39, 0x20, 0x0A, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x02, 0xF4, 0x01, 0x05}),
        command<hci_le_set_extended_advertising_enable_t>(
            "LE Set Extended Advertising Enable, no set: enable and count only", 0x2039,
            [](auto &s) {
                s.enable = 0x00;
                // With a count of 0 L is 2 though S is still 14. The two sets keep their filler,
                // so a byte too many would show as EE.
                s.num_sets = 0;
            },
            {0x01, 0x39, 0x20, 0x02, 0x00, 0x00}),
        command<hci_le_set_periodic_advertising_parameters_t>(
            "LE Set Periodic Advertising Parameters", 0x203E,
            [](auto &s) {
                s.advertising_handle = 0x01;
                // The three u16 from offset 2 on give 50 00 64 00 40 00, directly behind the
                // handle 01.
                s.periodic_advertising_interval_min = 0x0050;
                s.periodic_advertising_interval_max = 0x0064;
                s.periodic_advertising_properties = 0x0040;
            },
            {0x01, 0x3E, 0x20, 0x07, 0x01, 0x50, 0x00, 0x64, 0x00, 0x40, 0x00}),
        command<hci_le_periodic_advertising_create_sync_t>(
            "LE Periodic Advertising Create Sync", 0x2044,
            [](auto &s) {
                s.options = 0x00;
                s.advertising_sid = 0x02;
                s.advertiser_address_type = 0x01;
                set(s.advertiser_address, kAddr);
                // Lies at offset 10, behind the gap at 9, so 03 00 must come straight after the
                // last address byte 66.
                s.skip = 0x0003;
                s.sync_timeout = 0x01F4;
                s.sync_cte_type = 0x00;
            },
            {0x01, 0x44, 0x20, 0x0E, 0x00, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x03, 0x00, 0xF4, 0x01,
             0x00}),
        // Commands the encoder sends as their structure lies.
        without_structure("Reset: no structure, S = 0", 0x0C03, {0x01, 0x03, 0x0C, 0x00}),
        command<hci_write_class_of_device_t>(
            "Write Class Of Device: S = 3 as it lies", 0x0C24, [](auto &s) { set(s.class_of_device, {0x0C, 0x02, 0x5A}); },
            {0x01, 0x24, 0x0C, 0x03, 0x0C, 0x02, 0x5A}),
        command<hci_le_set_scan_enable_t>(
            "LE Set Scan Enable", 0x200C,
            [](auto &s) {
                s.le_scan_enable = 0x01;
                s.filter_duplicates = 0x00;
            },
            {0x01, 0x0C, 0x20, 0x02, 0x01, 0x00}),
    };
    return rows;
}

}  // namespace hci_cases

namespace hci_cases {

// The smallest structure of each kind of rule that still encodes, with its L;
// one byte fewer is refused.
struct BoundRow {
    // These structures are plain bytes of a chosen S instead of a struct type, because the limit
    // can fall in the middle of a struct.
    std::string what;
    uint16_t opcode;
    Bytes structure;
    // Counts the parameter bytes without the four-byte header. It may be 0, which means a packet
    // with no parameters and not a refusal.
    uint16_t len;
};

// Makes n equal bytes, for rows where the amount matters more than the content.
inline Bytes filled(size_t n, uint8_t v = kGap) { return Bytes(n, v); }

// The fixed layouts may end before their last field: 0x0428 at S = 18 gives the 2 handle bytes
// plus B[4] to B[16], 15 in all, and packet_type at 18 is absent. For the counted commands the
// limit is the last wire byte of the last element: one handle needs 2 + 4 = 6 bytes.
inline const std::vector<BoundRow> &bound_rows() {
    // Two traces: two advertising sets need 2 + 6 + 5 = 13 bytes, since the last one ends with its
    // event limit at B[12], and L is 2 + 2 * 4 = 10. An external frame with one period needs 8 + 3
    // = 11 bytes, but with none 7 are enough, because the gap at B[7] matters only in front of a
    // period.
    static const std::vector<BoundRow> rows = {
        {"S - 1, first L bytes: L = 0 at S = 1", 0x0406, {0x40}, 0},
        {"B[0], then from B[2]: L = 1 at S = 2", 0x200B, {0x01, kGap}, 1},
        {"B[0], then from B[2]: L = 1 at S = 2", 0x2036, {0x01, kGap}, 1},
        {"B[0], then from B[2]: L = 1 at S = 2", 0x203E, {0x01, kGap}, 1},
        {"S - 2, B[0], then from B[2]: L = 1 at S = 3", 0x0C6E, {0x01, kGap, kGap}, 1},
        {"B[0..2], then from B[4]: S = 4", 0x0C33, {0xFD, 0x03, 0x40, kGap}, 3},
        {"the two u32 at B[4] and B[8]: S = 12", 0x0C71, filled(12, 0x01), 9},
        {"B[0..12], then from B[14]: S = 14", 0x200D, filled(14, 0x02), 13},
        {"B[0..4], then the u16 at B[6]: S = 8", 0x2032, filled(8, 0x03), 7},
        {"gaps at 2-3 and 17: handle and 13 bytes from B[4] at S = 18", 0x0428, filled(18, 0x04), 15},
        {"gap at 9: nine bytes and none from B[10] at S = 11", 0x2044, filled(11, 0x05), 9},
        {"one handle: S = 2 + 4", 0x0C35, {0x01, kGap, 0x40, 0x00, 0x01, 0x00}, 5},
        {"no handle: S = 1", 0x0C35, {0x00}, 1},
        {"one range: S = 2 + 4", 0x0C72, {0x01, kGap, 0x62, 0x09, 0xB0, 0x09}, 5},
        {"one period: S = 8 + 3", 0x0C6F, {0x88, 0x13, 0x00, 0x00, 0x0A, 0x00, 0x01, kGap, 0xC4, 0x09, 0x01}, 10},
        {"no period: S = 7", 0x0C6F, {0x88, 0x13, 0x00, 0x00, 0x0A, 0x00, 0x00}, 7},
        {"one interval: S = 2 + 3", 0x0C73, {0x01, 0x01, 0x88, 0x13, 0x00}, 5},
        {"two data bytes: S = 3 + 2", 0x0C76, {0x01, 0x03, 0x02, 0xAA, 0xBB}, 5},
        {"three data bytes: S = 4 + 3", 0x2037, {0x01, 0x03, 0x01, 0x03, 0x02, 0x01, 0x06}, 7},
        {"no data byte: S = 4", 0x2038, {0x01, 0x03, 0x01, 0x00}, 4},
        {"two sets: S = 1 + 12, the last set's gap not needed",
         0x2039,
         {0x01, 0x02, 0x01, kGap, 0x00, 0x00, 0x00, kGap, 0x02, kGap, 0xF4, 0x01, 0x05},
         10},
        {"no set: S = 2", 0x2039, {0x00, 0x00}, 2},
    };
    return rows;
}

// Nodes the encoder refuses: no packet, a null pointer, 0 and one log line.
struct RefusalRow {
    std::string what;
    uint16_t opcode;
    // Tells an empty structure from none at all: Disconnect with S = 0 is listed both ways.
    bool has_structure;
    Bytes structure;  // with a structure: S is its size
    // The rows with a structure leave 0 here. A nonzero value claims bytes that the node does not
    // have, as with S = 3 for Write Class Of Device; Reset, with S = 0, is the bare node that does
    // encode.
    uint8_t plen;     // without one: the node's S
};

// Builds a structure in which a few bytes matter. structure_with(14, {{6, 3}}) is 14 bytes of EE
// with a count of 3 at offset 6.
inline Bytes structure_with(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    Bytes b(n, kGap);
    // The positions index the vector directly, so each must be below n. If one is listed twice,
    // the later value stays.
    for (const auto &[at, v] : bytes) b[at] = v;
    return b;
}

// Several rows count more than S holds: 10 handles need 2 + 40 = 42 bytes out of 6, three periods
// 8 + 9 = 17 out of 14, and three intervals 2 + 9 = 11 out of 8. Five data bytes need 3 + 5 = 8
// out of 7 in the broadcast command and 4 + 5 = 9 out of 7 in the advertising one.
inline const std::vector<RefusalRow> &refusal_rows() {
    // The two rows with S = 255 differ in what overflows. 252 data bytes make L = 4 + 252 = 256,
    // one more than the length byte can hold. 43 sets would give L = 2 + 43 * 4 = 174, which fits,
    // but they reach 2 + 42 * 6 + 5 = 259 bytes in memory, beyond the structure.
    static const std::vector<RefusalRow> rows = {
        {"Disconnect with S = 0 (L would be S - 1 = 0xFFFF)", 0x0406, true, {}, 0},
        {"Disconnect without a structure", 0x0406, false, {}, 0},
        {"Set MWS Transport Layer with S = 4 (its u32 lie at B[4..11])", 0x0C71, true, {0x01, kGap, kGap, kGap}, 0},
        {"Host Number Of Completed Packets: B[0] = 10 in S = 6", 0x0C35, true, {0x0A, kGap, 0x40, 0x00, 0x01, 0x00}, 0},
        {"Set External Frame Configuration: three periods in S = 14", 0x0C6F, true, structure_with(14, {{6, 3}}), 0},
        {"Set MWS_PATTERN Configuration: three intervals in S = 8", 0x0C73, true, structure_with(8, {{1, 3}}), 0},
        {"Set Connectionless Peripheral Broadcast Data: 5 data bytes in S = 7", 0x0C76, true,
         structure_with(7, {{2, 5}}), 0},
        {"LE Set Extended Advertising Data: 5 data bytes in S = 7",
         0x2037,
         true,
         {0x01, 0x03, 0x01, 0x05, 0x02, 0x01, 0x06},
         0},
        {"LE Set Extended Scan Response Data: B[3] = 252 in S = 255 (L = 256)", 0x2038, true,
         structure_with(255, {{3, 252}}), 0},
        {"LE Set Extended Advertising Enable: 43 sets in S = 255", 0x2039, true, structure_with(255, {{1, 43}}), 0},
        {"LE Set Extended Advertising Enable: S = 1 holds no count", 0x2039, true, {0x01}, 0},
        {"Write Class Of Device: S = 3 without a structure", 0x0C24, false, {}, 3},
        {"LE Create Connection: S = 26 without a structure", 0x200D, false, {}, 26},
    };
    return rows;
}

}  // namespace hci_cases
