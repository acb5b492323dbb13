// The one-host fixture of the transmission manager's tests: a host against
// the simulated controller, and peer-initiated links made on it.
#pragma once

#include "managers/nox_dm.h"
#include "nox_test_host.h"
#include "sle_sim_controller.h"

namespace nox_test {

class TmLinkTest : public HostTest {
 protected:
    // The link a peer initiates on the handle (the peer's address starts
    // with the tag; 0: with the handle).
    static sle::sim::Link peer_link(uint16_t handle, uint8_t tag = 0) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = {tag != 0 ? tag : uint8_t(handle), 0x22, 0x33, 0x44, 0x55, 0x66};
        return l;
    }
    // A peer-initiated link on the handle, with its logical link.
    void connect(uint16_t handle, uint8_t tag = 0) {
        const sle::sim::Link l = peer_link(handle, tag);
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(eventually([&] { return logical_link_of(handle, l.peer[0]); }));
    }
    // True when the handle's logical link is that of the peer with the tag.
    static bool logical_link_of(uint16_t handle, uint8_t tag) {
        bool up = false;
        on_stack([&] {
            const nox_tm_lcid_t *link = nox_dm_trans_find_lcid_node_by_lcid(handle);
            up = link != nullptr && link->peer.addr[0] == tag;
        });
        return up;
    }
};

}  // namespace nox_test
