// The ACL data path: QoS queues per buffer pool, fragmentation under
// credits, credits back, reassembly, controller-to-host flow control and
// data held for handles without a link. On the scheduler thread.
#include "hci/hci_acl.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "data/buff.h"
#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_cbk.h"
#include "hci/hci_conf.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/stack_timer.h"
#include "stack/ble_conf.h"
#include "stack/bt_layers.h"

namespace le {

namespace {

// Moves ACL packets between the transport and L2CAP in both directions. Outgoing buffers enter
// through hci_acl_data_send, are written at once by hci_acl_data_send2tl as far as credits allow,
// and otherwise wait in the pool's QoS list until completed packets or a vanished link bring
// credits back. Incoming blocks pass through read_header and receive_on_link, which joins
// fragments and counts each packet for host flow control before a frame goes up or is held.
// Per-link counts (tx_outstanding, rx_unacked, rx_pending) and per-controller credits tie the two
// halves together and must change in step.
constexpr uint8_t kOrphanTimerSlot = 2;
constexpr uint16_t kAclHeaderLen = 4;
constexpr uint16_t kH4AclHeaderLen = 5;
constexpr uint8_t kBoundaryStart = 0;
constexpr uint8_t kBoundaryContinue = 1;
constexpr uint8_t kBoundaryStartFlushable = 2;
// These match the results of l2cap_header_check, which check_frame returns unchanged; any other
// value lets the frame pass as whole.
constexpr uint8_t kCheckRefused = 1;
constexpr uint8_t kCheckIncomplete = 2;

// ---- an outgoing buffer's header bytes ----

struct OutHeader {
    buff_t *b;
    uint8_t *raw() const { return reinterpret_cast<uint8_t *>(b); }
    uint16_t handle() const { return uint16_t(raw()[4] | (raw()[5] << 8)); }
    uint16_t tag() const { return uint16_t(raw()[6] | (raw()[7] << 8)); }
    uint8_t &cls() const { return raw()[8]; }
    uint8_t &controller() const { return raw()[9]; }
    bool report() const { return (raw()[10] & kAclReportRelease) != 0; }
    // Counts the bytes between the handle and tag fields and the data. An offset of 7 gives 3,
    // just enough for the class, controller and flag bytes at 8, 9 and 10; with less, those
    // positions already hold payload.
    uint16_t headroom() const { return b->offset >= 4 ? uint16_t(b->offset - 4) : 0; }
};

// ---- a received block read as a buffer ----

// A received block (ble_hci_rx_buf_t) is a buffer with the same header:
// length as end, read offset as data offset. Once the H4 type and the ACL
// header are consumed, header bytes 4-7 are free for the frame's handle.
struct RxView {
    buff_t *b;
    std::span<const uint8_t> data() const { return {buff_data(b), buff_len(b)}; }
    void set_frame_handle(uint16_t handle) const {
        auto *raw = reinterpret_cast<uint8_t *>(b);
        raw[4] = 0;
        raw[5] = 0;
        raw[6] = uint8_t(handle);
        raw[7] = uint8_t(handle >> 8);
    }
};

buff_t *as_buff(ble_hci_rx_buf_t *rx) { return reinterpret_cast<buff_t *>(rx); }

// ---- lists of buffer pointers ----

template <typename Fn>
void each_held(list_t &list, Fn fn) {
    for (auto *h = static_cast<hci_acl_held_t *>(list.first); h != nullptr;) {
        // The successor is read before fn runs, because fn may unlink and free the node it is
        // given.
        auto *next = static_cast<hci_acl_held_t *>(list_next(h));
        fn(h);
        h = next;
    }
}

// On false the list is unchanged and buf still belongs to the caller, who has to free it.
bool hold(list_t &list, void *buf) {
    auto *h = static_cast<hci_acl_held_t *>(list_node_new_func(sizeof(hci_acl_held_t)));
    if (h == nullptr) return false;
    h->buf = buf;
    list_add_tail(&list, h);
    return true;
}

buff_t *entry_buf(const hci_acl_held_t *h) { return static_cast<buff_t *>(h->buf); }

// ---- flow control of received data ----

bool host_flow_on(const hci_local_t *local) {
    return local != nullptr && (local->flags & kLocalHostFlowControl) != 0;
}

// Host Number Of Completed Packets {1; gap; handle; count}, written at once.
void report_completed(hci_local_t *local, uint16_t handle, uint16_t count) {
    auto *p = static_cast<uint8_t *>(new0fun(6));
    if (p == nullptr) return;
    runtime::ByteWriter w(std::span<uint8_t>(p, 6));
    // Three packets of handle 0x0040 give the bytes 01 00 40 00 03 00: one element, the gap byte,
    // then handle and count in little-endian order.
    w.u8(1);
    w.u8(0);
    w.u16le(handle);
    w.u16le(count);
    hci_cmd_send_internal_func(local, p, nullptr, uint32_t(kOpHostNumberOfCompletedPackets) | (6u << 16));
    // Reported packets become free host buffers again. The cap keeps the count from passing the
    // number announced to the controller.
    local->host_acl_num = uint16_t(std::min<uint32_t>(uint32_t(local->host_acl_num) + count,
                                                      local->host_acl_announced));
}

// The host is done with one received packet of the handle: under flow
// control it counts once, on the link when there is one, else reported at
// once.
void packet_done(hci_local_t *local, hci_acl_link_t *link, uint16_t handle) {
    if (!host_flow_on(local)) return;
    // host_acl_num is the number of packets the host can still take: it falls by one here and
    // rises again in report_completed.
    if (local->host_acl_num > 0) --local->host_acl_num;
    if (link == nullptr) {
        report_completed(local, handle, 1);
        return;
    }
    ++link->rx_unacked;
    // Reports are batched on the link until few host buffers are left, which saves a command per
    // packet.
    if (local->host_acl_num <= kHostFlowReportAt) hci_acl_flow_report(local, link);
}

// Frees a received block and still counts it as done. Without that count the controller would go
// on treating the host buffer as occupied. The length is logged before the free, and b may be
// null.
void drop_packet(hci_local_t *local, hci_acl_link_t *link, uint16_t handle, buff_t *b, const char *why) {
    BT_LOGW("[HCI][RECV_ACL_DATA] CONN_HANDLE=0x%x, LEN=%u dropped: %s\n", unsigned(handle),
            unsigned(b != nullptr ? buff_len(b) : 0), why);
    bth_hci_free(b);
    packet_done(local, link, handle);
}

// ---- congestion ----

uint32_t queued_bytes(const hci_local_t *local) {
    uint32_t sum = 0;
    for (const list_t &q : local->qos) {
        for (auto *h = static_cast<hci_acl_held_t *>(q.first); h != nullptr;
             h = static_cast<hci_acl_held_t *>(list_next(h))) {
            // A partly written buffer counts only with its unsent rest, since sending moves its
            // offset forward.
            sum += buff_len(entry_buf(h));
        }
    }
    return sum;
}

// ---- releasing outgoing buffers ----

void release(hci_local_t *local, buff_t *b) {
    if (b == nullptr) return;
    OutHeader h{b};
    // The report flag sits in byte 10, so it is read only when the head room shows that this byte
    // is not payload. The sender learns of the release by tag, whether the data was sent or
    // refused. If the report cannot be allocated, the buffer is freed all the same.
    if (h.headroom() >= 3 && h.report()) {
        auto *rep = static_cast<hci_acl_release_report_t *>(new0fun(sizeof(hci_acl_release_report_t)));
        if (rep != nullptr) {
            *rep = h.tag();
            hci_cbk(local, nullptr, rep, sizeof *rep, kKeyAclReleased);
        }
    }
    btos_free(b);
}

void refuse(hci_local_t *local, buff_t *b, const char *why) {
    BT_LOGW("[HCI][SEND_ACL_DATA] buffer of handle 0x%x released unsent: %s\n", unsigned(OutHeader{b}.handle()), why);
    release(local, b);
}

hci_acl_held_t *unlink_entry(list_t &q, hci_acl_held_t *h) {
    list_remove_at(&q, h);
    return h;
}

bool has_queued(const hci_local_t *local, uint8_t pool, uint16_t handle) {
    for (auto *h = static_cast<hci_acl_held_t *>(local->qos[pool].first); h != nullptr;
         h = static_cast<hci_acl_held_t *>(list_next(h))) {
        if (OutHeader{entry_buf(h)}.handle() == handle) return true;
    }
    return false;
}

// ---- receiving ----

uint8_t check_frame(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    const uint32_t total = uint32_t(first.size() + second.size());
    if (total < 4) return kCheckIncomplete;
    uint8_t header[4];
    // The four L2CAP header bytes may straddle both pieces. With 3 bytes in first and 5 in second,
    // bytes 0 to 2 come from first and byte 3 is second[0], while total is 8.
    for (size_t i = 0; i < 4; ++i) header[i] = i < first.size() ? first[i] : second[i - first.size()];
    return l2cap_header_check(header, total);
}

// A frame is done: handed to L2CAP when its link lets data flow, else held.
void pass_on(hci_acl_link_t *link, buff_t *frame) {
    // The handle goes into the buffer before the branch, so a frame held now can later be
    // delivered by hci_acl_link_deliver_held without being touched again.
    RxView{frame}.set_frame_handle(link->handle);
    if ((link->state & kLinkStateDataFlows) != 0) {
        l2cap_acl_data_ind(nullptr, nullptr, frame, link->type == kLinkLe ? kL2capLeData : kL2capBredrData);
        return;
    }
    if (!hold(link->rx_pending, frame)) {
        BT_LOGE("[HCI][RECV_ACL_DATA] CONN_HANDLE=0x%x, frame of %u bytes lost: no memory\n",
                unsigned(link->handle), unsigned(buff_len(frame)));
        btos_free(frame);
    }
}

// The partial frame held last in rx_pending, taken out.
buff_t *take_partial(hci_acl_link_t *link) {
    // The partial frame is the tail of rx_pending whenever kLinkPartialHeld is set: complete
    // frames are added only while no partial is held. The flag is cleared together with the
    // removal to keep this true.
    auto *h = static_cast<hci_acl_held_t *>(list_remove_tail(&link->rx_pending));
    link->flags &= uint8_t(~kLinkPartialHeld);
    if (h == nullptr) return nullptr;
    buff_t *b = entry_buf(h);
    list_node_free(h);
    return b;
}

// The fragment (header consumed) on its link: steps 1-5 of the receive path.
void receive_on_link(hci_local_t *local, hci_acl_link_t *link, buff_t *frag, uint8_t boundary) {
    const uint16_t handle = link->handle;
    hci_acl_link_touch(link);
    buff_t *frame = frag;
    uint8_t result = 0;
    if ((link->flags & kLinkPartialHeld) != 0) {
        buff_t *partial = take_partial(link);
        if (boundary == kBoundaryContinue && partial != nullptr) {
            const std::span<const uint8_t> a = RxView{partial}.data();
            const std::span<const uint8_t> b = RxView{frag}.data();
            // The joined length is judged before anything is copied, so an oversized frame costs
            // no allocation. For a 54-byte frame sent as 27 and 27, the first piece is held as
            // partial and this check sees a total of 54.
            result = check_frame(a, b);
            if (result == kCheckRefused) {
                btos_free(partial);
                drop_packet(local, link, handle, frag, "continuation makes the frame too long or its channel unknown");
                return;
            }
            const size_t total = a.size() + b.size();
            // Buffer lengths are 16 bits wide; a sum that does not fit along with the header is
            // treated like a failed allocation instead of being truncated by the cast.
            buff_t *joined = total + BUFF_HEADER_SIZE <= 0xFFFF ? _buff_new_s(uint16_t(total), 0) : nullptr;
            if (joined == nullptr) {
                btos_free(partial);
                drop_packet(local, link, handle, frag, "no buffer for the joined frame");
                return;
            }
            std::memcpy(buff_data(joined), a.data(), a.size());
            std::memcpy(buff_data(joined) + a.size(), b.data(), b.size());
            // Both sources can go only after the copies, as the spans a and b point into them. The
            // partial's packet was already counted when it arrived, so only the new fragment is
            // still to be counted.
            btos_free(partial);
            bth_hci_free(frag);
            frame = joined;
        } else {
            // A start fragment replaces the partial frame and is judged
            // alone, like any start fragment.
            BT_LOGW("[HCI][RECV_ACL_DATA] CONN_HANDLE=0x%x, partial frame of %u bytes discarded\n",
                    unsigned(handle), unsigned(partial != nullptr ? buff_len(partial) : 0));
            btos_free(partial);
            if (boundary == kBoundaryContinue) {
                drop_packet(local, link, handle, frag, "continuation without a start");
                return;
            }
            result = check_frame(RxView{frag}.data(), {});
        }
    } else {
        if (boundary == kBoundaryContinue) {
            drop_packet(local, link, handle, frag, "continuation without a start");
            return;
        }
        result = check_frame(RxView{frag}.data(), {});
    }
    // Only a lone start fragment can be refused here, because a refused join has already returned
    // above. So frame is still the received block that drop_packet expects.
    if (result == kCheckRefused) {
        drop_packet(local, link, handle, frame, "frame too long or its channel unknown");
        return;
    }
    // Every path through this function counts the fragment exactly once: here, or inside
    // drop_packet on the early returns. The count comes before the frame is passed on, since L2CAP
    // may remove the link.
    packet_done(local, link, handle);
    if (result == kCheckIncomplete) {
        if (!hold(link->rx_pending, frame)) {
            BT_LOGE("[HCI][RECV_ACL_DATA] CONN_HANDLE=0x%x, partial frame lost: no memory\n", unsigned(handle));
            btos_free(frame);
            return;
        }
        // The flag is set only after hold succeeded, so it never points take_partial at a complete
        // frame.
        link->flags |= kLinkPartialHeld;
        return;
    }
    link->flags &= uint8_t(~kLinkPartialHeld);
    pass_on(link, frame);
}

struct AclHeader {
    uint16_t handle = 0;
    uint8_t boundary = 0;
    uint16_t length = 0;
};

// The ACL header of a received block (read offset behind the type byte):
// false when the block is not one whole packet.
bool read_header(ble_hci_rx_buf_t *rx, AclHeader &h, bool &handle_known) {
    // handle_known is reported apart from the result, because even a malformed packet must be
    // counted for flow control under its handle once that handle could be read.
    handle_known = false;
    if (rx->offset >= rx->length) return false;
    runtime::ByteReader rd(std::span<const uint8_t>(rx->data + rx->offset, size_t(rx->length - rx->offset)));
    uint16_t word = 0;
    if (!rd.u16le(word)) return false;
    // The low 12 bits are the handle and the next two the boundary flag: the word 0x1041 gives
    // handle 0x041 and boundary 1, a continuation.
    h.handle = uint16_t(word & 0x0FFF);
    h.boundary = uint8_t((word >> 12) & 3);
    handle_known = true;
    if (!rd.u16le(h.length)) return false;
    // The length field must match the remaining bytes exactly, and a packet without payload is
    // rejected as well.
    return rd.left() > 0 && rd.left() == h.length;
}

// A block of a handle with a link: the header is consumed, the rest goes on.
void receive_block(hci_local_t *local, hci_acl_link_t *link, ble_hci_rx_buf_t *rx, const AclHeader &h) {
    // Skipping the header makes the block start at its L2CAP data. It also frees the bytes that
    // set_frame_handle later overwrites, so the header must have been parsed by now.
    rx->offset = uint16_t(rx->offset + kAclHeaderLen);
    receive_on_link(local, link, as_buff(rx), h.boundary);
}

}  // namespace

// ---- pools ----

uint8_t hci_acl_link_pool(const hci_local_t *local, const hci_acl_link_t *link) {
    // Pool 1 is used only by LE links whose controller has separate LE buffers. BR/EDR links, LE
    // links on shared buffers and a null link all map to pool 0.
    if (link == nullptr || link->type != kLinkLe) return 0;
    return (local->flags & kLocalLeSharesAcl) != 0 ? 0 : 1;
}

uint16_t hci_acl_pool_len(const hci_local_t *local, uint8_t pool) { return pool == 0 ? local->acl_len : local->le_len; }

uint16_t *hci_acl_pool_credits(hci_local_t *local, uint8_t pool) {
    return pool == 0 ? &local->credits_acl : &local->credits_le;
}

uint16_t hci_acl_pool_count(const hci_local_t *local, uint8_t pool) {
    return pool == 0 ? local->acl_num : local->le_num;
}

void hci_acl_data_mp_add(uint64_t *counter, uint32_t n) {
    if (counter != nullptr) *counter += n;
}

// ---- sending ----

void hci_acl_data_send(buff_t *buf, uint32_t tag_handle, uint8_t controller) {
    if (buf == nullptr) return;
    auto *raw = reinterpret_cast<uint8_t *>(buf);
    // The low half of tag_handle is the handle and the high half the tag, each stored
    // little-endian: 0x00050040 becomes 40 00 05 00, read back as handle 0x0040 and tag 5.
    raw[4] = uint8_t(tag_handle);
    raw[5] = uint8_t(tag_handle >> 8);
    raw[6] = uint8_t(tag_handle >> 16);
    raw[7] = uint8_t(tag_handle >> 24);
    // The controller id is header byte 9: written only where the buffer has
    // head room for it (a buffer with less is refused on the scheduler).
    if (buf->offset >= 4 + 2 && buf->offset <= buf->end) raw[9] = controller;
    hci_post(hcic_acl_data_send, [](fsm_inst_t *, uint8_t, void *d) { btos_free(d); }, buf);
}

void hcic_acl_data_send(fsm_inst_t *inst, uint8_t, void *data) {
    auto *b = static_cast<buff_t *>(data);
    if (b == nullptr) return;
    if (inst == nullptr) {
        btos_free(b);
        return;
    }
    OutHeader h{b};
    // Fragment headers are written in front of the data, so the head room has to exist before any
    // sending starts. The second test keeps the length from going below zero.
    if (b->offset < 4 + kAclMinHeadroom || b->offset > b->end) {
        BT_LOGW("[HCI][SEND_ACL_DATA] buffer with head room %u, data %u..%u refused\n", unsigned(h.headroom()),
                unsigned(b->offset), unsigned(b->end));
        // With so little head room the controller byte may never have been written or may be
        // payload, so controller 0 is used instead of the buffer's own id.
        release(hci_local_find_by_id(0), b);
        return;
    }
    hci_local_t *local = hci_local_find_by_id(h.controller());
    if (local == nullptr) {
        refuse(nullptr, b, "no controller");
        return;
    }
    hci_acl_link_t *link = hci_link_find_by_hdl(local, h.handle());
    if (link == nullptr) {
        refuse(local, b, "no link");
        return;
    }
    const uint8_t pool = hci_acl_link_pool(local, link);
    if (hci_acl_pool_len(local, pool) == 0) {
        refuse(local, b, "the pool's buffer length is 0");
        return;
    }
    // Data of a handle leaves in order: behind what is queued for it.
    const uint8_t written = has_queued(local, pool, h.handle()) ? 0 : hci_acl_data_send2tl(local, link, b, pool);
    // This call also ends the fully written case: a buffer with no bytes left is released there
    // instead of queued. A buffer that was empty from the start takes the same way.
    list_qos_add(local, b, written, pool);
}

// Writes as many fragments as the link's share of credits allows and advances the buffer's offset
// past them. It returns 1 if at least one byte went out, which may still leave a rest, so callers
// check buff_len afterwards. The buffer is neither freed nor queued here.
uint8_t hci_acl_data_send2tl(hci_local_t *local, hci_acl_link_t *link, buff_t *b, uint8_t pool) {
    if (local == nullptr || link == nullptr || b == nullptr) return 0;
    OutHeader h{b};
    uint8_t boundary = kBoundaryStart;
    if (h.cls() == kAclClassPartlyWritten) {
        boundary = kBoundaryContinue;
    } else if (link->type != kLinkLe) {
        // Feature bit 54 tells that the controller knows non-flushable start packets. Without it,
        // BR/EDR frames start with boundary 2; with it, only real-time data stays flushable and
        // the rest starts with 0. LE links keep 0.
        const bool non_flushable = ((local->lmp_features[6] >> 6) & 1u) != 0;
        boundary = !non_flushable || h.cls() == kAclClassRealtime ? kBoundaryStartFlushable : kBoundaryStart;
    }
    uint16_t &credits = *hci_acl_pool_credits(local, pool);
    if (credits == 0) {
        BT_LOGW("[HCI][SEND_ACL_DATA] SLOT=%u, the num=0 has been exhaust\n", unsigned(pool));
        return 0;
    }
    // A link gets about two thirds of the free credits, rounded up, so others can still send. With
    // 8 credits the share is 6 and 2 remain; 6 outstanding is then no longer below 2 x 2, so the
    // link's next buffer gets nothing. This holds for any credit count and keeps a following
    // buffer from cutting into a half-written frame. A single credit still gives a share of 1.
    uint16_t allot = link->tx_outstanding < 2u * credits ? uint16_t((2u * credits + 2) / 3) : 0;
    credits = uint16_t(credits - allot);
    const uint16_t frag_max = hci_acl_pool_len(local, pool);
    uint32_t written = 0;
    while (allot > 0 && buff_len(b) > 0 && frag_max > 0) {
        const uint16_t n = std::min(buff_len(b), frag_max);
        uint8_t *frag = buff_data(b);
        // The five header bytes go directly before the fragment. From the second fragment on they
        // overwrite payload already handed over, so hci_tl_send_data must be finished with its
        // bytes when it returns.
        uint8_t *hdr = frag - kH4AclHeaderLen;
        hdr[0] = 0x02;
        hdr[1] = uint8_t(link->handle);
        // The boundary flag sits above the top four handle bits: handle 0x0041 as a continuation
        // gives 41 10 in hdr[1] and hdr[2].
        hdr[2] = uint8_t(((link->handle >> 8) & 0x0F) | (boundary << 4));
        hdr[3] = uint8_t(n);
        hdr[4] = uint8_t(n >> 8);
        hci_tl_send_data(local, hdr, uint32_t(n) + kH4AclHeaderLen, nullptr);
        ++link->tx_outstanding;
        --allot;
        b->offset = uint16_t(b->offset + n);
        written += n;
        // Only the first fragment of a frame carries a start flag. A 60-byte buffer with a limit
        // of 27 leaves as 27, 27 and 6, the last two as continuations.
        boundary = kBoundaryContinue;
    }
    hci_acl_data_mp_add(&local->byte_counters[0], written);
    // The whole share was deducted in advance; what the loop did not use returns to the pool.
    credits = uint16_t(credits + allot);
    return written > 0 ? 1 : 0;
}

void list_qos_add(hci_local_t *local, buff_t *b, uint8_t partly, uint8_t pool) {
    if (local == nullptr || b == nullptr) return;
    // Nothing left to send means the buffer is finished, so it is released and the congestion
    // state is checked again.
    if (buff_len(b) == 0) {
        release(local, b);
        list_qos_check_cbk(local);
        return;
    }
    list_t &q = local->qos[pool];
    auto *entry = static_cast<hci_acl_held_t *>(list_node_new_func(sizeof(hci_acl_held_t)));
    if (entry == nullptr) {
        refuse(local, b, "no memory to queue it");
        return;
    }
    entry->buf = b;
    OutHeader h{b};
    if (partly != 0) {
        // The new class replaces the original one. It makes the next send start with a
        // continuation fragment, and it keeps a half-sent real-time buffer from being picked for
        // flushing below. At the head of the queue the rest leaves before newer data.
        h.cls() = kAclClassPartlyWritten;
        bth_list_add_head(&q, entry);
        list_qos_check_cbk(local);
        return;
    }
    const uint8_t cls = h.cls();
    if (cls == kAclClassRealtime) {
        uint32_t realtime = 0;
        hci_acl_held_t *oldest = nullptr;
        for (auto *e = static_cast<hci_acl_held_t *>(q.first); e != nullptr;
             e = static_cast<hci_acl_held_t *>(list_next(e))) {
            if (OutHeader{entry_buf(e)}.cls() != kAclClassRealtime) continue;
            if (oldest == nullptr) oldest = e;
            ++realtime;
        }
        // Real-time data loses value with age, so the oldest makes room for the newest. With a
        // limit of 3 and 3 queued, one is flushed and the new one brings the count back to 3. One
        // buffer at most goes per call.
        if (oldest != nullptr && realtime >= g_hci_qos_realtime_flush_max) {
            buff_t *old = entry_buf(oldest);
            list_node_free(unlink_entry(q, oldest));
            BT_LOGW("[HCI][SEND_ACL_DATA] real-time buffer of handle 0x%x flushed\n", unsigned(OutHeader{old}.handle()));
            release(local, old);
        }
    }
    // From the tail towards the head within a budget of 6 x class.
    uint32_t budget = 6u * cls;
    // The tail is read only after the flush, which may have freed the node that was last.
    hci_acl_held_t *stop = static_cast<hci_acl_held_t *>(q.last);
    while (stop != nullptr && budget > 0) {
        OutHeader e{entry_buf(stop)};
        // Equal or higher classes are not passed, so buffers of one class keep their arrival
        // order. Neither is a buffer with the same handle and tag, whatever its class.
        if ((e.handle() == h.handle() && e.tag() == h.tag()) || e.cls() >= cls) break;
        budget -= std::min<uint32_t>(e.cls(), budget);
        stop = static_cast<hci_acl_held_t *>(list_prev(stop));
    }
    if (stop == nullptr) {
        bth_list_add_head(&q, entry);
    } else {
        list_insert_at(&q, list_next(stop), entry);
    }
    list_qos_check_cbk(local);
}

void list_qos_cbk(hci_local_t *local, uint8_t congested) {
    for (auto *l = static_cast<hci_qos_listener_t *>(local->qos_listeners.first); l != nullptr;
         l = static_cast<hci_qos_listener_t *>(list_next(l))) {
        if (l->fn != nullptr) l->fn(congested);
    }
}

// Tells listeners about congestion only when it changes. Between the lower and the upper limit the
// old state stays, so a queue hovering near one limit does not cause a stream of calls.
void list_qos_check_cbk(hci_local_t *local) {
    if (local == nullptr) return;
    const uint32_t bytes = queued_bytes(local);
    if (bytes > kQosCongestedBytes && (local->flags & kLocalQosCongested) == 0) {
        // The flag changes before the listeners run, so a listener that queues more data does not
        // trigger the same notice again.
        local->flags |= kLocalQosCongested;
        list_qos_cbk(local, 1);
    } else if (bytes < kQosRelievedBytes && (local->flags & kLocalQosCongested) != 0) {
        local->flags &= ~kLocalQosCongested;
        list_qos_cbk(local, 0);
    }
}

void list_qos_free_buf(hci_local_t *local, buff_t *b) { release(local, b); }

// Releases what both pools still hold for the handle, with a release report for buffers that asked
// for one. Congestion is checked once at the end, so listeners see the final state and not each
// step.
void list_qos_remove_hdl(hci_local_t *local, uint16_t handle) {
    if (local == nullptr) return;
    for (list_t &q : local->qos) {
        each_held(q, [&](hci_acl_held_t *e) {
            buff_t *b = entry_buf(e);
            if (OutHeader{b}.handle() != handle) return;
            list_node_free(unlink_entry(q, e));
            release(local, b);
        });
    }
    list_qos_check_cbk(local);
}

void list_qos_remove_all(hci_local_t *local) {
    if (local == nullptr) return;
    for (list_t &q : local->qos) {
        while (auto *e = static_cast<hci_acl_held_t *>(list_remove_head(&q))) {
            buff_t *b = entry_buf(e);
            list_node_free(e);
            release(local, b);
        }
    }
    list_qos_check_cbk(local);
}

// Offers waiting buffers of one pool to hci_acl_data_send2tl in queue order. An entry that gets no
// share stays in place, and the walk goes on, so a busy link does not block the others.
void hci_acl_data_send_pendding(hci_local_t *local, uint8_t pool) {
    if (local == nullptr) return;
    list_t &q = local->qos[pool];
    each_held(q, [&](hci_acl_held_t *e) {
        if (*hci_acl_pool_credits(local, pool) == 0) return;
        buff_t *b = entry_buf(e);
        hci_acl_link_t *link = hci_link_find_by_hdl(local, OutHeader{b}.handle());
        // A buffer without a link is left queued; hci_acl_link_gone or a full clean-up removes it.
        if (link == nullptr || hci_acl_link_pool(local, link) != pool) return;
        if (hci_acl_data_send2tl(local, link, b, pool) == 0) return;
        if (buff_len(b) == 0) {
            list_node_free(unlink_entry(q, e));
            release(local, b);
        } else {
            // The rest keeps its place in the queue; the class makes the next attempt continue the
            // frame instead of starting a new one.
            OutHeader{b}.cls() = kAclClassPartlyWritten;
        }
    });
    list_qos_check_cbk(local);
}

void hci_qos_reg(hci_qos_fn_t fn, uint8_t value) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr) return;
    auto *l = static_cast<hci_qos_listener_t *>(list_node_new_func(sizeof(hci_qos_listener_t)));
    if (l == nullptr) return;
    l->fn = fn;
    l->value = value;
    list_add_tail(&local->qos_listeners, l);
}

void hci_qos_un_reg(hci_qos_fn_t fn, uint8_t value) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr) return;
    for (auto *l = static_cast<hci_qos_listener_t *>(local->qos_listeners.first); l != nullptr;
         l = static_cast<hci_qos_listener_t *>(list_next(l))) {
        // Function and value must both match, and one entry goes per call; a pair registered twice
        // has to be removed twice.
        if (l->fn == fn && l->value == value) {
            list_remove_at(&local->qos_listeners, l);
            list_node_free(l);
            return;
        }
    }
}

void hci_qos_listeners_clear(hci_local_t *local) {
    if (local == nullptr) return;
    list_remove_all(&local->qos_listeners);
}

void hci_acl_link_gone(hci_local_t *local, hci_acl_link_t *link) {
    if (local == nullptr || link == nullptr) return;
    const uint8_t pool = hci_acl_link_pool(local, link);
    // The link's own data has to leave the queue first. Otherwise the send at the end could spend
    // the recovered credits on the link that is going away.
    if (hci_link_has_handle(link)) list_qos_remove_hdl(local, link->handle);
    uint16_t &credits = *hci_acl_pool_credits(local, pool);
    // No completions are to be expected for a disconnected handle, so its outstanding packets
    // count as done. With 2 credits, 5 outstanding and a pool of 8 this gives 7; the cap holds the
    // sum at the controller's buffer count.
    credits = uint16_t(std::min<uint32_t>(uint32_t(credits) + link->tx_outstanding, hci_acl_pool_count(local, pool)));
    link->tx_outstanding = 0;
    hci_acl_data_send_pendding(local, pool);
}

void hci_ev_number_of_completed_packets(hci_local_t *local, void *data, uint32_t length) {
    // {u8 n; gap; n x {u16 handle; u16 count}}
    const std::span<const uint8_t> rec(static_cast<const uint8_t *>(data), length);
    if (local == nullptr || rec.empty()) return;
    // The element count is limited to what the record really contains: a claim of 3 elements in 10
    // bytes is cut to (10 - 2) / 4 = 2.
    const size_t n = std::min<size_t>(rec[0], rec.size() >= 2 ? (rec.size() - 2) / 4 : 0);
    if (n < rec[0]) BT_LOGW("[HCI] completed packets: %u of %u elements present\n", unsigned(n), unsigned(rec[0]));
    bool found = false;
    uint8_t last_pool = 0;
    for (size_t i = n; i-- > 0;) {
        runtime::ByteReader rd(rec.subspan(2 + 4 * i, 4));
        uint16_t handle = 0;
        uint16_t count = 0;
        rd.u16le(handle);
        rd.u16le(count);
        hci_acl_link_t *link = hci_link_find_by_hdl(local, uint16_t(handle & 0x0FFF));
        if (link == nullptr) {
            BT_LOGW("[HCI] completed packets of handle 0x%x without a link\n", unsigned(handle));
            continue;
        }
        const uint8_t pool = hci_acl_link_pool(local, link);
        // A link gets back no more than it has outstanding, which keeps the subtraction below from
        // wrapping around.
        uint16_t given = std::min(count, link->tx_outstanding);
        if (given < count) {
            BT_LOGW("[HCI] completed packets: handle 0x%x reports %u, %u outstanding\n", unsigned(handle),
                    unsigned(count), unsigned(link->tx_outstanding));
        }
        link->tx_outstanding = uint16_t(link->tx_outstanding - given);
        uint16_t &credits = *hci_acl_pool_credits(local, pool);
        const uint16_t cap = hci_acl_pool_count(local, pool);
        if (uint32_t(credits) + given > cap) {
            BT_LOGW("[HCI] completed packets: pool %u would exceed the controller's %u\n", unsigned(pool),
                    unsigned(cap));
            // The pool has its own ceiling: with 6 credits, 4 given and a cap of 8, only 2 are
            // added. The link's outstanding count has already dropped by the full 4.
            given = uint16_t(cap > credits ? cap - credits : 0);
        }
        credits = uint16_t(credits + given);
        found = true;
        last_pool = pool;
    }
    if (found) hci_acl_data_send_pendding(local, last_pool);
}

void hci_link_send_num_increase(hci_local_t *local, uint16_t handle) {
    hci_acl_link_t *link = hci_link_find_by_hdl(local, handle);
    if (link == nullptr) {
        BT_LOGD("[HCI] no link 0x%x to count a packet on\n", unsigned(handle));
        return;
    }
    // Only the link's count moves; the pool's credits stay as they are. The later completion is
    // then matched by an outstanding packet instead of being clipped.
    ++link->tx_outstanding;
}

// ---- receiving ----

void hci_acl_flow_report(hci_local_t *local, hci_acl_link_t *link) {
    if (!host_flow_on(local) || link == nullptr || link->rx_unacked == 0) return;
    const uint16_t n = link->rx_unacked;
    // The count is taken and cleared before the report, so the same packets are not reported
    // twice.
    link->rx_unacked = 0;
    report_completed(local, link->handle, n);
}

void hci_acl_link_free_rx(hci_local_t *local, hci_acl_link_t *link) {
    if (link == nullptr) return;
    // Held frames were counted for flow control when they arrived, so they are only freed here,
    // without packet_done.
    while (auto *h = static_cast<hci_acl_held_t *>(list_remove_head(&link->rx_pending))) {
        btos_free(h->buf);
        list_node_free(h);
    }
    link->flags &= uint8_t(~kLinkPartialHeld);
    (void)local;
}

void bth_hci_recv_acl_data(fsm_inst_t *inst, uint8_t, void *data) {
    auto *rx = static_cast<ble_hci_rx_buf_t *>(data);
    if (rx == nullptr) return;
    hci_local_t *local = inst != nullptr ? hci_local_find_by_id(0) : nullptr;
    AclHeader h;
    bool handle_known = false;
    const bool whole = read_header(rx, h, handle_known);
    if (local == nullptr) {
        BT_LOGW("[HCI][RECV_ACL_DATA] packet of %u bytes without a controller dropped\n", unsigned(rx->length));
        bth_hci_free(rx);
        return;
    }
    hci_acl_link_t *link = handle_known ? hci_link_find_by_hdl(local, h.handle) : nullptr;
    if (!whole) {
        BT_LOGW("[HCI][RECV_ACL_DATA] packet of %u bytes dropped: its header disagrees with its length\n",
                unsigned(rx->length));
        bth_hci_free(rx);
        // A malformed packet still occupied a host buffer. Its handle was copied into h, so it can
        // be used after the block is freed; without a link the report goes out at once.
        if (handle_known) packet_done(local, link, h.handle);
        return;
    }
    if (link == nullptr) {
        BT_LOGW("[HCI][RECV_ACL_DATA] CONN_HANDLE=0x%x, link not found\n", unsigned(h.handle));
        // Data can arrive before the link is known, so it is kept with its header unread by the
        // offset. At the limit, hold is not even tried. A held packet is not yet counted as done;
        // that happens when it is delivered or dropped.
        if (list_count(&local->unknown_acl) >= kOrphanAclMax || !hold(local->unknown_acl, rx)) {
            drop_packet(local, nullptr, h.handle, as_buff(rx), "too much data of unknown handles held");
            return;
        }
        hci_local_start_timer(local, "?ACLData", kOrphanAclMs, 0, kTimerOrphanAcl, kOrphanTimerSlot);
        return;
    }
    receive_block(local, link, rx, h);
}

void hci_acl_link_deliver_held(hci_local_t *local, hci_acl_link_t *link) {
    if (link == nullptr) return;
    // The held frames in arrival order (all but the last when it is a
    // partial frame).
    list_t frames = link->rx_pending;
    // The frames are moved to a local list, so a removal of the link during delivery cannot free
    // them a second time. A partial frame goes back, as its continuation is still to come.
    link->rx_pending = list_t{};
    const bool keep_last = (link->flags & kLinkPartialHeld) != 0;
    if (keep_last) {
        if (auto *last = static_cast<hci_acl_held_t *>(list_remove_tail(&frames))) list_add_tail(&link->rx_pending, last);
    }
    while (auto *h = static_cast<hci_acl_held_t *>(list_remove_head(&frames))) {
        buff_t *b = entry_buf(h);
        list_node_free(h);
        l2cap_acl_data_ind(nullptr, nullptr, b, link->type == kLinkLe ? kL2capLeData : kL2capBredrData);
        // L2CAP may remove the link while handling a frame, so the pointer is looked up again
        // before link is read in the next round.
        if (hci_acl_link_find_by_ptr(link) == nullptr) {
            // L2CAP removed the link: what is left goes.
            while (auto *r = static_cast<hci_acl_held_t *>(list_remove_head(&frames))) {
                btos_free(r->buf);
                list_node_free(r);
            }
            return;
        }
    }
    if (local == nullptr) return;
    // Held data of unknown handles: this link's goes on, in arrival order.
    each_held(local->unknown_acl, [&](hci_acl_held_t *e) {
        // The same check guards each held block, since delivering the previous one may have ended
        // the link; the remaining blocks then stay in the list.
        if (hci_acl_link_find_by_ptr(link) == nullptr) return;
        auto *rx = static_cast<ble_hci_rx_buf_t *>(e->buf);
        AclHeader hh;
        bool known = false;
        if (!read_header(rx, hh, known) || hh.handle != link->handle) return;
        list_remove_at(&local->unknown_acl, e);
        list_node_free(e);
        // These blocks take the normal receive path, including joining and flow counting. They
        // reach L2CAP only if the link already has kLinkStateDataFlows; otherwise pass_on puts
        // them into rx_pending.
        receive_block(local, link, rx, hh);
    });
    // With no foreign data left the timer has no purpose. While blocks of other handles remain, it
    // keeps running for them.
    if (local->unknown_acl.first == nullptr && local->timers[kOrphanTimerSlot] != nullptr) {
        btos_free(timer_del_lite(local->timers[kOrphanTimerSlot]));
        local->timers[kOrphanTimerSlot] = nullptr;
    }
}

void hci_local_remove_unknown_acl_data(hci_local_t *local) {
    if (local == nullptr) return;
    while (auto *e = static_cast<hci_acl_held_t *>(list_remove_head(&local->unknown_acl))) {
        auto *rx = static_cast<ble_hci_rx_buf_t *>(e->buf);
        list_node_free(e);
        AclHeader h;
        bool known = false;
        // The result can be ignored: blocks enter this list only after the same check succeeded,
        // and only the handle is needed, so that drop_packet can report the packet as completed.
        read_header(rx, h, known);
        drop_packet(local, nullptr, h.handle, as_buff(rx), "held for an unknown handle, released");
    }
}

void hcic_tl_recv_sco_data(fsm_inst_t *inst, uint8_t, void *data) {
    auto *rx = static_cast<ble_hci_rx_buf_t *>(data);
    if (rx == nullptr) return;
    // SCO data skips the ACL steps: no handle look-up, no joining and no packet_done count.
    hci_local_t *local = inst != nullptr ? hci_local_find_by_id(0) : nullptr;
    if (local == nullptr) {
        BT_LOGW("[HCI] sco data of %u bytes without a controller dropped\n", unsigned(rx->length));
        bth_hci_free(rx);
        return;
    }
    // The whole record (end + 4 bytes) goes under 0x5D; the dispatch frees it.
    hci_cbk(local, nullptr, rx, uint32_t(rx->length) + sizeof(ble_hci_rx_buf_t), kKeyScoData);
}

}  // namespace le
