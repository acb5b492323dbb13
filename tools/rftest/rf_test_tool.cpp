// rf_test_tool: the factory RF test program. Opens the netlink channels to
// the LE and SLE controller drivers, prints their answers from one thread per
// channel, and runs the console commands until "Quit".
#include <pthread.h>

#include <cstdio>

#include "rf_test.h"

int main() {
    // Answers are printed as they arrive, also when the output is a file.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("main start.\n");
    (void)rftest::sle_chan_init();
    std::printf("sle_chan_init\n");
    // The receive threads live until the process ends and are never joined:
    // detached, so that one which ends leaves nothing behind.
    pthread_t sle_thread;
    if (pthread_create(&sle_thread, nullptr, rftest::sle_hci_recv_data_task, nullptr) != 0) {
        std::printf("create sle_hci_recv_data_task fail.\n");
        return -1;
    }
    (void)pthread_detach(sle_thread);
    pthread_t ble_thread;
    if (pthread_create(&ble_thread, nullptr, rftest::ble_hci_recv_data_task, nullptr) != 0) {
        std::printf("create ble_hci_recv_data_task fail.\n");
        return -1;
    }
    (void)pthread_detach(ble_thread);
    (void)rftest::rf_test_cmd_loop();
    std::printf("main end.\n");
    return 0;
}
