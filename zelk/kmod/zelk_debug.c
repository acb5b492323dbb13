/* The proc file /proc/zelk/sle_ctrl: any write asks the bridge to drop the link. */
#include <linux/fs.h>
#include <linux/printk.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>

#include "zelk_compat.h"
#include "quorlan_glue.h"

/* Offers a proc file whose write handler logs the written bytes as a hex dump and then requests a
   disconnect. The content does not matter, only that the write is accepted and copied.
   zelk_debug_init creates the directory before the file, and zelk_debug_exit removes them in
   reverse. */
#define ZELK_DEBUG_SCRATCH_LEN 4004

static struct proc_dir_entry *g_zelk_proc_dir;
static struct proc_dir_entry *g_zelk_proc_file;

static int tm_debug_open_proc(struct inode *inode, struct file *file)
{
	(void)inode;
	file->private_data = osal_kmalloc_vq08(ZELK_DEBUG_SCRATCH_LEN, OSAL_GFP_PROCESS);
	return file->private_data != NULL ? 0 : -ENOMEM;
}

static int tm_debug_release_proc(struct inode *inode, struct file *file)
{
	(void)inode;
	ZELK_LOG(ZELK_LOG_INFO, "proc file released.....\n");
	osal_kfree_vq08(file->private_data);
	file->private_data = NULL;
	return 0;
}

static ssize_t tm_debug_read_proc(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	(void)file;
	(void)buf;
	(void)count;
	(void)ppos;
	/* Zero means end of file, so a reader gets nothing. */
	return 0;
}

static ssize_t tm_debug_write_proc(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	size_t n = min_t(size_t, count, ZELK_DEBUG_SCRATCH_LEN);
	uint8_t *data;

	(void)file;
	ZELK_LOG(ZELK_LOG_INFO, "%s: send %d data to tm, of = %lld.\n", __func__, (int)count, (long long)*ppos);
	if (count == 0 || *ppos >= 1)
		return -EFAULT;
	/* At most the scratch size: a user cannot make the kernel allocate at will. */
	data = osal_kmalloc_vq08(n, OSAL_GFP_PROCESS);
	if (data == NULL)
		return -ENOMEM;
	/* copy_from_user returns the number of bytes left uncopied, so even a partial copy fails here,
	   before the link is touched. */
	if (copy_from_user(data, buf, n) != 0) {
		osal_kfree_vq08(data);
		return -EFAULT;
	}
	print_hex_dump(KERN_INFO, "", DUMP_PREFIX_OFFSET, 16, 1, data, n, false);
	osal_kfree_vq08(data);
	quorlan_azelk_send_disconn();
	*ppos = (loff_t)count;
	/* Reports the full count even when the dump was cut: a 5000-byte write logs 4004 bytes and
	   returns 5000, so the caller does not send the rest as a second write. */
	return (ssize_t)count;
}

ZELK_PROC_OPS(g_zelk_proc_ops, tm_debug_open_proc, tm_debug_release_proc, tm_debug_read_proc, tm_debug_write_proc);

int zelk_debug_init(void)
{
	g_zelk_proc_dir = proc_mkdir("zelk", NULL);
	if (g_zelk_proc_dir == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ZELK proc mkdir failed!");
		return -ENOMEM;
	}
	/* Root only: a write tears the link down. */
	g_zelk_proc_file = proc_create("sle_ctrl", 0600, g_zelk_proc_dir, &g_zelk_proc_ops);
	return g_zelk_proc_file != NULL ? 0 : -ENOMEM;
}

void zelk_debug_exit(void)
{
	/* proc_remove ignores NULL, so this also works after an init that failed halfway. The file
	   goes first because removing the directory would take it along and leave its pointer stale. */
	proc_remove(g_zelk_proc_file);
	g_zelk_proc_file = NULL;
	proc_remove(g_zelk_proc_dir);
	g_zelk_proc_dir = NULL;
}
