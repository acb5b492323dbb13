/* The module's kernel-agnostic core: bridge messages, ACB framing and
 * credits, reassembly, control records and the hook table. The glue (or the
 * test program's stand-in of it) supplies the calls declared at the end. */
#ifndef ZELK_KMOD_QUORLAN_CORE_H
#define ZELK_KMOD_QUORLAN_CORE_H

#include "zelk_port.h"

#include "quorlan_azelk.h"
#include "quorlan_user_proto.h"
#include "sle_hci_zelk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ACB framing. */
#define QUORLAN_ACB_INDICATOR 0xA3
#define QUORLAN_EVT_INDICATOR 0xA2
#define QUORLAN_EVT_COMPLETED_PACKETS 9
#define QUORLAN_EVT_MIN_LEN 8
#define QUORLAN_ACB_HDR_LEN 5
#define QUORLAN_LOGIC_HDR_LEN 4
#define QUORLAN_ACB_HANDLE_MAX 0x0FFF
#define QUORLAN_TX_PKT_MAX 1525
#define QUORLAN_TX_RECORDS_MAX 3
#define QUORLAN_RX_BUF_LEN 2060
#define QUORLAN_TX_CREDITS 6
#define QUORLAN_ETH_HDR_LEN 14
#define QUORLAN_CTRL_BODY_MIN 3

#define QUORLAN_PB_COMPLETE 0
#define QUORLAN_PB_FIRST 1
#define QUORLAN_PB_CONTINUE 2
#define QUORLAN_PB_LAST 3

#define QUORLAN_RECORD_DATA 1
#define QUORLAN_RECORD_CONTROL 2

#define QUORLAN_CTRL_SWITCH_REQ 0xE1
#define QUORLAN_CTRL_SWITCH_RSP 0xE2
#define QUORLAN_CTRL_SWITCH_ACK 0xE3

/* Filter results. */
#define QUORLAN_PKT_NOT_OURS 0
#define QUORLAN_PKT_COMPLETION 1
#define QUORLAN_PKT_ACB 2

typedef struct quorlan_ctrl_node {
	struct quorlan_ctrl_node *next;
	uint8_t *ctrl_data; /* one complete ACB packet */
} quorlan_ctrl_node_t;

/* The network device's state. The reassembly fields belong to the RX lock,
 * the pending packet and the control queue to the TX lock. */
typedef struct quorlan_netdev_priv {
	uint32_t link_flag;
	uint16_t conn_handle;
	osal_atomic_vq08_t credits;
	uint8_t rx_reassembling;
	uint16_t rx_len;
	uint8_t rx_buf[QUORLAN_RX_BUF_LEN];
	uint16_t tx_count;
	uint16_t tx_len;
	uint8_t tx_buf[QUORLAN_TX_PKT_MAX];
	quorlan_ctrl_node_t *ctrl_head;
	quorlan_ctrl_node_t *ctrl_tail;
} quorlan_netdev_priv_t;

typedef enum quorlan_stat {
	QUORLAN_STAT_TX_PACKET,
	QUORLAN_STAT_TX_DROP,
	QUORLAN_STAT_RX_DROP,
} quorlan_stat_t;

/* ---- quorlan_user.c ---- */
extern int zelk_role;
extern int zelk_mode;
extern uint8_t g_local_sle_info[QUORLAN_USER_ADDR_LEN];

typedef struct quorlan_user_msg_handler {
	uint32_t opcode;
	int (*handler)(uint32_t opcode, const uint8_t *payload, uint16_t len);
	uint32_t min_len;
} quorlan_user_msg_handler_t;

int quorlan_user_msg_recv(const uint8_t *msg, uint16_t len);
int quorlan_user_hello(uint32_t opcode, const uint8_t *payload, uint16_t len);
int quorlan_user_info(uint32_t opcode, const uint8_t *payload, uint16_t len);
int quorlan_user_conn_sts(uint32_t opcode, const uint8_t *payload, uint16_t len);
/* Queues {opcode, 0, payload} for the bridge. */
int quorlan_user_send(uint32_t opcode, const uint8_t *payload, uint16_t len);

/* ---- quorlan_acb.c ---- */
int quorlan_netdev_priv_init(quorlan_netdev_priv_t *priv);
void quorlan_netdev_priv_exit(quorlan_netdev_priv_t *priv);
/* Link up (store the handle) or down: credits back to 6, pending packet,
 * control queue and reassembly emptied, what was emptied counted as drops. */
void quorlan_netdev_link_reset(quorlan_netdev_priv_t *priv, int up, uint16_t handle);
void quorlan_netdev_set_link_flag(quorlan_netdev_priv_t *priv, uint32_t up);

/* Transmit of one frame: admit checks link and credits (and counts the drop);
 * xmit_record appends the record {type 1, frame} and sends. 0 when sent. */
int quorlan_netdev_xmit_admit(quorlan_netdev_priv_t *priv);
int quorlan_netdev_xmit_record(quorlan_netdev_priv_t *priv, const uint8_t *record, uint16_t len);

/* TX lock held. */
int quorlan_netdev_tx_buffer_save(quorlan_netdev_priv_t *priv, const uint8_t *record, uint16_t len);
int quorlan_netdev_tx_buffer_send(quorlan_netdev_priv_t *priv);

uint8_t *quorlan_netdev_pack_control_logic_acb_data(quorlan_netdev_priv_t *priv, const uint8_t *body,
						    uint16_t len);
int quorlan_netdev_control_pkt_send(const uint8_t *body, uint16_t len);

int quorlan_netdev_hci_recv(uint8_t *packet, uint16_t len);
int quorlan_netdev_acb_pkt_filter(quorlan_netdev_priv_t *priv, const uint8_t *packet, uint16_t len);
/* RX lock held. */
int quorlan_netdev_rx_to_buffer(quorlan_netdev_priv_t *priv, const uint8_t *data, uint16_t len);
int quorlan_netdev_data_rx_process(const uint8_t *buf, uint16_t len);

/* ---- quorlan_azelk.c ---- */
extern quorlan_peer_info_t g_peer_sle_info;
int quorlan_azelk_init(void);
void quorlan_azelk_exit(void);
azelk_ops_t *azelk_sle_azelk_ops_get(void);
uint8_t *quorlan_azelk_get_info_ptr(void);
quorlan_peer_info_t *quorlan_azelk_get_peer_info_ptr(void);
void quorlan_azelk_set_info_ptr(const quorlan_peer_info_t *info);
/* Under the table lock: the local address the bridge reported. */
void quorlan_azelk_store_local(const uint8_t *addr);
/* Slot 6; -ENOENT (logged) when empty. */
int quorlan_azelk_sta_event_notify(struct net_device *dev, uint8_t status);
/* DISCONN for the stored peer. */
int quorlan_azelk_send_disconn(void);

int azelk_sle_get_duty(uint8_t *duty);
int azelk_sle_get_info(uint8_t *info);
int azelk_sle_set_info(const uint8_t *local, const uint8_t *peer);
int azelk_sle_switch_link_resp(uint8_t type);
int azelk_sle_keepalive_event_reply(uint8_t type);
int azelk_sle_quit(uint8_t reason);

typedef struct quorlan_ctrl_handler {
	uint16_t opcode;
	void (*handler)(const uint8_t *body, uint8_t len, uint16_t opcode);
} quorlan_ctrl_handler_t;

void quorlan_netdev_parse_control_data(const uint8_t *body, uint8_t len);
void quorlan_azelk_control_switch_link_req(const uint8_t *body, uint8_t len, uint16_t opcode);
void quorlan_azelk_control_switch_link_rsp(const uint8_t *body, uint8_t len, uint16_t opcode);
void quorlan_azelk_control_switch_link_ack(const uint8_t *body, uint8_t len, uint16_t opcode);

#define QUORLAN_STAT_RING_LEN 50
typedef struct quorlan_stat_record {
	uint32_t next;
	uint32_t jiffies[QUORLAN_STAT_RING_LEN];
	uint16_t length[QUORLAN_STAT_RING_LEN];
} quorlan_stat_record_t;
extern quorlan_stat_record_t g_tx_stat_record;
extern quorlan_stat_record_t g_rx_stat_record;
void record_tx_packet(uint16_t len);
void record_rx_packet(uint16_t len);

/* ---- supplied by the glue ---- */
int quorlan_miscdev_rx(const uint8_t *data, uint16_t len);
int quorlan_netdev_switch(int on, uint16_t handle);
int quorlan_netdev_set_mac_address(const uint8_t *addr);
struct net_device *quorlan_netdev_get(void);
int quorlan_netdev_data_r2tcpip(const uint8_t *frame, uint16_t len);
/* The core state of the network device; NULL when there is none. */
quorlan_netdev_priv_t *quorlan_netdev_priv_get(void);
void quorlan_netdev_tx_lock(quorlan_netdev_priv_t *priv, unsigned long *flags);
void quorlan_netdev_tx_unlock(quorlan_netdev_priv_t *priv, unsigned long flags);
void quorlan_netdev_rx_lock(quorlan_netdev_priv_t *priv, unsigned long *flags);
void quorlan_netdev_rx_unlock(quorlan_netdev_priv_t *priv, unsigned long flags);
void quorlan_netdev_queue_stop(quorlan_netdev_priv_t *priv);
/* Wakes the transmit queue when it is stopped. */
void quorlan_netdev_queue_wake(quorlan_netdev_priv_t *priv);
void quorlan_netdev_count(quorlan_netdev_priv_t *priv, quorlan_stat_t stat, uint32_t bytes);

#ifdef __cplusplus
}
#endif

#endif
