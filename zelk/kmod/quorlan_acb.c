/* ACB framing of the network interface: the pending packet and its credits,
 * the control queue, and the receive hook's filter, reassembly and walk. */
#include "quorlan_core.h"

/* Batches outgoing records into one pending ACB packet while credits are used up, and unpacks
   incoming ACB packets into frames and control bodies. Transmit goes from admission through saving
   to sending; control packets wait in a list of their own that is served first. Completion events
   come in through the receive hook, add credits and drain what is waiting, so the receive side
   also drives transmit. The TX lock guards the pending packet, the control list and the handle
   used in new headers; the RX lock guards reassembly. Functions here take one of them at a time,
   not one inside the other. */
static uint16_t acb_handle(const uint8_t *packet)
{
	return (uint16_t)(packet[1] | ((packet[2] & 0x0F) << 8));
}

/* Shares its byte with the top four handle bits: with packet[1] 0x34 and packet[2] 0x21 the
   boundary is 2 and the handle 0x134. */
static uint8_t acb_boundary(const uint8_t *packet)
{
	return (uint8_t)((packet[2] >> 4) & 0x03);
}

/* Leaves the boundary bits 0 and keeps 12 bits of the handle, so 0x0123 is written as 0x23, 0x01.
   payload_len counts the bytes after this header, not the header itself. */
static void acb_put_header(uint8_t *packet, uint16_t handle, uint16_t payload_len)
{
	packet[0] = QUORLAN_ACB_INDICATOR;
	packet[1] = (uint8_t)(handle & 0xFF);
	packet[2] = (uint8_t)((handle >> 8) & 0x0F);
	zelk_put_u16(packet, QUORLAN_ACB_HDR_LEN, 3, payload_len);
}

/* The zeroing leaves the link flag down, the control list empty and no packet pending. Credits
   start full; the one failure is the atomic's allocation. */
int quorlan_netdev_priv_init(quorlan_netdev_priv_t *priv)
{
	memset(priv, 0, sizeof(*priv));
	if (osal_atomic_init_vq08(&priv->credits) != 0)
		return -ENOMEM;
	osal_atomic_set_vq08(&priv->credits, QUORLAN_TX_CREDITS);
	return 0;
}

/* TX lock held: frees the control queue and the pending packet, returns how
 * many frames and control packets that dropped. */
static uint32_t tx_discard(quorlan_netdev_priv_t *priv)
{
	/* Each saved record counts as one frame, although they share a packet: three records and two
	   control packets give 5. */
	uint32_t dropped = priv->tx_count;

	while (priv->ctrl_head != NULL) {
		quorlan_ctrl_node_t *node = priv->ctrl_head;

		priv->ctrl_head = node->next;
		osal_kfree_vq08(node->ctrl_data);
		osal_kfree_vq08(node);
		dropped++;
	}
	priv->ctrl_tail = NULL;
	/* A zero tx_len is what marks "no packet pending"; the next save then writes a fresh header. */
	priv->tx_len = 0;
	priv->tx_count = 0;
	return dropped;
}

/* Runs tx_discard without taking the TX lock, so no transmit, control or receive path may still be
   able to reach priv when this is called. The drops are not counted in the statistics. */
void quorlan_netdev_priv_exit(quorlan_netdev_priv_t *priv)
{
	tx_discard(priv);
	osal_atomic_destroy_vq08(&priv->credits);
}

/* Written under the TX lock because control sending tests the flag and builds its packet within
   one hold of that lock. */
void quorlan_netdev_set_link_flag(quorlan_netdev_priv_t *priv, uint32_t up)
{
	unsigned long flags;

	quorlan_netdev_tx_lock(priv, &flags);
	priv->link_flag = up;
	quorlan_netdev_tx_unlock(priv, flags);
}

/* Drops everything queued or half received, so that nothing framed with the old handle is sent or
   completed on the new link. It leaves link_flag alone; that is set separately. With up zero the
   old handle stays in place. */
void quorlan_netdev_link_reset(quorlan_netdev_priv_t *priv, int up, uint16_t handle)
{
	unsigned long flags;
	uint32_t dropped;

	quorlan_netdev_tx_lock(priv, &flags);
	if (up)
		priv->conn_handle = handle;
	/* Set, not added to: whatever completions the old link still owed no longer matter. */
	osal_atomic_set_vq08(&priv->credits, QUORLAN_TX_CREDITS);
	dropped = tx_discard(priv);
	quorlan_netdev_tx_unlock(priv, flags);

	quorlan_netdev_rx_lock(priv, &flags);
	priv->rx_reassembling = 0;
	priv->rx_len = 0;
	quorlan_netdev_rx_unlock(priv, flags);

	/* Counted after both locks are released, one call per dropped frame or control packet. */
	while (dropped-- > 0)
		quorlan_netdev_count(priv, QUORLAN_STAT_TX_DROP, 0);
}

/* Appends a record to the pending packet; the TX lock must be held. -ENOMEM here means the packet
   is full in bytes or in records, not that an allocation failed, and it leaves the packet
   unchanged. */
int quorlan_netdev_tx_buffer_save(quorlan_netdev_priv_t *priv, const uint8_t *record, uint16_t len)
{
	uint16_t payload = 0;

	/* The header length is added even when tx_len already includes a header, so a further record
	   is refused that many bytes before the real end of the buffer. */
	if ((uint32_t)priv->tx_len + len + QUORLAN_ACB_HDR_LEN > QUORLAN_TX_PKT_MAX ||
	    priv->tx_count >= QUORLAN_TX_RECORDS_MAX)
		return -ENOMEM;
	if (priv->tx_len == 0) {
		acb_put_header(priv->tx_buf, priv->conn_handle, 0);
		priv->tx_len = QUORLAN_ACB_HDR_LEN;
	}
	memcpy(priv->tx_buf + priv->tx_len, record, len);
	priv->tx_len = (uint16_t)(priv->tx_len + len);
	/* The length field grows with every record: after records of 60 and 100 bytes it reads 160,
	   while tx_len is 160 plus the header. */
	zelk_get_u16(priv->tx_buf, QUORLAN_ACB_HDR_LEN, 3, &payload);
	zelk_put_u16(priv->tx_buf, QUORLAN_ACB_HDR_LEN, 3, (uint16_t)(payload + len));
	priv->tx_count++;
	ZELK_LOG(ZELK_LOG_DEBUG, "TX buffer save %zd, total %d\n", (ptrdiff_t)len, priv->tx_len);
	return 0;
}

/* Sends at most one packet per call, with the TX lock held. A return of 0 does not prove that
   something went out: it is also the answer when there is no credit or nothing waits. */
int quorlan_netdev_tx_buffer_send(quorlan_netdev_priv_t *priv)
{
	quorlan_ctrl_node_t *node;
	int ret;

	if (osal_atomic_read_vq08(&priv->credits) <= 0)
		return 0;
	/* A waiting control packet goes ahead of the pending data, which then stays put until another
	   call. */
	node = priv->ctrl_head;
	if (node != NULL) {
		priv->ctrl_head = node->next;
		if (priv->ctrl_head == NULL)
			priv->ctrl_tail = NULL;
		if (node->ctrl_data != NULL) {
			uint16_t payload = 0;
			uint16_t len;

			/* The node stores no length, so it is worked out from the packet's own header. */
			zelk_get_u16(node->ctrl_data, QUORLAN_ACB_HDR_LEN, 3, &payload);
			len = (uint16_t)(payload + QUORLAN_ACB_HDR_LEN);
			sle_hci_recv_from_zelk(node->ctrl_data, len);
			ZELK_LOG(ZELK_LOG_DEBUG, "TX buffer ctrl send %d, buffer %d\n", len,
				 osal_atomic_dec_return_vq08(&priv->credits));
			osal_kfree_vq08(node->ctrl_data);
		} else {
			ZELK_LOG(ZELK_LOG_WARNING, "cur_data is not NULL, but cur_data->ctrl_data is NULL!!");
		}
		osal_kfree_vq08(node);
		return 0;
	}
	if (priv->tx_len == 0)
		return 0;
	ret = sle_hci_recv_from_zelk(priv->tx_buf, priv->tx_len);
	ZELK_LOG(ZELK_LOG_DEBUG, "TX buffer send %d, buffer %d\n", priv->tx_len,
		 osal_atomic_dec_return_vq08(&priv->credits));
	/* Emptied whatever the driver answered: a packet that failed to send is not tried again. */
	priv->tx_len = 0;
	priv->tx_count = 0;
	return ret;
}

/* Stops the transmit queue when no credit is left. A completion on another
 * CPU between the look at the credits and the stop finds the queue still
 * running and wakes nothing; so once stopped, the credits are looked at
 * again. */
static void stop_queue_without_credit(quorlan_netdev_priv_t *priv)
{
	if (osal_atomic_read_vq08(&priv->credits) > 0)
		return;
	quorlan_netdev_queue_stop(priv);
	if (osal_atomic_read_vq08(&priv->credits) > 0)
		quorlan_netdev_queue_wake(priv);
}

/* Checks before a frame is prepared. A refusal has already been counted as a drop here, so
   counting it again in the caller would double it. The lock is released before returning, so the
   link can still go down before the record is queued. */
int quorlan_netdev_xmit_admit(quorlan_netdev_priv_t *priv)
{
	unsigned long flags;
	uint32_t up;

	quorlan_netdev_tx_lock(priv, &flags);
	up = priv->link_flag;
	quorlan_netdev_tx_unlock(priv, flags);
	if (!up) {
		ZELK_LOG(ZELK_LOG_INFO, "dev is down.\n");
		quorlan_netdev_count(priv, QUORLAN_STAT_TX_DROP, 0);
		return -ENETDOWN;
	}
	if (osal_atomic_read_vq08(&priv->credits) <= 0) {
		ZELK_LOG(ZELK_LOG_NOTICE, "ZELK SLE tx buffer 0.\n");
		quorlan_netdev_count(priv, QUORLAN_STAT_TX_DROP, 0);
		return -ENOBUFS;
	}
	return 0;
}

/* Success means the record was stored, not that it has left: without a credit it stays pending,
   and later records join it in the same packet. */
int quorlan_netdev_xmit_record(quorlan_netdev_priv_t *priv, const uint8_t *record, uint16_t len)
{
	unsigned long flags;
	int ret;

	quorlan_netdev_tx_lock(priv, &flags);
	ret = quorlan_netdev_tx_buffer_save(priv, record, len);
	/* A full packet is pushed out to make room, then the save is tried once more. */
	if (ret == -ENOMEM) {
		quorlan_netdev_tx_buffer_send(priv);
		ret = quorlan_netdev_tx_buffer_save(priv, record, len);
	}
	quorlan_netdev_tx_buffer_send(priv);
	quorlan_netdev_tx_unlock(priv, flags);

	if (ret != 0) {
		/* A control packet took the credit the frame was waiting for. */
		ZELK_LOG(ZELK_LOG_NOTICE, "ZELK SLE tx buffer full, frame dropped.\n");
		quorlan_netdev_count(priv, QUORLAN_STAT_TX_DROP, 0);
	} else {
		quorlan_netdev_count(priv, QUORLAN_STAT_TX_PACKET, len);
		ZELK_LOG(ZELK_LOG_DEBUG, "ZELK xmit len %d.\n", len);
	}
	stop_queue_without_credit(priv);
	return ret;
}

/* Builds a packet holding a single control record; the caller owns the result and frees it with
   osal_kfree_vq08. The two lengths differ: the ACB header counts the record header plus body, the
   record header counts the body alone. NULL means too long or no memory. The allocation is atomic
   because the caller holds the TX lock. */
uint8_t *quorlan_netdev_pack_control_logic_acb_data(quorlan_netdev_priv_t *priv, const uint8_t *body,
						    uint16_t len)
{
	uint32_t total = (uint32_t)len + QUORLAN_ACB_HDR_LEN + QUORLAN_LOGIC_HDR_LEN;
	uint8_t *packet;

	if (total > QUORLAN_TX_PKT_MAX)
		return NULL;
	packet = osal_kmalloc_vq08(total, OSAL_GFP_ATOMIC);
	if (packet == NULL)
		return NULL;
	acb_put_header(packet, priv->conn_handle, (uint16_t)(len + QUORLAN_LOGIC_HDR_LEN));
	zelk_put_u16(packet, total, QUORLAN_ACB_HDR_LEN, QUORLAN_RECORD_CONTROL);
	zelk_put_u16(packet, total, QUORLAN_ACB_HDR_LEN + 2, len);
	memcpy(packet + QUORLAN_ACB_HDR_LEN + QUORLAN_LOGIC_HDR_LEN, body, len);
	return packet;
}

/* Returns 0 in every case, including no device, link down, body too long and no memory, so the
   caller cannot learn from it whether the packet was queued. */
int quorlan_netdev_control_pkt_send(const uint8_t *body, uint16_t len)
{
	quorlan_netdev_priv_t *priv = quorlan_netdev_priv_get();
	quorlan_ctrl_node_t *node;
	unsigned long flags;
	uint32_t total = (uint32_t)len + QUORLAN_ACB_HDR_LEN + QUORLAN_LOGIC_HDR_LEN;
	uint8_t *packet;

	if (priv == NULL)
		return 0;
	quorlan_netdev_tx_lock(priv, &flags);
	if (!priv->link_flag) {
		quorlan_netdev_tx_unlock(priv, flags);
		return 0;
	}
	packet = quorlan_netdev_pack_control_logic_acb_data(priv, body, len);
	quorlan_netdev_tx_unlock(priv, flags);
	if (packet == NULL)
		return 0;

	node = osal_kmalloc_vq08(sizeof(*node), OSAL_GFP_ATOMIC);
	if (node == NULL) {
		ZELK_LOG(ZELK_LOG_WARNING, "malloc quorlan_control_pkt fail!");
		osal_kfree_vq08(packet);
		return 0;
	}
	node->next = NULL;
	node->ctrl_data = osal_kmalloc_vq08(total, OSAL_GFP_ATOMIC);
	if (node->ctrl_data == NULL) {
		ZELK_LOG(ZELK_LOG_WARNING, "malloc sle_acb_data fail!");
		osal_kfree_vq08(node);
		osal_kfree_vq08(packet);
		return 0;
	}
	memcpy(node->ctrl_data, packet, total);

	quorlan_netdev_tx_lock(priv, &flags);
	/* Appending at the tail keeps control packets in order. The send below takes the head, which
	   may be an older packet than this one. */
	if (priv->ctrl_tail != NULL)
		priv->ctrl_tail->next = node;
	else
		priv->ctrl_head = node;
	priv->ctrl_tail = node;
	quorlan_netdev_tx_buffer_send(priv);
	quorlan_netdev_tx_unlock(priv, flags);

	ZELK_LOG(ZELK_LOG_DEBUG, "ZELK sle ctrl send len %d.\n", len);
	osal_kfree_vq08(packet);
	stop_queue_without_credit(priv);
	return 0;
}

/* Sorts a packet without changing any state. Completions are tested before the link flag, so
   credits still come back while the link is marked down. The length tests stand first in each
   condition because they guard the byte reads that follow. */
int quorlan_netdev_acb_pkt_filter(quorlan_netdev_priv_t *priv, const uint8_t *packet, uint16_t len)
{
	uint16_t code = 0;
	uint16_t handle = 0;

	if (len >= QUORLAN_EVT_MIN_LEN && packet[0] == QUORLAN_EVT_INDICATOR &&
	    zelk_get_u16(packet, len, 1, &code) && code == QUORLAN_EVT_COMPLETED_PACKETS &&
	    zelk_get_u16(packet, len, 5, &handle) && handle == priv->conn_handle)
		return QUORLAN_PKT_COMPLETION;
	if (!priv->link_flag)
		return QUORLAN_PKT_NOT_OURS;
	if (len < 1 || packet[0] != QUORLAN_ACB_INDICATOR)
		return QUORLAN_PKT_NOT_OURS;
	if (len < QUORLAN_ACB_HDR_LEN) {
		ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: Data too short len %d\n", __func__, len);
		return QUORLAN_PKT_NOT_OURS;
	}
	return acb_handle(packet) == priv->conn_handle ? QUORLAN_PKT_ACB : QUORLAN_PKT_NOT_OURS;
}

/* On overflow nothing is copied and rx_len stays as it was. The test uses >=, so the stored length
   always stays below QUORLAN_RX_BUF_LEN. */
int quorlan_netdev_rx_to_buffer(quorlan_netdev_priv_t *priv, const uint8_t *data, uint16_t len)
{
	if ((uint32_t)priv->rx_len + len >= QUORLAN_RX_BUF_LEN) {
		ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: RX buffer overflow! %d + %d >= %d\n", __func__,
			    priv->rx_len, len, QUORLAN_RX_BUF_LEN);
		return -EOVERFLOW;
	}
	memcpy(priv->rx_buf + priv->rx_len, data, len);
	priv->rx_len = (uint16_t)(priv->rx_len + len);
	ZELK_LOG(ZELK_LOG_DEBUG, "ZELK RX save buffer len %d.\n", len);
	return 0;
}

static void credits_returned(quorlan_netdev_priv_t *priv, const uint8_t *packet)
{
	unsigned long flags;
	int credits;

	osal_atomic_add_vq08(&priv->credits, packet[7]);
	ZELK_LOG(ZELK_LOG_DEBUG, "ZELK tx cmp event buffer +%d.\n", packet[7]);
	/* What waits for a credit goes now: control packets first, then data. */
	quorlan_netdev_tx_lock(priv, &flags);
	/* Ends even with many credits, since each pass removes a control node or empties the pending
	   packet. */
	while (osal_atomic_read_vq08(&priv->credits) > 0 && (priv->ctrl_head != NULL || priv->tx_len > 0))
		quorlan_netdev_tx_buffer_send(priv);
	credits = osal_atomic_read_vq08(&priv->credits);
	quorlan_netdev_tx_unlock(priv, flags);
	if (credits > 0)
		quorlan_netdev_queue_wake(priv);
}

/* RX lock held: stores an ACB packet of the link. Returns 1 when taken, 0
 * when left to the driver; *complete receives a copy of a whole packet. */
static int rx_store(quorlan_netdev_priv_t *priv, const uint8_t *packet, uint16_t len, uint8_t **complete,
		    uint16_t *complete_len)
{
	uint8_t boundary = acb_boundary(packet);
	uint16_t payload = 0;

	if (boundary == QUORLAN_PB_COMPLETE || boundary == QUORLAN_PB_FIRST) {
		uint16_t type = 0;

		if (len < QUORLAN_ACB_HDR_LEN + QUORLAN_LOGIC_HDR_LEN) {
			ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: Data too short len %d\n", __func__, len);
			return 0;
		}
		/* Only the first record's type is looked at. An unknown type leaves the packet to the
		   driver and does not disturb a reassembly in progress. */
		zelk_get_u16(packet, len, QUORLAN_ACB_HDR_LEN, &type);
		if (type != QUORLAN_RECORD_DATA && type != QUORLAN_RECORD_CONTROL)
			return 0;
		/* A new start throws away any unfinished packet before it. */
		priv->rx_len = 0;
		priv->rx_reassembling = 1;
		if (quorlan_netdev_rx_to_buffer(priv, packet, len) != 0) {
			/* Its continuations are left to the driver. */
			priv->rx_reassembling = 0;
			return 1;
		}
		if (boundary == QUORLAN_PB_FIRST)
			return 1;
	} else {
		uint16_t stored = 0;

		if (!priv->rx_reassembling)
			return 0;
		payload = (uint16_t)(len - QUORLAN_ACB_HDR_LEN);
		if (quorlan_netdev_rx_to_buffer(priv, packet + QUORLAN_ACB_HDR_LEN, payload) == 0) {
			/* Keeps the stored header in step with the buffer: a first part of 100 payload bytes
			   and a continuation of 40 give 140, which the walk later compares with the stored
			   length. */
			zelk_get_u16(priv->rx_buf, priv->rx_len, 3, &stored);
			zelk_put_u16(priv->rx_buf, priv->rx_len, 3, (uint16_t)(stored + payload));
		}
		if (boundary == QUORLAN_PB_CONTINUE)
			return 1;
	}

	/* The walk runs on a copy, with no lock held. */
	*complete = osal_kmalloc_vq08(priv->rx_len, OSAL_GFP_ATOMIC);
	/* The length is reported even if this allocation failed; that is how the hook tells lost data
	   from a packet not yet complete. */
	if (*complete != NULL)
		memcpy(*complete, priv->rx_buf, priv->rx_len);
	*complete_len = priv->rx_len;
	priv->rx_len = 0;
	priv->rx_reassembling = 0;
	return 1;
}

/* The return value is the hook's verdict to the driver. A completion for this link is taken, so
   the driver does not see it. */
int quorlan_netdev_hci_recv(uint8_t *packet, uint16_t len)
{
	quorlan_netdev_priv_t *priv = quorlan_netdev_priv_get();
	uint8_t *complete = NULL;
	uint16_t complete_len = 0;
	unsigned long flags;
	int kind;
	int ret;

	if (packet == NULL || priv == NULL)
		return 0;
	kind = quorlan_netdev_acb_pkt_filter(priv, packet, len);
	if (kind == QUORLAN_PKT_COMPLETION) {
		credits_returned(priv, packet);
		return 1;
	}
	if (kind != QUORLAN_PKT_ACB)
		return kind;

	quorlan_netdev_rx_lock(priv, &flags);
	ret = rx_store(priv, packet, len, &complete, &complete_len);
	quorlan_netdev_rx_unlock(priv, flags);
	if (complete == NULL && complete_len > 0) {
		ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: no memory for len %d, packet dropped\n", __func__,
			    complete_len);
		quorlan_netdev_count(priv, QUORLAN_STAT_RX_DROP, 0);
	}
	if (complete != NULL) {
		quorlan_netdev_data_rx_process(complete, complete_len);
		osal_kfree_vq08(complete);
	}
	return ret;
}

/* Hands each record of a whole packet to its consumer. It returns 0 even if the walk stops early
   at a bad record; the negative codes mean it never started. */
int quorlan_netdev_data_rx_process(const uint8_t *buf, uint16_t len)
{
	uint16_t header_len = 0;
	uint32_t end;
	uint32_t pos;

	if (buf == NULL) {
		ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: NULL data pointer\n", __func__);
		return -ENODATA;
	}
	if (len < QUORLAN_ACB_HDR_LEN) {
		ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: Data too short len %d\n", __func__, len);
		return -EILSEQ;
	}
	ZELK_LOG(ZELK_LOG_DEBUG, "ZELK buffered len %d.\n", len);
	zelk_get_u16(buf, len, 3, &header_len);
	end = (uint32_t)header_len + QUORLAN_ACB_HDR_LEN;
	if (end != len) {
		ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] ZELK internal error, len mismatch %d != %d\n", len, (int)end);
		/* Never past what was stored. */
		if (end > len)
			end = len;
	}

	/* The unsigned subtraction cannot wrap: end is at least the header length at the start, and
	   the check on rec_len keeps pos from passing end. Trailing bytes too few for a record header
	   are ignored. */
	for (pos = QUORLAN_ACB_HDR_LEN; end - pos >= QUORLAN_LOGIC_HDR_LEN;) {
		uint16_t type = 0;
		uint16_t rec_len = 0;
		const uint8_t *body = buf + pos + QUORLAN_LOGIC_HDR_LEN;

		zelk_get_u16(buf, end, pos, &type);
		zelk_get_u16(buf, end, pos + 2, &rec_len);
		/* With 60 bytes left after the record header, a rec_len of 100 ends the walk, because the
		   start of the next record can no longer be found. Records before it have already been
		   delivered. */
		if (rec_len > end - pos - QUORLAN_LOGIC_HDR_LEN) {
			ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: record type %d len %d runs past %d\n", __func__, type,
				    rec_len, (int)(end - QUORLAN_ACB_HDR_LEN));
			break;
		}
		if (type == QUORLAN_RECORD_CONTROL) {
			if (rec_len < QUORLAN_CTRL_BODY_MIN)
				ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: control len %d too short\n", __func__, rec_len);
			else
				quorlan_netdev_parse_control_data(body, (uint8_t)(rec_len & 0xFF));
		} else if (rec_len < QUORLAN_ETH_HDR_LEN) {
			ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s: frame len %d too short\n", __func__, rec_len);
			quorlan_netdev_count(quorlan_netdev_priv_get(), QUORLAN_STAT_RX_DROP, 0);
		} else {
			quorlan_netdev_data_r2tcpip(body, rec_len);
			ZELK_LOG(ZELK_LOG_DEBUG, "ZELK report len %d.\n", rec_len);
		}
		pos += QUORLAN_LOGIC_HDR_LEN + rec_len;
	}
	return 0;
}
