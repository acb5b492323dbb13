// The RF test tool: raw HCI command packets to the LE and SLE controller
// drivers over two netlink channels, their answers printed in hex, commands
// taken from the console queue. Internal to the tool and its tests.
#ifndef RF_TEST_H
#define RF_TEST_H

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace rftest {

// The bound and the peer address are the kernel's 12-byte netlink address;
// every message starts with the 16-byte netlink header.
static_assert(sizeof(struct sockaddr_nl) == 12, "a netlink address is 12 bytes");
static_assert(sizeof(struct nlmsghdr) == 16, "a netlink header is 16 bytes");

inline constexpr uint32_t kSleChanId = 0;
inline constexpr uint32_t kBleChanId = 1;
inline constexpr size_t kSleChanCount = 2;
inline constexpr size_t kNlHdrLen = sizeof(struct nlmsghdr);
// One receive takes at most this much, so an answer holds at most 256 bytes.
inline constexpr size_t kRecvBufLen = 272;

typedef void (*sle_chan_recv_cb_t)(uint8_t *data, uint16_t len);

// One channel. The socket is -1 while closed.
typedef struct {
    uint32_t chan_id;
    uint32_t port_id;
    uint32_t protocol;
    struct sockaddr_nl *src_addr;
    struct sockaddr_nl *dest_addr;
    sle_chan_recv_cb_t recv_cb;
    int sock_fd;
} sle_chan_t;

// Row 0 SLE (protocol 22, port 100), row 1 LE (protocol 23, port 101), both
// to the kernel (port 0).
extern sle_chan_t g_sle_chan[kSleChanCount];

int sle_chan_init(void);
sle_chan_t *sle_chan_find(uint32_t chan_id);
int sle_chan_send(uint32_t chan_id, const uint8_t *data, uint16_t len);
// On 0 the caller owns *data (a heap block of at least one byte) and frees it.
int sle_chan_recv_data(uint32_t chan_id, uint8_t **data, uint16_t *len);
int sle_chan_sle_send(const uint8_t *data, uint16_t len);
int sle_chan_ble_send(const uint8_t *data, uint16_t len);
int sle_chan_sle_recv(uint8_t **data, uint16_t *len);
int sle_chan_ble_recv(uint8_t **data, uint16_t *len);
void sle_register_recv_data_cb(sle_chan_recv_cb_t cb);
void ble_register_recv_data_cb(sle_chan_recv_cb_t cb);
void sle_chan_deinit(void);

// One pass of a receive thread: one message received and printed, or the
// thread's failure line. Gives the receive's result.
int sle_chan_recv_print(uint32_t chan_id, const char *task_name);

// The receive threads (pthread entries; the argument is not used). A thread
// whose channel is not open reports once and ends; otherwise it runs until
// the process ends, waiting a little after each failed receive.
void *sle_hci_recv_data_task(void *arg);
void *ble_hci_recv_data_task(void *arg);

// The console command table.
typedef int (*bpcmd_handler_t)(int argc, char **argv);
typedef struct {
    const char *key;
    const char *help;
    bpcmd_handler_t handler;
} bpcmd_entry_t;

inline constexpr uint32_t kBpcmdTableMax = 149;
typedef struct {
    uint32_t count;
    bpcmd_entry_t rows[kBpcmdTableMax];
} bpcmd_table_t;

extern bpcmd_table_t g_bpcmd_table;

// 0xFF at start, 1 after "bpcmd^dev_enable", 0 after "bpcmd^dev_disable".
inline constexpr uint8_t kFactoryTestOn = 1;
extern uint8_t g_bt_factory_test_flag;

int bpcmd_table_add(const char *key, const char *help, bpcmd_handler_t handler);
void bpcmd_table_register(void);
int rf_test_cmd_loop(void);

int ble_at_cmd_send_dft_data(int argc, char **argv);
int sle_at_cmd_send_dft_data(int argc, char **argv);

int bt_sdk_at_str_to_num16(const char *text, uint16_t *out);
int bt_sdk_at_str_to_num8(const char *text, uint8_t *out);
int rf_hex_char_to_num(char c, uint8_t *out);
int rf_str_to_data(const char *text, uint32_t n, uint8_t *dest);
// Writes n upper-case digits and a NUL: dest holds n + 1 characters.
void rf_num_to_hex_str(uint32_t value, char *dest, uint32_t n);

// The command handlers, one per table row, named after their keys.
int bpcmd_dev_enable(int argc, char **argv);
int bpcmd_dev_disable(int argc, char **argv);
int bpcmd_bp_init(int argc, char **argv);
int bpcmd_bp_deinit(int argc, char **argv);
int bpcmd_xotrim_corse(int argc, char **argv);
int bpcmd_xotrim_fine(int argc, char **argv);
int bpcmd_read_temp(int argc, char **argv);
int bpcmd_xotrim_wr_efuse(int argc, char **argv);
int bpcmd_xotrim_rd_efuse(int argc, char **argv);
int bpcmd_temp_wr_efuse(int argc, char **argv);
int bpcmd_temp_rd_efuse(int argc, char **argv);
int bpcmd_pwrcali_set_curve(int argc, char **argv);
int bpcmd_pwrcali_set_pwr(int argc, char **argv);
int bpcmd_pwrcali_rd_comp(int argc, char **argv);
int bpcmd_pwrcali_set_comp(int argc, char **argv);
int bpcmd_pwrcali_wr_efuse(int argc, char **argv);
int bpcmd_pwrcali_rd_efuse(int argc, char **argv);
int bpcmd_ble_rst(int argc, char **argv);
int bpcmd_ble_tx(int argc, char **argv);
int bpcmd_ble_rx(int argc, char **argv);
int bpcmd_ble_trx_end(int argc, char **argv);
int bpcmd_sle_rst(int argc, char **argv);
int bpcmd_sle_tx(int argc, char **argv);
int bpcmd_sle_rx(int argc, char **argv);
int bpcmd_sle_trx_end(int argc, char **argv);
int bpcmd_bt_lo(int argc, char **argv);
int bpcmd_bt_lo_gain(int argc, char **argv);
int bpcmd_get_sle_rssi(int argc, char **argv);
int bpcmd_xotrim_rd_reg(int argc, char **argv);
int bpcmd_cali_reset(int argc, char **argv);

}  // namespace rftest

#endif
