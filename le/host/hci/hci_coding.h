// The bit-coded parameter programs of the LE sub-events and their
// interpreter: packed wire bytes into naturally aligned records and back.
#pragma once

#include <cstdint>

namespace le {

// One program per event index; the LE host runs those of 65-84 (LE
// sub-events 0x01-0x14). The other indices have the empty program.
extern const uint8_t hci_table_coding_event[60];
extern const uint8_t hci_table_codingoff_event[85];

// The program of an event index (null above 84).
const uint8_t *hci_coding_program(uint8_t index);
// True when a program has no items: its event carries no parameters, and a
// decode of any source gives the empty record.
bool hci_coding_program_empty(const uint8_t *program);

// Interpreter state: a byte pointer and a bit offset into the program.
typedef struct {
    const uint8_t *p;
    uint8_t bit;
} hci_coding_reader_t;

// Mode bits.
inline constexpr uint8_t kCodingEncode = 0x01;       // aligned record into packed bytes
inline constexpr uint8_t kCodingCountSource = 0x02;  // hci_coding_len: source bytes consumed

// Size of the record a decode of [src, src_end) would produce (mode bit 1:
// the number of source bytes consumed instead). A variable tail counts
// 2 + n.
uint32_t hci_coding_len(const uint8_t *src, const uint8_t *src_end, const uint8_t *program, uint8_t mode);
// Decodes [src, src_end) into dst (or, with kCodingEncode, encodes the record
// [src, src_end) into packed bytes at dst). Stops early when the source runs
// out. Returns the bytes written to dst; dst must hold what hci_coding_len
// gave for the same input (for encoding: the source length).
uint32_t hci_coding(const uint8_t *src, const uint8_t *src_end, uint8_t *dst, const uint8_t *program, uint8_t mode);

uint8_t hci_coding_get_bits(hci_coding_reader_t *r, uint8_t n);
// Alignment of the element starting at r (largest fixed item, at most 4).
uint8_t hci_coding_get_max_ele(hci_coding_reader_t r);
// Copies a size-byte field (fixed-size numbers keep their byte order: every
// target is little-endian).
void hci_coding_endian(uint8_t *dst, const uint8_t *src, uint8_t size);

}  // namespace le
