// H4 packets between an LE host and the simulated LE controller: one packet
// per SOCK_SEQPACKET read or write, byte 0 the packet type, then
//   0x01 command: u16 opcode, u8 parameter length, parameters
//   0x02 ACL data: u16 handle word (handle in bits 0-11, packet boundary flag
//        in bits 12-13, broadcast flag in bits 14-15), u16 length, data
//   0x04 event:   u8 event code, u8 parameter length, parameters
// all little-endian. Builders for the events the controller sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace le::sim_ctrl {

using Bytes = std::vector<uint8_t>;
using Address = std::array<uint8_t, 6>;  // byte 0 is the least significant, as on the wire

namespace h4 {
inline constexpr uint8_t kCommand = 0x01;
inline constexpr uint8_t kAcl = 0x02;
inline constexpr uint8_t kEvent = 0x04;
}  // namespace h4

// Largest packet read from a host: an ACL header with the largest length.
inline constexpr size_t kMaxHostPacket = 5 + 0xFFFF;

namespace evt {
inline constexpr uint8_t kDisconnectionComplete = 0x05;
inline constexpr uint8_t kEncryptionChange = 0x08;
inline constexpr uint8_t kReadRemoteVersionComplete = 0x0C;
inline constexpr uint8_t kCommandComplete = 0x0E;
inline constexpr uint8_t kCommandStatus = 0x0F;
inline constexpr uint8_t kVendor = 0xFF;
inline constexpr uint8_t kNumberOfCompletedPackets = 0x13;
inline constexpr uint8_t kHardwareError = 0x10;
inline constexpr uint8_t kEncryptionKeyRefreshComplete = 0x30;
inline constexpr uint8_t kLeMeta = 0x3E;
}  // namespace evt

namespace sub {
inline constexpr uint8_t kConnectionComplete = 0x01;
inline constexpr uint8_t kAdvertisingReport = 0x02;
inline constexpr uint8_t kEnhancedConnectionComplete = 0x0A;
inline constexpr uint8_t kConnectionUpdateComplete = 0x03;
inline constexpr uint8_t kReadRemoteFeaturesComplete = 0x04;
inline constexpr uint8_t kLongTermKeyRequest = 0x05;
}  // namespace sub

namespace op {
inline constexpr uint16_t kDisconnect = 0x0406;
inline constexpr uint16_t kReadRemoteVersion = 0x041D;
inline constexpr uint16_t kReadTxPowerLevel = 0x0C2D;
inline constexpr uint16_t kReadRssi = 0x1405;
inline constexpr uint16_t kSetEventMask = 0x0C01;
inline constexpr uint16_t kReset = 0x0C03;
inline constexpr uint16_t kSetEventMaskPage2 = 0x0C63;
inline constexpr uint16_t kReadLocalVersion = 0x1001;
inline constexpr uint16_t kReadLocalCommands = 0x1002;
inline constexpr uint16_t kReadLocalFeatures = 0x1003;
inline constexpr uint16_t kReadBdAddr = 0x1009;
inline constexpr uint16_t kLeSetEventMask = 0x2001;
inline constexpr uint16_t kLeReadBufferSize = 0x2002;
inline constexpr uint16_t kLeReadLocalFeatures = 0x2003;
inline constexpr uint16_t kSetControllerToHostFlowControl = 0x0C31;
inline constexpr uint16_t kHostBufferSize = 0x0C33;
inline constexpr uint16_t kHostNumberOfCompletedPackets = 0x0C35;
inline constexpr uint16_t kLeSetRandomAddress = 0x2005;
inline constexpr uint16_t kLeSetAdvParams = 0x2006;
inline constexpr uint16_t kLeReadAdvTxPower = 0x2007;
inline constexpr uint16_t kLeSetAdvData = 0x2008;
inline constexpr uint16_t kLeSetScanRspData = 0x2009;
inline constexpr uint16_t kLeSetAdvEnable = 0x200A;
inline constexpr uint16_t kLeSetScanParams = 0x200B;
inline constexpr uint16_t kLeSetScanEnable = 0x200C;
inline constexpr uint16_t kLeCreateConnection = 0x200D;
inline constexpr uint16_t kLeCreateConnectionCancel = 0x200E;
inline constexpr uint16_t kLeReadAcceptListSize = 0x200F;
inline constexpr uint16_t kLeClearAcceptList = 0x2010;
inline constexpr uint16_t kLeAddToAcceptList = 0x2011;
inline constexpr uint16_t kLeRemoveFromAcceptList = 0x2012;
inline constexpr uint16_t kLeConnectionUpdate = 0x2013;
inline constexpr uint16_t kLeReadRemoteFeatures = 0x2016;
inline constexpr uint16_t kLeEncrypt = 0x2017;
inline constexpr uint16_t kLeRand = 0x2018;
inline constexpr uint16_t kLeEnableEncryption = 0x2019;
inline constexpr uint16_t kLeLtkReply = 0x201A;
inline constexpr uint16_t kLeLtkNegativeReply = 0x201B;
inline constexpr uint16_t kLeReadSupportedStates = 0x201C;
inline constexpr uint16_t kLeReadSuggestedDataLength = 0x2023;
inline constexpr uint16_t kLeWriteSuggestedDataLength = 0x2024;
inline constexpr uint16_t kLeAddToResolvingList = 0x2027;
inline constexpr uint16_t kLeRemoveFromResolvingList = 0x2028;
inline constexpr uint16_t kLeClearResolvingList = 0x2029;
inline constexpr uint16_t kLeReadResolvingListSize = 0x202A;
inline constexpr uint16_t kLeSetAddressResolution = 0x202D;
inline constexpr uint16_t kLeSetRpaTimeout = 0x202E;
inline constexpr uint16_t kLeReadMaxDataLength = 0x202F;
inline constexpr uint16_t kLeReadPhy = 0x2030;
inline constexpr uint16_t kLeSetDefaultPhy = 0x2031;
inline constexpr uint16_t kLeReadMaxAdvDataLength = 0x203A;
inline constexpr uint16_t kLeReadNumAdvSets = 0x203B;
inline constexpr uint16_t kLeReadPeriodicListSize = 0x204A;
inline constexpr uint16_t kLeSetPrivacyMode = 0x204E;
}  // namespace op

// Controller status codes the simulator answers with.
namespace status {
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kUnknownCommand = 0x01;
inline constexpr uint8_t kUnknownConnection = 0x02;
inline constexpr uint8_t kHardwareFailure = 0x03;
inline constexpr uint8_t kKeyMissing = 0x06;
inline constexpr uint8_t kConnectionTimeout = 0x08;
inline constexpr uint8_t kDisallowed = 0x0C;
inline constexpr uint8_t kUnsupportedParameter = 0x11;
inline constexpr uint8_t kInvalidParams = 0x12;
inline constexpr uint8_t kRemoteUserTerminated = 0x13;
inline constexpr uint8_t kLocalHostTerminated = 0x16;
inline constexpr uint8_t kUnsupportedRemoteFeature = 0x1A;
inline constexpr uint8_t kMicFailure = 0x3D;
}  // namespace status

// One packet as read from a host, its header checked against the bytes read.
struct HostPacket {
    uint8_t type = 0;
    uint16_t code = 0;  // opcode, or the ACL handle word
    Bytes params;       // command parameters or ACL data

    uint16_t handle() const { return code & 0x0FFF; }
    uint8_t boundary() const { return uint8_t((code >> 12) & 0x3); }
    uint8_t broadcast() const { return uint8_t((code >> 14) & 0x3); }
};

// Empty when well formed, else what is wrong (for the log line).
std::string decode_host_packet(std::span<const uint8_t> raw, HostPacket &out);

// Whole H4 packets the controller sends.
Bytes event(uint8_t code, std::span<const uint8_t> params);  // empty when params exceed 255 bytes
Bytes le_event(uint8_t subevent, std::span<const uint8_t> params);
Bytes command_complete(uint8_t credits, uint16_t opcode, uint8_t st, std::span<const uint8_t> values = {});
Bytes command_status(uint8_t credits, uint16_t opcode, uint8_t st);
Bytes acl(uint16_t handle, uint8_t boundary, std::span<const uint8_t> data);
Bytes command(uint16_t opcode, std::span<const uint8_t> params);  // what a host writes

std::string hex(std::span<const uint8_t> bytes);

}  // namespace le::sim_ctrl
