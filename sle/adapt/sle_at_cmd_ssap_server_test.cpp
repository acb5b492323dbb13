// The printing SSAP server set of the SLE AT server.
#include "sle_at_cmd_ssap_server_test.h"

#include <cstdio>

#include "data/bt_uuid.h"
#include "sle_sample_print.h"

extern "C" {

// Nine callbacks turn SSAP server events into "[AT]" lines on standard output, and the
// registration function at the end puts them into one table and hands it to the service layer.
// They share no data, so their order matters only in that nothing arrives before registration. The
// callbacks that read a request or info structure return before printing when its pointer is null.
// They only report: need_rsp and need_authorize are printed, but no response is sent from here.
void sle_at_cmd_ssaps_add_service_callback(uint8_t server_id, const bt_uuid_t *uuid, uint16_t handle,
                                           uint32_t status) {
    // The narrow ids and handles promote to int by themselves; the 32-bit status needs the cast to
    // match %d.
    printf("[AT] ssaps add service cb server_id(%d) handle(%d) status(%d).\n", server_id, handle,
           static_cast<int>(status));
    btsrv_print_uuid(uuid);
}

void sle_at_cmd_ssaps_add_property_callback(uint8_t server_id, const bt_uuid_t *uuid, uint16_t service_handle,
                                            uint16_t handle, uint32_t status) {
    printf("[AT] ssaps add property cb server_id(%d) service_handle(%d) handle(%d) status(%d).\n", server_id,
           service_handle, handle, static_cast<int>(status));
    btsrv_print_uuid(uuid);
}

// No handle of the descriptor itself arrives, so the line identifies it by its service and
// property handles and the UUID printed after it.
void sle_at_cmd_ssaps_add_descriptor_callback(uint8_t server_id, const bt_uuid_t *uuid, uint16_t service_handle,
                                              uint16_t property_handle, uint32_t status) {
    printf("[AT] ssaps add descriptor cb server_id(%d) service_handle(%d) property_handle(%d) status(%d).\n",
           server_id, service_handle, property_handle, static_cast<int>(status));
    btsrv_print_uuid(uuid);
}

void sle_at_cmd_ssaps_start_service_callback(uint8_t server_id, uint16_t handle, uint32_t status) {
    printf("[AT] ssaps start service cb server_id(%d) handle(%d) status(%d).\n", server_id, handle,
           static_cast<int>(status));
}

void sle_at_cmd_ssaps_delete_all_service_callback(uint8_t server_id, uint32_t status) {
    printf("[AT] ssaps delete all service cb server_id(%d) status(%d).\n", server_id, static_cast<int>(status));
}

void sle_at_cmd_ssaps_read_request_callback(uint8_t server_id, uint16_t conn_id, const ssaps_req_read_t *request,
                                            uint32_t status) {
    // A null request drops the whole event, its status included, because the lines below read the
    // structure.
    if (request == nullptr) {
        return;
    }
    printf("[AT] ssaps read request cb server_id(%d) conn id(%d) handle(%d) status(%d).\n", server_id, conn_id,
           request->handle, static_cast<int>(status));
    printf("[AT] ssaps read request cb request_id(%d) type(%d) need_rsp(%d) need_authorize(%d).\n",
           request->request_id, request->type, request->need_rsp, request->need_authorize);
}

void sle_at_cmd_ssaps_read_by_uuid_request_callback(uint8_t server_id, uint16_t conn_id,
                                                    const ssaps_req_read_by_uuid_t *request, uint32_t status) {
    if (request == nullptr) {
        return;
    }
    // The handle range is printed as four hex digits, so handle 1 appears as 0x0001; the run of
    // spaces is part of the output.
    printf("[AT] ssaps read by uuid cb server_id(%d) conn id(%d)         begin handle(0x%04x) end handle (0x%04x) "
           "status(%d).\n",
           server_id, conn_id, request->start_handle, request->end_handle, static_cast<int>(status));
    printf("[AT] ssaps read by uuid cb request_id(%d) type(%d) need_rsp(%d) need_authorize(%d).\n",
           request->request_id, request->type, request->need_rsp, request->need_authorize);
    // The UUID line is put together first and printed in one call.
    char line[64 + sizeof(request->uuid.uuid) * 3];
    // n is the offset of the next write. With length 2 the head takes 38 characters, two bytes
    // bring n to 44, and the line end makes 46.
    int n = snprintf(line, sizeof(line), "[AT] ssaps read by uuid cb uuid len(%d)", request->uuid.len);
    // A length beyond the UUID array shows no bytes at all, which keeps the loop inside the array;
    // the head still prints the length as received.
    const uint8_t shown = request->uuid.len <= sizeof(request->uuid.uuid) ? request->uuid.len : 0;
    for (uint8_t i = 0; i < shown && n > 0; i++) {
        // Each byte takes three characters, a space and two hex digits, matching the three per
        // array byte reserved in line.
        n += snprintf(line + n, sizeof(line) - static_cast<size_t>(n), " %02x", request->uuid.uuid[i]);
    }
    if (n > 0) {
        (void)snprintf(line + n, sizeof(line) - static_cast<size_t>(n), "\r\n");
    }
    fputs(line, stdout);
}

void sle_at_cmd_ssaps_write_request_callback(uint8_t server_id, uint16_t conn_id, const ssaps_req_write_t *request,
                                             uint32_t status) {
    if (request == nullptr) {
        return;
    }
    printf("[AT] ssaps write request cb server_id(%d) conn id(%d) handle(%d) status(%d).\n", server_id, conn_id,
           request->handle, static_cast<int>(status));
    printf("[AT] ssaps write request cb request_id(%d) type(%d) need_rsp(%d) need_authorize(%d).\n",
           request->request_id, request->type, request->need_rsp, request->need_authorize);
    printf("[AT] ssaps write request cb data len(%d).\n", request->length);
    // A null value is passed with length 0, so the block printer has no bytes to read, while the
    // line above still shows the reported length.
    sle_sample::print_data_block(request->value, request->value != nullptr ? request->length : 0);
}

// The server id is left unnamed and is not printed. Status is in hex here, unlike the decimal of
// the other callbacks: 16 appears as 10.
void sle_at_cmd_ssaps_mtu_changed_callback(uint8_t, uint16_t conn_id, const ssap_mtu_info_t *info, uint32_t status) {
    if (info == nullptr) {
        return;
    }
    printf("[AT] ssaps mtu change cb data conn_id(%d),  mtu size:%d, version:%d, status:%x.\n", conn_id,
           static_cast<int>(info->mtu_size), info->version, status);
}

uint32_t sle_at_cmd_ssaps_register_cbks(void) {
    printf("[AT] ssaps register cbks.\n");
    // Zero initialisation leaves any slot not assigned below null.
    ssaps_callbacks_t cbks = {};
    cbks.add_service_cb = sle_at_cmd_ssaps_add_service_callback;
    cbks.add_property_cb = sle_at_cmd_ssaps_add_property_callback;
    cbks.add_descriptor_cb = sle_at_cmd_ssaps_add_descriptor_callback;
    cbks.start_service_cb = sle_at_cmd_ssaps_start_service_callback;
    cbks.delete_all_service_cb = sle_at_cmd_ssaps_delete_all_service_callback;
    cbks.read_request_cb = sle_at_cmd_ssaps_read_request_callback;
    cbks.read_by_uuid_request_cb = sle_at_cmd_ssaps_read_by_uuid_request_callback;
    cbks.write_request_cb = sle_at_cmd_ssaps_write_request_callback;
    cbks.mtu_changed_cb = sle_at_cmd_ssaps_mtu_changed_callback;
    return ssaps_register_callbacks(&cbks);
}

}  // extern "C"
