/* The test device "/dev/azelk_sim" of the stand-in of the other module,
 * shared by the module and the test programs.
 * - read: the oldest recorded call of slots 3, 4 and 6 (one record a read,
 *   never blocking); 0 when none, -EINVAL for a buffer smaller than a record.
 * - ioctl AZELK_SIM_IOC_OP: runs one of the six operations quorlan gave at
 *   registration and returns its result and output. */
#ifndef TESTS_SIM_KMOD_AZELK_SIM_DEV_H
#define TESTS_SIM_KMOD_AZELK_SIM_DEV_H

#include <linux/ioctl.h>
#include <linux/types.h>

enum azelk_sim_slot {
	AZELK_SIM_SWITCH_LINK_REQ = 3,
	AZELK_SIM_SWITCH_LINK_ACK = 4,
	AZELK_SIM_STA_EVENT_NOTIFY = 6,
};

struct azelk_sim_call {
	__u8 slot;
	__u8 value;    /* switch type (slots 3, 4) or status (slot 6) */
	__u8 peer[13]; /* the peer record (slots 4, 6) */
	char dev_name[16]; /* the device's name (slot 6) */
};

enum azelk_sim_operation {
	AZELK_SIM_GET_DUTY = 0,
	AZELK_SIM_GET_INFO = 1,
	AZELK_SIM_SET_INFO = 2, /* arg: local address[6], peer type, peer address[6] */
	AZELK_SIM_SWITCH_LINK_RESP = 3, /* arg[0]: type */
	AZELK_SIM_KEEPALIVE_EVENT_REPLY = 4, /* arg[0]: type */
	AZELK_SIM_QUIT = 5, /* arg[0]: reason */
};

struct azelk_sim_op {
	__u32 operation;
	__u8 arg[13];
	__u8 out[7]; /* get_duty: out[0]; get_info: 7 bytes */
	__s32 result;
};

#define AZELK_SIM_IOC_OP _IOWR('y', 1, struct azelk_sim_op)

#endif
