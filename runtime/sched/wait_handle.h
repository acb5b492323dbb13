/* Wait handles: the rendezvous between an API thread that blocks and the
 * scheduler-side handler that completes its request.
 *
 * The API thread creates a handle keyed by (id, key), posts its request and
 * waits; the handler activates the handle by the same (id, key), optionally
 * copying a result into the creator's buffer. Results of the waits: 0 the
 * handle is not registered, 1 activated, 2 timed out. */
#ifndef RUNTIME_WAIT_HANDLE_H
#define RUNTIME_WAIT_HANDLE_H

#include <stdint.h>

#include "os/osal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WAIT_HANDLE_CREATED 0
#define WAIT_HANDLE_WAITING 1
#define WAIT_HANDLE_ACTIVATED (-1)
#define WAIT_HANDLE_TIMED_OUT (-2)

typedef struct {
    osal_semaphore sem;
    uint8_t *key; /* own copy; null when key_len is 0 */
    void *result; /* creator's result buffer; may be null */
    uint16_t id;
    uint8_t key_len;
    int8_t state; /* WAIT_HANDLE_* */
} wait_handle_t;

void init_handle(void);
/* Null when (id, key) is already registered or the handle cannot be made. */
wait_handle_t *create_handle(uint16_t id, uint8_t key_len, const uint8_t *key, void *result);
uint8_t bth_wait_handle(wait_handle_t *handle);
uint8_t wait_handle2(wait_handle_t *handle, uint32_t ms);
uint8_t wait_handle_ex(wait_handle_t *handle);
/* 0 no such handle; -1 activated before the wait; 1 the waiter was woken. */
int8_t activate_handle(uint16_t id, uint8_t key_len, const uint8_t *key, uint8_t result_len, const void *result);
int8_t act_handle3(wait_handle_t *handle, uint8_t timed_out);
int8_t fast_act_handle(wait_handle_t *handle, uint8_t timed_out, uint8_t result_len, const void *result);
/* Callback of the "WaitTO" timer. */
void to_expire(void *handle);
uint8_t delete_handle(wait_handle_t *handle);
wait_handle_t *find_handle(uint16_t id, uint8_t key_len, const uint8_t *key);
/* Caller holds the registry mutex. */
uint8_t find_hdl(const wait_handle_t *handle);
/* Releases every blocked waiter; handles nobody waits on are marked
 * activated and left to their creators. */
void cleanup_handle(void);
void done_handle(void);

#ifdef __cplusplus
}
#endif

#endif
