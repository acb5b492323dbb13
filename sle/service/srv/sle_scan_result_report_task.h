/* The seek-result task: seek results reach the application's seek_result_cb
 * through a queue and a thread of their own, "SLE_SCAN_MSG" (512 messages of
 * one btsrv_msg_t each) and the task that names itself "sle_seek_result",
 * instead of the service task. Both are made once per process and live as
 * long as it does.
 *
 * The unit is a link-time choice: the builds that carry it link its object
 * directly; the shared library leaves it out, and the announce/seek service
 * (reaching these functions through weak references) then posts results to
 * the service task. Service-layer internal. */
#ifndef SLE_SCAN_RESULT_REPORT_TASK_H
#define SLE_SCAN_RESULT_REPORT_TASK_H

#include <stdint.h>

#include "sched/btsrv_task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLE_SCAN_MSG_QUEUE_DEPTH 512u

/* Makes the queue and the task; runs once per process once it succeeds (a
 * failed call leaves the next one to try again). The transport adapter calls
 * it on the first init of the process. */
void btsrv_sle_scan_result_report_task_init(void);
/* The one callback the task calls with each message (null: messages are
 * dropped, and a seek result in one is freed). Any thread. */
void btsrv_sle_scan_result_report_callback_reg(btsrv_msg_handler_t callback);
/* Pushes the message {msg_id, type, p0, p1, p2} without waiting: 0,
 * BTSRV_MSG_NOT_REGISTERED for an id of 23 or more, or the queue's error (-1
 * as a u32 when it is full). */
uint32_t btsrv_send_sle_scan_result_msg(uint32_t msg_id, uint32_t type, uintptr_t p0, uintptr_t p1, uintptr_t p2);

#ifdef __cplusplus
}
#endif

#endif
