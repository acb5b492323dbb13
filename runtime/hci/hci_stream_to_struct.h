/* LE HCI event decoder: controller events into the naturally aligned records
 * that the LE host's layers read.
 *
 *   by event index:   an event [code][L][P0 .. PL-1] as received after the
 *                     H4 indicator, into its index's record;
 *   Command Complete: the record of index 13 {u8 packets; u16 opcode at 2;
 *                     u8 M at 4; M return parameters from 5}, into the
 *                     completed opcode's record;
 *   LE Meta:          the record of index 51 {u8 sub-event; u8 K; K
 *                     parameters from 2}, into the sub-event's record.
 *
 * Records: fields at natural alignment (u16 at even offsets, u32 at
 * multiples of 4, byte arrays anywhere), multi-byte fields assembled from
 * little-endian bytes, gap bytes zero. Each record is a new block from
 * mem_news that the caller frees with mem_frees; the functions return its
 * length N and store it, or return 0 and store null. No state; any thread.
 *
 * Whatever the bytes claim, a decoder reads only the bytes it was given and
 * writes only inside the record it made: an event shorter than the fields its
 * layout reads, or whose count claims more bytes than it holds, gives no
 * record and one log line. Return parameters of a fixed layout that stop
 * after a failure status give the full-size record holding that status; a
 * success without its values gives no record. Bytes beyond a fixed-size
 * record's room are not copied: the record keeps that part zero and one line
 * is logged. Return parameters of length 0 give no record.
 *
 * The C entry points take the length from the bytes' own header; callers
 * holding a received block use the bounded forms in runtime::hci below. */
#ifndef RUNTIME_HCI_STREAM_TO_STRUCT_H
#define RUNTIME_HCI_STREAM_TO_STRUCT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* event: code, L, then L parameter bytes (2 + event[1] bytes are read). */
uint16_t hci_stream_to_struct(uint8_t index, const uint8_t *event, void **record);
/* The same from the parameter length and the len parameter bytes, and its
 * steps: indices below 32, the others, and Inquiry Result with RSSI (33). */
uint16_t hci_stream_to_struct_by_index(uint8_t index, uint8_t len, const uint8_t *params, void **record);
uint16_t hci_stream_to_struct_part1(uint8_t index, uint8_t len, const uint8_t *params, void **record);
uint16_t hci_stream_to_struct_part2(uint8_t index, uint8_t len, const uint8_t *params, void **record);
uint16_t hci_inquiry_result_with_rssi(uint8_t len, const uint8_t *params, void **record);
/* The Command Complete record of the len parameter bytes, its length in
 * *length; null and 0 when len is below 3. */
void *hci_stream_to_struct_command_complete(uint8_t len, const uint8_t *params, uint16_t *length);

/* complete: a Command Complete record (5 + complete[4] bytes are read). */
uint16_t hci_cmd_cmplete_stream_to_struct(const void *complete, void **record);
/* The return parameters (len bytes) of opcode, and the steps: the five
 * fixed layouts, and the status groups with every other opcode. Return
 * parameters of length 0 give no record. */
uint16_t hci_cmd_cmplete_stream_to_struct_by_opcode(uint16_t opcode, uint8_t len, const uint8_t *params, void **record);
uint16_t hci_cmd_cmplete_stream_to_struct_part1(uint16_t opcode, uint8_t len, const uint8_t *params, void **record);
uint16_t hci_cmd_cmplete_stream_to_struct_part2(uint16_t opcode, uint8_t len, const uint8_t *params, void **record);

/* meta: an LE Meta record (2 + meta[1] bytes are read). */
uint16_t hci_le_meta_stream_to_struct(const void *meta, void **record);

/* A new copy of length bytes; null when length is 0 or memory is short. */
void *hci_stream_to_struct_cpy_stream(const uint8_t *bytes, uint8_t length);

#ifdef __cplusplus
}

#include <span>

namespace runtime::hci {

// The bounded forms: the span holds the bytes actually received or made. An
// event whose 2 + L, or a record whose header length, exceeds its span gives
// no record.
uint16_t stream_to_struct(uint8_t index, std::span<const uint8_t> event, void **record);
uint16_t cmd_complete_to_struct(std::span<const uint8_t> complete, void **record);
uint16_t le_meta_to_struct(std::span<const uint8_t> meta, void **record);

}  // namespace runtime::hci
#endif

#endif
