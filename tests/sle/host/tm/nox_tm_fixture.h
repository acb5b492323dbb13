// The one-host fixture of the transmission manager's tests: a host against
// the simulated controller, and peer-initiated links made on it.
#pragma once

#include "managers/nox_dm.h"
#include "nox_test_host.h"
#include "sle_sim_controller.h"

namespace nox_test {

class TmLinkTest : public HostTest {
 protected:
    // A peer-initiated link on the handle, with its logical link.
    void connect(uint16_t handle) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = {uint8_t(handle), 0x22, 0x33, 0x44, 0x55, 0x66};
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(eventually([&] {
            bool up = false;
            on_stack([&] { up = nox_dm_trans_find_lcid_node_by_lcid(handle) != nullptr; });
            return up;
        }));
    }
};

}  // namespace nox_test
