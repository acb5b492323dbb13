/* Control messages between the user-space bridge and the kernel module
 * quorlan, through /dev/vekquorlan. Every message is a 5-byte header
 * {u32 opcode, little-endian; u8 payload length} and its payload; receivers
 * take the payload length from the transfer size. Encode and decode byte by
 * byte: these are offsets and sizes, not a record to overlay. */
#ifndef ZELK_KMOD_QUORLAN_USER_PROTO_H
#define ZELK_KMOD_QUORLAN_USER_PROTO_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum quorlan_user_opcode {
	QUORLAN_USER_HELLO = 0,     /* bridge to module, no payload */
	QUORLAN_USER_GET_INFO = 1,  /* module to bridge, no payload */
	QUORLAN_USER_INFO = 2,      /* bridge to module: local address */
	QUORLAN_USER_START_AP = 3,  /* module to bridge: start payload */
	QUORLAN_USER_START_STA = 4, /* module to bridge: start payload */
	QUORLAN_USER_CONN_STS = 5,  /* bridge to module: link change */
	QUORLAN_USER_DISCONN = 7,   /* module to bridge: peer to drop */
} quorlan_user_opcode_t;

#define QUORLAN_USER_HDR_LEN 5
#define QUORLAN_USER_OPCODE_OFFSET 0
#define QUORLAN_USER_LENGTH_OFFSET 4
#define QUORLAN_USER_MSG_MAX 50
#define QUORLAN_USER_QUEUE_MAX 50
#define QUORLAN_USER_ADDR_LEN 6

#define QUORLAN_USER_INFO_LEN 6

/* START_AP / START_STA: connect flag, peer address type, peer address. */
#define QUORLAN_USER_START_LEN 8
#define QUORLAN_USER_START_CONNECT 0
#define QUORLAN_USER_START_PEER_TYPE 1
#define QUORLAN_USER_START_PEER_ADDR 2

/* CONN_STS: bytes 7 and 8 are not read. */
#define QUORLAN_USER_CONN_STS_LEN 12
#define QUORLAN_USER_CONN_STS_PEER_TYPE 0
#define QUORLAN_USER_CONN_STS_PEER_ADDR 1
#define QUORLAN_USER_CONN_STS_HANDLE 9
#define QUORLAN_USER_CONN_STS_STATUS 11
#define QUORLAN_USER_CONN_STS_CONNECTED 0

/* DISCONN: peer address type, peer address. */
#define QUORLAN_USER_DISCONN_LEN 7

#ifdef __cplusplus
}
#endif

#endif
