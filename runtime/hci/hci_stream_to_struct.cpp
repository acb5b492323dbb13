// LE HCI event decoder. Every row reads the event through a ByteReader over
// the bytes it was given and writes through a ByteWriter over the record it
// made; a copy that does not fit the room left in the record is refused,
// logged, and leaves that part zero.
#include "hci/hci_stream_to_struct.h"

#include <cstddef>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "os/bt_log.h"

namespace {

using runtime::ByteReader;
using runtime::ByteWriter;
using Bytes = std::span<const uint8_t>;

// Event indices with rows of their own.
enum EventIndex : uint8_t {
    kInquiryResult = 1,
    kConnectionComplete = 2,
    kDisconnectionComplete = 4,
    kAuthenticationComplete = 5,
    kEncryptionChange = 7,
    kChangeConnectionLinkKeyComplete = 8,
    kCentralLinkKeyComplete = 9,
    kReadRemoteSupportedFeaturesComplete = 10,
    kReadRemoteVersionInformationComplete = 11,
    kQosSetupComplete = 12,
    kCommandComplete = 13,
    kNumberOfCompletedPackets = 18,
    kModeChange = 19,
    kMaxSlotsChange = 26,
    kReadClockOffsetComplete = 27,
    kConnectionPacketTypeChanged = 28,
    kFlowSpecificationComplete = 32,
    kInquiryResultWithRssi = 33,
    kReadRemoteExtendedFeaturesComplete = 34,
    kSynchronousConnectionComplete = 35,
    kSynchronousConnectionChanged = 36,
    kSniffSubrating = 37,
    kExtendedInquiryResult = 38,
    kEncryptionKeyRefreshComplete = 39,
    kUserConfirmationRequest = 42,
    kUserPasskeyNotification = 48,
    kLeMeta = 51,
    kNumberOfCompletedDataBlocks = 52,
    kTriggeredClockCapture = 53,
    kSynchronizationTrainReceived = 55,
    kConnectionlessPeripheralBroadcastReceive = 56,
    kVendorSpecific = 64,
};
constexpr uint8_t kFirstPart2Index = 32;

// Opcodes whose return parameters have rows of their own.
enum Opcode : uint16_t {
    kReadLmpHandle = 0x0420,
    kRoleDiscovery = 0x0809,
    kReadLinkPolicySettings = 0x080C,
    kWriteLinkPolicySettings = 0x080D,
    kReadDefaultLinkPolicySettings = 0x080E,
    kSniffSubratingCmd = 0x0811,
    kFlush = 0x0C08,
    kReadStoredLinkKey = 0x0C0D,
    kDeleteStoredLinkKey = 0x0C12,
    kReadConnectionAcceptTimeout = 0x0C15,
    kReadPageTimeout = 0x0C17,
    kReadPageScanActivity = 0x0C1B,
    kReadInquiryScanActivity = 0x0C1D,
    kReadVoiceSetting = 0x0C25,
    kReadAutomaticFlushTimeout = 0x0C27,
    kWriteAutomaticFlushTimeout = 0x0C28,
    kReadTransmitPowerLevel = 0x0C2D,
    kReadLinkSupervisionTimeout = 0x0C36,
    kWriteLinkSupervisionTimeout = 0x0C37,
    kReadEnhancedTransmitPowerLevel = 0x0C68,
    kSetMwsSignaling = 0x0C70,
    kReadSynchronizationTrainParameters = 0x0C77,
    kWriteSynchronizationTrainParameters = 0x0C78,
    kReadAuthenticatedPayloadTimeout = 0x0C7B,
    kWriteAuthenticatedPayloadTimeout = 0x0C7C,
    kReadExtendedPageTimeout = 0x0C7E,
    kReadExtendedInquiryLength = 0x0C80,
    kReadLocalVersionInformation = 0x1001,
    kReadBufferSize = 0x1005,
    kReadDataBlockSize = 0x100A,
    kReadFailedContactCounter = 0x1401,
    kResetFailedContactCounter = 0x1402,
    kReadLinkQuality = 0x1403,
    kReadRssi = 0x1405,
    kReadAfhChannelMap = 0x1406,
    kReadClock = 0x1407,
    kReadEncryptionKeySize = 0x1408,
    kWriteSecureConnectionsTestMode = 0x180A,
    kLeReadBufferSize = 0x2002,
    kLeReadChannelMap = 0x2015,
    kLeLongTermKeyRequestReply = 0x201A,
    kLeLongTermKeyRequestNegativeReply = 0x201B,
    kLeTestEnd = 0x201F,
    kLeRemoteConnectionParameterRequestReply = 0x2020,
    kLeRemoteConnectionParameterRequestNegativeReply = 0x2021,
    kLeSetDataLength = 0x2022,
    kLeReadSuggestedDefaultDataLength = 0x2023,
    kLeReadMaximumDataLength = 0x202F,
    kLeReadPhy = 0x2030,
    kLeReadMaximumAdvertisingDataLength = 0x203A,
    kLeReadRfPathCompensation = 0x204C,
};

// LE Meta sub-events with rows of their own.
enum SubEvent : uint8_t {
    kLeConnectionComplete = 0x01,
    kLeAdvertisingReport = 0x02,
    kLeConnectionUpdateComplete = 0x03,
    kLeReadRemoteFeaturesComplete = 0x04,
    kLeEnhancedConnectionComplete = 0x0A,
    kLePhyUpdateComplete = 0x0C,
    kLeExtendedAdvertisingReport = 0x0D,
    kLePeriodicAdvertisingReport = 0x0F,
    kLeAdvertisingSetTerminated = 0x12,
    kLeChannelSelectionAlgorithm = 0x14,
    kVendorSubEvent70 = 0x70,
    kVendorSubEvent71 = 0x71,
};

// Log lines. Each takes the parameter length of what it reports (L, M or K)
// and uses it when its text has a place for it.
using Line = void (*)(unsigned len);

void line_inquiry_result(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_INQUIRY_RESULT plen(%u) error\n", len);
}
void line_remote_features(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_READ_REMOTE_SUPPORTED_FEATURES_COMPLETE plen(%u) error\n", len);
}
void line_disconnection(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_DISCONNECTION_COMPLETE plen(%u) error\n", len);
}
void line_remote_version(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_READ_REMOTE_VERSION_INFORMATION_COMPLETE stru_len(%u) error\n", len);
}
void line_qos(unsigned) { BT_LOGE("[HCI][HCI_EVI_QOS_SETUP_COMPLETE] memcpy error\n"); }
void line_extended_inquiry(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_EXTENDED_INQUIRY_RESULT plen(%u) error\n", len);
}
void line_flow_spec(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_FLOW_SPECIFICATION_COMPLETE stru_len(%u) error\n", len);
}
void line_rssi_responses(unsigned) { BT_LOGE("[HCI]hci inquiry result with rssi memcpy num_responses error\n"); }
void line_rssi_clock_offset(unsigned) { BT_LOGE("[HCI]hci inquiry result with rssi memcpy clock_offset error\n"); }
void line_rssi(unsigned len) { BT_LOGE("[HCI][STREAM_TO_STRUCT] hci inquiry result with rssi plen(%u) error\n", len); }
void line_sync_connection(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_SYNCHRONOUS_CONNECTION_COMPLETE sub_stru_len(%u) error\n", len);
}
void line_user_confirmation(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_USER_CONFIRMATION_REQUEST plen(%u) error\n", len);
}
void line_le_meta(unsigned len) { BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_LE_META stru_len(%u) error\n", len); }
void line_data_blocks_len(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_NUMBER_OF_COMPLETED_DATA_BLOCKS len(%u) error\n", len);
}
void line_data_blocks_plen(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_NUMBER_OF_COMPLETED_DATA_BLOCKS plen(%u) error\n", len);
}
void line_sync_train(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_SYNCHRONIZATION_TRAIN_RECEIVED stru_len(%u) error\n", len);
}
void line_sync_train_tail(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_SYNCHRONIZATION_TRAIN_RECEIVED sub_stru_len(%u) error\n", len);
}
void line_cpb_receive_copy(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_CONNECTIONLESS_SLAVE_BROADCAST_RECEIVE stru_len(%u) error\n", len);
}
void line_cpb_receive(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_CONNECTIONLESS_SLAVE_BROADCAST_RECEIVE plen(%u) error\n", len);
}
void line_command_complete(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_COMMAND_COMPLETE len(%u) error\n", len);
}
void line_local_version(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_OPC_READ_LOCAL_VERSION_INFORMATION len(%u) error\n", len);
}
void line_local_version_copy(unsigned) {
    BT_LOGE("[HCI]hci cmd cmplete stream to struct by opcode READ_LOCAL_VERSION_INFORMATION memcpy error\n");
}
void line_status_group(unsigned) { BT_LOGE("[HCI]hci cmd cmplete stream to struct by opcode memcpy error\n"); }
void line_buffer_size(unsigned len) {
    BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_OPC_READ_BUFFER_SIZE plen(%u) error\n", len);
}
void line_meta_connection(unsigned) { BT_LOGE("[HCI]hci le meta stream to struct memcpy error\n"); }
void line_meta_advertising(unsigned) { BT_LOGE("[HCI]hci le meta stream to struct ADVERTISING_REPORT memcpy error\n"); }
void line_meta_status(unsigned) { BT_LOGE("[HCI]hci le meta stream to struct UHD_PHY_UPDATE_COMPLETE memcpy error\n"); }
void line_meta_periodic(unsigned) {
    BT_LOGE("[HCI]hci le meta stream to struct PERIODIC_ADVERTISING_REPORT memcpy error\n");
}

// A record being made: zero-filled, freed unless handed over.
class Record {
 public:
    Record() = default;
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    ~Record() { mem_frees(data_); }

    bool make(size_t size) {
        data_ = static_cast<uint8_t *>(mem_news(uint32_t(size)));
        if (data_ == nullptr) {
            BT_LOGE("[HCI][STREAM_TO_STRUCT] no memory for %u bytes\n", unsigned(size));
            return false;
        }
        size_ = size;
        ByteWriter(bytes()).zeros(size);
        return true;
    }
    // A writer over the record from offset on (over nothing past its end).
    ByteWriter at(size_t offset) const {
        return ByteWriter(offset <= size_ ? bytes().subspan(offset) : std::span<uint8_t>());
    }
    uint16_t hand_over(void **out) {
        *out = data_;
        data_ = nullptr;
        return uint16_t(size_);
    }

 private:
    std::span<uint8_t> bytes() const { return {data_, size_}; }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

uint16_t refuse(Line line, size_t len) {
    line(unsigned(len));
    return 0;
}

// Byte offset of p, read through a reader; false when p ends first.
bool byte_at(Bytes p, size_t offset, uint8_t &v) {
    ByteReader rd(p);
    return rd.skip(offset) && rd.u8(v);
}

// Copies the rest of the reader into the record at offset; a run longer than
// the room left is refused (logged, nothing written).
void copy_rest(const Record &r, size_t offset, const ByteReader &rd, Line line, size_t len) {
    if (!r.at(offset).bytes(rd.rest())) line(unsigned(len));
}

// The bytes as a new block of the same length, or null (nothing to copy, or
// no memory).
void *copy_of(Bytes p) {
    if (p.empty()) return nullptr;
    Record r;
    if (!r.make(p.size()) || !r.at(0).bytes(p)) return nullptr;
    void *out = nullptr;
    r.hand_over(&out);
    return out;
}

uint16_t copy_into(Bytes p, void **record) {
    *record = copy_of(p);
    return *record != nullptr ? uint16_t(p.size()) : 0;
}

uint16_t unknown_event(uint8_t index, Bytes p, void **record) {
    BT_LOGI("[HCI][STREAM_TO_STRUCT] EVENT_INDEX=0x%x, unknown hci event\n", unsigned(index));
    return copy_into(p, record);
}

// {u8 first; gap; the rest of the bytes from offset 2} in a record of n
// bytes: the status-first layouts of the event, return-parameter and
// sub-event rows. Needs the first byte.
uint16_t first_then_rest(Bytes p, size_t n, Line line, void **record) {
    ByteReader rd(p);
    uint8_t first = 0;
    if (!rd.u8(first)) return refuse(line, p.size());
    Record r;
    if (!r.make(n)) return 0;
    r.at(0).u8(first);
    copy_rest(r, 2, rd, line, p.size());
    return r.hand_over(record);
}

// {all the bytes} in a record of n >= their length.
uint16_t copy_at_start(Bytes p, size_t n, Line line, void **record) {
    Record r;
    if (!r.make(n)) return 0;
    ByteReader rd(p);
    copy_rest(r, 0, rd, line, p.size());
    return r.hand_over(record);
}

// A count byte, then count entries of entry bytes each (Inquiry Result,
// Number Of Completed Packets).
uint16_t counted_entries(Bytes p, size_t entry, void **record) {
    uint8_t count = 0;
    if (!byte_at(p, 0, count) || p.size() < 1 + entry * count) return refuse(line_inquiry_result, p.size());
    return first_then_rest(p, p.size() == 1 ? 1 : p.size() + 1, line_inquiry_result, record);
}

// {u8 status; u16 handle at 2; u8 at 4; the rest from 6} (Read Remote Version
// Information Complete, Mode Change).
uint16_t status_handle_byte_rest(Bytes p, void **record) {
    ByteReader rd(p);
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t value = 0;
    if (!rd.u8(status) || !rd.u16le(handle) || !rd.u8(value)) return refuse(line_remote_version, p.size());
    Record r;
    if (!r.make(p.size() + 2)) return 0;
    r.at(0).u8(status);
    r.at(2).u16le(handle);
    r.at(4).u8(value);
    copy_rest(r, 6, rd, line_remote_version, p.size());
    return r.hand_over(record);
}

// {u8 status; u16 handle at 2; head bytes from 4; the rest from tail_at} in
// a record of n bytes (QoS Setup Complete, Flow Specification Complete,
// Synchronous Connection Complete). The tail holds at least tail_min bytes:
// the fields the record keeps at fixed places.
uint16_t status_handle_head_tail(Bytes p, size_t head, size_t tail_at, size_t tail_min, size_t n, Line line,
                                 void **record) {
    ByteReader rd(p);
    uint8_t status = 0;
    uint16_t handle = 0;
    Bytes bytes;
    if (!rd.u8(status) || !rd.u16le(handle) || !rd.view(head, bytes) || rd.left() < tail_min)
        return refuse(line, p.size());
    Record r;
    if (!r.make(n)) return 0;
    r.at(0).u8(status);
    r.at(2).u16le(handle);
    r.at(4).bytes(bytes);
    copy_rest(r, tail_at, rd, line, p.size());
    return r.hand_over(record);
}

uint16_t command_complete(Bytes p, void **record) {
    ByteReader rd(p);
    uint8_t packets = 0;
    uint16_t opcode = 0;
    if (!rd.u8(packets) || !rd.u16le(opcode)) return refuse(line_command_complete, p.size());
    Record r;
    if (!r.make(p.size() + 2)) return 0;
    r.at(0).u8(packets);
    r.at(2).u16le(opcode);
    r.at(4).u8(uint8_t(rd.left()));
    copy_rest(r, 5, rd, line_command_complete, p.size());
    return r.hand_over(record);
}

// {address[6]; gap 2; u32 at 8} (User Confirmation Request, User Passkey
// Notification); bytes past the value are not kept.
uint16_t address_value(Bytes p, void **record) {
    ByteReader rd(p);
    Bytes address;
    uint32_t value = 0;
    if (!rd.view(6, address) || !rd.u32le(value)) return refuse(line_user_confirmation, p.size());
    Record r;
    if (!r.make(p.size() + 2)) return 0;
    r.at(0).bytes(address);
    r.at(8).u32le(value);
    return r.hand_over(record);
}

uint16_t le_meta(Bytes p, void **record) {
    ByteReader rd(p);
    uint8_t sub = 0;
    if (!rd.u8(sub)) return refuse(line_le_meta, p.size());
    Record r;
    if (!r.make(p.size() + 1)) return 0;
    r.at(0).u8(sub);
    r.at(1).u8(uint8_t(rd.left()));
    copy_rest(r, 2, rd, line_le_meta, p.size());
    return r.hand_over(record);
}

// {u16 total blocks; u8 count; gap; count entries of 6 bytes from 4}.
uint16_t completed_data_blocks(Bytes p, void **record) {
    ByteReader rd(p);
    Bytes head;
    uint8_t handles = 0;
    if (!rd.view(3, head) || !byte_at(head, 2, handles)) return refuse(line_data_blocks_len, p.size());
    if (rd.left() < size_t(6) * handles) return refuse(line_data_blocks_plen, p.size());
    Record r;
    if (!r.make(p.size() + 1)) return 0;
    r.at(0).bytes(head);
    copy_rest(r, 4, rd, line_data_blocks_plen, p.size());
    return r.hand_over(record);
}

// {u16 handle; u8 which clock; gap; u32 clock at 4; u16 slot offset at 8; gap 2}.
uint16_t triggered_clock_capture(Bytes p, void **record) {
    ByteReader rd(p);
    uint16_t handle = 0;
    uint8_t which = 0;
    uint32_t clock = 0;
    uint16_t offset = 0;
    if (!rd.u16le(handle) || !rd.u8(which) || !rd.u32le(clock) || !rd.u16le(offset)) {
        BT_LOGE("[HCI][STREAM_TO_STRUCT] EVENT_INDEX=0x%x plen(%u) error\n", unsigned(kTriggeredClockCapture),
                unsigned(p.size()));
        return 0;
    }
    Record r;
    if (!r.make(12)) return 0;
    r.at(0).u16le(handle);
    r.at(2).u8(which);
    r.at(4).u32le(clock);
    r.at(8).u16le(offset);
    return r.hand_over(record);
}

// {u8 status; address[6]; gap; u32 clock offset at 8, AFH map[10], LT_ADDR
// (bytes 8-22); gap; u32 next instant at 24, u16 interval, u8 service data
// (the rest from 24); gap}.
uint16_t synchronization_train_received(Bytes p, void **record) {
    ByteReader rd(p);
    Bytes head;
    Bytes middle;
    constexpr size_t kTail = 7;  // next instant, interval, service data
    if (!rd.view(7, head) || !rd.view(15, middle) || rd.left() < kTail) return refuse(line_sync_train, p.size());
    Record r;
    if (!r.make(32)) return 0;
    r.at(0).bytes(head);
    r.at(8).bytes(middle);
    copy_rest(r, 24, rd, line_sync_train_tail, p.size());
    return r.hand_over(record);
}

// {address[6]; LT_ADDR; gap; u32 clock at 8; u32 offset; u8 receive status,
// fragment, data length; data} rounded up to a multiple of 4.
uint16_t connectionless_broadcast_receive(Bytes p, void **record) {
    constexpr size_t kDataLengthAt = 17;
    uint8_t data_length = 0;
    if (!byte_at(p, kDataLengthAt, data_length) || p.size() < kDataLengthAt + 1 + data_length)
        return refuse(line_cpb_receive, p.size());
    ByteReader rd(p);
    Bytes head;
    rd.view(7, head);
    Record r;
    if (!r.make(16 + 4 * ((size_t(data_length) + 3 + 3) / 4))) return 0;
    r.at(0).bytes(head);
    copy_rest(r, 8, rd, line_cpb_receive_copy, p.size());
    return r.hand_over(record);
}

uint16_t vendor_event(Bytes p, void **record) {
    if (is_bth_with_smart_wear() == 0) {
        BT_LOGI("[HCI][STREAM_TO_STRUCT] EVENT_INDEX=0x%x, unknown hci event\n", unsigned(kVendorSpecific));
    }
    return copy_into(p, record);
}

uint16_t inquiry_result_with_rssi(Bytes p, void **record) {
    constexpr size_t kWire = 14;    // bytes of one response in the event
    constexpr size_t kRecord = 16;  // ... in the record
    ByteReader rd(p);
    uint8_t n = 0;
    if (!rd.u8(n) || rd.left() < kWire * n) return refuse(line_rssi, p.size());
    Record r;
    if (!r.make(p.size() == 1 ? 1 : 2 + kRecord * n)) return 0;
    if (!r.at(0).u8(n)) line_rssi_responses(unsigned(p.size()));
    for (size_t i = 0; i < n; ++i) {
        // address, page scan repetition mode, reserved, class of device;
        // then clock offset (at an even offset) and RSSI
        Bytes device;
        Bytes clock_rssi;
        rd.view(11, device);
        rd.view(3, clock_rssi);
        if (!r.at(2 + kRecord * i).bytes(device)) line_rssi_responses(unsigned(p.size()));
        if (!r.at(14 + kRecord * i).bytes(clock_rssi)) line_rssi_clock_offset(unsigned(p.size()));
    }
    return r.hand_over(record);
}

uint16_t by_index_part1(uint8_t index, Bytes p, void **record) {
    switch (index) {
        case kInquiryResult: return counted_entries(p, 14, record);
        case kNumberOfCompletedPackets: return counted_entries(p, 4, record);
        case kConnectionComplete:
        case kAuthenticationComplete:
        case kChangeConnectionLinkKeyComplete:
        case kReadRemoteSupportedFeaturesComplete:
        case kReadClockOffsetComplete:
        case kConnectionPacketTypeChanged: return first_then_rest(p, p.size() + 1, line_remote_features, record);
        case kDisconnectionComplete:
        case kEncryptionChange:
        case kCentralLinkKeyComplete: return first_then_rest(p, p.size() + 2, line_disconnection, record);
        case kReadRemoteVersionInformationComplete:
        case kModeChange: return status_handle_byte_rest(p, record);
        case kQosSetupComplete:
            // unused byte and service type at 4-5; token rate, peak bandwidth,
            // latency and delay variation from 8
            return status_handle_head_tail(p, 2, 8, 16, 24, line_qos, record);
        case kCommandComplete: return command_complete(p, record);
        case kMaxSlotsChange: return copy_at_start(p, p.size() + 1, line_extended_inquiry, record);
        default: return unknown_event(index, p, record);
    }
}

uint16_t by_index_part2(uint8_t index, Bytes p, void **record) {
    switch (index) {
        case kReadRemoteExtendedFeaturesComplete:
        case kSynchronousConnectionChanged:
        case kSniffSubrating:
        case kEncryptionKeyRefreshComplete: return first_then_rest(p, p.size() + 1, line_remote_features, record);
        case kFlowSpecificationComplete:
            // unused byte, flow direction and service type at 4-6; the four
            // u32 values from 8
            return status_handle_head_tail(p, 3, 8, 0, 24, line_flow_spec, record);
        case kInquiryResultWithRssi: return inquiry_result_with_rssi(p, record);
        case kSynchronousConnectionComplete:
            // address, link type, transmission interval and retransmission
            // window at 4-12; packet lengths and air mode from 14
            return status_handle_head_tail(p, 9, 14, 5, 20, line_sync_connection, record);
        case kExtendedInquiryResult: return copy_at_start(p, p.size() + 1, line_extended_inquiry, record);
        case kUserConfirmationRequest:
        case kUserPasskeyNotification: return address_value(p, record);
        case kLeMeta: return le_meta(p, record);
        case kNumberOfCompletedDataBlocks: return completed_data_blocks(p, record);
        case kTriggeredClockCapture: return triggered_clock_capture(p, record);
        case kSynchronizationTrainReceived: return synchronization_train_received(p, record);
        case kConnectionlessPeripheralBroadcastReceive: return connectionless_broadcast_receive(p, record);
        case kVendorSpecific: return vendor_event(p, record);
        default: return unknown_event(index, p, record);
    }
}

uint16_t by_index(uint8_t index, Bytes p, void **record) {
    if (index == kInquiryResultWithRssi) return inquiry_result_with_rssi(p, record);
    return index < kFirstPart2Index ? by_index_part1(index, p, record) : by_index_part2(index, p, record);
}

// Return parameters of a fixed layout of full bytes. A shorter answer with a
// failure status still reaches the command's owner, as a record of the full
// size holding the status; a shorter success is malformed.
bool short_answer(Bytes q, size_t full, size_t record_size, uint16_t opcode, Line line, void **record, uint16_t &n) {
    if (q.size() >= full) return false;
    n = 0;
    uint8_t status = 0;
    if (!byte_at(q, 0, status)) return true;
    if (status == 0) {
        if (line != nullptr) {
            line(unsigned(q.size()));
        } else {
            BT_LOGE("[HCI][STREAM_TO_STRUCT] OPCODE=0x%x len(%u) error\n", unsigned(opcode), unsigned(q.size()));
        }
        return true;
    }
    Record r;
    if (r.make(record_size)) {
        r.at(0).u8(status);
        n = r.hand_over(record);
    }
    return true;
}

// {u8 status; u8 HCI version; u16 HCI revision; u8 LMP version; gap; u16
// manufacturer at 6; u16 LMP subversion}.
uint16_t local_version(Bytes q, void **record) {
    uint16_t n = 0;
    if (short_answer(q, 9, 10, kReadLocalVersionInformation, line_local_version, record, n)) return n;
    ByteReader rd(q);
    Bytes head;
    rd.view(5, head);
    Record r;
    if (!r.make(10)) return 0;
    r.at(0).bytes(head);
    copy_rest(r, 6, rd, line_local_version_copy, q.size());
    return r.hand_over(record);
}

// {u8 status; gap; u16 ACL length; u8 SCO length; gap; u16 ACL packets at 6;
// u16 SCO packets}.
uint16_t buffer_size(Bytes q, void **record) {
    uint16_t n = 0;
    if (short_answer(q, 8, 10, kReadBufferSize, line_buffer_size, record, n)) return n;
    ByteReader rd(q);
    uint8_t status = 0;
    uint16_t acl_len = 0;
    uint8_t sco_len = 0;
    rd.u8(status);
    rd.u16le(acl_len);
    rd.u8(sco_len);
    Record r;
    if (!r.make(10)) return 0;
    r.at(0).u8(status);
    r.at(2).u16le(acl_len);
    r.at(4).u8(sco_len);
    copy_rest(r, 6, rd, line_buffer_size, q.size());
    return r.hand_over(record);
}

// {u8 status; gap; u16 interval; u32 timeout at 4; u8 service data at 8}.
uint16_t sync_train_parameters(Bytes q, void **record) {
    uint16_t n = 0;
    if (short_answer(q, 8, 12, kReadSynchronizationTrainParameters, nullptr, record, n)) return n;
    ByteReader rd(q);
    uint8_t status = 0;
    uint16_t interval = 0;
    uint32_t timeout = 0;
    uint8_t service = 0;
    rd.u8(status);
    rd.u16le(interval);
    rd.u32le(timeout);
    rd.u8(service);
    Record r;
    if (!r.make(q.size() + 4)) return 0;
    r.at(0).u8(status);
    r.at(2).u16le(interval);
    r.at(4).u32le(timeout);
    r.at(8).u8(service);
    return r.hand_over(record);
}

// {u8 status; gap; u16 handle; u32 clock at 4; u16 accuracy at 8}.
uint16_t read_clock(Bytes q, void **record) {
    uint16_t n = 0;
    if (short_answer(q, 9, 12, kReadClock, nullptr, record, n)) return n;
    ByteReader rd(q);
    uint8_t status = 0;
    uint16_t handle = 0;
    uint32_t clock = 0;
    uint16_t accuracy = 0;
    rd.u8(status);
    rd.u16le(handle);
    rd.u32le(clock);
    rd.u16le(accuracy);
    Record r;
    if (!r.make(q.size() + 3)) return 0;
    r.at(0).u8(status);
    r.at(2).u16le(handle);
    r.at(4).u32le(clock);
    r.at(8).u16le(accuracy);
    return r.hand_over(record);
}

// {u8 status; gap; u16 handle; u8 LMP handle at 4; gap 3; u32 reserved at 8}.
uint16_t lmp_handle(Bytes q, void **record) {
    uint16_t n = 0;
    if (short_answer(q, 8, 12, kReadLmpHandle, nullptr, record, n)) return n;
    ByteReader rd(q);
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t lmp = 0;
    uint32_t reserved = 0;
    rd.u8(status);
    rd.u16le(handle);
    rd.u8(lmp);
    rd.u32le(reserved);
    Record r;
    if (!r.make(q.size() + 4)) return 0;
    r.at(0).u8(status);
    r.at(2).u16le(handle);
    r.at(4).u8(lmp);
    r.at(8).u32le(reserved);
    return r.hand_over(record);
}

bool status_group_plus_two(uint16_t opcode) {
    switch (opcode) {
        case kRoleDiscovery:
        case kReadTransmitPowerLevel:
        case kReadEnhancedTransmitPowerLevel:
        case kReadLinkQuality:
        case kReadRssi:
        case kReadAfhChannelMap:
        case kReadEncryptionKeySize:
        case kLeReadBufferSize:
        case kLeReadChannelMap: return true;
        default: return false;
    }
}

bool status_group_plus_one(uint16_t opcode) {
    switch (opcode) {
        case kReadLinkPolicySettings:
        case kWriteLinkPolicySettings:
        case kReadDefaultLinkPolicySettings:
        case kSniffSubratingCmd:
        case kFlush:
        case kReadStoredLinkKey:
        case kDeleteStoredLinkKey:
        case kReadConnectionAcceptTimeout:
        case kReadPageTimeout:
        case kReadPageScanActivity:
        case kReadInquiryScanActivity:
        case kReadVoiceSetting:
        case kReadAutomaticFlushTimeout:
        case kWriteAutomaticFlushTimeout:
        case kReadLinkSupervisionTimeout:
        case kWriteLinkSupervisionTimeout:
        case kSetMwsSignaling:
        case kWriteSynchronizationTrainParameters:
        case kReadAuthenticatedPayloadTimeout:
        case kWriteAuthenticatedPayloadTimeout:
        case kReadExtendedPageTimeout:
        case kReadExtendedInquiryLength:
        case kReadDataBlockSize:
        case kReadFailedContactCounter:
        case kResetFailedContactCounter:
        case kWriteSecureConnectionsTestMode:
        case kLeLongTermKeyRequestReply:
        case kLeLongTermKeyRequestNegativeReply:
        case kLeTestEnd:
        case kLeRemoteConnectionParameterRequestReply:
        case kLeRemoteConnectionParameterRequestNegativeReply:
        case kLeSetDataLength:
        case kLeReadSuggestedDefaultDataLength:
        case kLeReadMaximumDataLength:
        case kLeReadPhy:
        case kLeReadMaximumAdvertisingDataLength:
        case kLeReadRfPathCompensation: return true;
        default: return false;
    }
}

// The fixed layouts; false when the opcode has none.
bool by_opcode_part1(uint16_t opcode, Bytes q, void **record, uint16_t &n) {
    switch (opcode) {
        case kReadLocalVersionInformation: n = local_version(q, record); return true;
        case kReadBufferSize: n = buffer_size(q, record); return true;
        case kReadSynchronizationTrainParameters: n = sync_train_parameters(q, record); return true;
        case kReadClock: n = read_clock(q, record); return true;
        case kReadLmpHandle: n = lmp_handle(q, record); return true;
        default: return false;
    }
}

uint16_t by_opcode_part2(uint16_t opcode, Bytes q, void **record) {
    if (status_group_plus_two(opcode)) return first_then_rest(q, q.size() + 2, line_status_group, record);
    if (status_group_plus_one(opcode)) return first_then_rest(q, q.size() + 1, line_status_group, record);
    BT_LOGI("[HCI][STREAM_TO_STRUCT] OPCODE=0x%x recv success, unknown hci opcode stru\n", unsigned(opcode));
    return copy_into(q, record);
}

bool fixed_layout(uint16_t opcode) {
    switch (opcode) {
        case kReadLocalVersionInformation:
        case kReadBufferSize:
        case kReadSynchronizationTrainParameters:
        case kReadClock:
        case kReadLmpHandle: return true;
        default: return false;
    }
}

uint16_t by_opcode(uint16_t opcode, Bytes q, void **record) {
    // A command answered without return parameters has no record; the
    // unknown-opcode line still marks an opcode without a row.
    if (q.empty() && (fixed_layout(opcode) || status_group_plus_two(opcode) || status_group_plus_one(opcode))) return 0;
    uint16_t n = 0;
    if (by_opcode_part1(opcode, q, record, n)) return n;
    return by_opcode_part2(opcode, q, record);
}

uint16_t by_sub_event(uint8_t sub, Bytes s, void **record) {
    switch (sub) {
        case kLeConnectionComplete:
        case kLeEnhancedConnectionComplete: return first_then_rest(s, s.size() + 2, line_meta_connection, record);
        case kLeAdvertisingReport:
        case kLeExtendedAdvertisingReport: {
            // {u8 number of reports; u8 length of the reports; the reports}
            ByteReader rd(s);
            uint8_t reports = 0;
            if (!rd.u8(reports)) return refuse(line_meta_advertising, s.size());
            Record r;
            if (!r.make(s.size() + 1)) return 0;
            r.at(0).u8(reports);
            r.at(1).u8(uint8_t(rd.left()));
            copy_rest(r, 2, rd, line_meta_advertising, s.size());
            return r.hand_over(record);
        }
        case kLeConnectionUpdateComplete:
        case kLeReadRemoteFeaturesComplete:
        case kLePhyUpdateComplete:
        case kVendorSubEvent70:
        case kVendorSubEvent71: return first_then_rest(s, s.size() + 1, line_meta_status, record);
        case kLePeriodicAdvertisingReport:
        case kLeAdvertisingSetTerminated:
        case kLeChannelSelectionAlgorithm: return copy_at_start(s, s.size() + 1, line_meta_periodic, record);
        default: return copy_into(s, record);
    }
}

}  // namespace

namespace runtime::hci {

uint16_t stream_to_struct(uint8_t index, std::span<const uint8_t> event, void **record) {
    if (record == nullptr) return 0;
    *record = nullptr;
    ByteReader rd(event);
    uint8_t code = 0;
    uint8_t len = 0;
    Bytes params;
    if (!rd.u8(code) || !rd.u8(len) || !rd.view(len, params)) {
        BT_LOGE("[HCI][STREAM_TO_STRUCT] EVENT_INDEX=0x%x len(%u) error\n", unsigned(index), unsigned(event.size()));
        return 0;
    }
    return by_index(index, params, record);
}

uint16_t cmd_complete_to_struct(std::span<const uint8_t> complete, void **record) {
    if (record == nullptr) return 0;
    *record = nullptr;
    // {u8 command packets; gap; u16 opcode; u8 M; M return parameters}
    ByteReader rd(complete);
    uint16_t opcode = 0;
    uint8_t len = 0;
    Bytes params;
    if (!rd.skip(2) || !rd.u16le(opcode) || !rd.u8(len) || !rd.view(len, params)) {
        BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_COMMAND_COMPLETE record(%u) error\n", unsigned(complete.size()));
        return 0;
    }
    return by_opcode(opcode, params, record);
}

uint16_t le_meta_to_struct(std::span<const uint8_t> meta, void **record) {
    if (record == nullptr) return 0;
    *record = nullptr;
    // {u8 sub-event; u8 K; K parameters}
    ByteReader rd(meta);
    uint8_t sub = 0;
    uint8_t len = 0;
    Bytes params;
    if (!rd.u8(sub) || !rd.u8(len) || !rd.view(len, params)) {
        BT_LOGE("[HCI][STREAM_TO_STRUCT] HCI_EVI_LE_META record(%u) error\n", unsigned(meta.size()));
        return 0;
    }
    return by_sub_event(sub, params, record);
}

}  // namespace runtime::hci

namespace {

// The block a C caller hands over: a header of header bytes whose byte
// len_at counts the bytes that follow it. The C forms have no other length.
Bytes c_block(const void *block, size_t header, size_t len_at) {
    const auto *b = static_cast<const uint8_t *>(block);
    uint8_t len = 0;
    byte_at(Bytes(b, header), len_at, len);
    return Bytes(b, header + len);
}

// The parameters of a C caller: len bytes at params (none when null).
bool c_params(uint8_t len, const uint8_t *params, Bytes &out, void **record) {
    if (record == nullptr) return false;
    *record = nullptr;
    if (params == nullptr && len != 0) return false;
    out = params != nullptr ? Bytes(params, len) : Bytes();
    return true;
}

}  // namespace

extern "C" {

uint16_t hci_stream_to_struct(uint8_t index, const uint8_t *event, void **record) {
    if (event == nullptr) {
        if (record != nullptr) *record = nullptr;
        return 0;
    }
    return runtime::hci::stream_to_struct(index, c_block(event, 2, 1), record);
}

uint16_t hci_stream_to_struct_by_index(uint8_t index, uint8_t len, const uint8_t *params, void **record) {
    Bytes p;
    return c_params(len, params, p, record) ? by_index(index, p, record) : 0;
}

uint16_t hci_stream_to_struct_part1(uint8_t index, uint8_t len, const uint8_t *params, void **record) {
    Bytes p;
    return c_params(len, params, p, record) ? by_index_part1(index, p, record) : 0;
}

uint16_t hci_stream_to_struct_part2(uint8_t index, uint8_t len, const uint8_t *params, void **record) {
    Bytes p;
    return c_params(len, params, p, record) ? by_index_part2(index, p, record) : 0;
}

uint16_t hci_inquiry_result_with_rssi(uint8_t len, const uint8_t *params, void **record) {
    Bytes p;
    return c_params(len, params, p, record) ? inquiry_result_with_rssi(p, record) : 0;
}

void *hci_stream_to_struct_command_complete(uint8_t len, const uint8_t *params, uint16_t *length) {
    void *record = nullptr;
    Bytes p;
    const uint16_t n = c_params(len, params, p, &record) ? command_complete(p, &record) : 0;
    if (length != nullptr) *length = n;
    return record;
}

uint16_t hci_cmd_cmplete_stream_to_struct(const void *complete, void **record) {
    if (complete == nullptr) {
        if (record != nullptr) *record = nullptr;
        return 0;
    }
    return runtime::hci::cmd_complete_to_struct(c_block(complete, 5, 4), record);
}

uint16_t hci_cmd_cmplete_stream_to_struct_by_opcode(uint16_t opcode, uint8_t len, const uint8_t *params,
                                                    void **record) {
    Bytes q;
    return c_params(len, params, q, record) ? by_opcode(opcode, q, record) : 0;
}

uint16_t hci_cmd_cmplete_stream_to_struct_part1(uint16_t opcode, uint8_t len, const uint8_t *params, void **record) {
    Bytes q;
    uint16_t n = 0;
    if (!c_params(len, params, q, record) || q.empty()) return 0;
    return by_opcode_part1(opcode, q, record, n) ? n : 0;
}

uint16_t hci_cmd_cmplete_stream_to_struct_part2(uint16_t opcode, uint8_t len, const uint8_t *params, void **record) {
    Bytes q;
    if (!c_params(len, params, q, record) || q.empty()) return 0;
    return by_opcode_part2(opcode, q, record);
}

uint16_t hci_le_meta_stream_to_struct(const void *meta, void **record) {
    if (meta == nullptr) {
        if (record != nullptr) *record = nullptr;
        return 0;
    }
    return runtime::hci::le_meta_to_struct(c_block(meta, 2, 1), record);
}

void *hci_stream_to_struct_cpy_stream(const uint8_t *bytes, uint8_t length) {
    if (bytes == nullptr) return nullptr;
    return copy_of(Bytes(bytes, length));
}

}  // extern "C"
