/* Messages from the bridge, and the ones the module sends it. */
#include "quorlan_core.h"

/* Runs the message exchange with the bridge. Incoming buffers enter at quorlan_user_msg_recv,
   which finds the opcode in a table, checks the payload length and calls the handler. A hello is
   answered with an info request, the info message sets the network device's address and may
   trigger a start message, and a connection status switches the device on or off. zelk_role and
   zelk_mode steer the info step, and everything sent goes through quorlan_user_send. */
int zelk_role;
int zelk_mode;
uint8_t g_local_sle_info[QUORLAN_USER_ADDR_LEN];

/* The last column is the smallest payload accepted, in bytes; longer payloads pass and reach the
   handler with their full length. */
static const quorlan_user_msg_handler_t g_azelk_sle_msg_handlers[] = {
	{ QUORLAN_USER_HELLO, quorlan_user_hello, 0 },
	{ QUORLAN_USER_INFO, quorlan_user_info, QUORLAN_USER_INFO_LEN },
	{ QUORLAN_USER_CONN_STS, quorlan_user_conn_sts, QUORLAN_USER_CONN_STS_LEN },
};

int quorlan_user_send(uint32_t opcode, const uint8_t *payload, uint16_t len)
{
	uint8_t msg[QUORLAN_USER_MSG_MAX];

	/* Checked before anything is copied, so that header and payload together never exceed msg. */
	if (len > QUORLAN_USER_MSG_MAX - QUORLAN_USER_HDR_LEN)
		return -EINVAL;
	zelk_put_u32(msg, sizeof(msg), QUORLAN_USER_OPCODE_OFFSET, opcode);
	msg[QUORLAN_USER_LENGTH_OFFSET] = 0;
	/* payload may be NULL when len is 0, as quorlan_user_hello passes it, so the copy must be
	   skipped then. */
	if (len > 0)
		memcpy(msg + QUORLAN_USER_HDR_LEN, payload, len);
	return quorlan_miscdev_rx(msg, (uint16_t)(QUORLAN_USER_HDR_LEN + len));
}

int quorlan_user_msg_recv(const uint8_t *msg, uint16_t len)
{
	uint32_t opcode = 0;
	/* This runs before the length check, which is fine because zelk_get_u32 refuses a NULL or
	   short buffer; the log then shows -1 and opcode stays 0. */
	int shown = zelk_get_u32(msg, len, QUORLAN_USER_OPCODE_OFFSET, &opcode) ? (int)opcode : -1;
	const quorlan_user_msg_handler_t *row = NULL;
	uint16_t payload_len;
	size_t i;
	int ret;

	ZELK_LOG(ZELK_LOG_DEBUG, "%s: recv msg len %d, opcode %d\n", __func__, len, shown);
	if (msg == NULL || len < QUORLAN_USER_HDR_LEN) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ERROR %s: recv msg len %d, TOO SHORT!\n", __func__, len);
		return -EINVAL;
	}
	for (i = 0; i < sizeof(g_azelk_sle_msg_handlers) / sizeof(g_azelk_sle_msg_handlers[0]); i++) {
		if (g_azelk_sle_msg_handlers[i].opcode == opcode) {
			row = &g_azelk_sle_msg_handlers[i];
			break;
		}
	}
	if (row == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ERROR %s: cmd %d not found!\n", __func__, (int)opcode);
		return -EINVAL;
	}
	if (row->handler == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ERROR %s: cmd %d handler is NULL !\n", __func__, (int)opcode);
		return -EINVAL;
	}
	payload_len = (uint16_t)(len - QUORLAN_USER_HDR_LEN);
	if (payload_len < row->min_len) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ERROR %s: cmd %d data len %d < %d, TOO SHORT!\n", __func__,
			 (int)opcode, payload_len, (int)row->min_len);
		return -EINVAL;
	}
	/* The handler gets a pointer into msg, not a copy, which is why quorlan_user_info copies the
	   address before changing it. */
	ret = row->handler(opcode, msg + QUORLAN_USER_HDR_LEN, payload_len);
	if (ret != 0)
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ERROR: %s: run cmd %d, return %d!\n", __func__, (int)opcode, ret);
	else
		ZELK_LOG(ZELK_LOG_DEBUG, "%s: run cmd %d, success!\n", __func__, (int)opcode);
	return ret;
}

int quorlan_user_hello(uint32_t opcode, const uint8_t *payload, uint16_t len)
{
	(void)opcode;
	(void)payload;
	(void)len;
	return quorlan_user_send(QUORLAN_USER_GET_INFO, NULL, 0);
}

int quorlan_user_info(uint32_t opcode, const uint8_t *payload, uint16_t len)
{
	uint8_t mac[QUORLAN_USER_ADDR_LEN];
	uint8_t start[QUORLAN_USER_START_LEN];
	int ret;

	(void)opcode;
	if (len < QUORLAN_USER_INFO_LEN)
		return -EINVAL;
	ZELK_LOG(ZELK_LOG_INFO, "Update mac address\n");
	quorlan_azelk_store_local(payload);
	memcpy(mac, payload, sizeof(mac));
	/* Only the device's copy is changed; quorlan_azelk_store_local got the address as received.
	   The last byte wraps without a carry: 0x1F becomes 0x20, but 0xFF becomes 0x00. */
	if (zelk_role == 0)
		mac[QUORLAN_USER_ADDR_LEN - 1] = (uint8_t)(mac[QUORLAN_USER_ADDR_LEN - 1] + 1);
	ret = quorlan_netdev_set_mac_address(mac);
	if (ret != 0) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s: call %s return %d!\n", __func__,
			 "quorlan_netdev_set_mac_address", ret);
		return ret;
	}
	/* In mode 1 the address is still set, but no start message follows. */
	if (zelk_mode != 1) {
		memset(start, 0, sizeof(start));
		quorlan_user_send(zelk_role == 0 ? QUORLAN_USER_START_AP : QUORLAN_USER_START_STA, start,
				  sizeof(start));
	}
	return 0;
}

int quorlan_user_conn_sts(uint32_t opcode, const uint8_t *payload, uint16_t len)
{
	uint16_t handle = 0;
	uint8_t status;

	(void)opcode;
	if (len < QUORLAN_USER_CONN_STS_LEN)
		return -EINVAL;
	zelk_get_u16(payload, len, QUORLAN_USER_CONN_STS_HANDLE, &handle);
	status = payload[QUORLAN_USER_CONN_STS_STATUS];
	ZELK_LOG(ZELK_LOG_INFO, "%s: conn status lcid %d, status %d\n", __func__, handle, status);
	if (status == QUORLAN_USER_CONN_STS_CONNECTED) {
		/* Packets carry 12 bits of handle: a wider one would send on another link. */
		if (handle > QUORLAN_ACB_HANDLE_MAX) {
			ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ERROR %s: bad handle 0x%x\n", __func__, handle);
			return -EINVAL;
		}
		quorlan_netdev_switch(1, handle);
	} else {
		/* Every status other than connected lands here, and its handle is ignored. */
		quorlan_netdev_switch(0, 0);
	}
	/* Comes after the switch, so the device state is already updated; a rejected handle returns
	   earlier and causes neither. */
	quorlan_azelk_sta_event_notify(quorlan_netdev_get(), status);
	return 0;
}
