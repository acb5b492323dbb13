/* The store, codec, utility and UUID headers compile as C11 and their
 * functions link from C. */
#include <string.h>

#include "data/bt_util.h"
#include "data/bt_uuid.h"
#include "data/nv_store.h"
#include "data/record_codec.h"

/* Each check returns its own number from 1 to 7, so the exit code names the first one that failed;
   0 means that they held. */
int main(void) {
    if (bgh_register_file_path(NULL) != NV_PATH_INVALID) return 1;
    if (bgh_get_offset(NV_ITEM_SMP_KEYS) != NV_OFFSET_NOT_FOUND) return 2;
    nv_smp_key_store_t *keys = bt_acore_get_smp_keys_global();
    if (keys == NULL || sizeof(keys->slot[0]) != 79) return 3;

    uint32_t v = 0x11223344u;
    uint8_t bytes[4];
    /* Byte order 1 puts the most significant byte first. */
    if (encode_new(bytes, &v, 3, 1) != 4 || bytes[0] != 0x11) return 4;

    char text[8];
    if (bt_util_u64toa(0, 42, text, sizeof text) != 2 || strcmp(text, "42") != 0) return 5;

    bt_uuid_t u;
    memset(&u, 0, sizeof u);
    bts_data_to_uuid_len2(0x180D, &u);
    /* The high byte 0x18 of the 16-bit UUID is expected first. */
    if (!bts_uuid_is_valid(&u) || u.uuid[0] != 0x18) return 6;
    return calc_crc16((const uint8_t *)"123456789", 9) == 0x31C3 ? 0 : 7;
}
