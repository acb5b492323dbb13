/* The other module's hook table, the operations offered to it, and the
 * link-switch control records. */
#include "quorlan_core.h"

/* Keeps the callbacks another kernel module registers and the addresses of both ends, and hands
   that module a set of operations in return. Incoming control records go through an opcode table
   to a handler, which runs the matching callback; outgoing switch records and bridge messages are
   built here and passed to the core's send calls. Callbacks run in one pattern: enter a read
   section, copy the pointer under the spinlock, unlock, call, leave. quorlan_azelk_init must
   precede the first use of the lock and quorlan_azelk_exit follow the last. The packet rings at
   the end share no state with the rest. */
#define QUORLAN_DUTY 40

static azelk_ops_t g_azelk_ops;
/* Guards g_azelk_ops, g_peer_sle_info and g_local_sle_info. */
static osal_spinlock_vq08_t g_azelk_lock;

/* These values stand until azelk_sle_set_info or quorlan_azelk_set_info_ptr replaces them; a
   callback or DISCONN before that carries them as they are. */
quorlan_peer_info_t g_peer_sle_info = {
	.local_addr = { 0, 0, 0, 0, 0, 0 },
	.peer_type = 0,
	.peer_addr = { 0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C },
};

quorlan_stat_record_t g_tx_stat_record;
quorlan_stat_record_t g_rx_stat_record;

static const quorlan_ctrl_handler_t g_quorlan_netdev_control_pkt_handler[] = {
	{ QUORLAN_CTRL_SWITCH_REQ, quorlan_azelk_control_switch_link_req },
	{ QUORLAN_CTRL_SWITCH_RSP, quorlan_azelk_control_switch_link_rsp },
	{ QUORLAN_CTRL_SWITCH_ACK, quorlan_azelk_control_switch_link_ack },
};

int quorlan_azelk_init(void)
{
	return osal_spin_lock_init_vq08(&g_azelk_lock);
}

void quorlan_azelk_exit(void)
{
	osal_spin_lock_destroy_vq08(&g_azelk_lock);
}

/* The two arguments are handled independently: with one NULL the other half still takes effect,
   and the result is -EINVAL. A caller that gets an error may therefore have its callbacks
   installed already. */
int zo_nox_azelk_hook_register(const azelk_ops_t *azelk_ops, sle_ops_t *sle_ops)
{
	int ret = 0;

	if (azelk_ops == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] Error: %s azelk_ops is NULL!\n", __func__);
		ret = -EINVAL;
	} else {
		/* One lock hold covers the whole table, so a reader sees either the old set of callbacks
		   or the new one. */
		osal_spin_lock_vq08(&g_azelk_lock);
		g_azelk_ops.reserved0 = azelk_ops->reserved0;
		g_azelk_ops.reserved1 = azelk_ops->reserved1;
		g_azelk_ops.reserved2 = azelk_ops->reserved2;
		g_azelk_ops.azelk_switch_link_req = azelk_ops->azelk_switch_link_req;
		g_azelk_ops.azelk_switch_link_ack = azelk_ops->azelk_switch_link_ack;
		g_azelk_ops.reserved5 = azelk_ops->reserved5;
		g_azelk_ops.azelk_sta_event_notify = azelk_ops->azelk_sta_event_notify;
		osal_spin_unlock_vq08(&g_azelk_lock);
	}
	if (sle_ops == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] Error: %s sle_ops is NULL!\n", __func__);
		ret = -EINVAL;
	} else {
		sle_ops->azelk_sle_get_duty = azelk_sle_get_duty;
		sle_ops->azelk_sle_get_info = azelk_sle_get_info;
		sle_ops->azelk_sle_set_info = azelk_sle_set_info;
		sle_ops->azelk_sle_switch_link_resp = azelk_sle_switch_link_resp;
		sle_ops->azelk_sle_keepalive_event_reply = azelk_sle_keepalive_event_reply;
		sle_ops->azelk_sle_quit = azelk_sle_quit;
	}
	return ret;
}

void zo_nox_azelk_hook_unregister(void)
{
	/* Clearing comes before the wait: later readers find NULL, and those that copied a pointer
	   earlier are still in their read section and are waited for. The wait sleeps, so it stays
	   outside the spinlock. Calling this from inside a callback would wait for the caller's own
	   read section and hang. */
	osal_spin_lock_vq08(&g_azelk_lock);
	memset(&g_azelk_ops, 0, sizeof(g_azelk_ops));
	osal_spin_unlock_vq08(&g_azelk_lock);
	/* The callbacks may belong to a module about to unload. */
	zelk_port_ops_wait_readers();
}

/* Returns the live table, not a copy, and takes no lock; the lock in this file is static, so the
   caller cannot hold it either. */
azelk_ops_t *azelk_sle_azelk_ops_get(void)
{
	return &g_azelk_ops;
}

uint8_t *quorlan_azelk_get_info_ptr(void)
{
	return g_local_sle_info;
}

quorlan_peer_info_t *quorlan_azelk_get_peer_info_ptr(void)
{
	return &g_peer_sle_info;
}

/* Replaces the whole record, local address included; NULL leaves it unchanged. */
void quorlan_azelk_set_info_ptr(const quorlan_peer_info_t *info)
{
	if (info == NULL)
		return;
	osal_spin_lock_vq08(&g_azelk_lock);
	g_peer_sle_info = *info;
	osal_spin_unlock_vq08(&g_azelk_lock);
}

void quorlan_azelk_store_local(const uint8_t *addr)
{
	osal_spin_lock_vq08(&g_azelk_lock);
	memcpy(g_local_sle_info, addr, sizeof(g_local_sle_info));
	osal_spin_unlock_vq08(&g_azelk_lock);
}

/* Slot 3, inside a read section. */
static int call_switch_link_req(uint8_t type)
{
	void (*fn)(uint8_t);
	/* The section opens before the pointer is copied. Opened later, an unregister could finish
	   between copy and call, and the callback's module could be gone. */
	int cookie = zelk_port_ops_read_enter();

	osal_spin_lock_vq08(&g_azelk_lock);
	fn = g_azelk_ops.azelk_switch_link_req;
	osal_spin_unlock_vq08(&g_azelk_lock);
	/* The lock is already released, so the callback may call azelk_sle_set_info or
	   azelk_sle_get_info, which take the same lock. */
	if (fn != NULL)
		fn(type);
	zelk_port_ops_read_leave(cookie);
	return fn != NULL ? 0 : -ENOENT;
}

/* Slot 4 with a copy of the peer record. */
static int call_switch_link_ack(uint8_t type)
{
	void (*fn)(const quorlan_peer_info_t *, uint8_t);
	quorlan_peer_info_t peer;
	int cookie = zelk_port_ops_read_enter();

	/* Callback and peer are taken in one hold, so they belong to the same moment. The callback
	   gets a pointer to this stack copy, valid only until it returns. */
	osal_spin_lock_vq08(&g_azelk_lock);
	fn = g_azelk_ops.azelk_switch_link_ack;
	peer = g_peer_sle_info;
	osal_spin_unlock_vq08(&g_azelk_lock);
	if (fn != NULL)
		fn(&peer, type);
	zelk_port_ops_read_leave(cookie);
	return fn != NULL ? 0 : -ENOENT;
}

int quorlan_azelk_sta_event_notify(struct net_device *dev, uint8_t status)
{
	void (*fn)(const quorlan_peer_info_t *, struct net_device *, uint8_t);
	quorlan_peer_info_t peer;
	int cookie = zelk_port_ops_read_enter();

	osal_spin_lock_vq08(&g_azelk_lock);
	fn = g_azelk_ops.azelk_sta_event_notify;
	peer = g_peer_sle_info;
	osal_spin_unlock_vq08(&g_azelk_lock);
	if (fn != NULL)
		fn(&peer, dev, status);
	/* After this point fn is only compared with NULL, not called, so it needs no read section. */
	zelk_port_ops_read_leave(cookie);
	if (fn == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] azelk_ops->azelk_sta_event_notify is null!!");
		return -ENOENT;
	}
	return 0;
}

int quorlan_azelk_send_disconn(void)
{
	uint8_t payload[QUORLAN_USER_DISCONN_LEN];

	/* The payload is the peer type in byte 0 and the address from byte 1. It is complete before
	   the unlock, so the send runs without the spinlock. */
	osal_spin_lock_vq08(&g_azelk_lock);
	payload[0] = g_peer_sle_info.peer_type;
	memcpy(payload + 1, g_peer_sle_info.peer_addr, sizeof(g_peer_sle_info.peer_addr));
	osal_spin_unlock_vq08(&g_azelk_lock);
	quorlan_user_send(QUORLAN_USER_DISCONN, payload, sizeof(payload));
	return 0;
}

int azelk_sle_get_duty(uint8_t *duty)
{
	if (duty == NULL)
		return -EINVAL;
	*duty = QUORLAN_DUTY;
	return 0;
}

int azelk_sle_get_info(uint8_t *info)
{
	ZELK_LOG(ZELK_LOG_INFO, "API: %s.\n", __func__);
	if (info == NULL)
		return -EINVAL;
	/* Byte 0 is a type, fixed at 0, and the address starts at byte 1; the caller's buffer needs
	   one byte more than the address length. */
	info[0] = 0;
	osal_spin_lock_vq08(&g_azelk_lock);
	memcpy(info + 1, g_local_sle_info, sizeof(g_local_sle_info));
	osal_spin_unlock_vq08(&g_azelk_lock);
	return 0;
}

/* The two arguments differ in layout: local is a bare address, peer is a type byte followed by the
   address. The pair is stored first and the bridge is then asked to connect, so a callback
   triggered by the new link already gets the new peer. */
int azelk_sle_set_info(const uint8_t *local, const uint8_t *peer)
{
	uint8_t start[QUORLAN_USER_START_LEN];

	ZELK_LOG(ZELK_LOG_INFO, "API: %s.\n", __func__);
	if (local == NULL || peer == NULL)
		return -EINVAL;
	ZELK_LOG(ZELK_LOG_INFO, "API set sle addr: %02x:%02x:**:**:%02x:%02x", peer[1], peer[2], peer[5], peer[6]);
	osal_spin_lock_vq08(&g_azelk_lock);
	memcpy(g_peer_sle_info.local_addr, local, sizeof(g_peer_sle_info.local_addr));
	g_peer_sle_info.peer_type = peer[0];
	memcpy(g_peer_sle_info.peer_addr, peer + 1, sizeof(g_peer_sle_info.peer_addr));
	osal_spin_unlock_vq08(&g_azelk_lock);

	/* The message is built from the arguments rather than from the stored record, so it needs no
	   lock and a concurrent update cannot mix into it. */
	start[QUORLAN_USER_START_CONNECT] = 1;
	start[QUORLAN_USER_START_PEER_TYPE] = peer[0];
	memcpy(start + QUORLAN_USER_START_PEER_ADDR, peer + 1, QUORLAN_USER_ADDR_LEN);
	quorlan_user_send(zelk_role == 0 ? QUORLAN_USER_START_AP : QUORLAN_USER_START_STA, start, sizeof(start));
	return 0;
}

static void send_switch_record(uint16_t opcode, uint8_t type)
{
	uint8_t body[QUORLAN_CTRL_BODY_MIN];

	/* The opcode fills bytes 0 and 1 and the type byte 2, which is the three-byte minimum that
	   quorlan_netdev_parse_control_data accepts on the receiving side. */
	zelk_put_u16(body, sizeof(body), 0, opcode);
	body[2] = type;
	quorlan_netdev_control_pkt_send(body, sizeof(body));
}

int azelk_sle_switch_link_resp(uint8_t type)
{
	ZELK_LOG(ZELK_LOG_INFO, "API: %s, switch_sle_type %d.\n", __func__, type);
	send_switch_record(QUORLAN_CTRL_SWITCH_RSP, type);
	return 0;
}

int azelk_sle_keepalive_event_reply(uint8_t type)
{
	ZELK_LOG(ZELK_LOG_INFO, "API: %s, reply_type %d.\n", __func__, type);
	return 0;
}

/* The reason is only logged; the DISCONN message has no place for it. */
int azelk_sle_quit(uint8_t reason)
{
	ZELK_LOG(ZELK_LOG_INFO, "API: %s, reason %d.\n", __func__, reason);
	return quorlan_azelk_send_disconn();
}

void quorlan_netdev_parse_control_data(const uint8_t *body, uint8_t len)
{
	uint16_t opcode = 0;
	size_t i;

	/* Every handler reads the switch type at byte 2. */
	if (len < QUORLAN_CTRL_BODY_MIN || !zelk_get_u16(body, len, 0, &opcode))
		return;
	/* The first row with the opcode ends the search, and an opcode without a row is dropped
	   silently. A two-byte body holds an opcode but has already been refused above, because the
	   handlers index body[2] without checking len. */
	for (i = 0; i < sizeof(g_quorlan_netdev_control_pkt_handler) / sizeof(g_quorlan_netdev_control_pkt_handler[0]);
	     i++) {
		const quorlan_ctrl_handler_t *row = &g_quorlan_netdev_control_pkt_handler[i];

		if (row->opcode != opcode)
			continue;
		if (row->handler == NULL)
			ZELK_LOG(ZELK_LOG_WARNING, "%s: opcode 0x%04x handler is null!!\r\n", __func__, opcode);
		else
			row->handler(body, len, opcode);
		break;
	}
}

/* No record is sent from here: the other module answers in its own time through
   azelk_sle_switch_link_resp. */
void quorlan_azelk_control_switch_link_req(const uint8_t *body, uint8_t len, uint16_t opcode)
{
	(void)len;
	(void)opcode;
	if (call_switch_link_req(body[2]) != 0)
		ZELK_LOG(ZELK_LOG_WARNING, "azelk_switch_link_req ptr = null!!\r\n");
}

void quorlan_azelk_control_switch_link_rsp(const uint8_t *body, uint8_t len, uint16_t opcode)
{
	(void)len;
	(void)opcode;
	if (call_switch_link_ack(body[2]) != 0) {
		ZELK_LOG(ZELK_LOG_WARNING, "azelk_switch_link_ack ptr = null!!\r\n");
		return;
	}
	/* The ACK repeats the received type and goes out only after the callback has run; without a
	   callback the remote end gets no ACK. */
	send_switch_record(QUORLAN_CTRL_SWITCH_ACK, body[2]);
}

/* Runs the same callback as a response does but sends nothing back, which ends the exchange;
   answering an ACK would keep the two ends replying to each other. */
void quorlan_azelk_control_switch_link_ack(const uint8_t *body, uint8_t len, uint16_t opcode)
{
	(void)len;
	(void)opcode;
	if (call_switch_link_ack(body[2]) != 0)
		ZELK_LOG(ZELK_LOG_WARNING, "azelk_switch_link_ack ptr = null!!\r\n");
}

static void record_packet(quorlan_stat_record_t *ring, uint16_t len)
{
	/* The index wraps at 50: with next at 49 the entry goes to slot 49 and next becomes 0, so the
	   following packet overwrites the oldest entry. */
	uint32_t i = ring->next % QUORLAN_STAT_RING_LEN;

	ring->jiffies[i] = (uint32_t)osal_get_jiffies_vq08();
	ring->length[i] = len;
	ring->next = (i + 1) % QUORLAN_STAT_RING_LEN;
}

void record_tx_packet(uint16_t len)
{
	record_packet(&g_tx_stat_record, len);
}

void record_rx_packet(uint16_t len)
{
	record_packet(&g_rx_stat_record, len);
}
