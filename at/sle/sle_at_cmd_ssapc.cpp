// The SSAP client table: discovery, reads, writes, the MTU exchange and the
// printing client set.
#include <cstdio>
#include <cstring>

#include "os/bt_log.h"
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"
#include "sle_sample_ssapc.h"
#include "sle_ssap_client.h"

namespace sle_at {
namespace {

// Limits the text given for a UUID, not the bytes that uuid_from_text makes of it.
constexpr uint16_t kUuidTextMax = 34;
constexpr uint16_t kDataTextMax = 65535;

// SSAPCFNDSTRU: the UUID and both handles count only when all six are given.
struct FindStruArgs {
    // No syntax row describes the mask; the handler counts its bits to learn how many parameters
    // were given.
    uint32_t mask;
    int32_t client_id;
    int32_t conn_id;
    int32_t type;
    const char *uuid;
    int32_t start_hdl;
    int32_t end_hdl;
};
// Must equal the number of rows in the table below, three required plus three optional. If a row
// is added without raising it, a full line counts seven and its UUID and handles are ignored.
constexpr uint8_t kFindStruAll = 6;

// Each row ties a position on the command line to a member through offsetof, so members can be
// padded or moved without touching the numbers, but the row order is the order the user types. In
// this file's tables the last row alone passes the trailing true; a row appended later has to take
// it over.
const at_para_syntax_t sle_at_find_stru_syntax[6] = {
    int_row(offsetof(FindStruArgs, client_id), 0, 255),
    int_row(offsetof(FindStruArgs, conn_id), 0, 255),
    int_row(offsetof(FindStruArgs, type), 0, 255),
    optional(string_row(offsetof(FindStruArgs, uuid), kUuidTextMax)),
    optional(int_row(offsetof(FindStruArgs, start_hdl), 0, 65535)),
    optional(int_row(offsetof(FindStruArgs, end_hdl), 0, 65535, true)),
};

// Builds a zeroed request, fills in the type, adds the UUID and handles if all were given, and
// passes it to ssapc_find_structure. A UUID that does not convert ends the command before that
// call.
uint32_t sle_at_ssapc_find_stru(const void *block) {
    const FindStruArgs a = read_args<FindStruArgs>(block);
    ssapc_find_structure_param_t param = {};
    param.type = static_cast<uint8_t>(a.type);
    // With five parameters, the last being start_hdl, the count is 5 and this block is skipped:
    // the request carries the type, a zero UUID and the range 0x0 to 0x0.
    if (map_count_bit(a.mask) == kFindStruAll) {
        // The text "0" stands for no UUID. It keeps the fifth and sixth positions reachable: "0",
        // 1, 65535 leaves the UUID zeroed with length 0 and sets the range 0x1 to 0xffff. The null
        // test must come first, because strcmp may not be given a null pointer.
        if (a.uuid != nullptr && std::strcmp(a.uuid, "0") == 0) {
            printf("service find uuid len: %lu, uuid value: %c.\n", static_cast<unsigned long>(std::strlen(a.uuid)),
                   a.uuid[0]);
        } else if (!uuid_from_text(a.uuid, &param.uuid)) {
            return kServiceFailed;
        }
        param.start_hdl = static_cast<uint16_t>(a.start_hdl);
        param.end_hdl = static_cast<uint16_t>(a.end_hdl);
    }
    printf("sle at cmd discovery structure type = %d, uuid_len = %d, start_hdl: 0x%x, end_hdl: 0x%x \n", param.type,
           param.uuid.len, param.start_hdl, param.end_hdl);
    // Logs the whole UUID array rather than the first uuid.len bytes, so a request without a UUID
    // shows up as a row of zeros.
    for (int i = 0; i < static_cast<int>(sizeof(param.uuid.uuid)); i++) {
        BT_LOGI("sle at cmd discovery structure uuid[%d] = 0x%02x\n", i, param.uuid.uuid[i]);
    }
    uint32_t ret = ssapc_find_structure(static_cast<uint8_t>(a.client_id), static_cast<uint16_t>(a.conn_id), &param);
    if (ret != 0) {
        BT_LOGE("[Error] sle at cmd discovery structure get params fail.\n");
        return kServiceFailed;
    }
    return kOk;
}

// The same request without a UUID, so the handles follow the type directly and no "0" is needed to
// reach them.
struct FindStruByHdlArgs {
    uint32_t mask;
    int32_t client_id;
    int32_t conn_id;
    int32_t type;
    int32_t start_hdl;
    int32_t end_hdl;
};

const at_para_syntax_t sle_at_find_stru_by_hdl_syntax[5] = {
    int_row(offsetof(FindStruByHdlArgs, client_id), 0, 255),
    int_row(offsetof(FindStruByHdlArgs, conn_id), 0, 255),
    int_row(offsetof(FindStruByHdlArgs, type), 0, 255),
    optional(int_row(offsetof(FindStruByHdlArgs, start_hdl), 0, 65535)),
    optional(int_row(offsetof(FindStruByHdlArgs, end_hdl), 0, 65535, true)),
};

// Sends the discovery request with its UUID left zeroed. Unlike sle_at_ssapc_find_stru it does not
// consult the mask: both handles are copied from the block as they stand.
uint32_t sle_at_ssapc_find_stru_by_hdl(const void *block) {
    const FindStruByHdlArgs a = read_args<FindStruByHdlArgs>(block);
    ssapc_find_structure_param_t param = {};
    param.type = static_cast<uint8_t>(a.type);
    param.start_hdl = static_cast<uint16_t>(a.start_hdl);
    param.end_hdl = static_cast<uint16_t>(a.end_hdl);
    printf("sle at cmd discovery structure type = %d, start_hdl: 0x%x, end_hdl: 0x%x \n", param.type,
           param.start_hdl, param.end_hdl);
    uint32_t ret = ssapc_find_structure(static_cast<uint8_t>(a.client_id), static_cast<uint16_t>(a.conn_id), &param);
    if (ret != 0) {
        // The service's own code goes to the log alone; the command's result is the same
        // kServiceFailed for each refusal.
        BT_LOGE("[Error] sle at cmd discovery structure get params fail. ret:%d\n", as_logged(ret));
        return kServiceFailed;
    }
    return kOk;
}

struct WriteArgs {
    uint32_t mask;
    int32_t client_id;
    int32_t conn_id;
    int32_t handle;
    int32_t type;
    int32_t len;
    const char *data;
};

// Shared by both write commands. The length starts at 1, so an empty write is outside the range,
// and its top of 65535 is the largest value the 16-bit data_len can hold.
const at_para_syntax_t sle_at_write_param_syntax[6] = {
    int_row(offsetof(WriteArgs, client_id), 0, 255),
    int_row(offsetof(WriteArgs, conn_id), 0, 65535),
    int_row(offsetof(WriteArgs, handle), 0, 65535),
    int_row(offsetof(WriteArgs, type), 0, 255),
    int_row(offsetof(WriteArgs, len), 1, 65535),
    string_row(offsetof(WriteArgs, data), kDataTextMax, true),
};

// The two writes: the record from the arguments, the data buffer freed on
// every path.
template <uint32_t (*call)(uint8_t, uint16_t, const ssapc_write_param_t *)>
uint32_t write_with(const void *block, const char *failure) {
    // This copies the block's members but not the text: a.data still points at the characters the
    // parser supplied.
    const WriteArgs a = read_args<WriteArgs>(block);
    ssapc_write_param_t param = {};
    param.handle = static_cast<uint16_t>(a.handle);
    param.type = static_cast<uint8_t>(a.type);
    param.data_len = static_cast<uint16_t>(a.len);
    // Declared before the call so that it outlives it. param.data merely borrows this buffer,
    // which is gone once the function returns.
    HeapBytes data(nullptr, &std::free);
    // The declared length and the text are converted together; a failure gives kConvertFailed,
    // which tells bad data apart from a write the service refused.
    if (!data_from_text(a.data, param.data_len, "[Error]at cmd ssapc write new fail!\n", data)) {
        return kConvertFailed;
    }
    param.data = data.get();
    if (call(static_cast<uint8_t>(a.client_id), static_cast<uint16_t>(a.conn_id), &param) != 0) {
        BT_LOGE("%s", failure);
        return kServiceFailed;
    }
    return kOk;
}

// The service call is a template argument, so the signatures of both writes must stay identical
// for them to share write_with; the failure line is what tells them apart in the log.
uint32_t sle_at_ssapc_write_cmd(const void *block) {
    return write_with<ssapc_write_cmd>(block, "[Error] sle at cmd ssapc write cmd fail.\n");
}

uint32_t sle_at_ssapc_write_req(const void *block) {
    return write_with<ssapc_write_req>(block, "[Error] sle at cmd ssapc write req fail.\n");
}

struct ReadArgs {
    uint32_t mask;
    int32_t client_id;
    int32_t conn_id;
    int32_t handle;
    int32_t type;
};

const at_para_syntax_t sle_at_read_param_syntax[4] = {
    int_row(offsetof(ReadArgs, client_id), 0, 255),
    int_row(offsetof(ReadArgs, conn_id), 0, 65535),
    int_row(offsetof(ReadArgs, handle), 0, 65535),
    int_row(offsetof(ReadArgs, type), 0, 255, true),
};

// Passes its four values straight to the service without a parameter record. The row limits of 255
// and 65535 match the 8-bit and 16-bit casts, so none of them is cut short.
uint32_t sle_at_ssapc_read_req(const void *block) {
    const ReadArgs a = read_args<ReadArgs>(block);
    if (ssapc_read_req(static_cast<uint8_t>(a.client_id), static_cast<uint16_t>(a.conn_id),
                       static_cast<uint16_t>(a.handle), static_cast<uint8_t>(a.type)) != 0) {
        BT_LOGE("[Error] sle at cmd ssapc read req fail.\n");
        return kServiceFailed;
    }
    return kOk;
}

struct ExchangeArgs {
    uint32_t mask;
    int32_t client_id;
    int32_t conn_id;
    int32_t mtu_size;
    int32_t version;
};

const at_para_syntax_t sle_at_exchange_info_syntax[4] = {
    int_row(offsetof(ExchangeArgs, client_id), 0, 255),
    int_row(offsetof(ExchangeArgs, conn_id), 0, 65535),
    int_row(offsetof(ExchangeArgs, mtu_size), 0, 65535),
    int_row(offsetof(ExchangeArgs, version), 0, 65535, true),
};

// The MTU field is 32 bits wide, but its row stops at 65535, so the upper half stays zero; the
// version is a 16-bit field.
uint32_t sle_at_ssapc_exch_info(const void *block) {
    const ExchangeArgs a = read_args<ExchangeArgs>(block);
    ssap_mtu_info_t info = {};
    info.mtu_size = static_cast<uint32_t>(a.mtu_size);
    info.version = static_cast<uint16_t>(a.version);
    uint32_t ret =
        ssapc_exchange_info_req(static_cast<uint8_t>(a.client_id), static_cast<uint16_t>(a.conn_id), &info);
    if (ret != 0) {
        BT_LOGE("ssapc exchange info req fail, ret:%d\n", as_logged(ret));
        return kServiceFailed;
    }
    return kOk;
}

// The UUID pointer follows three 32-bit members: it lies at offset 12 where pointers take four
// bytes and at 16 where they need eight-byte alignment. Rows must therefore use offsetof, never a
// counted offset.
struct ReadByUuidArgs {
    uint32_t mask;
    int32_t client_id;
    int32_t conn_id;
    const char *uuid;
    int32_t type;
    int32_t start_hdl;
    int32_t end_hdl;
};

const at_para_syntax_t sle_at_read_by_uuid_syntax[6] = {
    int_row(offsetof(ReadByUuidArgs, client_id), 0, 255),
    int_row(offsetof(ReadByUuidArgs, conn_id), 0, 255),
    string_row(offsetof(ReadByUuidArgs, uuid), kUuidTextMax),
    int_row(offsetof(ReadByUuidArgs, type), 0, 255),
    int_row(offsetof(ReadByUuidArgs, start_hdl), 0, 65535),
    int_row(offsetof(ReadByUuidArgs, end_hdl), 0, 65535, true),
};

// Reuses the discovery record to carry UUID, type and handle range. All six parameters are
// required, so the mask is not checked, and "0" gets no special treatment here: it goes to
// uuid_from_text like other text.
uint32_t sle_at_ssapc_read_by_uuid(const void *block) {
    const ReadByUuidArgs a = read_args<ReadByUuidArgs>(block);
    ssapc_find_structure_param_t param = {};
    if (!uuid_from_text(a.uuid, &param.uuid)) {
        return kServiceFailed;
    }
    param.type = static_cast<uint8_t>(a.type);
    param.start_hdl = static_cast<uint16_t>(a.start_hdl);
    param.end_hdl = static_cast<uint16_t>(a.end_hdl);
    uint32_t ret =
        ssapc_read_req_by_uuid(static_cast<uint8_t>(a.client_id), static_cast<uint16_t>(a.conn_id), &param);
    if (ret != 0) {
        BT_LOGE("ssapc read by uuid req fail, ret:%d\n", as_logged(ret));
        return kServiceFailed;
    }
    return kOk;
}

// Takes no parameters, so its table entry has no syntax and uses the handler slot before the one
// the other commands use.
uint32_t sle_at_ssapc_reg_cbk() {
    uint32_t ret = sle_sample_ssapc_register_cbk();
    if (ret != 0) {
        BT_LOGE("ssapc register cbks fail, ret:%d\n", as_logged(ret));
        return kServiceFailed;
    }
    return kOk;
}

}  // namespace
}  // namespace sle_at

extern "C" {

// Entries are positional: name, command number, syntax, handler without arguments, handler with
// arguments. A handler put in the wrong one of the two slots has the wrong signature and does not
// compile. Too many entries for SLE_AT_SSAPC_ROWS are a compile error too, but too few leave
// zeroed entries that are still registered.
const at_cmd_entry_t at_bt_cmd_ssapc_table[SLE_AT_SSAPC_ROWS] = {
    {"SSAPCFNDSTRU", 1, sle_at::sle_at_find_stru_syntax, nullptr, sle_at::sle_at_ssapc_find_stru, nullptr, nullptr},
    {"SSAPCWRITECMD", 2, sle_at::sle_at_write_param_syntax, nullptr, sle_at::sle_at_ssapc_write_cmd, nullptr,
     nullptr},
    {"SSAPCWRITEREQ", 3, sle_at::sle_at_write_param_syntax, nullptr, sle_at::sle_at_ssapc_write_req, nullptr,
     nullptr},
    {"SSAPCREADREQ", 4, sle_at::sle_at_read_param_syntax, nullptr, sle_at::sle_at_ssapc_read_req, nullptr, nullptr},
    {"SSAPCEXCHINFO", 5, sle_at::sle_at_exchange_info_syntax, nullptr, sle_at::sle_at_ssapc_exch_info, nullptr,
     nullptr},
    {"SSAPCREADBYUUID", 6, sle_at::sle_at_read_by_uuid_syntax, nullptr, sle_at::sle_at_ssapc_read_by_uuid, nullptr,
     nullptr},
    {"SSAPCREGCBK", 7, nullptr, sle_at::sle_at_ssapc_reg_cbk, nullptr, nullptr, nullptr},
    {"SSAPCFNDSTRUBYHDL", 8, sle_at::sle_at_find_stru_by_hdl_syntax, nullptr, sle_at::sle_at_ssapc_find_stru_by_hdl,
     nullptr, nullptr},
};

// Hands over the table with its row count and returns the registration result unchanged. The table
// has static storage, so its address stays valid for the life of the program.
uint32_t sle_at_ssapc_register(void) { return uapi_at_bt_register_cmd(at_bt_cmd_ssapc_table, SLE_AT_SSAPC_ROWS); }

}  // extern "C"
