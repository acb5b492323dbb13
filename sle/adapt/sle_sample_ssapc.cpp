// The service-layer SSAP client sample: its printers and request wrappers.
#include "sle_sample_ssapc.h"

#include <cstdio>

#include "sle_sample_print.h"

namespace {

constexpr uint8_t kUuid16 = 2;
constexpr uint8_t kUuid128 = 16;
// A 16-bit SLE UUID is the SLE base with its two bytes in bytes 14 and 15.
constexpr int kUuid16At = 14;

// A UUID as one line of its two bytes or as sixteen lines, with the
// sample's prefix; other lengths print nothing.
void print_uuid(const bt_uuid_t &uuid, const char *two, const char *each) {
    // Both strings are used as printf formats: two must take two byte values, each must take an
    // index and then a byte. A length of 2 with 0x06 and 0x0a in bytes 14 and 15 prints one line
    // ending in [0x06][0x0a]; bytes 0 to 13 are not shown.
    if (uuid.len == kUuid16) {
        printf(two, uuid.uuid[kUuid16At], uuid.uuid[kUuid16At + 1]);
    } else if (uuid.len == kUuid128) {
        for (int i = 0; i < kUuid128; i++) {
            printf(each, i, uuid.uuid[i]);
        }
    }
}

// Shared by the notification and indication callbacks, which differ only in the word passed as
// kind. A null value prints nothing, not even the status.
void print_value(const char *kind, uint16_t conn_id, const ssapc_handle_value_t *value, uint32_t status) {
    if (value == nullptr) {
        return;
    }
    printf("[ssap client] %s info cbk client %d,handle:%d, type:%x, status:%x\n", kind, conn_id, value->handle,
           value->type, status);
    // An empty value still prints its two rulers with nothing between them, so an empty
    // notification stays visible in the output.
    sle_sample::print_data_block(value->data, value->data_len);
}

}  // namespace

extern "C" {

void sle_sample_ssapc_find_structure_cbk(uint8_t client_id, uint16_t conn_id, ssapc_find_service_result_t *service,
                                         uint32_t status) {
    // The status line comes before the null check, so a search that ends without a service still
    // leaves its status in the output.
    printf("[ssap client] find structure cbk client: %d conn_id:%d status: 0x%x \n", client_id, conn_id, status);
    if (service == nullptr) {
        return;
    }
    // The raw length is printed here because print_uuid stays silent for lengths other than 2 and
    // 16; this line is then the sole trace of such a UUID.
    printf("[ssap client] find structure structure start_hdl:[0x%02x], end_hdl:[0x%02x], uuid len:%d\r\n",
           service->start_hdl, service->end_hdl, service->uuid.len);
    print_uuid(service->uuid, "[ssap client] structure uuid:[0x%02x][0x%02x]\r\n",
               "[ssap client] structure uuid[%d]:[0x%02x]\r\n");
}

void sle_sample_ssapc_find_property_cbk(uint8_t client_id, uint16_t conn_id, ssapc_find_property_result_t *property,
                                        uint32_t status) {
    // As in the structure callback, ids and status are printed first and the details only when
    // there is a property to read.
    printf("[ssap client] find property cbk client: %d conn_id:%d status: 0x%x \n", client_id, conn_id, status);
    if (property == nullptr) {
        return;
    }
    printf("[ssap client] find property hdl:[0x%02x]\r\n", property->handle);
    print_uuid(property->uuid, "[ssap client] uuid:[0x%02x][0x%02x]\r\n", "[ssap client] uuid[%d]:[0x%02x]\r\n");
    // descriptors_type must hold at least descriptors_count entries, since the count is the loop's
    // only bound. A count of 0 prints no descriptor line.
    for (uint8_t i = 0; i < property->descriptors_count; i++) {
        printf("[ssap client] descriptors[%d]: type = 0x%02x\r\n", i, property->descriptors_type[i]);
    }
}

void sle_sample_ssapc_find_structure_complete_cbk(uint8_t client_id, uint16_t conn_id,
                                                  ssapc_find_structure_result_t *result, uint32_t status) {
    // A missing result is printed as type 0, so the line alone does not tell it from a result
    // whose type really is 0; the status has to be read with it.
    printf("[ssap client] find structure complete cbk client: %d conn_id:%d status:0x%x, type:%d\n", client_id,
           conn_id, status, result != nullptr ? result->type : 0);
}

void sle_sample_ssapc_read_cfm_cbk(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                   uint32_t status) {
    // Handle and length share one line with the status, so without a value the callback returns
    // before printing anything, unlike the two find callbacks above.
    if (value == nullptr) {
        return;
    }
    printf("[ssap client] read cfm cbk client: %d conn_id:%d status: 0x%x. handle:0x%x data len: %d\n", client_id,
           conn_id, status, value->handle, value->data_len);
    // An empty read skips the data block altogether, rulers included; the line above already
    // reports data len 0. The write confirmation and print_value have no such test and print the
    // bare rulers.
    if (value->data_len != 0) {
        sle_sample::print_data_block(value->data, value->data_len);
    }
}

void sle_sample_ssapc_read_by_uuid_complete_cbk(uint8_t client_id, uint16_t conn_id,
                                                ssapc_read_by_uuid_cmp_result_t *result, uint32_t status) {
    // The status is printed together with the result's type, so a null result leaves no output.
    if (result == nullptr) {
        return;
    }
    printf("[ssap client] read by uuid complete cbk client: %d conn_id:%d status: 0x%x. type:0x%x\n", client_id,
           conn_id, status, result->type);
    printf("[ssap client] read by uuid complete cbk start_hdl:[0x%02x], end_hdl:[0x%02x], uuid len:%d\r\n",
           result->start_hdl, result->end_hdl, result->uuid.len);
    // Uses the same two formats as the property callback, so a 16-byte UUID gives sixteen numbered
    // lines here as well.
    print_uuid(result->uuid, "[ssap client] uuid:[0x%02x][0x%02x]\r\n", "[ssap client] uuid[%d]:[0x%02x]\r\n");
}

void sle_sample_ssapc_write_cfm_cbk(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                    uint32_t status) {
    if (value == nullptr) {
        return;
    }
    printf("[ssap client] write cfm cbk client: %d conn_id:%d status: 0x%x. handle:0x%x\n", client_id, conn_id,
           status, value->handle);
    // The block is printed whatever the length; when data_len is 0 only the rulers appear, and
    // data may then be null.
    sle_sample::print_data_block(value->data, value->data_len);
}

void sle_sample_ssapc_exchange_info_cbk(uint8_t client_id, uint16_t conn_id, ssap_mtu_info_t *info,
                                        uint32_t status) {
    if (info == nullptr) {
        return;
    }
    // The cast gives %d the int it expects whatever the width of mtu_size; a wider integer passed
    // through the variable arguments would not match the format.
    printf("[ssap client] exchange info cbk client %d, conn id:%d mtu_size:%d, version:0x%x, status:0x%x\n",
           client_id, conn_id, static_cast<int>(info->mtu_size), info->version, status);
}

void sle_sample_ssapc_notification_cbk(uint8_t, uint16_t conn_id, ssapc_handle_value_t *value, uint32_t status) {
    // The client id is left unnamed because print_value has no parameter for it.
    print_value("notification", conn_id, value, status);
}

void sle_sample_ssapc_indication_cb(uint8_t, uint16_t conn_id, ssapc_handle_value_t *value, uint32_t status) {
    print_value("indication", conn_id, value, status);
}

uint32_t sle_sample_ssapc_register_cbk(void) {
    printf("[ssap client] client register cbk\r\n");
    // Zero initialisation leaves every callback member not assigned below null, so a member added
    // to the structure later starts out null and not as stack garbage.
    ssapc_callbacks_t cbks = {};
    cbks.find_structure_cb = sle_sample_ssapc_find_structure_cbk;
    cbks.find_property_cb = sle_sample_ssapc_find_property_cbk;
    cbks.find_structure_cmp_cb = sle_sample_ssapc_find_structure_complete_cbk;
    cbks.read_cfm_cb = sle_sample_ssapc_read_cfm_cbk;
    cbks.read_by_uuid_cmp_cb = sle_sample_ssapc_read_by_uuid_complete_cbk;
    cbks.write_cfm_cb = sle_sample_ssapc_write_cfm_cbk;
    cbks.exchange_info_cb = sle_sample_ssapc_exchange_info_cbk;
    cbks.notification_cb = sle_sample_ssapc_notification_cbk;
    cbks.indication_cb = sle_sample_ssapc_indication_cb;
    // The registration's own status goes back to the caller; unlike the request wrappers below,
    // nothing is printed when it fails.
    return ssapc_register_callbacks(&cbks);
}

uint32_t sle_sample_ssapc_register(const bt_uuid_t *app_uuid) {
    uint8_t client_id = 0;
    return ssapc_register_client(app_uuid, &client_id);
}

uint32_t sle_sample_ssapc_unregister(uint8_t client_id) { return ssapc_unregister_client(client_id); }

void sle_sample_ssapc_find_structure(uint8_t client_id, uint16_t conn_id, const ssapc_find_structure_param_t *param) {
    // The wrapper returns void, so a failed start is known only from the printed code and the
    // calling code cannot react to it. Zero counts as success and prints nothing.
    uint32_t ret = ssapc_find_structure(client_id, conn_id, param);
    if (ret != 0) {
        printf("[ssap client] find structure error, ret:0x%x\r\n", ret);
    }
}

void sle_sample_ssapc_read_req(uint8_t client_id, uint16_t conn_id, uint16_t handle, uint8_t type) {
    // The nonzero code printed below concerns the issuing of the request; the value that was read
    // is printed by the read confirmation callback.
    uint32_t ret = ssapc_read_req(client_id, conn_id, handle, type);
    if (ret != 0) {
        printf("[ssap client] read req error, ret:0x%x\r\n", ret);
    }
}

void sle_sample_ssapc_write_req(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param) {
    // param is handed on unchecked. As with the other requests, an error is printed and not
    // returned.
    uint32_t ret = ssapc_write_req(client_id, conn_id, param);
    if (ret != 0) {
        printf("[ssap client] write req error, ret:0x%x\r\n", ret);
    }
}

void sle_sample_ssapc_write_cmd_req(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param) {
    // Takes the same parameter structure as the write request but goes through ssapc_write_cmd;
    // the different error text tells the two apart in the output.
    uint32_t ret = ssapc_write_cmd(client_id, conn_id, param);
    if (ret != 0) {
        printf("[ssap client] write cmd req error, ret:0x%x\r\n", ret);
    }
}

}  // extern "C"
