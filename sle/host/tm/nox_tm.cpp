// Transmission manager: start and stop, logical links and dynamic channels.
// The records live in the device manager's transmission store; every touch
// of them holds the TM lock (nox_tm_lock.h), and the log lines of a step are
// written once it is released.
#include <vector>

#include "bounds_checked.h"
#include "os/btos.h"
#include "data/bt_list.h"
#include "access/nox_aa_secu.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "tm/nox_tm.h"
#include "tm/nox_tm_lock.h"

using nox_tm::LogLater;

namespace {

// Creates and tears down the records of logical links and dynamic channels, and hands out the
// numbers by which channels are known. The extern "C" functions lock the TM mutex and call the
// internal steps, which expect it held; a step must not call back into a locking function, since a
// std::mutex cannot be taken twice by one thread. Ending a link also ends the channels bound to
// it, and ending a channel puts its number on a released list that the next allocation searches
// first. nox_tm_init has to create the store before a link can be activated, and nox_tm_cleanup
// empties and detaches it.
constexpr uint32_t kErr = BT_LOG_LEVEL_ERROR;
constexpr uint32_t kInfo = BT_LOG_LEVEL_INFO;
// Bytes copied from mode_cfg->data for mode 1, and below for mode 3. The configuration carries no
// length, so the caller's block must be at least this long.
constexpr uint16_t kMode1DataLen = 10;
constexpr uint16_t kMode3DataLen = 6;
constexpr uint32_t kCapabilityMask = 0xA0;  // the peer's MTU (bit 5) and version (bit 7)

// The numbers of one cast type, both ends included, with access to its counter in the store.
// Despite the accessors' names, the counter is used as the next number to hand out, not the last
// one given.
struct Range {
    uint16_t low, high;
    uint16_t (*get)(void);
    void (*set)(uint16_t);
};

// Indexed by cast type: 0 unicast, 1 multicast, 2 broadcast. The ranges must not overlap, because
// all released numbers share one list and are told apart by range alone.
constexpr Range kRanges[] = {
    {0x0300, 0x0FFF, nox_dm_trans_get_unicast_tcid_local_last, nox_dm_trans_set_unicast_tcid_local_last},
    {0x0200, 0x02FF, nox_dm_trans_get_multicast_tcid_local_last, nox_dm_trans_set_multicast_tcid_local_last},
    {0x0100, 0x01FF, nox_dm_trans_get_broadcast_tcid_local_last, nox_dm_trans_set_broadcast_tcid_local_last},
};

// The log of the step that holds the lock while the store's dispatch calls
// back (nox_tm_lcid_done through nox_dm_trans_lcid_dispatch_tcids).
LogLater *g_dispatch_log = nullptr;

// Gives a channel number back for reuse.
void release_number(uint16_t tcid, LogLater &log, bool at_init) {
    // The list node itself is the number. If no node can be had, the number is not offered again,
    // since the counter has already moved past it; only the failure path of nox_tm_tcid_init logs
    // this.
    auto *node = static_cast<uint16_t *>(_list_node_new(sizeof(uint16_t)));
    if (node == nullptr) {
        if (at_init) log.add(kErr, "[NOX TM][TCID init] used TCID list new failed, used TCID = 0x%04x\n", tcid);
        return;
    }
    *node = tcid;
    nox_dm_trans_add_released_tcid_tail_node(node);
}

// Drops the frames that nox_tm_data_send queued while the channel was not ready. A node holds just
// a pointer to its record, so buffer, record and node are freed separately, the buffer first
// because it is reached through the record.
void free_pending(nox_tm_tcid_t *ch) {
    while (void *n = list_remove_head(&ch->pending)) {
        auto *rec = *static_cast<nox_acb_data_t **>(n);
        if (rec != nullptr) {
            btos_free(rec->buf);
            btos_free(rec);
        }
        list_node_free(n);
    }
}

// Shared by the failure path of nox_tm_tcid_init and by nox_tm_tcid_done. It frees what hangs on
// the record, not the record, and clears both pointers so that a second call finds nothing to
// free.
void free_channel_data(nox_tm_tcid_t *ch) {
    if (ch->mode_data != nullptr) btos_free(ch->mode_data);
    ch->mode_data = nullptr;
    if (ch->ext != nullptr) {
        btos_free(ch->ext->byte);
        btos_free(ch->ext);
        ch->ext = nullptr;
    }
}

// A heap copy of n bytes, logged as the Part's channel-creation failures.
void *copy_of(const void *src, size_t n, LogLater &log) {
    void *p = btos_new(uint32_t(n));
    if (p == nullptr) {
        log.add(kErr, "[NOX TM][TCID init] mem exhaust, data_len = %zu\n", n);
        return nullptr;
    }
    if (memcpy_s(p, n, src, n) != 0) {
        log.add(kErr, "[NOX TM][TCID init] memcpy failed\n");
        btos_free(p);
        return nullptr;
    }
    return p;
}

void tcid_done_dispatched(nox_tm_tcid_t *ch, uint16_t reason);

}  // namespace

// ---- internal steps, called with the TM lock held ----

uint16_t nox_tm_get_valid_tcid(uint16_t low, uint16_t high, uint8_t cast_type) {
    // Released numbers go first, which saves the counter: it only moves up. For the multicast
    // range 0x0200 to 0x02FF, a list of 0x0305, 0x0210 skips the unicast 0x0305, unlinks 0x0210
    // and returns it.
    for (void *n = nox_dm_trans_get_first_released_tcid(); n != nullptr; n = list_next(n)) {
        const uint16_t t = *static_cast<uint16_t *>(n);
        if (t < low || t > high) continue;
        nox_dm_trans_remove_released_tcid_node(n);
        list_node_free(n);
        return t;
    }
    // No bounds check here: the caller must have checked cast_type, as nox_tm_tcid_init does.
    const Range &r = kRanges[cast_type];
    const uint16_t next = r.get();
    if (next == 0 || next > high) return 0;  // exhausted (or no store)
    // After the last number the counter rests one past the range: handing out 0x02FF stores
    // 0x0300, and the next call finds 0x0300 > 0x02FF and returns 0.
    r.set(uint16_t(next + 1));
    return next;
}

// Takes a number, links a new record into the store, then copies the mode and extension data into
// it. Failures after the allocation only clear ok, so one block below undoes whatever was done.
// The caller keeps its own ids, mode_cfg and ext.
nox_tm_tcid_t *nox_tm_tcid_init(const uint16_t ids[2], uint8_t attribute, const nox_tm_trans_mode_cfg_t *mode_cfg,
                                const nox_tm_tcid_ext_t *ext, uint8_t state, uint8_t cast_type, LogLater &log) {
    // Must come before kRanges is indexed. A cast type of 3 or more gets the same log line as a
    // used-up range.
    if (cast_type >= std::size(kRanges)) {
        log.add(kErr, "[NOX TM][TCID init] TCID exhaust, cast_mask = %u\n", unsigned(cast_type));
        return nullptr;
    }
    const Range &r = kRanges[cast_type];
    uint16_t tcid = nox_tm_get_valid_tcid(r.low, r.high, cast_type);
    // Passes over numbers a live channel still holds. The loop ends because each try either takes
    // a node off the released list or moves the counter on, until 0 comes back.
    while (tcid != 0 && nox_dm_trans_find_tcid_node_by_tcid(tcid, 0) != nullptr)
        tcid = nox_tm_get_valid_tcid(r.low, r.high, cast_type);
    if (tcid == 0) {
        log.add(kErr, "[NOX TM][TCID init] TCID exhaust, cast_mask = %u\n", unsigned(cast_type));
        return nullptr;
    }
    auto *ch = static_cast<nox_tm_tcid_t *>(_list_node_new(sizeof(nox_tm_tcid_t)));
    bool ok = ch != nullptr;
    if (!ok) log.add(kErr, "nox trans mgt tcid init tcid_node NOX_NEW failed\n");
    if (ok) {
        // The record joins the store before it is complete. The lock keeps other threads from
        // seeing it, but each failure from here on has to unlink it again.
        nox_dm_trans_add_tcid_tail_node(ch);
        if (ids != nullptr) {
            ch->ids[0] = ids[0];
            ch->ids[1] = ids[1];
        }
        ch->attribute = attribute;
    }
    if (ok && mode_cfg != nullptr) {
        const uint8_t mode = mode_cfg->mode;
        const void *data = mode_cfg->data;
        // Modes 0 and 2 need no data block, and one that is passed is ignored. Modes above 3 are
        // refused without a log line.
        const uint16_t len = mode == 1 ? kMode1DataLen : mode == 3 ? kMode3DataLen : 0;
        if (mode > 3) {
            ok = false;
        } else if (len != 0 && data == nullptr) {
            log.add(kErr, "[NOX TM][TCID init] mode config parameters is NULL.\n");
            ok = false;
        } else if (len != 0) {
            ch->mode_data = copy_of(data, len, log);
            ok = ch->mode_data != nullptr;
        }
        if (ok) {
            ch->mode = mode;
            ch->mode_param1 = mode_cfg->param1;
            ch->mode_param2 = mode_cfg->param2;
        }
    }
    if (ok && ext != nullptr) {
        ch->ext = static_cast<nox_tm_tcid_ext_t *>(copy_of(ext, sizeof *ext, log));
        ok = ch->ext != nullptr;
        if (ok) {
            // copy_of also copied the caller's byte pointer. It is cleared before the next copy
            // can fail, or free_channel_data would free memory that belongs to the caller.
            ch->ext->byte = nullptr;
            if (ext->byte != nullptr) {
                ch->ext->byte = static_cast<uint8_t *>(copy_of(ext->byte, 1, log));
                ok = ch->ext->byte != nullptr;
            }
        }
    }
    if (!ok) {
        if (ch != nullptr) free_channel_data(ch);
        // Uses the local tcid because ch->local_tcid is set only on success, and ch may be null
        // here.
        release_number(tcid, log, true);
        if (ch != nullptr) {
            nox_dm_trans_remove_tcid_node(ch);
            list_node_free(ch);
        }
        return nullptr;
    }
    ch->state = state;
    ch->local_tcid = tcid;
    log.add(kInfo, "[NOX TM][TCID init] local TCID = 0x%04x\n", tcid);
    return ch;
}

// Frees the channel with everything it owns; null is accepted, so callers can pass a lookup result
// directly. The record goes last because its number is still needed for the released list and the
// log line.
void nox_tm_tcid_done(nox_tm_tcid_t *ch, uint16_t reason, LogLater &log) {
    (void)reason;
    if (ch == nullptr) return;
    nox_dm_trans_remove_tcid_node(ch);
    free_pending(ch);
    free_channel_data(ch);
    release_number(ch->local_tcid, log, false);
    log.add(kInfo, "[NOX TM][TCID done] local TCID = 0x%04x\n", ch->local_tcid);
    list_node_free(ch);
}

// Copies the peer address and the options into a new link record. The link enters the store as the
// last step, so the failure paths free the record without unlinking it.
uint16_t nox_tm_lcid_init(uint16_t lcid, const sle_addr_t *peer, const nox_tm_lcid_opt_t *option, LogLater &log) {
    if (nox_trans_mgt == nullptr) {
        // Every send on a link nobody can find would fail: refuse the link.
        log.add(kErr, "[NOX TM][LCID init] no transmission store, LCID = 0x%04x\n", lcid);
        return NOX_ERR_NO_MEMORY;
    }
    if (nox_dm_trans_find_lcid_node_by_lcid(lcid) != nullptr) {
        log.add(kErr, "[NOX TM][LCID init] LCID has been inited\n");
        return NOX_ERR_FAIL;
    }
    auto *link = static_cast<nox_tm_lcid_t *>(_list_node_new(sizeof(nox_tm_lcid_t)));
    if (link == nullptr) {
        log.add(kErr, "[NOX TM][LCID init] mem exhaust, data_len = %zu\n", sizeof(nox_tm_lcid_t));
        return NOX_ERR_NO_MEMORY;
    }
    if (memcpy_s(&link->peer, sizeof link->peer, peer, sizeof link->peer) != 0) {
        log.add(kErr, "[NOX TM][LCID init] memcpy failed.\n");
        list_node_free(link);
        return NOX_ERR_COPY;
    }
    if (option != nullptr) {
        link->option = static_cast<nox_tm_lcid_opt_t *>(btos_new(sizeof(nox_tm_lcid_opt_t)));
        if (link->option == nullptr) {
            log.add(kErr, "[NOX TM][LCID init] mem exhaust, data_len = %zu\n", sizeof(nox_tm_lcid_opt_t));
            list_node_free(link);
            return NOX_ERR_NO_MEMORY;
        }
        // A shallow copy: the data pointer inside the options is taken over, not duplicated.
        // nox_tm_lcid_done frees that block with the link, so after success the caller must not
        // free it.
        if (memcpy_s(link->option, sizeof *link->option, option, sizeof *option) != 0) {
            log.add(kErr, "[NOX TM][LCID init] memcpy failed.\n");
            btos_free(link->option);
            list_node_free(link);
            return NOX_ERR_COPY;
        }
    }
    link->lcid = lcid;
    nox_dm_trans_add_lcid_tail_node(link);
    log.add(kInfo, "[NOX TM][LCID init] LCID = 0x%04x\n", lcid);
    return NOX_OK;
}

// Ends the link's channels before the link itself is freed, because bound channels point to it
// through their lcid field.
void nox_tm_lcid_done(nox_tm_lcid_t *link, uint16_t reason, LogLater &log) {
    if (link == nullptr) return;
    nox_dm_trans_remove_lcid_node(link);
    // The store's callback has no parameter for a log, so it is passed through this global. The
    // earlier value is put back afterwards, which keeps a nested call from leaving the pointer on
    // a log that is gone.
    LogLater *outer = g_dispatch_log;
    g_dispatch_log = &log;
    // The store's own dispatch is used because nox_tm_lcid_dispatch_tcids takes the TM lock, which
    // is already held here.
    nox_dm_trans_lcid_dispatch_tcids(link->lcid, tcid_done_dispatched, reason);
    g_dispatch_log = outer;
    if (link->option != nullptr) {
        btos_free(link->option->data);
        btos_free(link->option);
    }
    log.add(kInfo, "[NOX TM][LCID done] LCID = 0x%04x\n", link->lcid);
    list_node_free(link);
}

namespace {

// Valid only during the dispatch in nox_tm_lcid_done, the one place that sets g_dispatch_log.
void tcid_done_dispatched(nox_tm_tcid_t *ch, uint16_t reason) { nox_tm_tcid_done(ch, reason, *g_dispatch_log); }

}  // namespace

extern "C" {

void nox_tm_init(void) {
    // Only this thread changes the store pointer: reading it here races with
    // nothing, and the store is made (and logged) before the lock is taken.
    if (nox_trans_mgt == nullptr) {
        nox_trans_mgt_t *store = nox_dm_trans_mgt_new();
        const std::lock_guard<std::mutex> guard(nox_tm::lock());
        // The returned old store can be ignored: it was just found to be null.
        nox_dm_trans_mgt_exchange(store);
    }
    nox_tm_reg_hci_cbk();
    // Needs the store from above, otherwise the handler is logged and not registered. It takes the
    // TM lock itself, so the guard above has to be gone by now.
    nox_tm_reg_fixed_tcid_cbk(NOX_TM_TCID_SSAP, ssap_recv_tm_data_cbk);
    nox_tm_reg_fixed_tcid_cbk(NOX_TM_TCID_SIGNAL, nox_tm_recv_signal_data_cbk);
    nox_tm_reg_cbk_cfm();
    // Static, so that the table outlives this call for a receiver that keeps the pointer.
    static const nox_aa_trans_upper_t kTransUpper = {nox_tm_data_send_busy, nox_tm_data_buffer_idle};
    nox_access_trans_reg_upper(&kTransUpper);
    nox_access_trans_acb_data_handler_reg(nox_tm_data_recv);
    BT_LOGI("[NOX TM][TM init] transmission management module init\n");
}

// Links go first and take their channels along, then channels without a link. Both steps add to
// the released list, so that list is emptied after them.
void nox_tm_cleanup(void) {
    nox_trans_mgt_t *store = nullptr;
    {
        LogLater log;
        const std::lock_guard<std::mutex> guard(nox_tm::lock());
        while (nox_tm_lcid_t *link = nox_dm_trans_remove_lcid_head_node()) {
            // Already unlinked: done unlinks nothing more.
            nox_tm_lcid_done(link, 0, log);
        }
        // Channels bound to no link would stay behind the store.
        while (nox_trans_mgt != nullptr && nox_trans_mgt->tcids.first != nullptr)
            nox_tm_tcid_done(static_cast<nox_tm_tcid_t *>(nox_trans_mgt->tcids.first), 0, log);
        while (void *n = nox_dm_trans_remove_released_tcid_head_node()) list_node_free(n);
        nox_dm_trans_clear_fixed_tcid_cbk_tail_list();
        // Detached under the lock, so later lookups see no store, and freed below after the lock
        // is released.
        store = nox_dm_trans_mgt_exchange(nullptr);
    }
    nox_dm_trans_mgt_free(store);
    nox_tm_unreg_hci_cbk();
    BT_LOGI("[NOX TM][TM done] transmission management module done\n");
}

void nox_tm_reg_fixed_tcid_cbk(uint16_t tcid, nox_fixed_tcid_handler_t handler) {
    // Declared before the guard on purpose, here and in the functions below: locals are destroyed
    // in reverse order, so the mutex is released before the log object ends and writes its lines.
    LogLater log;
    const std::lock_guard<std::mutex> guard(nox_tm::lock());
    if (nox_trans_mgt == nullptr) {
        log.add(kErr, "[NOX TM] no transmission store, TCID 0x%04x not registered.\n", tcid);
        return;
    }
    auto *node = static_cast<nox_fixed_tcid_cbk_t *>(_list_node_new(sizeof(nox_fixed_tcid_cbk_t)));
    if (node == nullptr) {
        log.add(kErr, "[NOX TM] register upper cbk func new failed.\n");
        return;
    }
    node->tcid = tcid;
    node->handler = handler;
    nox_dm_trans_add_fixed_tcid_cbk_tail_node(node);
}

uint16_t nox_tm_default_tcid_activate(uint16_t lcid, const sle_addr_t *peer, const nox_tm_lcid_opt_t *option) {
    uint16_t rc;
    {
        LogLater log;
        const std::lock_guard<std::mutex> guard(nox_tm::lock());
        rc = nox_tm_lcid_init(lcid, peer, option, log);
    }
    // The request goes out only for a new link and after the inner block has released the lock.
    // Activating an LCID twice returns NOX_ERR_FAIL and sends nothing.
    if (rc == NOX_OK) {
        const nox_tm_capability_req_t req{lcid, kCapabilityMask};
        nox_tm_signal_capability_req(&req);
    }
    return rc;
}

// Lookup and release share one hold of the lock, so the link found cannot be changed by another
// thread in between.
void nox_tm_default_tcid_release(uint16_t lcid, uint16_t reason) {
    LogLater log;
    const std::lock_guard<std::mutex> guard(nox_tm::lock());
    nox_tm_lcid_t *link = nox_dm_trans_find_lcid_node_by_lcid(lcid);
    if (link == nullptr) {
        log.add(kErr, "[NOX TM] find lcid 0x%04x failed, release default tcid failed.\n", lcid);
        return;
    }
    nox_tm_lcid_done(link, reason, log);
}

uint16_t nox_tm_dynamic_tcid_activate(const uint16_t ids[2], uint8_t attribute, const nox_tm_trans_mode_cfg_t *mode_cfg,
                                      const nox_tm_tcid_ext_t *ext, uint8_t state, uint8_t cast_type) {
    LogLater log;
    const std::lock_guard<std::mutex> guard(nox_tm::lock());
    const nox_tm_tcid_t *ch = nox_tm_tcid_init(ids, attribute, mode_cfg, ext, state, cast_type, log);
    // The number is read while the lock is still held. 0 can stand for failure because no range
    // contains it. The new channel gets its link later, through nox_tm_unicast_connect_req.
    return ch != nullptr ? ch->local_tcid : 0;
}

void nox_tm_dynamic_tcid_release(uint16_t local_tcid, uint16_t reason) {
    LogLater log;
    const std::lock_guard<std::mutex> guard(nox_tm::lock());
    // An unknown number gives a null record, which nox_tm_tcid_done ignores.
    nox_tm_tcid_done(nox_dm_trans_find_tcid_node_by_tcid(local_tcid, 0), reason, log);
}

nox_tm_tcid_t *nox_tm_unicast_connect_req(uint16_t local_tcid, uint16_t lcid) {
    const std::lock_guard<std::mutex> guard(nox_tm::lock());
    nox_tm_tcid_t *ch = nox_dm_trans_find_tcid_node_by_tcid(local_tcid, 0);
    // An unknown LCID also clears an earlier binding. The channel is still returned, so a caller
    // that needs the link must check ch->lcid, not just the result.
    if (ch != nullptr) ch->lcid = nox_dm_trans_find_lcid_node_by_lcid(lcid);
    return ch;
}

void nox_tm_unicast_connect_rsp(void) {}

nox_tm_tcid_t *nox_tm_find_tcid_by_local_tcid(uint16_t tcid) {
    const std::lock_guard<std::mutex> guard(nox_tm::lock());
    return nox_dm_trans_find_tcid_node_by_tcid(tcid, 0);
}

// fn runs without the TM lock, so it may call any TM function (release the
// channel it is given, or others). The channels bound to the link are listed
// first; each is looked up again before its call, and one that an earlier
// call released or moved to another link is skipped. Scheduler thread (where
// channels are freed), so a channel found stays valid for its call.
void nox_tm_lcid_dispatch_tcids(const nox_tm_lcid_t *link, void (*fn)(nox_tm_tcid_t *tcid, uint16_t arg),
                                uint16_t arg) {
    if (link == nullptr || fn == nullptr) return;
    // Copied first because fn may release the link itself, after which link must not be read.
    const uint16_t lcid = link->lcid;
    // Holds numbers rather than record pointers, since a call of fn can free records that are
    // still waiting in the list.
    std::vector<uint16_t> bound;
    {
        const std::lock_guard<std::mutex> guard(nox_tm::lock());
        for (void *n = nox_trans_mgt != nullptr ? nox_trans_mgt->tcids.first : nullptr; n != nullptr;
             n = list_next(n)) {
            const auto *ch = static_cast<const nox_tm_tcid_t *>(n);
            if (ch->lcid != nullptr && ch->lcid->lcid == lcid) bound.push_back(ch->local_tcid);
        }
    }
    for (const uint16_t tcid : bound) {
        nox_tm_tcid_t *ch = nullptr;
        {
            const std::lock_guard<std::mutex> guard(nox_tm::lock());
            ch = nox_dm_trans_find_tcid_node_by_tcid(tcid, 0);
            // With channels 0x0300 and 0x0301 bound, if fn releases 0x0301 while handling 0x0300,
            // the lookup gives null; if it rebinds 0x0301 instead, this test drops it. Both cases
            // are skipped.
            if (ch != nullptr && (ch->lcid == nullptr || ch->lcid->lcid != lcid)) ch = nullptr;
        }
        if (ch != nullptr) fn(ch, arg);
    }
}

}  // extern "C"
