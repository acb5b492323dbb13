/* The module's public headers compile as C11 and hold their sizes. */
#include "quorlan_azelk.h"
#include "quorlan_user_proto.h"
#include "sle_hci_zelk.h"

/* A target whose function pointers are not 4 bytes passes these two assertions whatever the size
   of the tables. */
_Static_assert(sizeof(void (*)(void)) != 4 || sizeof(azelk_ops_t) == 28, "32-bit callback table");
_Static_assert(sizeof(void (*)(void)) != 4 || sizeof(sle_ops_t) == 24, "32-bit operations table");
_Static_assert(QUORLAN_USER_HDR_LEN + QUORLAN_USER_CONN_STS_LEN <= QUORLAN_USER_MSG_MAX, "messages fit");

int main(void)
{
	quorlan_peer_info_t peer = { { 0 }, 0, { 0 } };
	sle_ops_t ops = { 0 };
	quorlan_user_opcode_t op = QUORLAN_USER_DISCONN;

	/* An exit status of 0 means that the four checks held; one false term gives 1. */
	return (sizeof(peer) == 13 && ops.azelk_sle_quit == 0 && op == 7 && OSAL_GFP_ATOMIC == 2) ? 0 : 1;
}
