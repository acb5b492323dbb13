/* The test device "/dev/sle_hci_sim" of the stand-in SLE HCI driver, shared
 * by the module and the test programs that drive it.
 * - ioctl SLE_HCI_SIM_IOC_INJECT: runs the receive hook on one packet from
 *   the "controller", in the caller's process context or (softirq != 0) from
 *   a tasklet; the call waits for it. Returns the hook's 0 or 1; 0 without hook.
 * - read: the oldest packet the module sent, never blocking; 0 when none,
 *   -EMSGSIZE (the packet stays) when the buffer is smaller than it.
 * - ioctl SLE_HCI_SIM_IOC_AUTO_COMPLETE (argument 0 or 1): when on, each ACB
 *   packet sent is answered with a completed-packets event for its handle,
 *   count 1, from a work item after the send has returned.
 * - ioctl SLE_HCI_SIM_IOC_COUNTERS: the counters below. */
#ifndef TESTS_SIM_KMOD_SLE_HCI_SIM_DEV_H
#define TESTS_SIM_KMOD_SLE_HCI_SIM_DEV_H

#include <linux/ioctl.h>
#include <linux/types.h>

#define SLE_HCI_SIM_PACKET_MAX 2064

struct sle_hci_sim_inject {
	__u32 softirq;
	__u16 length;
	__u8 packet[SLE_HCI_SIM_PACKET_MAX];
};

struct sle_hci_sim_counters {
	__s32 live_allocations; /* OS-layer blocks still allocated */
	__u32 hook_installed;
	__u32 captured; /* packets sent by the module since load */
	__u32 dropped;  /* of those, lost to a full capture ring */
};

#define SLE_HCI_SIM_IOC_INJECT _IOW('z', 1, struct sle_hci_sim_inject)
#define SLE_HCI_SIM_IOC_AUTO_COMPLETE _IO('z', 2)
#define SLE_HCI_SIM_IOC_COUNTERS _IOR('z', 3, struct sle_hci_sim_counters)

#endif
