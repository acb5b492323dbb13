// Device manager: the store of device links.
#include <cstddef>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "managers/nox_dm.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_layers.h"

// Keeps the device links in one list and finds them by address, connection handle, status or a
// caller's match function. A link starts with placeholder values, and the setters further down
// look it up by handle and do nothing when no link has it. Teardown has two steps: removal takes
// the link off the list and drops its queued data, then a separate call frees its memory. Clearing
// the whole store does both for each link.
list_t nox_link_managet_list;

namespace {

// This default is itself one of the known identifiers, so a new link's device type stays open
// instead of being fixed at 5.
constexpr uint16_t kCompanyDefault = 9;

bool known_company(uint16_t id) { return id == 108 || id == 9 || id == 124; }

// The first link in list order for which match returns non-zero wins; ctx is passed through
// untouched.
nox_device_link_t *find_link(int (*match)(const nox_device_link_t *link, const void *ctx), const void *ctx) {
    for (void *n = nox_link_managet_list.first; n != nullptr; n = list_next(n)) {
        auto *l = static_cast<nox_device_link_t *>(n);
        if (match(l, ctx) != 0) return l;
    }
    return nullptr;
}

}  // namespace

extern "C" {

void nox_dm_link_store_reg(void) {
    // Static storage keeps the table valid after this function returns, since only its address is
    // handed over.
    static const nox_link_store_t kStore = {nox_device_link_get_by_rmt_addr, nox_device_link_get_by_handle,
                                            nox_device_link_get_by_status,   nox_device_link_add,
                                            nox_device_link_get_count,       find_link};
    nox_hci_reg_link_store(&kStore);
}

nox_device_link_t *nox_device_link_get_by_rmt_addr(const uint8_t address[6]) {
    if (address == nullptr) return nullptr;
    return static_cast<nox_device_link_t *>(
        list_find_(&nox_link_managet_list, offsetof(nox_device_link_t, peer_addr.addr), 6, address));
}

nox_device_link_t *nox_device_link_get_by_handle(uint16_t handle) {
    // A new link carries handle 0xFFFF, so looking up that value can return a link that has not
    // been given a handle yet.
    return static_cast<nox_device_link_t *>(
        list_find_(&nox_link_managet_list, offsetof(nox_device_link_t, conn_handle), sizeof handle, &handle));
}

nox_device_link_t *nox_device_link_get_by_status(uint8_t status) {
    for (void *n = nox_link_managet_list.first; n != nullptr; n = list_next(n)) {
        auto *l = static_cast<nox_device_link_t *>(n);
        BT_LOGD("nox device link get by status node->status:0x%x status:0x%x\n", l->status, status);
        if (l->status == status) return l;
    }
    return nullptr;
}

nox_device_link_t *nox_device_link_add(const uint8_t address[6]) {
    if (address == nullptr) return nullptr;
    auto *l = static_cast<nox_device_link_t *>(_list_node_new(sizeof(nox_device_link_t)));
    if (l == nullptr) return nullptr;
    // Zeroing also sets dev_type to 0, which the device-type functions read as not yet decided.
    memset_s(l, sizeof *l, 0, sizeof *l);
    if (memcpy_s(l->peer_addr.addr, sizeof l->peer_addr.addr, address, 6) != 0) {
        list_node_free(l);
        return nullptr;
    }
    l->conn_handle = 0xFFFF;
    // 0xFFFF means that no version is known; nox_device_link_set_dev_type tests tm_version for
    // exactly this value.
    l->tm_version = 0xFFFF;
    l->exchange_version = 0xFFFF;
    l->company_id = kCompanyDefault;
    // 8 bytes on 32-bit builds, 16 on 64-bit ones, as the store always had.
    l->req_status = static_cast<uint16_t *>(btos_new(2 * sizeof(void *)));
    // The link is not in the list yet, so freeing the node is all the undoing needed.
    if (l->req_status == nullptr) {
        BT_LOGE("nox device link add link alloc fail\n");
        list_node_free(l);
        return nullptr;
    }
    *l->req_status = 0;
    BT_LOGD("nox device link add node->status:0x%x\n", l->status);
    // The link joins the list only once it is complete, so no lookup can return one without its
    // status word.
    list_add_tail(&nox_link_managet_list, l);
    return l;
}

// Leaves the node and its status word allocated, so the caller can still read the link and must
// pass it to nox_device_link_free afterwards.
void nox_device_link_remove(nox_device_link_t *link) {
    if (link == nullptr) return;
    nox_qos_list_remove_by_hdl(link);
    list_remove_at(&nox_link_managet_list, link);
    nox_hci_clear_recv_buffer(link);
}

void nox_device_link_free(nox_device_link_t *link) {
    if (link == nullptr) return;
    // The status word is an allocation of its own and is reachable only through the node, so it
    // goes first.
    btos_free(link->req_status);
    list_node_free(link);
}

// Records still queued for a link go with it: a later link that gets the same
// connection handle must never be sent them.
void nox_device_link_remove_all(void) {
    // Taking the head each time avoids stepping from a freed node. The calls in the body still
    // read the link and its address, so the free comes last.
    while (void *n = list_remove_head(&nox_link_managet_list)) {
        auto *l = static_cast<nox_device_link_t *>(n);
        nox_qos_list_remove_by_hdl(l);
        nox_hci_clear_recv_buffer(l);
        nox_ssap_delete_tl_link_by_addr(l->peer_addr.addr, 6, 0);
        nox_device_link_free(l);
    }
}

void nox_dm_cleanup(void) { nox_device_link_remove_all(); }

uint32_t nox_device_link_get_count(void) { return list_count(&nox_link_managet_list); }

void nox_device_link_set_tm_version(uint16_t handle, uint16_t version) {
    nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    if (l != nullptr) l->tm_version = version;
}

void nox_device_link_set_exchange_version(uint16_t handle, uint16_t version) {
    nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    if (l != nullptr) l->exchange_version = version;
}

// Gives 0 for an unknown handle. An unknown company fixes the type at 5, while a known one yields
// 3 without storing it: a new link with company 9 reports 3, yet its dev_type stays 0 and can
// still become 4.
uint8_t nox_device_link_get_dev_type(uint16_t handle) {
    nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    if (l == nullptr) return 0;
    if (l->dev_type != 0) return l->dev_type;
    if (!known_company(l->company_id)) {
        l->dev_type = 5;
        return 5;
    }
    return 3;
}

bool nox_device_link_dev_type_stored(uint16_t handle) {
    const nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    // Only reads: with company 200 and dev_type 0 the answer is true, although the 5 is not
    // written until the type is fetched or set.
    return l != nullptr && (l->dev_type != 0 || !known_company(l->company_id));
}

void nox_device_link_set_dev_type(uint16_t handle, uint8_t hint) {
    nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    // Every branch below stores 3 or more, so once a type is set here a repeated call ends at this
    // test.
    if (l == nullptr || l->dev_type >= 3) return;
    if (!known_company(l->company_id)) {
        l->dev_type = 5;
    } else if (hint != 2 && l->tm_version == 0xFFFF) {
        // With company 9 and hint 0, an unset tm_version gives 3; hint 2 or a known tm_version
        // gives 4.
        l->dev_type = 3;
    } else {
        l->dev_type = 4;
    }
    // Called after the type is stored, so a lookup made from there already sees the final value.
    ssapc_dev_type_settled(handle);
}

void nox_device_link_req_set_status(uint16_t handle, uint16_t bits) {
    nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    if (l != nullptr && l->req_status != nullptr) *l->req_status = uint16_t(*l->req_status | bits);
}

void nox_device_link_req_status_reset(uint16_t handle, uint16_t bits) {
    nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    // Clears just the given bits: status 0x0005 with bits 0x0001 leaves 0x0004.
    if (l != nullptr && l->req_status != nullptr) *l->req_status = uint16_t(*l->req_status & ~bits);
}

uint16_t nox_device_link_req_status_get(uint16_t handle) {
    nox_device_link_t *l = nox_device_link_get_by_handle(handle);
    // 0 can mean either that no bits are set or that no link has this handle.
    return (l != nullptr && l->req_status != nullptr) ? *l->req_status : 0;
}

}  // extern "C"
