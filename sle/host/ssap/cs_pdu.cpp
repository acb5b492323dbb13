// cs PDU buffers, the value PDUs (notification, indication) and the error
// response. Scheduler thread only.
#include "ssap/cs_pdu.h"

#include <algorithm>
#include <span>

#include "bounds_checked.h"
#include "nox_types.h"
#include "data/byte_io.h"
#include "data/global_ram.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "ssap/ssap_pdu.h"

extern "C" {

// Hands out the payload address, not the buffer's own, so a PDU is never freed through this
// pointer: cs_pdu_buff first steps back over the head room and buffer header.
uint8_t *cs_pdu_new(uint16_t length) {
    buff_t *b = nullptr;
    // The longest length accepted is 65523; 65530 plus the 12 bytes of head room would wrap to 6
    // in a u16 and yield a far too small buffer.
    if (length <= UINT16_MAX - CS_PDU_HEADROOM)
        b = pri_buf_new_func(uint16_t(length + CS_PDU_HEADROOM), CS_PDU_HEADROOM, CS_PDU_KIND);
    if (b == nullptr) {
        BT_LOGE("cs pdu new packet is null\n");
        return nullptr;
    }
    return buff_data(b);
}

// A buffer passed in is gone on return whatever the result: the sender takes it, or it is freed
// here. A null link counts as having no sender.
uint32_t cs_pdu_tl_send(buff_t *buffer, cs_tl_t *link) {
    if (buffer == nullptr) return NOX_ERR_NULL;
    const cs_send_pdu_cbk_t send = link != nullptr ? cs_protocol_send_pdu_cbk_get(link->protocol) : nullptr;
    if (send == nullptr) {
        BT_LOGE("cs pdu tl send data not register send cbk for protocol:0x%x\n",
                link != nullptr ? unsigned(link->protocol) : 0u);
        btos_free(buffer);
        return NOX_ERR_FAIL;
    }
    return send(buffer, link);
}

void cs_general_write_req(cs_tl_t *link, uint16_t handle, const cs_value_t *value, uint8_t opcode, uint8_t flags) {
    if (link == nullptr) return;
    if (value == nullptr) {
        BT_LOGE("item_val is null error\n");
        return;
    }
    // Cut to what the link carries and to what any receiver takes.
    const uint16_t room = link->mtu > 3 ? uint16_t(link->mtu - 3) : uint16_t(0);
    // With an MTU of 512 and a 600-byte value, room and n are both 509. An MTU of 3 or less gives
    // n = 0, and the PDU goes out with its head alone.
    const uint16_t n = std::min<uint16_t>({value->length, room, uint16_t(CS_VALUE_MAX)});
    uint8_t *pdu = cs_pdu_new(uint16_t(CS_VALUE_PDU_HEAD + n));
    if (pdu == nullptr) {
        BT_LOGE("general write req malloc data fail\n");
        return;
    }
    runtime::ByteWriter w(std::span<uint8_t>(pdu, CS_VALUE_PDU_HEAD + n));
    w.u8(opcode);
    w.u8(SSAP_CTRL_FRAGMENT);
    w.u16le(handle);
    w.u16le(n);
    // The PDU is zero-filled: a failed copy sends zeros, never stale bytes.
    if (n != 0 && memcpy_s(pdu + CS_VALUE_PDU_HEAD, n, value->value, n) != 0)
        BT_LOGE("general write req memcpy failed\n");
    // Takes over the PDU on success and failure alike. When the flags ask for an answer it reads
    // the opcode back from byte 0 and waits for opcode + 1, so 16 waits for 17.
    cs_tl_trans_init(link, pdu, flags);
}

void cs_item_value_send(list_t *links, const cs_item_t *item, uint8_t opcode, uint8_t flags) {
    if (links == nullptr || item == nullptr) return;
    for (void *n = links->first; n != nullptr;) {
        auto *link = static_cast<cs_tl_t *>(n);
        // Step on before sending: a failed send can complete a task and run its callback, so this
        // link's node is not read afterwards.
        n = list_next(n);
        if (link->status == CS_TL_STATUS_READY) cs_general_write_req(link, item->handle, item->value, opcode, flags);
    }
}

// A link in another status is skipped silently; the value is not kept for sending later.
void cs_item_value_send_by_tl(cs_tl_t *link, const cs_item_t *item, uint8_t opcode, uint8_t flags) {
    if (link == nullptr || item == nullptr) return;
    if (link->status == CS_TL_STATUS_READY) cs_general_write_req(link, item->handle, item->value, opcode, flags);
}

void cs_pdu_error_rsp(cs_tl_t *link, uint8_t request_op, uint16_t handle, uint8_t code) {
    BT_LOGI("ssap error rsp op:[0x%02x], err_hdl:[0x%02x], err_code = 0x%02x\n", unsigned(request_op), unsigned(handle),
            unsigned(code));
    uint8_t *pdu = cs_pdu_new(CS_ERROR_RSP_LEN);
    if (pdu == nullptr) {
        BT_LOGE("cs pdu error rsp pdata malloc fail\n");
        return;
    }
    runtime::ByteWriter w(std::span<uint8_t>(pdu, CS_ERROR_RSP_LEN));
    w.u8(SSAP_OP_ERROR_RSP);
    w.u8(SSAP_CTRL_NONE);
    w.u8(request_op);
    w.u16le(handle);
    w.u8(code);
    // The result is dropped, as the buffer is already disposed of; the link's open transaction and
    // its timer stay untouched.
    cs_pdu_tl_send(cs_pdu_buff(pdu), link);
}

}  // extern "C"
