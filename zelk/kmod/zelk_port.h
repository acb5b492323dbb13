/* The one place where the module's core meets its world: the Linux kernel, or
 * a user-space test program. The core includes no other kernel or libc header.
 * Only this header looks at __KERNEL__. */
#ifndef ZELK_KMOD_ZELK_PORT_H
#define ZELK_KMOD_ZELK_PORT_H

#ifdef __KERNEL__
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/string.h>
#include <linux/types.h>
#else
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels: printk levels in the kernel, the same numbers for the sink. */
#ifdef __KERNEL__
#define ZELK_LOG_ERROR KERN_ERR
#define ZELK_LOG_WARNING KERN_WARNING
#define ZELK_LOG_NOTICE KERN_NOTICE
#define ZELK_LOG_INFO KERN_INFO
#define ZELK_LOG_DEBUG KERN_DEBUG
#define ZELK_LOG(level, fmt, ...) printk(level fmt, ##__VA_ARGS__)
/* Lines a peer can trigger at will: rate-limited, same text. */
#define ZELK_LOG_RL(level, fmt, ...) printk_ratelimited(level fmt, ##__VA_ARGS__)
#else
#define ZELK_LOG_ERROR 3
#define ZELK_LOG_WARNING 4
#define ZELK_LOG_NOTICE 5
#define ZELK_LOG_INFO 6
#define ZELK_LOG_DEBUG 7
/* The recording sink of the test program. */
void zelk_port_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define ZELK_LOG(level, fmt, ...) zelk_port_log(level, fmt, ##__VA_ARGS__)
#define ZELK_LOG_RL(level, fmt, ...) zelk_port_log(level, fmt, ##__VA_ARGS__)
#endif

/* Little-endian reader and writer over a buffer of known length: each call
 * answers false, and touches nothing, when the field does not fit. */
static inline bool zelk_get_u16(const uint8_t *buf, size_t len, size_t off, uint16_t *out)
{
	if (buf == NULL || off > len || len - off < 2)
		return false;
	*out = (uint16_t)(buf[off] | ((uint16_t)buf[off + 1] << 8));
	return true;
}

static inline bool zelk_get_u32(const uint8_t *buf, size_t len, size_t off, uint32_t *out)
{
	if (buf == NULL || off > len || len - off < 4)
		return false;
	*out = (uint32_t)buf[off] | ((uint32_t)buf[off + 1] << 8) | ((uint32_t)buf[off + 2] << 16) |
	       ((uint32_t)buf[off + 3] << 24);
	return true;
}

static inline bool zelk_put_u16(uint8_t *buf, size_t len, size_t off, uint16_t v)
{
	if (buf == NULL || off > len || len - off < 2)
		return false;
	buf[off] = (uint8_t)(v & 0xFF);
	buf[off + 1] = (uint8_t)(v >> 8);
	return true;
}

static inline bool zelk_put_u32(uint8_t *buf, size_t len, size_t off, uint32_t v)
{
	if (buf == NULL || off > len || len - off < 4)
		return false;
	buf[off] = (uint8_t)(v & 0xFF);
	buf[off + 1] = (uint8_t)((v >> 8) & 0xFF);
	buf[off + 2] = (uint8_t)((v >> 16) & 0xFF);
	buf[off + 3] = (uint8_t)(v >> 24);
	return true;
}

/* The read side of the other module's hook table: SRCU in the kernel, a
 * mutex in the test program. Slot calls run between enter and leave; wait
 * returns once no reader that started before it is left. */
int zelk_port_ops_read_enter(void);
void zelk_port_ops_read_leave(int cookie);
void zelk_port_ops_wait_readers(void);

#ifdef __cplusplus
}
#endif

#endif
