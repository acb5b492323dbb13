/* The runtime's public headers compile as C11 and their functions link from C. */
#include <string.h>

#include "data/bt_list.h"
#include "os/bt_log.h"
#include "os/bth_conf.h"
#include "os/bth_hw.h"
#include "os/btos.h"
#include "sched/btsrv_task.h"
#include "data/buff.h"
#include "data/global_ram.h"
#include "hci/hci_command_node.h"
#include "hci/hci_stream_to_struct.h"
#include "hci/hci_struct_to_stream.h"
#include "list_generic.h"
#include "sched/os_queue.h"
#include "os/osal.h"

/* Exercises the mutex, buffer, list, random, HCI codec and log functions in turn, through plain C
   calls. The first check that fails ends the run with its own nonzero exit code, so the exit
   status tells which step broke; 0 means that all held. Each step frees what it was given before
   the next one starts. */
int main(void) {
    osal_mutex m = {0};
    if (osal_mutex_init(&m) != 0 || osal_mutex_trylock(&m) != 1) return 1;
    osal_mutex_unlock(&m);
    osal_mutex_destroy(&m);
    if (m.mutex != NULL) return 2;

    /* The headroom comes out of the total: 100 bytes less 12 leaves a length of 88. */
    buff_t *b = _buff_new(100, 12);
    if (b == NULL || buff_len(b) != 88 || *buff_kind(b) != BUFF_KIND_HEADROOM) return 3;
    btos_free(b);

    list_t l = {0};
    int *n = (int *)_list_node_new(sizeof(int));
    list_add_tail(&l, n);
    if (list_count(&l) != 1) return 4;
    list_remove_all(&l);

    uint8_t r[16];
    memset(r, 0, sizeof r);
    bth_random(r, 128);
    /* LE Set Scan Enable, and a Disconnection Complete back. */
    uint8_t scan_enable[2] = {1, 0};
    hci_command_node_t node = {0};
    node.opcode = 0x200C;
    node.params = scan_enable;
    node.plen = sizeof scan_enable;
    uint8_t *packet = NULL;
    /* The result counts parameter bytes only, here 2, and packet[3] repeats it behind the type
       byte and the two opcode bytes. */
    if (hci_struct_to_stream(&node, &packet) != 2 || packet == NULL || packet[3] != 2) return 6;
    mem_frees(packet);
    const uint8_t event[] = {0x05, 0x04, 0x00, 0x40, 0x00, 0x13};
    void *record = NULL;
    /* The record is naturally aligned: status at 0, a gap, the handle at 2 and the reason 0x13 at
       4, padded to 6 bytes. */
    if (hci_stream_to_struct(4, event, &record) != 6 || record == NULL || ((uint8_t *)record)[4] != 0x13) return 7;
    mem_frees(record);

    BT_LOGI("[TEST] C log line %d\n", 1);
    return g_buff_new_max_len == 65535 ? 0 : 5;
}
