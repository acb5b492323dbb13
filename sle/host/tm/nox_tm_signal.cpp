// Transmission manager, signalling on fixed channel 2: the capability
// request and response. Each new link asks its peer for the MTU and the TM
// version; the answer stores the peer's version and fixes the link's device
// type in the device manager's link record. Only the request order is taken
// from other threads (copied and posted); everything else, the identifier
// counter included, runs on the scheduler thread.
#include <string.h>

#include <array>
#include <span>

#include "bounds_checked.h"
#include "data/buff.h"
#include "data/byte_io.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "tm/nox_tm.h"

namespace {

// Runs the capability exchange of a link. A PDU carries a code, an identifier, a length and a
// 32-bit mask; a response then holds the fields of the set bits, lowest bit first. A local order
// is copied, posted and turned into a request, and the link is marked as waiting until a response
// clears the mark. Received blocks are copied, checked and routed by their first byte through a
// handler table. The support mask, the field length table and the field writers share one bit
// numbering, so they must change together.
constexpr uint8_t kSignalPriority = 2;
// The PDU fills the end of the storage, with 9 bytes of head room in front:
// the frame header (4) and the packet header (5) go in without a copy.
constexpr uint16_t kSignalHeadroom = 9;
// Code (1), identifier (1), length (2) and mask (4) make 8 bytes; the length field counts only the
// 4 mask bytes after the header.
constexpr uint16_t kReqPduLen = 8;
constexpr uint16_t kReqDataLen = 4;
constexpr uint8_t kVersionBit = 7;
constexpr uint8_t kDevTypeHintVersion = 2;
constexpr uint8_t kDevTypeHintNoVersion = 1;
constexpr uint16_t kMtu = 672;
constexpr uint16_t kMps = 672;

// One step of the mapping from sparse signal codes to dense table rows: codes from `first` upwards
// move down by `amount`, on top of the earlier steps.
struct CodeFold {
    uint8_t first;
    uint8_t amount;
};
// Code 16 becomes row 3, 32 becomes 32 - 13 - 10 = 9, 48 becomes 13 and 64 becomes 17.
constexpr std::array<CodeFold, 4> signal_code_offset{{{16, 13}, {32, 10}, {48, 12}, {64, 12}}};

void free_record(nox_acb_data_t *record) {
    if (record == nullptr) return;
    btos_free(record->buf);
    btos_free(record);
}

// A record {lcid; channel 2; priority 2} whose buffer holds pdu_len bytes of
// data at the end of its storage; null (logged) when memory is short.
nox_acb_data_t *new_signal_record(uint16_t lcid, uint16_t pdu_len) {
    auto *record = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    // A request of 8 bytes gets 17 bytes of storage with its data at offset 9. When the record
    // itself failed, no buffer is asked for, so the one null check below covers both failures.
    buff_t *b = record != nullptr ? _buff_new(uint16_t(pdu_len + kSignalHeadroom), kSignalHeadroom) : nullptr;
    if (b == nullptr) {
        BT_LOGE("[NOX TM] new tm sdu failed\n");
        btos_free(record);
        return nullptr;
    }
    memset(record, 0, sizeof *record);
    record->conn_handle = lcid;
    record->channel = NOX_TM_TCID_SIGNAL;
    record->priority = kSignalPriority;
    record->buf = b;
    return record;
}

// An empty writer matches a length of 0 in the byte length table; it holds the place of its bit,
// so the later writers keep their index.
void get_relay_capability(uint8_t *) {}
void get_trans_mode_capability(uint8_t *out) { runtime::ByteWriter(std::span<uint8_t>(out, 2)).u16le(0); }
void get_measurement_capability(uint8_t *) {}
// The response places the next field by the length table, which gives this one 6 bytes, so the
// address copied here must have that size.
void get_access_sle_capability(uint8_t *out) {
    const auto *ctx = nox_stack_ctx();
    // A stack torn down under a late PDU has no address to give: answer zeros.
    if (ctx == nullptr) {
        // sizeof takes only the type of the member, so the null context is not read here.
        memset(out, 0, sizeof ctx->local_public_addr);
        return;
    }
    memcpy(out, ctx->local_public_addr, sizeof ctx->local_public_addr);
}
void get_access_slb_capability(uint8_t *) {}
void get_mtu_capability(uint8_t *out) { runtime::ByteWriter(std::span<uint8_t>(out, 2)).u16le(kMtu); }
void get_mps_capability(uint8_t *out) { runtime::ByteWriter(std::span<uint8_t>(out, 2)).u16le(kMps); }
void get_version_capability(uint8_t *out) {
    runtime::ByteWriter(std::span<uint8_t>(out, 2)).u16le(g_tm_version_default);
}

// Indexed by capability bit. A writer must fill exactly the number of bytes that
// g_capability_signal_byte_len gives for its bit, because the response is sized from that table.
constexpr std::array<void (*)(uint8_t *), 8> kCapabilityInfo{
    get_relay_capability,      get_trans_mode_capability, get_measurement_capability, get_access_sle_capability,
    get_access_slb_capability, get_mtu_capability,        get_mps_capability,         get_version_capability};

}  // namespace

extern "C" {

// Field bytes per capability bit. Bits 8 to 31 are zero-filled, so they add nothing to a length.
const uint8_t g_capability_signal_byte_len[32] = {0, 2, 0, 6, 0, 2, 2, 2};
// 0xEA sets bits 1, 3, 5, 6 and 7, whose fields take 2 + 6 + 2 + 2 + 2 = 14 bytes in a full
// response.
const uint32_t g_tm_support_capability = 0xEA;
const uint16_t g_tm_version_default = 0x0101;
uint8_t g_tm_signal_capability_count = 0;
// The row number is the folded signal code, so the order of the rows is part of the protocol.
const nox_tm_signal_table_t g_nox_tm_signal_table[] = {
    {nox_tm_signal_error_cfm},
    {nox_tm_signal_capability_ind},
    {nox_tm_signal_capability_cfm},
};
const uint8_t g_nox_tm_signal_table_size = sizeof g_nox_tm_signal_table / sizeof g_nox_tm_signal_table[0];

// The caller's request may live on its stack, as the retry in nox_tm_signal_capability_ind does,
// so the posted event gets a heap copy that the handler frees.
void nox_tm_signal_capability_req(const nox_tm_capability_req_t *req) {
    if (req == nullptr) {
        BT_LOGE("[nox tm_signal_capability]param null\r\n");
        return;
    }
    auto *copy = static_cast<nox_tm_capability_req_t *>(btos_new(sizeof(nox_tm_capability_req_t)));
    if (copy == nullptr) {
        BT_LOGE("signal_capability mem new failed\r\n");
        return;
    }
    if (memcpy_s(copy, sizeof *copy, req, sizeof *req) != 0) {
        BT_LOGE("signal_capability memcpy failed\r\n");
        btos_free(copy);
        return;
    }
    nox_post_stack_event(nox_tm_signal_capability_req_handle, copy);
}

void nox_tm_signal_capability_req_handle(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)inst;
    (void)event;
    auto *req = static_cast<nox_tm_capability_req_t *>(arg);
    if (req == nullptr) return;
    // The order moves to the stack and the heap copy goes at once, so the returns below have
    // nothing left to free.
    nox_tm_capability_req_t order;
    memcpy(&order, req, sizeof order);
    btos_free(req);
    nox_acb_data_t *record = new_signal_record(order.lcid, kReqPduLen);
    if (record == nullptr) return;
    runtime::ByteWriter w(std::span<uint8_t>(buff_data(record->buf), kReqPduLen));
    w.u8(NOX_TM_SIGNAL_CODE_CAP_REQ);
    // The remainder keeps the identifier within 0 to 254. The counter moves on only after the
    // record has been allocated, so a request that was never built uses up no identifier.
    w.u8(uint8_t(g_tm_signal_capability_count % 255));
    w.u16le(kReqDataLen);
    g_tm_signal_capability_count++;
    w.u32le(order.mask);
    // The waiting mark is set before the send, so a response finds it however soon it comes.
    nox_device_link_req_set_status(order.lcid, NOX_TM_REQ_STATUS_CAP);
    (void)nox_tm_data_send(record);
}

void nox_tm_signal_capability_rsp(uint16_t lcid, uint8_t identifier, uint32_t requested) {
    // Bits outside the supported set are dropped, and the reduced mask is what goes out: the
    // receiver needs it to know which fields follow. Asked for 0xFF, this side answers 0xEA.
    const uint32_t mask = requested & g_tm_support_capability;
    const uint16_t n = get_capability_data_len(mask);
    const uint16_t pdu_len = uint16_t(NOX_TM_SIGNAL_HEAD + 4 + n);
    nox_acb_data_t *record = new_signal_record(lcid, pdu_len);
    if (record == nullptr) return;
    uint8_t *pdu = buff_data(record->buf);
    runtime::ByteWriter w(std::span<uint8_t>(pdu, pdu_len));
    w.u8(NOX_TM_SIGNAL_CODE_CAP_RSP);
    w.u8(identifier);
    w.u16le(uint16_t(n + 4));
    w.u32le(mask);
    // Fields start right after the mask. For mask 0xA0 the MTU goes in first and the version 2
    // bytes after it, so n is 4 and the length field says 8.
    uint16_t at = NOX_TM_SIGNAL_HEAD + 4;
    for (uint8_t bit = 0; bit < 32; bit++) {
        if ((mask & (1u << bit)) == 0) continue;
        get_capability_info(bit, pdu + at);
        at = uint16_t(at + g_capability_signal_byte_len[bit]);
    }
    (void)nox_tm_data_send(record);
}

void nox_tm_recv_signal_data_cbk(uint8_t event, nox_acb_data_t *data) {
    if (data == nullptr || data->buf == nullptr) {
        BT_LOGE("tm recv data cbk buf null.\n");
        return;
    }
    const buff_t *src = data->buf;
    // The bounds are checked before buff_copy relies on these two words to copy the block.
    if (src->end > NOX_TM_SIGNAL_RECV_MAX_END || src->offset > src->end) {
        BT_LOGE("tm recv data cbk buf len error.\n");
        return;
    }
    auto *copy = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (copy == nullptr) {
        BT_LOGE("tm recv data cbk bg_pkt_buff new fail\n");
        return;
    }
    memset(copy, 0, sizeof *copy);
    // Only the link and the channel are carried over; the other fields of the copy stay zero apart
    // from the buffer.
    copy->conn_handle = data->conn_handle;
    copy->channel = data->channel;
    // The whole block: end and offset words, head room and data.
    copy->buf = buff_copy(src);
    if (copy->buf == nullptr) {
        BT_LOGE("tm recv data cbk buff_stru new fail.\n");
        btos_free(copy);
        return;
    }
    // The copy already exists at this point, so refusing an event has to free it.
    if (event != NOX_TM_EVT_DATA_IND) {
        BT_LOGE("ev_code = 0x%x not support\r\n", unsigned(event));
        free_record(copy);
        return;
    }
    tm_recv_data_ind_cbk(copy);
}

// Takes ownership of the copy and frees it after the dispatch, so a handler must not keep a
// pointer into the PDU.
void tm_recv_data_ind_cbk(nox_acb_data_t *copy) {
    if (copy == nullptr) return;
    tm_recv_data_ind_dispatch(copy->conn_handle, copy->buf);
    free_record(copy);
}

void tm_recv_data_ind_dispatch(uint16_t lcid, buff_t *pdu) {
    if (pdu == nullptr) return;
    const uint16_t len = buff_len(pdu);
    // Every handler reads the header: a PDU without a whole one is dropped.
    if (len < NOX_TM_SIGNAL_HEAD) {
        BT_LOGE("[NOX TM][signal] pdu too short, len: %u, lcid: 0x%04x.\n", unsigned(len), unsigned(lcid));
        return;
    }
    const uint8_t *data = buff_data(pdu);
    const nox_tm_signal_table_t *row = nox_tm_get_signal_table(data[0]);
    if (row == nullptr || row->handler == nullptr) {
        BT_LOGE("nox get func by op failed\n");
        return;
    }
    row->handler(len, lcid, data);
}

uint8_t get_index_in_table(uint8_t code) {
    uint8_t index = code;
    for (const CodeFold &f : signal_code_offset) {
        // The test uses the original code, not the index reduced so far. Code 34 drops to 21 and
        // then to 11; testing 21 against 32 would miss the second step.
        if (f.first <= code) index = uint8_t(index - f.amount);
    }
    return index;
}

// Gives null for a code that folds past the last row: code 16 folds to 3 and the table ends at row
// 2.
const nox_tm_signal_table_t *nox_tm_get_signal_table(uint8_t code) {
    const uint8_t index = get_index_in_table(code);
    return index < g_nox_tm_signal_table_size ? &g_nox_tm_signal_table[index] : nullptr;
}

// Used in both directions: to size the response sent and to check the response received. Mask 0xA0
// gives 2 + 2 = 4.
uint16_t get_capability_data_len(uint32_t mask) {
    uint16_t n = 0;
    for (uint8_t bit = 0; bit < 32; bit++) {
        if ((mask & (1u << bit)) != 0) n = uint16_t(n + g_capability_signal_byte_len[bit]);
    }
    return n;
}

void get_capability_info(uint8_t bit, uint8_t *out) {
    if (out == nullptr) {
        BT_LOGE("get_capability_info param is null\r\n");
        return;
    }
    // A bit without a writer leaves the output untouched.
    if (bit < kCapabilityInfo.size()) kCapabilityInfo[bit](out);
}

void nox_tm_signal_capability_ind(uint16_t pdu_len, uint16_t lcid, const uint8_t *pdu) {
    if (pdu_len != kReqPduLen) {
        BT_LOGE("[tm nox_tm_signal_capability_ind]len[%u] error\r\n", unsigned(pdu_len));
        return;
    }
    runtime::ByteReader rd(std::span<const uint8_t>(pdu, pdu_len));
    uint8_t code = 0, identifier = 0, requested = 0;
    uint16_t data_len = 0;
    rd.u8(code);
    rd.u8(identifier);
    rd.u16le(data_len);
    if (data_len != kReqDataLen) {
        BT_LOGE("[tm nox_tm_signal_capability_ind]data len[%u] error\r\n", unsigned(data_len));
        return;
    }
    // With one byte read, the answer can only cover bits 0 to 7, the ones that have writers.
    rd.u8(requested);  // only the first mask byte is read
    if ((requested & (1u << kVersionBit)) != 0) nox_device_link_set_dev_type(lcid, kDevTypeHintVersion);
    nox_tm_signal_capability_rsp(lcid, identifier, requested);
    // The peer is talking but this side's own request is still unanswered, so it is taken as lost
    // and sent again. The mark stays set until a response arrives, so the next request from the
    // peer can trigger another retry.
    if ((nox_device_link_req_status_get(lcid) & NOX_TM_REQ_STATUS_CAP) != 0) {
        BT_LOGW("[nox_tm_signal_capability_ind] remote device loss rsp for capability req, retry on lcid:[%d].\r\n",
                int(lcid));
        // 0xA0 is bits 5 and 7, the MTU and the version.
        const nox_tm_capability_req_t again{lcid, 0xA0};
        nox_tm_signal_capability_req(&again);
    }
}

void nox_tm_signal_capability_cfm(uint16_t pdu_len, uint16_t lcid, const uint8_t *pdu) {
    runtime::ByteReader rd(std::span<const uint8_t>(pdu, pdu_len));
    uint8_t code = 0, identifier = 0, mask = 0;
    uint16_t data_len = 0;
    rd.u8(code);
    rd.u8(identifier);
    rd.u16le(data_len);
    // The mask is read only from a PDU that holds all of it; a shorter one
    // counts no fields and fails the length check below (a length field of
    // 4 or more, and a PDU of 4 bytes more than that).
    if (pdu_len >= NOX_TM_SIGNAL_HEAD + 4) rd.u8(mask);
    // The waiting mark is cleared before the length checks, so a malformed response also ends the
    // wait and causes no retry.
    if ((nox_device_link_req_status_get(lcid) & NOX_TM_REQ_STATUS_CAP) != 0) {
        BT_LOGI("[tm nox_tm_signal_capability_cfm] reset signal_capability req by local\r\n");
        nox_device_link_req_status_reset(lcid, NOX_TM_REQ_STATUS_CAP);
    } else {
        BT_LOGE("[tm nox_tm_signal_capability_cfm] no signal_capability req by local\r\n");
    }
    const uint16_t n = get_capability_data_len(mask);
    // Both lengths must agree with the mask. Mask 0xA0 needs a length field of 8 and a PDU of 12.
    // The sums are done in 32 bits, so a length field near 65535 cannot wrap into a match.
    if (pdu_len != uint32_t(data_len) + 4 || data_len != uint32_t(n) + 4) {
        BT_LOGE("[tm nox_tm_signal_capability_cfm]len[%u] data_len[%u] cfm_data_len[%u] error\r\n", unsigned(pdu_len),
                unsigned(data_len), unsigned(n));
        return;
    }
    rd.skip(3);  // the other mask bytes
    // Fields carry no tag of their own, so an unused one still has to be skipped by its table
    // length to reach the version at bit 7.
    for (uint8_t bit = 0; bit < 8; bit++) {
        if ((mask & (1u << bit)) == 0) continue;
        if (bit == kVersionBit) {
            uint16_t version = 0;
            if (!rd.u16le(version)) return;
            nox_device_link_set_tm_version(lcid, version);
            nox_device_link_set_dev_type(lcid, kDevTypeHintVersion);
        } else if (!rd.skip(g_capability_signal_byte_len[bit])) {
            return;
        }
    }
    // Reached only after a well-formed response; a rejected one leaves the link's device type as
    // it was.
    if ((mask & (1u << kVersionBit)) == 0) nox_device_link_set_dev_type(lcid, kDevTypeHintNoVersion);
}

// Keeps row 0 filled, so a PDU with code 0 is accepted quietly instead of being logged as an
// unknown code.
void nox_tm_signal_error_cfm(uint16_t pdu_len, uint16_t lcid, const uint8_t *pdu) {
    (void)pdu_len;
    (void)lcid;
    (void)pdu;
}

void nox_tm_signal_recv(void) {}

}  // extern "C"
