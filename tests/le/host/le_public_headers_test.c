/* The LE host's exported records compile as C11. */
#include "le_hci_api.h"

int main(void) {
    bt_addr_t a = {{1, 2, 3, 4, 5, 6}, 1, 1};
    hci_tl_ops_t ops = {0};
    hci_receive_block_t rb = {0, 0};
    (void)ops;
    (void)rb;
    return (sizeof a == 8 && sizeof(ble_hci_rx_buf_t) == 4) ? 0 : 1;
}
