// The SSAP server table: one server per program, built by commands, its
// notifications, answers and MTU, and the printing server set.
#include <cstdio>

#include "os/bt_log.h"
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"
#include "sle_at_cmd_ssap_server_test.h"
#include "sle_ssap_server.h"

extern "C" {
// The one piece of state the server commands share. SSAPSADDSRV stores the id here, and the later
// commands that act on a server pass it on, so that command has to come first; until then they use
// id 0. A second registration overwrites the id, after which these commands address the new
// server.
uint8_t g_at_ssaps_server_id = 0;
}

namespace sle_at {
namespace {

constexpr uint16_t kUuidTextMax = 34;
constexpr uint16_t kValueTextMax = 65535;

// On a platform with eight-byte pointers there are four bytes of padding between the mask and the
// pointer, which is why the row below takes its position from offsetof.
struct UuidArgs {
    uint32_t mask;
    const char *uuid;
};

const at_para_syntax_t sle_at_ssaps_add_srv_syntax[1] = {
    string_row(offsetof(UuidArgs, uuid), kUuidTextMax, true),
};

// Converts the UUID before anything is registered, so bad text leaves the stored server id as it
// was. The id printed on success is the one the following commands will use.
uint32_t sle_at_ssaps_register_server(const void *block) {
    const UuidArgs a = read_args<UuidArgs>(block);
    bt_uuid_t uuid = {};
    if (!uuid_from_text(a.uuid, &uuid)) {
        return kServiceFailed;
    }
    // The service writes the new id straight into the shared variable; no local copy is made
    // first.
    uint32_t ret = ssaps_register_server(&uuid, &g_at_ssaps_server_id);
    if (ret != 0) {
        BT_LOGE("ssaps register server fail ret = 0x%x\n", ret);
        return kServiceFailed;
    }
    printf("ssaps register server handle (%d).\n", g_at_ssaps_server_id);
    return kOk;
}

// Ends the server whose id is stored. The line is printed before the call and so appears even if
// the call fails. The stored id is not reset afterwards, so a new SSAPSADDSRV is needed before
// services are added again.
uint32_t sle_at_ssaps_unregister_server() {
    printf("ssaps unregister server handle (%d).\n", g_at_ssaps_server_id);
    uint32_t ret = ssaps_unregister_server(g_at_ssaps_server_id);
    if (ret != 0) {
        BT_LOGE("ssaps unregister server fail ret = 0x%x\r\n", ret);
        return kServiceFailed;
    }
    return kOk;
}

struct ServiceArgs {
    uint32_t mask;
    const char *uuid;
    int32_t primary;
};

// Used by both the plain and the sync command, so a change to a row alters both command lines.
const at_para_syntax_t sle_at_ssaps_add_service_syntax[2] = {
    string_row(offsetof(ServiceArgs, uuid), kUuidTextMax),
    int_row(offsetof(ServiceArgs, primary), 0, 255, true),
};

// Asks for the service without getting a handle back from the call; SSAPSSYNCADDSERV is the
// variant that prints one.
uint32_t sle_at_ssaps_add_service(const void *block) {
    const ServiceArgs a = read_args<ServiceArgs>(block);
    bt_uuid_t uuid = {};
    if (!uuid_from_text(a.uuid, &uuid)) {
        return kServiceFailed;
    }
    // The number becomes a truth value: 0 gives false and anything from 1 to 255 gives true, so 2
    // means the same as 1. The row's limit of 255 matters, since 256 would be cut to 0 by the
    // cast.
    uint32_t ret = ssaps_add_service(g_at_ssaps_server_id, &uuid, static_cast<uint8_t>(a.primary) != 0);
    printf("ssaps add_service ret (%d).\n", as_logged(ret));
    if (ret != 0) {
        BT_LOGE("ssaps add service fail ret = 0x%x\r\n", ret);
        return kServiceFailed;
    }
    return kOk;
}

// Gets the service handle from the call itself and prints it. That number is what the user types
// as the first parameter when adding properties or descriptors and when starting the service.
uint32_t sle_at_ssaps_add_service_sync(const void *block) {
    const ServiceArgs a = read_args<ServiceArgs>(block);
    bt_uuid_t uuid = {};
    if (!uuid_from_text(a.uuid, &uuid)) {
        return kServiceFailed;
    }
    // Starts at zero because the line below prints it whether or not the call succeeded.
    uint16_t handle = 0;
    uint32_t ret =
        ssaps_add_service_sync(g_at_ssaps_server_id, &uuid, static_cast<uint8_t>(a.primary) != 0, &handle);
    printf("ssaps add service sync handle (0x%x), ret:%x.\n", handle, ret);
    if (ret != 0) {
        BT_LOGE("ssaps add service fail ret = 0x%x\r\n", ret);
        return kServiceFailed;
    }
    return kOk;
}

// The service handle comes first and the value last, with its length just before it; the
// descriptor and notification layouts keep the same length-then-value ending.
struct PropertyArgs {
    uint32_t mask;
    int32_t service_handle;
    const char *uuid;
    int32_t permissions;
    int32_t operate_indication;
    int32_t value_len;
    const char *value;
};

// A length of 0 is within range here, unlike in the client's write table, where the length starts
// at 1.
const at_para_syntax_t sle_at_ssaps_add_property_syntax[6] = {
    int_row(offsetof(PropertyArgs, service_handle), 0, 65535),
    string_row(offsetof(PropertyArgs, uuid), kUuidTextMax),
    int_row(offsetof(PropertyArgs, permissions), 0, 65535),
    int_row(offsetof(PropertyArgs, operate_indication), 0, 65535),
    int_row(offsetof(PropertyArgs, value_len), 0, 65535),
    string_row(offsetof(PropertyArgs, value), kValueTextMax, true),
};

// A property record from the arguments, its value in value; 0, or the
// command's result when the UUID or the value does not convert.
uint32_t property_from_args(const PropertyArgs &a, ssaps_property_info_t &info, HeapBytes &value) {
    // Callers pass an uninitialized record, so it has to be cleared before fields are filled;
    // members not set below stay zero.
    info = {};
    // The UUID is checked before the value, so when both are bad the result is kServiceFailed and
    // value is left untouched.
    if (!uuid_from_text(a.uuid, &info.uuid)) {
        return kServiceFailed;
    }
    info.permissions = static_cast<uint16_t>(a.permissions);
    // The field has 32 bits, but the row admits at most 65535, so the upper 16 bits are zero.
    info.operate_indication = static_cast<uint32_t>(a.operate_indication);
    info.value_len = static_cast<uint16_t>(a.value_len);
    if (!data_from_text(a.value, info.value_len, "[Error] ssaps add property fail\n", value)) {
        return kConvertFailed;
    }
    info.value = value.get();
    return kOk;
}

// Lets property_from_args build the record, then adds it to the service named by its handle. The
// owner of the value is declared here so that the bytes last through the call and are released on
// return.
uint32_t sle_at_ssaps_add_property(const void *block) {
    const PropertyArgs a = read_args<PropertyArgs>(block);
    ssaps_property_info_t info;
    HeapBytes value(nullptr, &std::free);
    uint32_t ret = property_from_args(a, info, value);
    // Returned unchanged, so the user can still tell a bad UUID from a bad value; the service has
    // not been called at this point.
    if (ret != kOk) {
        return ret;
    }
    ret = ssaps_add_property(g_at_ssaps_server_id, static_cast<uint16_t>(a.service_handle), &info);
    printf("ssaps add property ret (%d).\n", as_logged(ret));
    return ret == 0 ? kOk : logged(ret, "ssaps add property fail ret = 0x%x\r\n");
}

// As sle_at_ssaps_add_property, but the call also reports the property handle, which the
// descriptor commands take as their second parameter.
uint32_t sle_at_ssaps_add_property_sync(const void *block) {
    const PropertyArgs a = read_args<PropertyArgs>(block);
    ssaps_property_info_t info;
    HeapBytes value(nullptr, &std::free);
    uint32_t ret = property_from_args(a, info, value);
    if (ret != kOk) {
        return ret;
    }
    uint16_t handle = 0;
    ret = ssaps_add_property_sync(g_at_ssaps_server_id, static_cast<uint16_t>(a.service_handle), &info, &handle);
    // This handle is printed in decimal, while the service handle from SSAPSSYNCADDSERV is printed
    // in hexadecimal: handle 16 shows here as 16 and there as 0x10.
    printf("ssaps add property sync handle (%d), ret:%x.\n", handle, ret);
    return ret == 0 ? kOk : logged(ret, "ssaps add property fail ret = 0x%x\r\n");
}

// A descriptor is placed by two handles, that of the service and that of the property, so both
// must be known before this command can be typed.
struct DescriptorArgs {
    uint32_t mask;
    int32_t service_handle;
    int32_t property_handle;
    const char *uuid;
    int32_t permissions;
    int32_t operate_indication;
    int32_t type;
    int32_t value_len;
    const char *value;
};

const at_para_syntax_t sle_at_ssaps_add_descriptor_syntax[8] = {
    int_row(offsetof(DescriptorArgs, service_handle), 0, 65535),
    int_row(offsetof(DescriptorArgs, property_handle), 0, 65535),
    string_row(offsetof(DescriptorArgs, uuid), kUuidTextMax),
    int_row(offsetof(DescriptorArgs, permissions), 0, 65535),
    int_row(offsetof(DescriptorArgs, operate_indication), 0, 65535),
    int_row(offsetof(DescriptorArgs, type), 0, 65535),
    int_row(offsetof(DescriptorArgs, value_len), 0, 65535),
    string_row(offsetof(DescriptorArgs, value), kValueTextMax, true),
};

// The descriptor record, as property_from_args; the type is the low byte of
// its argument.
uint32_t descriptor_from_args(const DescriptorArgs &a, ssaps_desc_info_t &info, HeapBytes &value) {
    info = {};
    if (!uuid_from_text(a.uuid, &info.uuid)) {
        return kServiceFailed;
    }
    info.permissions = static_cast<uint16_t>(a.permissions);
    info.operate_indication = static_cast<uint32_t>(a.operate_indication);
    // The row admits up to 65535 but one byte is kept: 258, which is 0x102, arrives as type 2.
    info.type = static_cast<uint8_t>(a.type);
    info.value_len = static_cast<uint16_t>(a.value_len);
    if (!data_from_text(a.value, info.value_len, "[Error] ssaps add descriptor fail\n", value)) {
        return kConvertFailed;
    }
    info.value = value.get();
    return kOk;
}

// Both descriptor calls take the same four arguments, and the sync one reports no handle, so one
// template serves them. The property calls differ by an extra output argument and are written out
// separately.
template <uint32_t (*call)(uint8_t, uint16_t, uint16_t, const ssaps_desc_info_t *)>
uint32_t add_descriptor_with(const void *block, const char *done) {
    const DescriptorArgs a = read_args<DescriptorArgs>(block);
    ssaps_desc_info_t info;
    HeapBytes value(nullptr, &std::free);
    uint32_t ret = descriptor_from_args(a, info, value);
    if (ret != kOk) {
        return ret;
    }
    ret = call(g_at_ssaps_server_id, static_cast<uint16_t>(a.service_handle), static_cast<uint16_t>(a.property_handle),
               &info);
    // The text passed as done is the printf format itself, so it must contain exactly one
    // conversion, a %d for the result.
    printf(done, as_logged(ret));
    return ret == 0 ? kOk : logged(ret, "ssaps add description fail ret = 0x%x\r\n");
}

uint32_t sle_at_ssaps_add_descriptor(const void *block) {
    return add_descriptor_with<ssaps_add_descriptor>(block, "ssaps add descriptor ret (%d).\n");
}

uint32_t sle_at_ssaps_add_descriptor_sync(const void *block) {
    return add_descriptor_with<ssaps_add_descriptor_sync>(block, "ssaps add descriptor sync ret (%d).\n");
}

const at_para_syntax_t sle_at_ssaps_start_service_syntax[1] = {
    int_row(offsetof(HandleArgs, handle), 0, 65535, true),
};

// Starts a service by its handle on the stored server. The order to follow is the one in
// sle_uuid_server.cpp, which starts each service after its properties have been added.
uint32_t sle_at_ssaps_start_service(const void *block) {
    const uint16_t handle = static_cast<uint16_t>(read_args<HandleArgs>(block).handle);
    uint32_t ret = ssaps_start_service(g_at_ssaps_server_id, handle);
    printf("ssaps start_service handle:%x, ret:%x.\n", handle, ret);
    return ret == 0 ? kOk : logged(ret, "ssaps start service fail ret = 0x%x\r\n");
}

// SSAPSSNDNTFY (handle, type) and SSAPSSNDRESP (request id, status) share
// one layout: the connection, a 16-bit and an 8-bit field, the value.
struct ConnValueArgs {
    uint32_t mask;
    int32_t conn_id;
    // Named for its width because its meaning depends on the command: a handle for a notification,
    // a request id for a response. The next member is likewise a type or a status.
    int32_t word;
    int32_t byte;
    int32_t value_len;
    const char *value;
};

// The limits follow the widths of the fields they end up in, 65535 for the 16-bit ones and 255 for
// the 8-bit one, so the casts in both handlers keep the full number.
const at_para_syntax_t sle_at_ssaps_notify_syntax[5] = {
    int_row(offsetof(ConnValueArgs, conn_id), 0, 65535),
    int_row(offsetof(ConnValueArgs, word), 0, 65535),
    int_row(offsetof(ConnValueArgs, byte), 0, 255),
    int_row(offsetof(ConnValueArgs, value_len), 0, 65535),
    string_row(offsetof(ConnValueArgs, value), kValueTextMax, true),
};
// A second name for the same array, not a copy. If one of the two commands ever needs a different
// row, it must first get a table of its own.
const at_para_syntax_t *const sle_at_ssaps_send_response_syntax = sle_at_ssaps_notify_syntax;

// Reads the shared layout as handle and type, converts the value and sends it to one connection of
// the stored server.
uint32_t sle_at_ssaps_notify_indicate(const void *block) {
    const ConnValueArgs a = read_args<ConnValueArgs>(block);
    ssaps_ntf_ind_t param = {};
    param.handle = static_cast<uint16_t>(a.word);
    param.type = static_cast<uint8_t>(a.byte);
    param.value_len = static_cast<uint16_t>(a.value_len);
    // Has to live until ssaps_notify_indicate returns, since param.value borrows the bytes it
    // owns.
    HeapBytes value(nullptr, &std::free);
    if (!data_from_text(a.value, param.value_len, "[Error] ssaps notify indicate fail\n", value)) {
        return kConvertFailed;
    }
    param.value = value.get();
    uint32_t ret = ssaps_notify_indicate(g_at_ssaps_server_id, static_cast<uint16_t>(a.conn_id), &param);
    printf("ssaps notify indicate ret:%x.\n", ret);
    return ret == 0 ? kOk : logged(ret, "ssaps notify indicate fail ret = 0x%x\r\n");
}

// Here the target is a UUID within a handle range instead of a single handle, so this command
// cannot use the shared connection layout.
struct NotifyByUuidArgs {
    uint32_t mask;
    int32_t conn_id;
    const char *uuid;
    int32_t start_handle;
    int32_t end_handle;
    int32_t type;
    int32_t value_len;
    const char *value;
};

const at_para_syntax_t sle_at_ssaps_notify_by_uuid_syntax[7] = {
    int_row(offsetof(NotifyByUuidArgs, conn_id), 0, 65535),
    string_row(offsetof(NotifyByUuidArgs, uuid), kUuidTextMax),
    int_row(offsetof(NotifyByUuidArgs, start_handle), 0, 65535),
    int_row(offsetof(NotifyByUuidArgs, end_handle), 0, 65535),
    int_row(offsetof(NotifyByUuidArgs, type), 0, 255),
    int_row(offsetof(NotifyByUuidArgs, value_len), 0, 65535),
    string_row(offsetof(NotifyByUuidArgs, value), kValueTextMax, true),
};

// The UUID is converted first, so no value is converted for a line whose UUID is bad, and the two
// failures give different results.
uint32_t sle_at_ssaps_notify_indicate_by_uuid(const void *block) {
    const NotifyByUuidArgs a = read_args<NotifyByUuidArgs>(block);
    ssaps_ntf_ind_by_uuid_t param = {};
    if (!uuid_from_text(a.uuid, &param.uuid)) {
        return kServiceFailed;
    }
    param.start_handle = static_cast<uint16_t>(a.start_handle);
    param.end_handle = static_cast<uint16_t>(a.end_handle);
    param.type = static_cast<uint8_t>(a.type);
    param.value_len = static_cast<uint16_t>(a.value_len);
    HeapBytes value(nullptr, &std::free);
    // The failure text is the same as in sle_at_ssaps_notify_indicate, so this log line alone does
    // not show which of the two commands failed.
    if (!data_from_text(a.value, param.value_len, "[Error] ssaps notify indicate fail\n", value)) {
        return kConvertFailed;
    }
    param.value = value.get();
    uint32_t ret = ssaps_notify_indicate_by_uuid(g_at_ssaps_server_id, static_cast<uint16_t>(a.conn_id), &param);
    printf("ssaps notify indicate by uuid ret:%x.\n", ret);
    return ret == 0 ? kOk : logged(ret, "ssaps notify indicate by uuid fail ret = 0x%x\r\n");
}

// Reads the same block as the notification but gives the fields their other meaning: a line with
// 1, 7, 0 as its first three numbers answers request 7 on connection 1 with status 0.
uint32_t sle_at_ssaps_send_response(const void *block) {
    const ConnValueArgs a = read_args<ConnValueArgs>(block);
    ssaps_send_rsp_t param = {};
    param.request_id = static_cast<uint16_t>(a.word);
    param.status = static_cast<uint8_t>(a.byte);
    param.value_len = static_cast<uint16_t>(a.value_len);
    HeapBytes value(nullptr, &std::free);
    if (!data_from_text(a.value, param.value_len, "[Error] ssaps send response fail\n", value)) {
        return kConvertFailed;
    }
    param.value = value.get();
    uint32_t ret = ssaps_send_response(g_at_ssaps_server_id, static_cast<uint16_t>(a.conn_id), &param);
    printf("ssaps send response by uuid ret:%x.\n", ret);
    return ret == 0 ? kOk : logged(ret, "ssaps send response by uuid fail ret = 0x%x\r\n");
}

// Uses no server id, so this command does not depend on SSAPSADDSRV having run.
uint32_t sle_at_ssaps_reg_cbk() {
    uint32_t ret = sle_at_cmd_ssaps_register_cbks();
    return ret == 0 ? kOk : logged(ret, "ssaps register cbks fail ret = 0x%x\r\n");
}

struct InfoArgs {
    uint32_t mask;
    int32_t mtu_size;
    int32_t version;
};

const at_para_syntax_t sle_at_ssaps_set_info_syntax[2] = {
    int_row(offsetof(InfoArgs, mtu_size), 0, 65535),
    int_row(offsetof(InfoArgs, version), 0, 65535, true),
};

// Sets the MTU and version on the stored server, with no connection id among its parameters.
// Success prints nothing here; a failure is logged.
uint32_t sle_at_ssaps_set_info(const void *block) {
    const InfoArgs a = read_args<InfoArgs>(block);
    ssap_mtu_info_t info = {};
    info.mtu_size = static_cast<uint32_t>(a.mtu_size);
    info.version = static_cast<uint16_t>(a.version);
    uint32_t ret = ssaps_set_info(g_at_ssaps_server_id, &info);
    return ret == 0 ? kOk : logged(ret, "ssaps set mtu size ret = 0x%x\r\n");
}

}  // namespace
}  // namespace sle_at

extern "C" {

// Entries are laid out as in the client table, and the two commands without parameters again use
// the earlier handler slot. The add commands come in pairs that share one syntax array and differ
// in number and handler. The entry count has to match SLE_AT_SSAPS_ROWS, as missing entries would
// be zeroed and still be registered.
const at_cmd_entry_t at_bt_cmd_ssaps_table[SLE_AT_SSAPS_ROWS] = {
    {"SSAPSADDSRV", 1, sle_at::sle_at_ssaps_add_srv_syntax, nullptr, sle_at::sle_at_ssaps_register_server, nullptr,
     nullptr},
    {"SSAPSDELALLSRV", 2, nullptr, sle_at::sle_at_ssaps_unregister_server, nullptr, nullptr, nullptr},
    {"SSAPSADDSERV", 3, sle_at::sle_at_ssaps_add_service_syntax, nullptr, sle_at::sle_at_ssaps_add_service, nullptr,
     nullptr},
    {"SSAPSSYNCADDSERV", 4, sle_at::sle_at_ssaps_add_service_syntax, nullptr, sle_at::sle_at_ssaps_add_service_sync,
     nullptr, nullptr},
    {"SSAPSADDPROPERTY", 5, sle_at::sle_at_ssaps_add_property_syntax, nullptr, sle_at::sle_at_ssaps_add_property,
     nullptr, nullptr},
    {"SSAPSSYNCADDPROPERTY", 6, sle_at::sle_at_ssaps_add_property_syntax, nullptr,
     sle_at::sle_at_ssaps_add_property_sync, nullptr, nullptr},
    {"SSAPSADDDESCR", 7, sle_at::sle_at_ssaps_add_descriptor_syntax, nullptr, sle_at::sle_at_ssaps_add_descriptor,
     nullptr, nullptr},
    {"SSAPSSYNCADDDESCR", 8, sle_at::sle_at_ssaps_add_descriptor_syntax, nullptr,
     sle_at::sle_at_ssaps_add_descriptor_sync, nullptr, nullptr},
    {"SSAPSSTARTSERV", 9, sle_at::sle_at_ssaps_start_service_syntax, nullptr, sle_at::sle_at_ssaps_start_service,
     nullptr, nullptr},
    {"SSAPSSNDNTFY", 10, sle_at::sle_at_ssaps_notify_syntax, nullptr, sle_at::sle_at_ssaps_notify_indicate, nullptr,
     nullptr},
    {"SSAPSNTFYBYUUID", 11, sle_at::sle_at_ssaps_notify_by_uuid_syntax, nullptr,
     sle_at::sle_at_ssaps_notify_indicate_by_uuid, nullptr, nullptr},
    {"SSAPSSNDRESP", 12, sle_at::sle_at_ssaps_send_response_syntax, nullptr, sle_at::sle_at_ssaps_send_response,
     nullptr, nullptr},
    {"SSAPSREGCBK", 13, nullptr, sle_at::sle_at_ssaps_reg_cbk, nullptr, nullptr, nullptr},
    {"SSAPSSETINFO", 14, sle_at::sle_at_ssaps_set_info_syntax, nullptr, sle_at::sle_at_ssaps_set_info, nullptr,
     nullptr},
};

// The row count passed is the array's declared size, so the two cannot drift apart; the caller
// gets the registration result as it is.
uint32_t sle_at_ssaps_register(void) { return uapi_at_bt_register_cmd(at_bt_cmd_ssaps_table, SLE_AT_SSAPS_ROWS); }

}  // extern "C"
