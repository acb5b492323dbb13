// The event decoder's cases: controller events by event index, Command
// Complete return parameters by opcode and LE Meta sub-events. Each record
// is declared as the LE host declares it (natural alignment, byte arrays
// where the wire has them); each parameter list is written by hand from the
// event's parameter table, or the command's return parameters, in the HCI
// chapter of the Bluetooth Core.
//
// Every row also has a short and an oversized variant: the same parameters
// cut to a length, or followed by extra bytes, with what the decoder makes of
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hci_case_fields.h"

namespace hci_cases {

// ---- Records of events by index --------------------------------------------

struct hci_inquiry_response_t {
    // Byte arrays have an alignment of 1, so the address, the mode, the reserved bytes and the
    // class of device pack into bytes 0 to 11 with no gap, just as on the wire.
    uint8_t bd_addr[6];
    uint8_t page_scan_repetition_mode;
    uint8_t reserved[2];
    uint8_t class_of_device[3];
    // 6 + 1 + 2 + 3 = 12 is even, so no gap is needed here and a response takes 14 bytes both on
    // the wire and in the record. This 16-bit member gives the struct an alignment of 2, which
    // decides where an enclosing record can place it.
    uint16_t clock_offset;
    // Hands each member to the visitor f with its name, in the order of the event's parameters.
    // The list is kept by hand: a member added to the struct is not visited until it is listed
    // here too, at its place in that order. Gap bytes have no name and are not passed. S is
    // deduced, so the same body serves a const and a non-const record.
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("page_scan_repetition_mode", s.page_scan_repetition_mode);
        f("reserved", s.reserved);
        f("class_of_device", s.class_of_device);
        f("clock_offset", s.clock_offset);
    }
};
// record_of() builds the expected records from these structs, so a layout that drifted would
// silently change what is expected of the decoder. Pinning size and offsets turns that into a
// compile error.
static_assert(sizeof(hci_inquiry_response_t) == 14 &&
              offsetof(hci_inquiry_response_t, page_scan_repetition_mode) == 6 &&
              offsetof(hci_inquiry_response_t, reserved) == 7 &&
              offsetof(hci_inquiry_response_t, class_of_device) == 9 &&
              offsetof(hci_inquiry_response_t, clock_offset) == 12);

// One count byte, one gap byte, then the response at offset 2, because the response needs an even
// address. The 15 wire bytes of a one-response event become a 16-byte record.
struct hci_inquiry_result_t {
    uint8_t num_responses;
    // The array bound fixes how many responses this type describes. A row with two responses needs
    // a type of its own with a bound of 2.
    hci_inquiry_response_t responses[1];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_responses", s.num_responses);
        // Goes through the response's own fields(), so its five members follow the count as one
        // flat list.
        hci_inquiry_response_t::fields(f, s.responses[0]);
    }
};
static_assert(sizeof(hci_inquiry_result_t) == 16 && offsetof(hci_inquiry_result_t, responses) == 2);

// Two 16-bit members and no gap: an element takes 4 bytes on the wire and in the record alike.
struct hci_completed_packets_t {
    uint16_t connection_handle;
    uint16_t num_completed_packets;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("num_completed_packets", s.num_completed_packets);
    }
};
static_assert(sizeof(hci_completed_packets_t) == 4 && offsetof(hci_completed_packets_t, num_completed_packets) == 2);

// Record for exactly two handles. The count is one byte and the elements need an alignment of 2,
// so byte 1 is a gap: 1 + 2 * 4 = 9 wire bytes become 10 record bytes, with the elements at
// offsets 2 and 6.
struct hci_number_of_completed_packets_t {
    uint8_t num_handles;
    hci_completed_packets_t handles[2];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_handles", s.num_handles);
        // The loop runs over the array, not up to num_handles, so both elements are visited
        // whatever the count says. The same two names come up twice and are told apart by their
        // order.
        for (auto &h : s.handles) hci_completed_packets_t::fields(f, h);
    }
};
static_assert(sizeof(hci_number_of_completed_packets_t) == 10 &&
              offsetof(hci_number_of_completed_packets_t, handles) == 2);

// The one gap is byte 1, before the 16-bit handle. Behind it the wire order keeps the members
// aligned, so each later byte sits one higher in the record than on the wire, and 11 bytes become
// 12.
struct hci_connection_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t bd_addr[6];
    uint8_t link_type;
    uint8_t encryption_enabled;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("bd_addr", s.bd_addr);
        f("link_type", s.link_type);
        f("encryption_enabled", s.encryption_enabled);
    }
};
static_assert(sizeof(hci_connection_complete_t) == 12 && offsetof(hci_connection_complete_t, connection_handle) == 2 &&
              offsetof(hci_connection_complete_t, bd_addr) == 4 &&
              offsetof(hci_connection_complete_t, link_type) == 10 &&
              offsetof(hci_connection_complete_t, encryption_enabled) == 11);

// Authentication Complete, Change Connection Link Key Complete, Encryption
// Key Refresh Complete.
struct hci_status_handle_t {
    uint8_t status;
    // Wire offset 1, record offset 2: the handle is aligned by a gap at byte 1. The same shift
    // opens the other records here in which a 16-bit handle directly follows the status.
    uint16_t connection_handle;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
    }
};
static_assert(sizeof(hci_status_handle_t) == 4 && offsetof(hci_status_handle_t, connection_handle) == 2);

// Disconnection Complete (reason), Encryption Change (encryption enabled),
// Central Link Key Complete (key flag).
struct hci_status_handle_byte_t {
    uint8_t status;
    uint16_t connection_handle;
    // At offset 4, followed by a trailing gap that rounds the size up to 6, a multiple of the
    // alignment 2. Four parameter bytes thus give a 6-byte record with gaps at bytes 1 and 5.
    uint8_t value;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("value", s.value);
    }
};
static_assert(sizeof(hci_status_handle_byte_t) == 6 && offsetof(hci_status_handle_byte_t, connection_handle) == 2 &&
              offsetof(hci_status_handle_byte_t, value) == 4);

// Read Clock Offset Complete (clock offset), Connection Packet Type Changed
// (packet type).
struct hci_status_handle_u16_t {
    uint8_t status;
    uint16_t connection_handle;
    // Offset 4 is already even, so byte 1 stays the one gap and 5 wire bytes become 6.
    uint16_t value;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("value", s.value);
    }
};
static_assert(sizeof(hci_status_handle_u16_t) == 6 && offsetof(hci_status_handle_u16_t, value) == 4);

// The features are a byte array and need no alignment, so they follow the handle directly at
// offset 4. With the gap at byte 1, 11 wire bytes become 12.
struct hci_read_remote_supported_features_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t lmp_features[8];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("lmp_features", s.lmp_features);
    }
};
static_assert(sizeof(hci_read_remote_supported_features_complete_t) == 12 &&
              offsetof(hci_read_remote_supported_features_complete_t, connection_handle) == 2 &&
              offsetof(hci_read_remote_supported_features_complete_t, lmp_features) == 4);

// Two gaps: byte 1 before the handle, and byte 5, because version at offset 4 would leave the
// 16-bit company identifier on an odd offset. 8 wire bytes become 10, and wire offset 4 is record
// offset 6.
struct hci_read_remote_version_information_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t version;
    uint16_t company_identifier;
    uint16_t subversion;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("version", s.version);
        f("company_identifier", s.company_identifier);
        f("subversion", s.subversion);
    }
};
static_assert(sizeof(hci_read_remote_version_information_complete_t) == 10 &&
              offsetof(hci_read_remote_version_information_complete_t, connection_handle) == 2 &&
              offsetof(hci_read_remote_version_information_complete_t, version) == 4 &&
              offsetof(hci_read_remote_version_information_complete_t, company_identifier) == 6 &&
              offsetof(hci_read_remote_version_information_complete_t, subversion) == 8);

// The four small members end at byte 5 and the 32-bit token_rate needs a multiple of 4, so bytes 6
// and 7 are a gap in addition to byte 1. The 21 wire bytes become 24, with the 32-bit values at 8,
// 12, 16 and 20 instead of 5, 9, 13 and 17.
struct hci_qos_setup_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    // Not a gap: this byte is sent as a parameter, so it is visited like the others and must have
    // its place in the parameter list.
    uint8_t unused;
    uint8_t service_type;
    uint32_t token_rate;
    uint32_t peak_bandwidth;
    uint32_t latency;
    uint32_t delay_variation;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("unused", s.unused);
        f("service_type", s.service_type);
        f("token_rate", s.token_rate);
        f("peak_bandwidth", s.peak_bandwidth);
        f("latency", s.latency);
        f("delay_variation", s.delay_variation);
    }
};
static_assert(sizeof(hci_qos_setup_complete_t) == 24 && offsetof(hci_qos_setup_complete_t, connection_handle) == 2 &&
              offsetof(hci_qos_setup_complete_t, unused) == 4 &&
              offsetof(hci_qos_setup_complete_t, service_type) == 5 &&
              offsetof(hci_qos_setup_complete_t, token_rate) == 8 &&
              offsetof(hci_qos_setup_complete_t, peak_bandwidth) == 12 &&
              offsetof(hci_qos_setup_complete_t, latency) == 16 &&
              offsetof(hci_qos_setup_complete_t, delay_variation) == 20);

// The Command Complete record, with the status of the return parameters.
struct hci_command_complete_status_t {
    uint8_t num_hci_command_packets;
    uint16_t command_opcode;
    uint8_t return_length;  // M, counted by the decoder
    // Directly behind M at byte 5, so there is no trailing gap. The 6 record bytes are 4 from the
    // wire, one gap and the computed M.
    uint8_t status;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_hci_command_packets", s.num_hci_command_packets);
        f("command_opcode", s.command_opcode);
        // This byte is in the record but not among the event's parameters, so it goes through
        // derived(). With L = 4 it is 4 - 3 = 1, the 3 being the packet count and the opcode.
        // Passed as a plain field, it would describe a parameter list one byte too long.
        f.derived("return_length", s.return_length);
        f("status", s.status);
    }
};
static_assert(sizeof(hci_command_complete_status_t) == 6 &&
              offsetof(hci_command_complete_status_t, command_opcode) == 2 &&
              offsetof(hci_command_complete_status_t, return_length) == 4 &&
              offsetof(hci_command_complete_status_t, status) == 5);

// The Command Complete record without return parameters: the record ends
// with M at byte 4, before the struct's trailing gap.
struct hci_command_complete_t {
    uint8_t num_hci_command_packets;
    uint16_t command_opcode;
    // Nothing follows the opcode in an event with L = 3, so M is 3 - 3 = 0.
    uint8_t return_length;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_hci_command_packets", s.num_hci_command_packets);
        f("command_opcode", s.command_opcode);
        f.derived("return_length", s.return_length);
    }
};
// sizeof is 6 because the struct is rounded up to its alignment, although the record has 5 bytes.
// The row for this type therefore passes n = 5 to event().
static_assert(sizeof(hci_command_complete_t) == 6 && offsetof(hci_command_complete_t, return_length) == 4);

// With two bytes in front, the 16-bit opcode falls on offset 2 by itself. There is no gap, so the
// wire bytes and the record are the same 4 bytes.
struct hci_command_status_t {
    uint8_t status;
    uint8_t num_hci_command_packets;
    uint16_t command_opcode;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("num_hci_command_packets", s.num_hci_command_packets);
        f("command_opcode", s.command_opcode);
    }
};
static_assert(sizeof(hci_command_status_t) == 4 && offsetof(hci_command_status_t, command_opcode) == 2);

// 6 wire bytes become 8: byte 1 is a gap before the handle and byte 5 another before interval.
struct hci_mode_change_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t current_mode;
    uint16_t interval;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("current_mode", s.current_mode);
        f("interval", s.interval);
    }
};
static_assert(sizeof(hci_mode_change_t) == 8 && offsetof(hci_mode_change_t, current_mode) == 4 &&
              offsetof(hci_mode_change_t, interval) == 6);

// No status leads here, so the handle starts at offset 0 and the one gap is at the end: 3 wire
// bytes, 4 record bytes.
struct hci_max_slots_change_t {
    uint16_t connection_handle;
    uint8_t lmp_max_slots;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("lmp_max_slots", s.lmp_max_slots);
    }
};
static_assert(sizeof(hci_max_slots_change_t) == 4 && offsetof(hci_max_slots_change_t, lmp_max_slots) == 2);

// Compared with hci_qos_setup_complete_t, flow_direction is one byte more before the 32-bit values
// and takes up one of that record's gap bytes. Bytes 1 and 7 remain as gaps, so 22 wire bytes
// become 24 as well.
struct hci_flow_specification_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t unused;
    uint8_t flow_direction;
    uint8_t service_type;
    uint32_t token_rate;
    uint32_t token_bucket_size;
    uint32_t peak_bandwidth;
    uint32_t access_latency;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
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
static_assert(sizeof(hci_flow_specification_complete_t) == 24 &&
              offsetof(hci_flow_specification_complete_t, unused) == 4 &&
              offsetof(hci_flow_specification_complete_t, service_type) == 6 &&
              offsetof(hci_flow_specification_complete_t, token_rate) == 8 &&
              offsetof(hci_flow_specification_complete_t, token_bucket_size) == 12 &&
              offsetof(hci_flow_specification_complete_t, peak_bandwidth) == 16 &&
              offsetof(hci_flow_specification_complete_t, access_latency) == 20);

// One reserved byte where hci_inquiry_response_t has two, so class_of_device ends at byte 10 and
// clock_offset needs a gap at byte 11. A trailing gap follows rssi, which makes an element 16
// bytes for 14 on the wire.
struct hci_rssi_response_t {
    uint8_t bd_addr[6];
    uint8_t page_scan_repetition_mode;
    uint8_t reserved;
    uint8_t class_of_device[3];
    uint16_t clock_offset;
    uint8_t rssi;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("page_scan_repetition_mode", s.page_scan_repetition_mode);
        f("reserved", s.reserved);
        f("class_of_device", s.class_of_device);
        f("clock_offset", s.clock_offset);
        f("rssi", s.rssi);
    }
};
static_assert(sizeof(hci_rssi_response_t) == 16 && offsetof(hci_rssi_response_t, class_of_device) == 8 &&
              offsetof(hci_rssi_response_t, clock_offset) == 12 && offsetof(hci_rssi_response_t, rssi) == 14);

// Record for exactly two responses, at offsets 2 and 18. The gaps repeat inside each element: 1 +
// 2 * 14 = 29 wire bytes become 2 + 2 * 16 = 34.
struct hci_inquiry_result_with_rssi_t {
    uint8_t num_responses;
    hci_rssi_response_t responses[2];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_responses", s.num_responses);
        // Each element adds its six fields in one go, so the visiting order is the whole first
        // response and then the whole second one, as in the parameter list.
        for (auto &r : s.responses) hci_rssi_response_t::fields(f, r);
    }
};
static_assert(sizeof(hci_inquiry_result_with_rssi_t) == 34 && offsetof(hci_inquiry_result_with_rssi_t, responses) == 2);

// An event or record of one count byte and nothing else.
struct hci_count_only_t {
    // A type of its own, because a larger record cut to one byte would still name members that are
    // not there.
    uint8_t count;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("count", s.count);
    }
};
static_assert(sizeof(hci_count_only_t) == 1);

// page_number and max_page_number fill offsets 4 and 5 and put the features on 6. Byte 1 is the
// one gap, so 13 wire bytes become 14.
struct hci_read_remote_extended_features_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t page_number;
    uint8_t max_page_number;
    uint8_t extended_lmp_features[8];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("page_number", s.page_number);
        f("max_page_number", s.max_page_number);
        f("extended_lmp_features", s.extended_lmp_features);
    }
};
static_assert(sizeof(hci_read_remote_extended_features_complete_t) == 14 &&
              offsetof(hci_read_remote_extended_features_complete_t, page_number) == 4 &&
              offsetof(hci_read_remote_extended_features_complete_t, extended_lmp_features) == 6);

// Three gaps: byte 1 before the handle, byte 13 before rx_packet_length and byte 19 at the end. 17
// wire bytes become 20; from rx_packet_length on, a record offset is 2 higher than the wire
// offset, 14 against 12.
struct hci_synchronous_connection_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t bd_addr[6];
    uint8_t link_type;
    uint8_t transmission_interval;
    uint8_t retransmission_window;
    uint16_t rx_packet_length;
    uint16_t tx_packet_length;
    uint8_t air_mode;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("bd_addr", s.bd_addr);
        f("link_type", s.link_type);
        f("transmission_interval", s.transmission_interval);
        f("retransmission_window", s.retransmission_window);
        f("rx_packet_length", s.rx_packet_length);
        f("tx_packet_length", s.tx_packet_length);
        f("air_mode", s.air_mode);
    }
};
static_assert(sizeof(hci_synchronous_connection_complete_t) == 20 &&
              offsetof(hci_synchronous_connection_complete_t, bd_addr) == 4 &&
              offsetof(hci_synchronous_connection_complete_t, link_type) == 10 &&
              offsetof(hci_synchronous_connection_complete_t, retransmission_window) == 12 &&
              offsetof(hci_synchronous_connection_complete_t, rx_packet_length) == 14 &&
              offsetof(hci_synchronous_connection_complete_t, tx_packet_length) == 16 &&
              offsetof(hci_synchronous_connection_complete_t, air_mode) == 18);

// Without the address and the link type, the two one-byte members fill offsets 4 and 5, and the
// lengths fall on even offsets. Byte 1 is the one gap: 9 wire bytes, 10 record bytes.
struct hci_synchronous_connection_changed_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t transmission_interval;
    uint8_t retransmission_window;
    uint16_t rx_packet_length;
    uint16_t tx_packet_length;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("transmission_interval", s.transmission_interval);
        f("retransmission_window", s.retransmission_window);
        f("rx_packet_length", s.rx_packet_length);
        f("tx_packet_length", s.tx_packet_length);
    }
};
static_assert(sizeof(hci_synchronous_connection_changed_t) == 10 &&
              offsetof(hci_synchronous_connection_changed_t, transmission_interval) == 4 &&
              offsetof(hci_synchronous_connection_changed_t, rx_packet_length) == 6 &&
              offsetof(hci_synchronous_connection_changed_t, tx_packet_length) == 8);

// After the gap at byte 1 the record is made of 16-bit values alone, each on an even offset: 11
// wire bytes, 12 record bytes.
struct hci_sniff_subrating_t {
    uint8_t status;
    uint16_t connection_handle;
    uint16_t max_tx_latency;
    uint16_t max_rx_latency;
    uint16_t min_remote_timeout;
    uint16_t min_local_timeout;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("max_tx_latency", s.max_tx_latency);
        f("max_rx_latency", s.max_rx_latency);
        f("min_remote_timeout", s.min_remote_timeout);
        f("min_local_timeout", s.min_local_timeout);
    }
};
static_assert(sizeof(hci_sniff_subrating_t) == 12 && offsetof(hci_sniff_subrating_t, max_tx_latency) == 4 &&
              offsetof(hci_sniff_subrating_t, min_local_timeout) == 10);

// The count and its single response are flattened into one struct, so bd_addr starts at offset 1
// with no gap in front. 1 + 6 + 1 + 1 + 3 = 12 puts clock_offset on an even offset, and record and
// wire offsets agree for the full 255 parameter bytes.
struct hci_extended_inquiry_result_t {
    uint8_t num_responses;
    uint8_t bd_addr[6];
    uint8_t page_scan_repetition_mode;
    uint8_t reserved;
    uint8_t class_of_device[3];
    uint16_t clock_offset;
    uint8_t rssi;
    // Runs from offset 15 to 254. The struct's alignment of 2 then adds byte 255 as a trailing
    // gap, hence a 256-byte record for 255 parameters.
    uint8_t extended_inquiry_response[240];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_responses", s.num_responses);
        f("bd_addr", s.bd_addr);
        f("page_scan_repetition_mode", s.page_scan_repetition_mode);
        f("reserved", s.reserved);
        f("class_of_device", s.class_of_device);
        f("clock_offset", s.clock_offset);
        f("rssi", s.rssi);
        f("extended_inquiry_response", s.extended_inquiry_response);
    }
};
static_assert(sizeof(hci_extended_inquiry_result_t) == 256 && offsetof(hci_extended_inquiry_result_t, bd_addr) == 1 &&
              offsetof(hci_extended_inquiry_result_t, class_of_device) == 9 &&
              offsetof(hci_extended_inquiry_result_t, clock_offset) == 12 &&
              offsetof(hci_extended_inquiry_result_t, rssi) == 14 &&
              offsetof(hci_extended_inquiry_result_t, extended_inquiry_response) == 15);

// User Confirmation Request (numeric value), User Passkey Notification
// (passkey).
struct hci_address_value_t {
    uint8_t bd_addr[6];
    // The address ends at byte 5 and a 32-bit value needs a multiple of 4, so bytes 6 and 7 are a
    // gap and the value moves from wire offset 6 to record offset 8: 10 wire bytes, 12 record
    // bytes.
    uint32_t value;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("value", s.value);
    }
};
static_assert(sizeof(hci_address_value_t) == 12 && offsetof(hci_address_value_t, value) == 8);

// The LE Meta record of a sub-event with 9 parameter bytes.
struct hci_le_meta_9_t {
    uint8_t subevent_code;
    uint8_t parameter_length;  // K, counted by the decoder
    // The bound is K itself, so this type fits sub-events with exactly 9 bytes behind the code.
    // They stay bytes, so no gap opens between them whatever they mean.
    uint8_t parameters[9];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("subevent_code", s.subevent_code);
        // K is worked out from the event's length and is not a parameter: L = 10 gives 10 - 1 = 9,
        // the 1 being the sub-event code.
        f.derived("parameter_length", s.parameter_length);
        f("parameters", s.parameters);
    }
};
static_assert(sizeof(hci_le_meta_9_t) == 11 && offsetof(hci_le_meta_9_t, parameters) == 2);

// Three 16-bit members and no gap: 6 bytes in both forms.
struct hci_completed_blocks_t {
    uint16_t connection_handle;
    uint16_t num_completed_packets;
    uint16_t num_completed_blocks;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("num_completed_packets", s.num_completed_packets);
        f("num_completed_blocks", s.num_completed_blocks);
    }
};
static_assert(sizeof(hci_completed_blocks_t) == 6 && offsetof(hci_completed_blocks_t, num_completed_blocks) == 4);

// The leading 16-bit total moves the count to offset 2, so the gap before the handle entry is byte
// 3. One entry makes 2 + 1 + 6 = 9 wire bytes and 10 record bytes.
struct hci_number_of_completed_data_blocks_t {
    uint16_t total_num_data_blocks;
    uint8_t num_handles;
    hci_completed_blocks_t handles[1];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("total_num_data_blocks", s.total_num_data_blocks);
        f("num_handles", s.num_handles);
        hci_completed_blocks_t::fields(f, s.handles[0]);
    }
};
static_assert(sizeof(hci_number_of_completed_data_blocks_t) == 10 &&
              offsetof(hci_number_of_completed_data_blocks_t, num_handles) == 2 &&
              offsetof(hci_number_of_completed_data_blocks_t, handles) == 4);

// The 32-bit clock needs a multiple of 4, so byte 3 is a gap behind which_clock. slot_offset ends
// at byte 9, and two trailing gap bytes round the size up to 12, for 9 bytes on the wire.
struct hci_triggered_clock_capture_t {
    uint16_t connection_handle;
    uint8_t which_clock;
    uint32_t clock;
    uint16_t slot_offset;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("which_clock", s.which_clock);
        f("clock", s.clock);
        f("slot_offset", s.slot_offset);
    }
};
static_assert(sizeof(hci_triggered_clock_capture_t) == 12 &&
              offsetof(hci_triggered_clock_capture_t, which_clock) == 2 &&
              offsetof(hci_triggered_clock_capture_t, clock) == 4 &&
              offsetof(hci_triggered_clock_capture_t, slot_offset) == 8);

// Status and address fill 7 bytes, so byte 7 is a gap before the 32-bit clock_offset. The channel
// map and lt_addr end at byte 22, so byte 23 is another before next_broadcast_instant, and byte 31
// closes the struct. 29 wire bytes become 32.
struct hci_synchronization_train_received_t {
    uint8_t status;
    uint8_t bd_addr[6];
    uint32_t clock_offset;
    uint8_t afh_channel_map[10];
    uint8_t lt_addr;
    uint32_t next_broadcast_instant;
    uint16_t connectionless_peripheral_broadcast_interval;
    uint8_t service_data;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("bd_addr", s.bd_addr);
        f("clock_offset", s.clock_offset);
        f("afh_channel_map", s.afh_channel_map);
        f("lt_addr", s.lt_addr);
        f("next_broadcast_instant", s.next_broadcast_instant);
        f("connectionless_peripheral_broadcast_interval", s.connectionless_peripheral_broadcast_interval);
        f("service_data", s.service_data);
    }
};
static_assert(sizeof(hci_synchronization_train_received_t) == 32 &&
              offsetof(hci_synchronization_train_received_t, bd_addr) == 1 &&
              offsetof(hci_synchronization_train_received_t, clock_offset) == 8 &&
              offsetof(hci_synchronization_train_received_t, afh_channel_map) == 12 &&
              offsetof(hci_synchronization_train_received_t, lt_addr) == 22 &&
              offsetof(hci_synchronization_train_received_t, next_broadcast_instant) == 24 &&
              offsetof(hci_synchronization_train_received_t, connectionless_peripheral_broadcast_interval) == 28 &&
              offsetof(hci_synchronization_train_received_t, service_data) == 30);

// Byte 7 is the one gap, in front of clk. The members behind the two 32-bit values are bytes, and
// the 5 data bytes end exactly at 24, so 23 wire bytes become 24.
struct hci_connectionless_peripheral_broadcast_receive_t {
    uint8_t bd_addr[6];
    uint8_t lt_addr;
    uint32_t clk;
    uint32_t offset;
    uint8_t receive_status;
    uint8_t fragment;
    // A real parameter, unlike return_length or parameter_length in the records above, so it is
    // visited as a plain field. Its value has to agree with the bound of data.
    uint8_t data_length;
    uint8_t data[5];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("bd_addr", s.bd_addr);
        f("lt_addr", s.lt_addr);
        f("clk", s.clk);
        f("offset", s.offset);
        f("receive_status", s.receive_status);
        f("fragment", s.fragment);
        f("data_length", s.data_length);
        f("data", s.data);
    }
};
static_assert(sizeof(hci_connectionless_peripheral_broadcast_receive_t) == 24 &&
              offsetof(hci_connectionless_peripheral_broadcast_receive_t, lt_addr) == 6 &&
              offsetof(hci_connectionless_peripheral_broadcast_receive_t, clk) == 8 &&
              offsetof(hci_connectionless_peripheral_broadcast_receive_t, offset) == 12 &&
              offsetof(hci_connectionless_peripheral_broadcast_receive_t, receive_status) == 16 &&
              offsetof(hci_connectionless_peripheral_broadcast_receive_t, data_length) == 18 &&
              offsetof(hci_connectionless_peripheral_broadcast_receive_t, data) == 19);

// A vendor event's parameters, kept as they come.
struct hci_vendor_bytes_t {
    uint8_t vendor_code;
    // Three bytes because the row sends three behind the vendor code. With byte members
    // throughout, record and parameters are identical.
    uint8_t data[3];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("vendor_code", s.vendor_code);
        f("data", s.data);
    }
};
static_assert(sizeof(hci_vendor_bytes_t) == 4);

// ---- Records of Command Complete return parameters -------------------------

struct hci_read_local_version_information_t {
    uint8_t status;
    uint8_t hci_version;
    uint16_t hci_revision;
    // At offset 4, which leaves byte 5 as the one gap, before the 16-bit manufacturer_name.
    // hci_version fills byte 1, so none is needed behind the status, and 9 wire bytes become 10.
    uint8_t lmp_version;
    uint16_t manufacturer_name;
    uint16_t lmp_subversion;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("hci_version", s.hci_version);
        f("hci_revision", s.hci_revision);
        f("lmp_version", s.lmp_version);
        f("manufacturer_name", s.manufacturer_name);
        f("lmp_subversion", s.lmp_subversion);
    }
};
static_assert(sizeof(hci_read_local_version_information_t) == 10 &&
              offsetof(hci_read_local_version_information_t, hci_version) == 1 &&
              offsetof(hci_read_local_version_information_t, hci_revision) == 2 &&
              offsetof(hci_read_local_version_information_t, lmp_version) == 4 &&
              offsetof(hci_read_local_version_information_t, manufacturer_name) == 6 &&
              offsetof(hci_read_local_version_information_t, lmp_subversion) == 8);

// Return parameters alone: the packet count and the opcode of the Command Complete are not part of
// it. Bytes 1 and 5 are gaps, each in front of a 16-bit member, so 8 wire bytes become 10.
struct hci_read_buffer_size_t {
    uint8_t status;
    uint16_t acl_data_packet_length;
    uint8_t synchronous_data_packet_length;
    uint16_t total_num_acl_data_packets;
    uint16_t total_num_synchronous_data_packets;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("acl_data_packet_length", s.acl_data_packet_length);
        f("synchronous_data_packet_length", s.synchronous_data_packet_length);
        f("total_num_acl_data_packets", s.total_num_acl_data_packets);
        f("total_num_synchronous_data_packets", s.total_num_synchronous_data_packets);
    }
};
static_assert(sizeof(hci_read_buffer_size_t) == 10 && offsetof(hci_read_buffer_size_t, acl_data_packet_length) == 2 &&
              offsetof(hci_read_buffer_size_t, synchronous_data_packet_length) == 4 &&
              offsetof(hci_read_buffer_size_t, total_num_acl_data_packets) == 6 &&
              offsetof(hci_read_buffer_size_t, total_num_synchronous_data_packets) == 8);

// After the gap at byte 1, sync_train_interval ends at byte 3 and the 32-bit timeout falls on
// offset 4 by itself. service_data at 8 is followed by three trailing gap bytes, since the timeout
// gives the struct an alignment of 4: 8 wire bytes become 12.
struct hci_read_synchronization_train_parameters_t {
    uint8_t status;
    uint16_t sync_train_interval;
    uint32_t sync_train_timeout;
    uint8_t service_data;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("sync_train_interval", s.sync_train_interval);
        f("sync_train_timeout", s.sync_train_timeout);
        f("service_data", s.service_data);
    }
};
static_assert(sizeof(hci_read_synchronization_train_parameters_t) == 12 &&
              offsetof(hci_read_synchronization_train_parameters_t, sync_train_interval) == 2 &&
              offsetof(hci_read_synchronization_train_parameters_t, sync_train_timeout) == 4 &&
              offsetof(hci_read_synchronization_train_parameters_t, service_data) == 8);

// The gap at byte 1 also brings the 32-bit clock onto offset 4. accuracy ends at byte 9, and two
// trailing gap bytes round the size up to 12, for 9 bytes on the wire.
struct hci_read_clock_t {
    uint8_t status;
    uint16_t connection_handle;
    uint32_t clock;
    uint16_t accuracy;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("clock", s.clock);
        f("accuracy", s.accuracy);
    }
};
static_assert(sizeof(hci_read_clock_t) == 12 && offsetof(hci_read_clock_t, connection_handle) == 2 &&
              offsetof(hci_read_clock_t, clock) == 4 && offsetof(hci_read_clock_t, accuracy) == 8);

// Three gap bytes, 5 to 7, separate lmp_handle from the 32-bit reserved value, which moves from
// wire offset 4 to record offset 8. With the gap at byte 1, 8 wire bytes become 12.
struct hci_read_lmp_handle_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t lmp_handle;
    uint32_t reserved;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("lmp_handle", s.lmp_handle);
        f("reserved", s.reserved);
    }
};
static_assert(sizeof(hci_read_lmp_handle_t) == 12 && offsetof(hci_read_lmp_handle_t, lmp_handle) == 4 &&
              offsetof(hci_read_lmp_handle_t, reserved) == 8);

// Laid out like hci_status_handle_byte_t: gaps at bytes 1 and 5, so 4 wire bytes give a 6-byte
// record.
struct hci_le_read_buffer_size_t {
    uint8_t status;
    uint16_t le_acl_data_packet_length;
    uint8_t total_num_le_acl_data_packets;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("le_acl_data_packet_length", s.le_acl_data_packet_length);
        f("total_num_le_acl_data_packets", s.total_num_le_acl_data_packets);
    }
};
static_assert(sizeof(hci_le_read_buffer_size_t) == 6 &&
              offsetof(hci_le_read_buffer_size_t, le_acl_data_packet_length) == 2 &&
              offsetof(hci_le_read_buffer_size_t, total_num_le_acl_data_packets) == 4);

// 3 wire bytes, 4 record bytes, with the gap at byte 1.
struct hci_le_read_maximum_advertising_data_length_t {
    uint8_t status;
    uint16_t max_advertising_data_length;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("max_advertising_data_length", s.max_advertising_data_length);
    }
};
static_assert(sizeof(hci_le_read_maximum_advertising_data_length_t) == 4 &&
              offsetof(hci_le_read_maximum_advertising_data_length_t, max_advertising_data_length) == 2);

// Bytes only, so the alignment is 1 and the size an odd 7: no gap behind the status and none at
// the end.
struct hci_read_bd_addr_t {
    uint8_t status;
    uint8_t bd_addr[6];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("bd_addr", s.bd_addr);
    }
};
static_assert(sizeof(hci_read_bd_addr_t) == 7 && offsetof(hci_read_bd_addr_t, bd_addr) == 1);

// ---- Records of LE Meta sub-events -----------------------------------------

struct hci_le_connection_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t role;
    uint8_t peer_address_type;
    // Six bytes starting at offset 6 keep the three 16-bit values behind them on 12, 14 and 16
    // without another gap.
    uint8_t peer_address[6];
    uint16_t connection_interval;
    uint16_t peripheral_latency;
    uint16_t supervision_timeout;
    // Followed by a trailing gap at byte 19. Together with the one at byte 1, 18 wire bytes become
    // 20.
    uint8_t central_clock_accuracy;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("role", s.role);
        f("peer_address_type", s.peer_address_type);
        f("peer_address", s.peer_address);
        f("connection_interval", s.connection_interval);
        f("peripheral_latency", s.peripheral_latency);
        f("supervision_timeout", s.supervision_timeout);
        f("central_clock_accuracy", s.central_clock_accuracy);
    }
};
static_assert(sizeof(hci_le_connection_complete_t) == 20 && offsetof(hci_le_connection_complete_t, role) == 4 &&
              offsetof(hci_le_connection_complete_t, peer_address) == 6 &&
              offsetof(hci_le_connection_complete_t, connection_interval) == 12 &&
              offsetof(hci_le_connection_complete_t, peripheral_latency) == 14 &&
              offsetof(hci_le_connection_complete_t, supervision_timeout) == 16 &&
              offsetof(hci_le_connection_complete_t, central_clock_accuracy) == 18);

// hci_le_connection_complete_t with two more addresses in the middle. Their 12 bytes are an even
// number, so the 16-bit values behind them stay aligned, at 24, 26 and 28 instead of 12, 14 and
// 16. The gaps are again byte 1 and the last one: 30 wire bytes become 32.
struct hci_le_enhanced_connection_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t role;
    uint8_t peer_address_type;
    uint8_t peer_address[6];
    uint8_t local_resolvable_private_address[6];
    uint8_t peer_resolvable_private_address[6];
    uint16_t connection_interval;
    uint16_t peripheral_latency;
    uint16_t supervision_timeout;
    uint8_t central_clock_accuracy;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("role", s.role);
        f("peer_address_type", s.peer_address_type);
        f("peer_address", s.peer_address);
        f("local_resolvable_private_address", s.local_resolvable_private_address);
        f("peer_resolvable_private_address", s.peer_resolvable_private_address);
        f("connection_interval", s.connection_interval);
        f("peripheral_latency", s.peripheral_latency);
        f("supervision_timeout", s.supervision_timeout);
        f("central_clock_accuracy", s.central_clock_accuracy);
    }
};
static_assert(sizeof(hci_le_enhanced_connection_complete_t) == 32 &&
              offsetof(hci_le_enhanced_connection_complete_t, peer_address) == 6 &&
              offsetof(hci_le_enhanced_connection_complete_t, local_resolvable_private_address) == 12 &&
              offsetof(hci_le_enhanced_connection_complete_t, peer_resolvable_private_address) == 18 &&
              offsetof(hci_le_enhanced_connection_complete_t, connection_interval) == 24 &&
              offsetof(hci_le_enhanced_connection_complete_t, peripheral_latency) == 26 &&
              offsetof(hci_le_enhanced_connection_complete_t, supervision_timeout) == 28 &&
              offsetof(hci_le_enhanced_connection_complete_t, central_clock_accuracy) == 30);

// The reports of an LE Advertising Report stay as they come, behind the
// number of reports and their length.
struct hci_le_advertising_report_t {
    uint8_t num_reports;
    uint8_t reports_length;  // K - 1, counted by the decoder
    uint8_t event_type;
    uint8_t address_type;
    uint8_t address[6];
    uint8_t data_length;
    // rssi comes straight after the data, so its offset depends on this bound. A report with
    // another data_length needs a type of its own.
    uint8_t data[3];
    uint8_t rssi;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_reports", s.num_reports);
        // num_reports is the one parameter in front of the reports, hence K - 1: in the one-report
        // row 14 - 1 = 13.
        f.derived("reports_length", s.reports_length);
        f("event_type", s.event_type);
        f("address_type", s.address_type);
        f("address", s.address);
        f("data_length", s.data_length);
        f("data", s.data);
        f("rssi", s.rssi);
    }
};
// No member is wider than a byte, so nothing is rounded and the size is an odd 15: 14 wire bytes
// and the computed length.
static_assert(sizeof(hci_le_advertising_report_t) == 15 && offsetof(hci_le_advertising_report_t, event_type) == 2 &&
              offsetof(hci_le_advertising_report_t, address) == 4 &&
              offsetof(hci_le_advertising_report_t, data_length) == 10 &&
              offsetof(hci_le_advertising_report_t, rssi) == 14);

// Record for an event with a count and nothing behind it. K = 1 gives a reports_length of 1 - 1 =
// 0, which still takes its byte in the record.
struct hci_le_no_report_t {
    uint8_t num_reports;
    uint8_t reports_length;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_reports", s.num_reports);
        f.derived("reports_length", s.reports_length);
    }
};
static_assert(sizeof(hci_le_no_report_t) == 2);

// Begins like hci_le_advertising_report_t. The computed reports_length at byte 1 moves event_type
// from wire offset 1 to record offset 2, so it can be a uint16_t without a gap, and
// periodic_advertising_interval falls on 16 in the same way. 27 wire bytes become 28, the computed
// byte being the whole difference.
struct hci_le_extended_advertising_report_t {
    uint8_t num_reports;
    uint8_t reports_length;
    uint16_t event_type;
    uint8_t address_type;
    uint8_t address[6];
    uint8_t primary_phy;
    uint8_t secondary_phy;
    uint8_t advertising_sid;
    uint8_t tx_power;
    uint8_t rssi;
    uint16_t periodic_advertising_interval;
    uint8_t direct_address_type;
    uint8_t direct_address[6];
    uint8_t data_length;
    uint8_t data[2];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("num_reports", s.num_reports);
        f.derived("reports_length", s.reports_length);
        f("event_type", s.event_type);
        f("address_type", s.address_type);
        f("address", s.address);
        f("primary_phy", s.primary_phy);
        f("secondary_phy", s.secondary_phy);
        f("advertising_sid", s.advertising_sid);
        f("tx_power", s.tx_power);
        f("rssi", s.rssi);
        f("periodic_advertising_interval", s.periodic_advertising_interval);
        f("direct_address_type", s.direct_address_type);
        f("direct_address", s.direct_address);
        f("data_length", s.data_length);
        f("data", s.data);
    }
};
static_assert(sizeof(hci_le_extended_advertising_report_t) == 28 &&
              offsetof(hci_le_extended_advertising_report_t, event_type) == 2 &&
              offsetof(hci_le_extended_advertising_report_t, address) == 5 &&
              offsetof(hci_le_extended_advertising_report_t, rssi) == 15 &&
              offsetof(hci_le_extended_advertising_report_t, periodic_advertising_interval) == 16 &&
              offsetof(hci_le_extended_advertising_report_t, direct_address) == 19 &&
              offsetof(hci_le_extended_advertising_report_t, data_length) == 25 &&
              offsetof(hci_le_extended_advertising_report_t, data) == 26);

// A gap at byte 1, then 16-bit values alone, as in hci_sniff_subrating_t but with one fewer: 9
// wire bytes, 10 record bytes.
struct hci_le_connection_update_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint16_t connection_interval;
    uint16_t peripheral_latency;
    uint16_t supervision_timeout;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("connection_interval", s.connection_interval);
        f("peripheral_latency", s.peripheral_latency);
        f("supervision_timeout", s.supervision_timeout);
    }
};
static_assert(sizeof(hci_le_connection_update_complete_t) == 10 &&
              offsetof(hci_le_connection_update_complete_t, connection_interval) == 4 &&
              offsetof(hci_le_connection_update_complete_t, supervision_timeout) == 8);

// The two PHY bytes fill offsets 4 and 5, so the trailing gap of hci_status_handle_byte_t is used
// up: 5 wire bytes, 6 record bytes.
struct hci_le_phy_update_complete_t {
    uint8_t status;
    uint16_t connection_handle;
    uint8_t tx_phy;
    uint8_t rx_phy;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("tx_phy", s.tx_phy);
        f("rx_phy", s.rx_phy);
    }
};
static_assert(sizeof(hci_le_phy_update_complete_t) == 6 && offsetof(hci_le_phy_update_complete_t, tx_phy) == 4);

// A 16-bit handle at offset 0, then bytes only, so record offsets equal wire offsets. The one gap
// is the trailing byte 11, which rounds 11 up to the even size 12.
struct hci_le_periodic_advertising_report_t {
    uint16_t sync_handle;
    uint8_t tx_power;
    uint8_t rssi;
    uint8_t cte_type;
    uint8_t data_status;
    uint8_t data_length;
    uint8_t data[4];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("sync_handle", s.sync_handle);
        f("tx_power", s.tx_power);
        f("rssi", s.rssi);
        f("cte_type", s.cte_type);
        f("data_status", s.data_status);
        f("data_length", s.data_length);
        f("data", s.data);
    }
};
static_assert(sizeof(hci_le_periodic_advertising_report_t) == 12 &&
              offsetof(hci_le_periodic_advertising_report_t, tx_power) == 2 &&
              offsetof(hci_le_periodic_advertising_report_t, data_length) == 6 &&
              offsetof(hci_le_periodic_advertising_report_t, data) == 7);

// advertising_handle fills byte 1, where records with the connection handle right behind the
// status have a gap. What remains is the trailing byte 5: 5 wire bytes, 6 record bytes.
struct hci_le_advertising_set_terminated_t {
    uint8_t status;
    uint8_t advertising_handle;
    uint16_t connection_handle;
    uint8_t num_completed_extended_advertising_events;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("advertising_handle", s.advertising_handle);
        f("connection_handle", s.connection_handle);
        f("num_completed_extended_advertising_events", s.num_completed_extended_advertising_events);
    }
};
static_assert(sizeof(hci_le_advertising_set_terminated_t) == 6 &&
              offsetof(hci_le_advertising_set_terminated_t, connection_handle) == 2 &&
              offsetof(hci_le_advertising_set_terminated_t, num_completed_extended_advertising_events) == 4);

// Laid out like hci_max_slots_change_t: the handle at 0, one byte at 2 and a trailing gap, so 3
// wire bytes become 4.
struct hci_le_channel_selection_algorithm_t {
    uint16_t connection_handle;
    uint8_t channel_selection_algorithm;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("connection_handle", s.connection_handle);
        f("channel_selection_algorithm", s.channel_selection_algorithm);
    }
};
static_assert(sizeof(hci_le_channel_selection_algorithm_t) == 4 &&
              offsetof(hci_le_channel_selection_algorithm_t, channel_selection_algorithm) == 2);

// The vendor sub-events 0x70 and 0x71: a status, a handle and two bytes.
struct hci_le_vendor_status_t {
    uint8_t status;
    uint16_t connection_handle;
    // Kept as two bytes, so the record implies no byte order for them. They end at byte 5 and
    // leave no trailing gap.
    uint8_t value[2];
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("status", s.status);
        f("connection_handle", s.connection_handle);
        f("value", s.value);
    }
};
static_assert(sizeof(hci_le_vendor_status_t) == 6 && offsetof(hci_le_vendor_status_t, value) == 4);

// LE Connectionless IQ Report without samples, kept as it comes (its u16
// fields at odd offsets stay bytes).
struct hci_le_connectionless_iq_report_t {
    uint8_t sync_handle[2];
    uint8_t channel_index;
    // At offset 3. As a uint16_t it would be aligned to 4, and the members behind it would no
    // longer sit at their wire offsets. The same holds for periodic_event_counter at offset 9.
    uint8_t rssi[2];
    uint8_t rssi_antenna_id;
    uint8_t cte_type;
    uint8_t slot_durations;
    uint8_t packet_status;
    uint8_t periodic_event_counter[2];
    // Must be 0 in a row of this type, as there is no member for samples behind it.
    uint8_t sample_count;
    template <class F, class S>
    static void fields(F &f, S &s) {
        f("sync_handle", s.sync_handle);
        f("channel_index", s.channel_index);
        f("rssi", s.rssi);
        f("rssi_antenna_id", s.rssi_antenna_id);
        f("cte_type", s.cte_type);
        f("slot_durations", s.slot_durations);
        f("packet_status", s.packet_status);
        f("periodic_event_counter", s.periodic_event_counter);
        f("sample_count", s.sample_count);
    }
};
static_assert(sizeof(hci_le_connectionless_iq_report_t) == 12);

// ---- The table -------------------------------------------------------------

enum class Via : uint8_t {
    kIndex,     // an event by its index
    kOpcode,    // a Command Complete (index 13), then its return parameters by opcode
    kSubEvent,  // an LE Meta event (index 51), then its sub-event
};

// What a short or oversized variant is expected to give. kRefused and kEmpty both mean no record
// and differ in the error line alone. An error line does not by itself mean that there is no
// record: kRefusedCopy expects both.
enum class Outcome : uint8_t {
    kNone,         // no such variant
    kRefused,      // no record, length 0, one error line
    kEmpty,        // no record, length 0, no error line
    kStatusOnly,   // the full-size record holding only the status
    kBlank,        // a record of n zero bytes
    kKept,         // a record of n bytes whose wire fields are those of the full row
    kRefusedCopy,  // the full-size record, zero from zero_from on, one error line
};

// One changed form of a row's parameters with its expected result. The table fills it by position,
// so {1, O::kStatusOnly, 10, 0, 0x0C} has to pass a zero_from of 0 to reach status, while {14,
// O::kRefused} leaves the last three members at 0.
struct Variant {
    uint8_t len;  // short: the parameter bytes kept; oversized: the bytes added
    Outcome outcome;
    // Expected record length in bytes, left at 0 where no record is expected. For an oversized
    // kKept it is the full record plus the added bytes, for example 12 + 1 = 13 for Connection
    // Complete. Two rows keep the record's own length instead: Inquiry Result with RSSI with two
    // responses, and Triggered Clock Capture.
    uint16_t n = 0;
    uint8_t zero_from = 0;  // kRefusedCopy
    uint8_t status = 0;     // kStatusOnly: the status the short answer carries
};

// One entry of the table: what is sent, by which route, and the record that has to come out.
// event(), answer() and sub_event() fill it by position, so a new order of the members has to be
// carried into these three as well. opcode and sub are 0 on the routes that do not use them.
struct EventRow {
    std::string what;
    Via via;
    // The other two routes fill code and index as well, with fixed values: 0x0E and 13 for
    // kOpcode, 0x3E and 51 for kSubEvent.
    uint8_t code;     // kIndex: the event code
    uint8_t index;    // kIndex: its event index
    uint16_t opcode;  // kOpcode
    uint8_t sub;      // kSubEvent
    // Where the list begins depends on via. With kOpcode it leaves out the packet count and the
    // opcode, with kSubEvent the sub-event code; event_packet() puts them back in front.
    Bytes params;     // P, Q or S from the Core table
    Bytes record;     // the record the decoder makes: N = its size
    // sizeof the record type, kept apart from record.size() because the two can differ: 6 against
    // 5 for the Command Complete without return parameters.
    size_t struct_size;
    // Rows of different record types share one vector, so the type itself is gone once a row is
    // built. These two function pointers, instantiated for that type, are what is left of it.
    std::vector<std::string> (*names)(std::span<const uint8_t>);
    Bytes (*wire)(std::span<const uint8_t>, size_t);
    Variant short_variant;
    Variant oversized;
};

// The record of T filled by fill, zero in its gaps, cut to n bytes.
template <class T, class Fill>
Bytes record_of(Fill fill, size_t n) {
    T s;
    // Clears the object as raw memory, because the language promises nothing about gap bytes in a
    // struct that is merely declared. It has to come before fill, which then writes the members
    // over the zeros; a member that fill leaves out stays 0.
    std::memset(&s, 0, sizeof(T));
    fill(s);
    Bytes b = bytes_of(s);
    // Drops the tail of a record that ends before its struct does, 6 bytes to 5 for
    // hci_command_complete_t. With n = sizeof(T) nothing changes; a larger n would pad the record
    // rather than fail.
    b.resize(n);
    return b;
}

// Builds a row for an event reached by its index. params start right behind the event's length
// byte, so an LE Meta row made here includes the sub-event code. n defaults to the whole struct
// and is passed when the record ends earlier, as in the Command Complete row with L = 3.
template <class T, class Fill>
EventRow event(std::string what, uint8_t code, uint8_t index, Fill fill, Bytes params, Variant short_variant,
               Variant oversized, size_t n = sizeof(T)) {
    // By position, in the order of EventRow; the two zeros are opcode and sub. what and params are
    // the function's own copies and can be moved from. n shortens the record alone, while
    // struct_size stays sizeof(T).
    return {std::move(what),
            Via::kIndex,
            code,
            index,
            0,
            0,
            std::move(params),
            record_of<T>(fill, n),
            sizeof(T),
            &named_fields<T>,
            &wire_of<T>,
            short_variant,
            oversized};
}

// Builds a row for return parameters found by opcode. params begin with the status, and the
// expected record covers the return parameters alone, without the head that
// hci_command_complete_status_t has.
template <class T, class Fill>
EventRow answer(std::string what, uint16_t opcode, Fill fill, Bytes params, Variant short_variant, Variant oversized) {
    // 0x0E and 13 are the code and index that the Command Complete rows pass to event(). The 0
    // behind the opcode is sub.
    return {std::move(what),
            Via::kOpcode,
            0x0E,
            13,
            opcode,
            0,
            std::move(params),
            record_of<T>(fill, sizeof(T)),
            sizeof(T),
            &named_fields<T>,
            &wire_of<T>,
            short_variant,
            oversized};
}

// Builds a row for an LE Meta sub-event. params begin behind the sub-event code and the record
// does not contain it, in contrast to the LE Meta row made with event(), where the code is the
// first parameter.
template <class T, class Fill>
EventRow sub_event(std::string what, uint8_t sub, Fill fill, Bytes params, Variant short_variant, Variant oversized) {
    // 0x3E and 51 are the LE Meta event's code and index, the same as in that event's own row. The
    // 0 in front of sub is the opcode.
    return {std::move(what),
            Via::kSubEvent,
            0x3E,
            51,
            0,
            sub,
            std::move(params),
            record_of<T>(fill, sizeof(T)),
            sizeof(T),
            &named_fields<T>,
            &wire_of<T>,
            short_variant,
            oversized};
}

// The event as the controller sends it after the H4 indicator.
inline Bytes event_packet(const EventRow &row, const Bytes &params) {
    // params is an argument and not taken from row.params, so a cut or lengthened list can be
    // wrapped too, with a length byte that fits the list passed. That length is a single byte:
    // more than 255 parameters with kIndex, 252 with kOpcode or 254 with kSubEvent would wrap in
    // the cast.
    Bytes p;
    switch (row.via) {
        // Code and length, then the parameters: Disconnection Complete with its 4 bytes is 05 04
        // 00 40 00 13.
        case Via::kIndex: p = {row.code, uint8_t(params.size())}; break;
        // The 3 in the length stands for the packet count and the two opcode bytes, which go out
        // low byte first. Read BD_ADDR, opcode 0x1009 with 7 return bytes, starts 0E 0A 01 09 10.
        case Via::kOpcode:
            // Num_HCI_Command_Packets 1, then the opcode
            p = {0x0E, uint8_t(3 + params.size()), 0x01, uint8_t(row.opcode), uint8_t(row.opcode >> 8)};
            break;
        // The 1 in the length is the sub-event code. LE Connection Update Complete with its 9
        // parameters starts 3E 0A 03.
        case Via::kSubEvent: p = {0x3E, uint8_t(1 + params.size()), row.sub}; break;
    }
    // The routes differ in the head alone. An empty list adds nothing here, so the packet is then
    // just the head with its matching length.
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

// Joins two byte lists. a is taken by value, so the caller's list is left as it was and the
// extended copy is returned.
inline Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The extended inquiry response of the Extended Inquiry Result row: a
// complete local name, then zeros to 240 bytes.
inline Bytes eir_240() {
    // 0x05 counts the type byte 0x09 and the four letters, 1 + 4 = 5, but not itself. A name of
    // another length needs another first byte.
    Bytes eir = {0x05, 0x09, 'n', 'a', 'm', 'e'};
    // Adds 240 - 6 = 234 zeros. The 240 is tied to the bound of extended_inquiry_response and to
    // the row's total of 15 + 240 = 255 parameters.
    eir.resize(240, 0x00);
    return eir;
}

// An entry gives the title, the code and index (or the opcode, or the sub-event), the record's
// values, the parameter bytes and the short and oversized variants. Values and bytes are written
// separately, not derived from each other, so a change to one side needs the matching change on
// the other.
inline const std::vector<EventRow> &event_rows() {
    using O = Outcome;
    // Built once, on the first call, and kept until the program ends, so references to the rows
    // stay valid between calls.
    static const std::vector<EventRow> rows = {
        // ---- by event index
        event<hci_inquiry_result_t>(
            "Inquiry Result, one response", 0x02, 1,
            [](auto &s) {
                // Wire bytes 1 to 14 land on record bytes 2 to 15, behind the gap. One response
                // needs the full 15 bytes, so the list cut to 14 is refused. One added byte gives
                // 16 + 1 = 17.
                s.num_responses = 1;
                set(s.responses[0].bd_addr, kAddr);
                s.responses[0].page_scan_repetition_mode = 0x01;
                set(s.responses[0].reserved, {0x00, 0x00});
                set(s.responses[0].class_of_device, {0x0C, 0x02, 0x5A});
                // Low byte first on the wire: 0x1234 is sent as 34 12, the last two parameters.
                // The other multi-byte values in the table are sent the same way.
                s.responses[0].clock_offset = 0x1234;
            },
            {0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12},
            {14, O::kRefused}, {1, O::kKept, 17}),
        event<hci_connection_complete_t>(
            "Connection Complete", 0x03, 2,
            [](auto &s) {
                // The short variant keeps 0 bytes, so it is an event without parameters, and this
                // one is refused with an error line. The added byte gives 12 + 1 = 13.
                s.status = 0x00;
                s.connection_handle = 0x0040;
                set(s.bd_addr, kAddr);
                s.link_type = 0x01;
                s.encryption_enabled = 0x00;
            },
            {0x00, 0x40, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00}, {0, O::kRefused}, {1, O::kKept, 13}),
        event<hci_status_handle_byte_t>(
            "Disconnection Complete, L = 4: status, gap, handle, reason, gap", 0x05, 4,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // Wire offset 3, record offset 4. The 7 of the oversized variant counts from the
                // 6-byte record with its gaps, not from the 4 parameters.
                s.value = 0x13;
            },
            {0x00, 0x40, 0x00, 0x13}, {0, O::kRefused}, {1, O::kKept, 7}),
        event<hci_status_handle_t>(
            "Authentication Complete", 0x06, 5,
            [](auto &s) {
                // A nonzero status does not change the shape: the handle behind it, sent as 41 00,
                // is still expected at offset 2.
                s.status = 0x05;
                s.connection_handle = 0x0041;
            },
            {0x05, 0x41, 0x00}, {0, O::kRefused}, {1, O::kKept, 5}),
        event<hci_status_handle_byte_t>(
            "Encryption Change", 0x08, 7,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // Same record type and layout as Disconnection Complete, with value now standing
                // for the encryption state.
                s.value = 0x01;
            },
            {0x00, 0x40, 0x00, 0x01}, {0, O::kRefused}, {1, O::kKept, 7}),
        event<hci_status_handle_t>(
            "Change Connection Link Key Complete", 0x09, 8,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0042;
            },
            {0x00, 0x42, 0x00}, {0, O::kRefused}, {1, O::kKept, 5}),
        event<hci_status_handle_byte_t>(
            "Central Link Key Complete", 0x0A, 9,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.value = 0x01;
            },
            {0x00, 0x40, 0x00, 0x01}, {0, O::kRefused}, {1, O::kKept, 7}),
        event<hci_read_remote_supported_features_complete_t>(
            "Read Remote Supported Features Complete", 0x0B, 10,
            [](auto &s) {
                // The feature bytes keep their order and are not swapped like a number: the first,
                // 0xFF, is at wire offset 3 and record offset 4.
                s.status = 0x00;
                s.connection_handle = 0x0040;
                set(s.lmp_features, {0xFF, 0xFE, 0x8F, 0xFE, 0xD8, 0x3F, 0x5B, 0x87});
            },
            {0x00, 0x40, 0x00, 0xFF, 0xFE, 0x8F, 0xFE, 0xD8, 0x3F, 0x5B, 0x87}, {0, O::kRefused}, {1, O::kKept, 13}),
        event<hci_read_remote_version_information_complete_t>(
            "Read Remote Version Information Complete", 0x0C, 11,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.version = 0x0B;
                // Sent as 5D 00 at wire offset 4 and placed at record offset 6, past the gap at
                // byte 5. The short variant keeps 3 bytes, status and handle, and is refused.
                s.company_identifier = 0x005D;
                s.subversion = 0x1234;
            },
            {0x00, 0x40, 0x00, 0x0B, 0x5D, 0x00, 0x34, 0x12}, {3, O::kRefused}, {1, O::kKept, 11}),
        event<hci_qos_setup_complete_t>(
            "QoS Setup Complete", 0x0D, 12,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.unused = 0x00;
                s.service_type = 0x01;
                // 4000 is 0x0FA0, sent as A0 0F 00 00. Likewise 8000 is 0x1F40 and 10000 is
                // 0x2710, giving 40 1F 00 00 and 10 27 00 00.
                s.token_rate = 4000;
                s.peak_bandwidth = 8000;
                s.latency = 10000;
                // Four FF bytes that end the list, so the short variant of 20 bytes cuts into this
                // value. In the oversized variant zero_from 8 is the offset of token_rate: from
                // there the record has 24 - 8 = 16 bytes, while the wire has 16 + 1 = 17.
                s.delay_variation = 0xFFFFFFFF;
            },
            {0x00, 0x40, 0x00, 0x00, 0x01, 0xA0, 0x0F, 0x00, 0x00, 0x40, 0x1F,
             0x00, 0x00, 0x10, 0x27, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
            {20, O::kRefused}, {1, O::kRefusedCopy, 24, 8}),
        event<hci_command_complete_status_t>(
            "Command Complete of Reset", 0x0E, 13,
            [](auto &s) {
                s.num_hci_command_packets = 1;
                // Sent as 03 0C. The short variant of 2 bytes ends in the middle of the opcode and
                // is refused.
                s.command_opcode = 0x0C03;
                // Absent from the parameter list: of its 4 bytes the packet count and the opcode
                // take 3, which leaves 1. kKept speaks of the wire fields, so the oversized
                // variant makes no statement about this member.
                s.return_length = 1;
                s.status = 0x00;
            },
            {0x01, 0x03, 0x0C, 0x00}, {2, O::kRefused}, {1, O::kKept, 7}),
        event<hci_command_complete_t>(
            "Command Complete, L = 3: a 5-byte record with M = 0", 0x0E, 13,
            [](auto &s) {
                s.num_hci_command_packets = 1;
                // An opcode of 0 still takes its two bytes, so the 3-byte list is complete. One
                // added byte gives 6, counted from the 5-byte record and not from the 6-byte
                // struct.
                s.command_opcode = 0x0000;
                s.return_length = 0;
            },
            {0x01, 0x00, 0x00}, {2, O::kRefused}, {1, O::kKept, 6}, 5),
        event<hci_command_status_t>(
            "Command Status: copied as it comes", 0x0F, 14,
            [](auto &s) {
                s.status = 0x00;
                s.num_hci_command_packets = 1;
                // Sent as 0D 20. With no gap and no computed member, the record equals the
                // parameters byte for byte. An event without parameters is kEmpty here, not
                // kRefused: no record, but no error line either.
                s.command_opcode = 0x200D;
            },
            {0x00, 0x01, 0x0D, 0x20}, {0, O::kEmpty}, {1, O::kKept, 5}),
        event<hci_number_of_completed_packets_t>(
            "Number Of Completed Packets, two handles", 0x13, 18,
            [](auto &s) {
                // Has to match both the bound of handles and the pairs on the wire, 1 + 2 * 4 = 9
                // bytes. Cut to 8, the second pair lacks a byte and the whole event is refused.
                // The oversized variant adds 2 bytes, so 10 becomes 12.
                s.num_handles = 2;
                // Assigning a whole struct may copy its gap bytes too, which could undo the
                // zeroing in record_of(). It does no harm here because hci_completed_packets_t has
                // no gap.
                s.handles[0] = {0x0040, 3};
                s.handles[1] = {0x0041, 1};
            },
            {0x02, 0x40, 0x00, 0x03, 0x00, 0x41, 0x00, 0x01, 0x00}, {8, O::kRefused}, {2, O::kKept, 12}),
        event<hci_mode_change_t>(
            "Mode Change", 0x14, 19,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.current_mode = 0x02;
                // Sent as 00 08 at wire offset 4 and placed at record offset 6. The short variant
                // stops behind the handle, before current_mode, and is refused.
                s.interval = 0x0800;
            },
            {0x00, 0x40, 0x00, 0x02, 0x00, 0x08}, {3, O::kRefused}, {1, O::kKept, 9}),
        event<hci_max_slots_change_t>(
            "Max Slots Change", 0x1B, 26,
            [](auto &s) {
                // An event without parameters is not refused here: a record of one zero byte is
                // expected. The Extended Inquiry Result row and the last three sub-event rows with
                // kBlank follow the same rule.
                s.connection_handle = 0x0040;
                s.lmp_max_slots = 5;
            },
            {0x40, 0x00, 0x05}, {0, O::kBlank, 1}, {1, O::kKept, 5}),
        event<hci_status_handle_u16_t>(
            "Read Clock Offset Complete", 0x1C, 27,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // Sent as 34 12 at wire offset 3 and placed at record offset 4.
                s.value = 0x1234;
            },
            {0x00, 0x40, 0x00, 0x34, 0x12}, {0, O::kRefused}, {1, O::kKept, 7}),
        event<hci_status_handle_u16_t>(
            "Connection Packet Type Changed", 0x1D, 28,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // Sent as 18 CC. The two bytes differ, so a swapped byte order would give another
                // value, 0x18CC.
                s.value = 0xCC18;
            },
            {0x00, 0x40, 0x00, 0x18, 0xCC}, {0, O::kRefused}, {1, O::kKept, 7}),
        event<hci_flow_specification_complete_t>(
            "Flow Specification Complete", 0x21, 32,
            [](auto &s) {
                // The short variant keeps 5 of the 22 bytes, up to and including flow_direction,
                // and is refused.
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.unused = 0x00;
                s.flow_direction = 0x01;
                s.service_type = 0x02;
                s.token_rate = 4000;
                // Sent as 00 02 00 00, between the A0 0F 00 00 of token_rate and the 40 1F 00 00
                // of peak_bandwidth.
                s.token_bucket_size = 0x0200;
                s.peak_bandwidth = 8000;
                // In the oversized variant the four 32-bit values and the added byte make 17 wire
                // bytes against the 24 - 8 = 16 the record has from token_rate on. zero_from 8 is
                // that member's offset.
                s.access_latency = 10000;
            },
            {0x00, 0x40, 0x00, 0x00, 0x01, 0x02, 0xA0, 0x0F, 0x00, 0x00, 0x00,
             0x02, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x10, 0x27, 0x00, 0x00},
            {5, O::kRefused}, {1, O::kRefusedCopy, 24, 8}),
        event<hci_inquiry_result_with_rssi_t>(
            "Inquiry Result with RSSI, two responses: 34 bytes", 0x22, 33,
            [](auto &s) {
                // Two responses of 14 bytes behind the count make 29, so 28 is one short and is
                // refused. The oversized variant expects 34 bytes, the record's own length: n does
                // not grow with the added byte here.
                s.num_responses = 2;
                set(s.responses[0].bd_addr, kAddr);
                s.responses[0].page_scan_repetition_mode = 0x01;
                s.responses[0].reserved = 0x00;
                set(s.responses[0].class_of_device, {0x0C, 0x02, 0x5A});
                s.responses[0].clock_offset = 0x1234;
                s.responses[0].rssi = 0xC4;
                set(s.responses[1].bd_addr, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
                // The second response starts at record offset 18, which puts this byte at 24 and
                // its rssi at 32. Its address, class, clock offset and rssi differ from those of
                // the first, so a wrong distance between the elements would show.
                s.responses[1].page_scan_repetition_mode = 0x02;
                s.responses[1].reserved = 0x00;
                set(s.responses[1].class_of_device, {0x04, 0x01, 0x20});
                s.responses[1].clock_offset = 0x5678;
                s.responses[1].rssi = 0xB0;
            },
            {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4,
             0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x02, 0x00, 0x04, 0x01, 0x20, 0x78, 0x56, 0xB0},
            {28, O::kRefused}, {1, O::kKept, 34}),
        event<hci_count_only_t>(
            "Inquiry Result with RSSI, L = 1: a 1-byte record", 0x22, 33, [](auto &s) { s.count = 0; }, {0x00},
            {0, O::kRefused}, {1, O::kKept, 2}),
        event<hci_read_remote_extended_features_complete_t>(
            "Read Remote Extended Features Complete", 0x23, 34,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // Pages 1 and 2 are different values in neighbouring bytes, at record offsets 4
                // and 5, so the two cannot be exchanged unnoticed.
                s.page_number = 0x01;
                s.max_page_number = 0x02;
                set(s.extended_lmp_features, {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
            },
            {0x00, 0x40, 0x00, 0x01, 0x02, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0, O::kRefused},
            {1, O::kKept, 15}),
        event<hci_synchronous_connection_complete_t>(
            "Synchronous Connection Complete", 0x2C, 35,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                set(s.bd_addr, kAddr);
                s.link_type = 0x02;
                s.transmission_interval = 0x0C;
                s.retransmission_window = 0x02;
                // 60 is 0x3C, sent as 3C 00 at wire offset 12 and placed at record offset 14,
                // behind the gap at byte 13.
                s.rx_packet_length = 60;
                s.tx_packet_length = 60;
                // The last of 17 bytes, and the one the short variant drops. With 3 bytes added,
                // the tail from rx_packet_length is 5 + 3 = 8 wire bytes, while the record has 20
                // - 14 = 6 from there; zero_from 14 is that member's offset.
                s.air_mode = 0x03;
            },
            {0x00, 0x40, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02, 0x0C, 0x02, 0x3C, 0x00, 0x3C, 0x00, 0x03},
            {16, O::kRefused}, {3, O::kRefusedCopy, 20, 14}),
        event<hci_synchronous_connection_changed_t>(
            "Synchronous Connection Changed", 0x2D, 36,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.transmission_interval = 0x0C;
                s.retransmission_window = 0x02;
                s.rx_packet_length = 60;
                // 30 is 0x1E. It differs from the 60 of rx_packet_length, so exchanging the two
                // lengths would show.
                s.tx_packet_length = 30;
            },
            {0x00, 0x40, 0x00, 0x0C, 0x02, 0x3C, 0x00, 0x1E, 0x00}, {0, O::kRefused}, {1, O::kKept, 11}),
        event<hci_sniff_subrating_t>(
            "Sniff Subrating", 0x2E, 37,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // The four values from here on differ from one another, so each 16-bit member can
                // be told from its neighbours.
                s.max_tx_latency = 0x0020;
                s.max_rx_latency = 0x0021;
                s.min_remote_timeout = 0x0010;
                s.min_local_timeout = 0x0011;
            },
            {0x00, 0x40, 0x00, 0x20, 0x00, 0x21, 0x00, 0x10, 0x00, 0x11, 0x00}, {0, O::kRefused}, {1, O::kKept, 13}),
        event<hci_extended_inquiry_result_t>(
            "Extended Inquiry Result, L = 255", 0x2F, 38,
            [](auto &s) {
                // The list is 15 bytes plus the 240 of eir_240(), 255 in all, the largest number
                // the event's length byte can state. There is no room for an added byte, hence
                // kNone for the oversized variant.
                s.num_responses = 1;
                set(s.bd_addr, kAddr);
                s.page_scan_repetition_mode = 0x01;
                s.reserved = 0x00;
                set(s.class_of_device, {0x0C, 0x02, 0x5A});
                s.clock_offset = 0x1234;
                s.rssi = 0xC4;
                const Bytes eir = eir_240();
                // The length comes from the vector, so eir_240() must not return more than the 240
                // bytes the array holds.
                std::memcpy(s.extended_inquiry_response, eir.data(), eir.size());
            },
            cat({0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0x0C, 0x02, 0x5A, 0x34, 0x12, 0xC4}, eir_240()),
            {0, O::kBlank, 1}, {0, O::kNone}),
        event<hci_status_handle_t>(
            "Encryption Key Refresh Complete", 0x30, 39,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
            },
            {0x00, 0x40, 0x00}, {0, O::kRefused}, {1, O::kKept, 5}),
        event<hci_address_value_t>(
            "User Confirmation Request", 0x33, 42,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                // 123456 is 0x0001E240, sent as 40 E2 01 00 at wire offset 6 and placed at record
                // offset 8. The short variant loses just the top byte; it is refused although that
                // byte is 0.
                s.value = 123456;
            },
            {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x40, 0xE2, 0x01, 0x00}, {9, O::kRefused}, {1, O::kKept, 13}),
        event<hci_address_value_t>(
            "User Passkey Notification", 0x3B, 48,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                // 999999 is 0x000F423F, sent as 3F 42 0F 00.
                s.value = 999999;
            },
            {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x3F, 0x42, 0x0F, 0x00}, {9, O::kRefused}, {1, O::kKept, 13}),
        event<hci_le_meta_9_t>(
            "LE Meta: the sub-event code, K, then the parameters", 0x3E, 51,
            [](auto &s) {
                // On this route the code is an ordinary parameter, the first of 10, and the 9
                // bytes behind it stay raw. The LE Connection Update Complete row sends the same
                // packet and expects the bytes as separate members.
                s.subevent_code = 0x03;
                // 10 - 1 = 9. It has to agree with the bound of parameters, and it does not appear
                // in the list below.
                s.parameter_length = 9;
                set(s.parameters, {0x00, 0x40, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01});
            },
            {0x03, 0x00, 0x40, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01}, {0, O::kRefused}, {1, O::kKept, 12}),
        event<hci_number_of_completed_data_blocks_t>(
            "Number Of Completed Data Blocks, one handle", 0x48, 52,
            [](auto &s) {
                // Sent as 00 01. The third byte of the list, 01, is the count, and the six behind
                // it are the one handle entry.
                s.total_num_data_blocks = 0x0100;
                s.num_handles = 1;
                // 2 packets and 3 blocks are different values, so the two counts cannot be mixed
                // up. The entry has no gap, so assigning it whole leaves the zeroed bytes of the
                // record alone.
                s.handles[0] = {0x0040, 2, 3};
            },
            {0x00, 0x01, 0x01, 0x40, 0x00, 0x02, 0x00, 0x03, 0x00}, {8, O::kRefused}, {1, O::kKept, 11}),
        event<hci_triggered_clock_capture_t>(
            "Triggered Clock Capture", 0x4E, 53,
            [](auto &s) {
                s.connection_handle = 0x0040;
                s.which_clock = 0x01;
                // Four different bytes, sent as 78 56 34 12 at wire offset 3 and placed at record
                // offset 4.
                s.clock = 0x12345678;
                // Sent as 71 02 and placed at offset 8, with two trailing gap bytes behind it. The
                // oversized variant expects 12 bytes, the record's own size, not 13.
                s.slot_offset = 0x0271;
            },
            {0x40, 0x00, 0x01, 0x78, 0x56, 0x34, 0x12, 0x71, 0x02}, {8, O::kRefused}, {1, O::kKept, 12}),
        event<hci_synchronization_train_received_t>(
            "Synchronization Train Received", 0x50, 55,
            [](auto &s) {
                s.status = 0x00;
                set(s.bd_addr, kAddr);
                s.clock_offset = 0x12345678;
                set(s.afh_channel_map, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
                s.lt_addr = 0x01;
                // Sent as 00 10 00 00 at wire offset 22 and placed at record offset 24: two gap
                // bytes, 7 and 23, lie before it.
                s.next_broadcast_instant = 0x00001000;
                s.connectionless_peripheral_broadcast_interval = 0x0050;
                // The last parameter, which the short variant drops. With 2 bytes added, the tail
                // from next_broadcast_instant is 7 + 2 = 9 wire bytes, while the record has 32 -
                // 24 = 8 from there; a single added byte would still have matched the 8.
                s.service_data = 0x5A;
            },
            {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x10, 0x00, 0x00, 0x50, 0x00, 0x5A},
            {28, O::kRefused}, {2, O::kRefusedCopy, 32, 24}),
        event<hci_connectionless_peripheral_broadcast_receive_t>(
            "Connectionless Peripheral Broadcast Receive, 5 data bytes", 0x51, 56,
            [](auto &s) {
                set(s.bd_addr, kAddr);
                s.lt_addr = 0x01;
                s.clk = 0x00001000;
                s.offset = 0x00000020;
                s.receive_status = 0x00;
                s.fragment = 0x03;
                // Has to equal the number of data bytes in the struct, in the fill and in the
                // list. In the oversized variant zero_from 8 is the offset of clk: the tail from
                // there is 16 + 1 = 17 wire bytes against 24 - 8 = 16 in the record.
                s.data_length = 5;
                set(s.data, {0x01, 0x02, 0x03, 0x04, 0x05});
            },
            {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0x10, 0x00, 0x00, 0x20,
             0x00, 0x00, 0x00, 0x00, 0x03, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05},
            {22, O::kRefused}, {1, O::kRefusedCopy, 24, 8}),
        event<hci_vendor_bytes_t>(
            "vendor-specific event: copied as it comes", 0xFF, 64,
            [](auto &s) {
                // The record repeats the 4 parameters unchanged. Without parameters it is kEmpty,
                // as for Command Status, and one added byte makes it 5 long.
                s.vendor_code = 0x01;
                set(s.data, {0xAA, 0xBB, 0xCC});
            },
            {0x01, 0xAA, 0xBB, 0xCC}, {0, O::kEmpty}, {1, O::kKept, 5}),

        // ---- Command Complete return parameters by opcode
        answer<hci_read_local_version_information_t>(
            "Read Local Version Information", 0x1001,
            [](auto &s) {
                // From this row on the lists hold return parameters alone; event_packet() sends
                // these 9 with a length byte of 3 + 9 = 12. The short variant is a lone status of
                // 0x0C, and a 10-byte record holding just that status is expected.
                s.status = 0x00;
                s.hci_version = 0x0B;
                s.hci_revision = 0x0100;
                s.lmp_version = 0x0B;
                // Sent as 5D 00 at wire offset 5 and placed at record offset 6. That is the
                // zero_from of the oversized variant: this member and the next take 4 bytes in the
                // record, and the added byte makes 5 on the wire.
                s.manufacturer_name = 0x005D;
                s.lmp_subversion = 0x1234;
            },
            {0x00, 0x0B, 0x00, 0x01, 0x0B, 0x5D, 0x00, 0x34, 0x12}, {1, O::kStatusOnly, 10, 0, 0x0C},
            {1, O::kRefusedCopy, 10, 6}),
        answer<hci_read_buffer_size_t>(
            "Read Buffer Size", 0x1005,
            [](auto &s) {
                s.status = 0x00;
                // 1021 is 0x03FD, sent as FD 03 at wire offset 1 and placed at record offset 2.
                s.acl_data_packet_length = 1021;
                s.synchronous_data_packet_length = 0x40;
                // At record offset 6, the zero_from of the oversized variant. Both packet totals
                // are therefore expected to be 0 there, while the lengths in front of them lie
                // outside the zeroed part.
                s.total_num_acl_data_packets = 8;
                s.total_num_synchronous_data_packets = 1;
            },
            {0x00, 0xFD, 0x03, 0x40, 0x08, 0x00, 0x01, 0x00}, {1, O::kStatusOnly, 10, 0, 0x01},
            {1, O::kRefusedCopy, 10, 6}),
        answer<hci_read_synchronization_train_parameters_t>(
            "Read Synchronization Train Parameters", 0x0C77,
            [](auto &s) {
                s.status = 0x00;
                s.sync_train_interval = 0x0080;
                // Sent as 00 EE 02 00 at wire offset 3 and placed at record offset 4.
                s.sync_train_timeout = 0x0002EE00;
                // The last wire byte, at record offset 8 with three gap bytes behind it. Unlike in
                // the two answers above, the added byte is kept and the record grows to 13.
                s.service_data = 0x5A;
            },
            {0x00, 0x80, 0x00, 0x00, 0xEE, 0x02, 0x00, 0x5A}, {1, O::kStatusOnly, 12, 0, 0x0C}, {1, O::kKept, 13}),
        answer<hci_read_clock_t>(
            "Read Clock", 0x1407,
            [](auto &s) {
                s.status = 0x00;
                // The short variant keeps 3 bytes, so the handle is still in the cut list. The
                // expected 12-byte record nevertheless holds the status alone, 0x02.
                s.connection_handle = 0x0040;
                s.clock = 0x12345678;
                s.accuracy = 0xFFFF;
            },
            {0x00, 0x40, 0x00, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF}, {3, O::kStatusOnly, 12, 0, 0x02}, {1, O::kKept, 13}),
        answer<hci_read_lmp_handle_t>(
            "Read LMP Handle", 0x0420,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.lmp_handle = 0x07;
                // Four zero bytes from wire offset 4, placed at record offset 8. The member is 0
                // like the gap in front of it, so this row checks its place through the field list
                // and the length.
                s.reserved = 0;
            },
            {0x00, 0x40, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}, {1, O::kStatusOnly, 12, 0, 0x02}, {1, O::kKept, 13}),
        answer<hci_le_read_buffer_size_t>(
            "LE Read Buffer Size, M = 4: status, gap, length, count, gap", 0x2002,
            [](auto &s) {
                s.status = 0x00;
                // 251 is 0xFB, sent as FB 00. An answer without return parameters is kEmpty in
                // this row and the two after it; the five answers above use a shortened list with
                // a status instead.
                s.le_acl_data_packet_length = 251;
                s.total_num_le_acl_data_packets = 15;
            },
            {0x00, 0xFB, 0x00, 0x0F}, {0, O::kEmpty}, {1, O::kKept, 7}),
        answer<hci_le_read_maximum_advertising_data_length_t>(
            "LE Read Maximum Advertising Data Length", 0x203A,
            [](auto &s) {
                s.status = 0x00;
                // 1650 is 0x0672, sent as 72 06 at wire offset 1 and placed at record offset 2.
                s.max_advertising_data_length = 1650;
            },
            {0x00, 0x72, 0x06}, {0, O::kEmpty}, {1, O::kKept, 5}),
        answer<hci_read_bd_addr_t>(
            "Read BD_ADDR: copied as it comes", 0x1009,
            [](auto &s) {
                // With no gap behind the status, the address is at offset 1 in both forms. One
                // added byte gives 7 + 1 = 8.
                s.status = 0x00;
                set(s.bd_addr, kAddr);
            },
            {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0, O::kEmpty}, {1, O::kKept, 8}),

        // ---- LE Meta sub-events
        sub_event<hci_le_connection_complete_t>(
            "LE Connection Complete", 0x01,
            [](auto &s) {
                // From this row on the lists leave out the sub-event code; event_packet() sends
                // these 18 bytes with a length byte of 1 + 18 = 19.
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.role = 0x00;
                s.peer_address_type = 0x01;
                set(s.peer_address, kAddr);
                s.connection_interval = 0x0018;
                s.peripheral_latency = 0x0000;
                // Sent as F4 01 at wire offset 15 and placed at record offset 16. The gap at byte
                // 1 is the one shift up to here.
                s.supervision_timeout = 0x01F4;
                s.central_clock_accuracy = 0x01;
            },
            {0x00, 0x40, 0x00, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x18, 0x00, 0x00, 0x00, 0xF4, 0x01,
             0x01},
            {0, O::kRefused}, {1, O::kKept, 21}),
        sub_event<hci_le_advertising_report_t>(
            "LE Advertising Report, one report", 0x02,
            [](auto &s) {
                s.num_reports = 1;
                // Counts what follows num_reports: 1 + 1 + 6 + 1 + 3 + 1 = 13. Other report data
                // would change this number, data_length, the list and the bound of data together.
                s.reports_length = 13;
                s.event_type = 0x00;
                s.address_type = 0x00;
                set(s.address, kAddr);
                s.data_length = 3;
                set(s.data, {0x02, 0x01, 0x06});
                s.rssi = 0xC8;
            },
            {0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x03, 0x02, 0x01, 0x06, 0xC8}, {0, O::kRefused},
            {1, O::kKept, 16}),
        sub_event<hci_le_no_report_t>(
            "LE Advertising Report, K = 1 (no report): {0, 0}", 0x02,
            [](auto &s) {
                // One parameter byte, two record bytes: the second is the computed length and is
                // not in the list. One added byte gives 3.
                s.num_reports = 0;
                s.reports_length = 0;
            },
            {0x00}, {0, O::kRefused}, {1, O::kKept, 3}),
        sub_event<hci_le_connection_update_complete_t>(
            "LE Connection Update Complete", 0x03,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // Sent as 28 00 at wire offset 3 and placed at record offset 4. The raw LE Meta
                // row has the same two bytes at offsets 5 and 6 of its record.
                s.connection_interval = 0x0028;
                s.peripheral_latency = 0x0000;
                s.supervision_timeout = 0x01F4;
            },
            {0x00, 0x40, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01}, {0, O::kRefused}, {1, O::kKept, 11}),
        sub_event<hci_le_enhanced_connection_complete_t>(
            "LE Enhanced Connection Complete", 0x0A,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                s.role = 0x01;
                s.peer_address_type = 0x02;
                set(s.peer_address, kAddr);
                set(s.local_resolvable_private_address, {0x01, 0x02, 0x03, 0x04, 0x05, 0x46});
                set(s.peer_resolvable_private_address, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x4F});
                // Sent as 18 00 at wire offset 23 and placed at record offset 24. The three
                // addresses in front add no gap, so the shift is still the single byte behind the
                // status.
                s.connection_interval = 0x0018;
                s.peripheral_latency = 0x0001;
                s.supervision_timeout = 0x01F4;
                s.central_clock_accuracy = 0x00;
            },
            {0x00, 0x40, 0x00, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x02, 0x03, 0x04,
             0x05, 0x46, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x4F, 0x18, 0x00, 0x01, 0x00, 0xF4, 0x01, 0x00},
            {0, O::kRefused}, {1, O::kKept, 33}),
        sub_event<hci_le_phy_update_complete_t>(
            "LE PHY Update Complete", 0x0C,
            [](auto &s) {
                s.status = 0x00;
                s.connection_handle = 0x0040;
                // 2 for transmit and 1 for receive, so exchanging these neighbouring bytes would
                // show.
                s.tx_phy = 0x02;
                s.rx_phy = 0x01;
            },
            {0x00, 0x40, 0x00, 0x02, 0x01}, {0, O::kRefused}, {1, O::kKept, 7}),
        sub_event<hci_le_extended_advertising_report_t>(
            "LE Extended Advertising Report, one report", 0x0D,
            [](auto &s) {
                s.num_reports = 1;
                // 27 parameters less num_reports. One report has 24 fixed bytes and 2 data bytes,
                // 26 together.
                s.reports_length = 26;
                // Sent as 13 00 at wire offset 1 and placed at record offset 2, behind the
                // computed length byte.
                s.event_type = 0x0013;
                s.address_type = 0x00;
                set(s.address, kAddr);
                s.primary_phy = 0x01;
                s.secondary_phy = 0x00;
                s.advertising_sid = 0xFF;
                s.tx_power = 0x7F;
                s.rssi = 0xC8;
                s.periodic_advertising_interval = 0x0000;
                s.direct_address_type = 0x00;
                set(s.direct_address, {0, 0, 0, 0, 0, 0});
                s.data_length = 2;
                set(s.data, {0x01, 0x06});
            },
            {0x01, 0x13, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0xFF, 0x7F,
             0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x06},
            {0, O::kRefused}, {1, O::kKept, 29}),
        sub_event<hci_le_periodic_advertising_report_t>(
            "LE Periodic Advertising Report", 0x0F,
            [](auto &s) {
                // Record and wire offsets agree in this row; the 12th record byte is the trailing
                // gap. An empty list gives a record of one zero byte and no refusal.
                s.sync_handle = 0x0001;
                s.tx_power = 0x7F;
                s.rssi = 0xC8;
                s.cte_type = 0xFF;
                s.data_status = 0x00;
                // Four data bytes end the list. The value has to follow the bound of data, since
                // it is sent as a parameter and not computed.
                s.data_length = 4;
                set(s.data, {0x03, 0x19, 0xC1, 0x03});
            },
            {0x01, 0x00, 0x7F, 0xC8, 0xFF, 0x00, 0x04, 0x03, 0x19, 0xC1, 0x03}, {0, O::kBlank, 1}, {1, O::kKept, 13}),
        sub_event<hci_le_advertising_set_terminated_t>(
            "LE Advertising Set Terminated", 0x12,
            [](auto &s) {
                s.status = 0x00;
                s.advertising_handle = 0x01;
                // Sent as 40 00 and found at offset 2 in both forms, since advertising_handle sits
                // between it and the status.
                s.connection_handle = 0x0040;
                s.num_completed_extended_advertising_events = 0x00;
            },
            {0x00, 0x01, 0x40, 0x00, 0x00}, {0, O::kBlank, 1}, {1, O::kKept, 7}),
        sub_event<hci_le_channel_selection_algorithm_t>(
            "LE Channel Selection Algorithm", 0x14,
            [](auto &s) {
                // The handle leads, with no status in front, so nothing is shifted and 3 wire
                // bytes are followed by one gap byte in the record.
                s.connection_handle = 0x0040;
                s.channel_selection_algorithm = 0x01;
            },
            {0x40, 0x00, 0x01}, {0, O::kBlank, 1}, {1, O::kKept, 5}),
        sub_event<hci_le_vendor_status_t>(
            "vendor sub-event 0x70", 0x70,
            [](auto &s) {
                // The two vendor rows share one record type and one pair of variants; they differ
                // in the sub-event code and the values.
                s.status = 0x00;
                s.connection_handle = 0x0040;
                set(s.value, {0x01, 0x02});
            },
            {0x00, 0x40, 0x00, 0x01, 0x02}, {0, O::kRefused}, {1, O::kKept, 7}),
        sub_event<hci_le_vendor_status_t>(
            "vendor sub-event 0x71", 0x71,
            [](auto &s) {
                // The status is nonzero here, and the handle and the two bytes behind it are still
                // expected in full.
                s.status = 0x3E;
                s.connection_handle = 0x0041;
                set(s.value, {0x00, 0xFF});
            },
            {0x3E, 0x41, 0x00, 0x00, 0xFF}, {0, O::kRefused}, {1, O::kKept, 7}),
        sub_event<hci_le_connectionless_iq_report_t>(
            "LE Connectionless IQ Report: copied as it comes", 0x15,
            [](auto &s) {
                set(s.sync_handle, {0x01, 0x00});
                // At offset 2 in both forms. The byte-array members around it keep the whole
                // 12-byte record equal to the parameters.
                s.channel_index = 0x05;
                set(s.rssi, {0x38, 0xFF});
                s.rssi_antenna_id = 0x00;
                s.cte_type = 0x00;
                s.slot_durations = 0x01;
                s.packet_status = 0x00;
                set(s.periodic_event_counter, {0x10, 0x00});
                // No samples follow, which makes the 12 bytes a complete list. An empty one is
                // kEmpty, as in the other rows that are copied as they come.
                s.sample_count = 0x00;
            },
            {0x01, 0x00, 0x05, 0x38, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00}, {0, O::kEmpty},
            {1, O::kKept, 13}),
    };
    return rows;
}

}  // namespace hci_cases
