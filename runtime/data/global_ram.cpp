// The names the layers call for allocation, buffers and list nodes.
#include "data/global_ram.h"

#include <cstring>

#include "data/bt_list.h"
#include "os/btos.h"

extern "C" {

osal_mutex *g_localinfo_lock = nullptr;

void *mem_news(uint32_t size) { return btos_new(size); }
void mem_frees(void *p) { btos_free(p); }

void *new0fun_(uint32_t size) {
    void *p = btos_new(size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}
void *new0fun(uint32_t size) { return new0fun_(size); }

buff_t *buff_new_func(uint16_t capacity, uint16_t headroom) { return _buff_new(capacity, headroom); }
buff_t *buff_new_s_func(uint16_t capacity, uint16_t headroom) { return _buff_new_s(capacity, headroom); }

buff_t *pri_buf_new_func(uint16_t capacity, uint16_t headroom, uint8_t kind) {
    buff_t *b = _buff_new(capacity, headroom);
    // The kind is the first byte after the header; a buffer of capacity 0 has
    // no such byte.
    if (b != nullptr && capacity != 0) *buff_kind(b) = kind;
    return b;
}

void buff_free_func(buff_t *buff) { btos_free(buff); }

void *list_node_new_func(uint32_t size) { return _list_node_new(size); }
void *list_s_node_new_func(uint32_t size) { return _list_s_node_new(size); }

void bth_stack_chr_err(uint32_t a, uint32_t b) {
    (void)a;
    (void)b;
}

int is_bth_with_smart_wear(void) {
#if defined(BT_ANDROID_BUILD)
    return 0;
#else
    return 1;
#endif
}

void enter_local_info_lock(void) { enter_critical(g_localinfo_lock); }
void leave_local_info_lock(void) { leave_critical(g_localinfo_lock); }

}  // extern "C"
