// Arbitrary controller events through the event decoders and arbitrary
// command nodes through the encoder (input layout in hci_codec_fuzz_input.h).
// The sanitizers catch any read past the bytes given and any write past a
// record or packet; the checks below catch a length that does not match
// what was made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "bt_log_api.h"
#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_stream_to_struct.h"
#include "hci/hci_struct_to_stream.h"
#include "hci_codec_fuzz_input.h"

namespace {

int silent(uint32_t, const char *, ...) { return 0; }

void check(bool ok) {
    if (!ok) std::abort();
}

// A copy in a block of exactly its size.
std::unique_ptr<uint8_t[]> held(std::span<const uint8_t> bytes) {
    std::unique_ptr<uint8_t[]> p(new uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(p.get(), bytes.data(), bytes.size());
    return p;
}

// The second decoder on the record the first one made.
void decode_inner(uint8_t index, const void *record, uint16_t n) {
    const auto copy = held({static_cast<const uint8_t *>(record), n});
    const std::span<const uint8_t> outer(copy.get(), n);
    void *inner = nullptr;
    const uint16_t m = index == 13 ? runtime::hci::cmd_complete_to_struct(outer, &inner)
                                   : runtime::hci::le_meta_to_struct(outer, &inner);
    check((m == 0) == (inner == nullptr));
    mem_frees(inner);
}

void decode(uint8_t index, std::span<const uint8_t> in) {
    const auto event = held(in);
    const std::span<const uint8_t> bytes(event.get(), in.size());
    void *record = nullptr;
    const uint16_t n = runtime::hci::stream_to_struct(index, bytes, &record);
    check((n == 0) == (record == nullptr));

    // The C form reads 2 + L bytes; where the input holds them it must agree.
    runtime::ByteReader r(bytes);
    uint8_t code = 0, len = 0;
    if (r.u8(code) && r.u8(len) && r.left() >= len) {
        void *c_record = nullptr;
        const uint16_t c_n = hci_stream_to_struct(index, event.get(), &c_record);
        check(c_n == n && (n == 0 || std::memcmp(c_record, record, n) == 0));
        mem_frees(c_record);
    }

    if (record != nullptr && (index == 13 || index == 51)) decode_inner(index, record, n);
    mem_frees(record);
}

void encode(uint8_t how, std::span<const uint8_t> in) {
    runtime::ByteReader r(in);
    uint16_t opcode = 0;
    uint8_t plen = 0;
    if (!r.u16le(opcode) || !r.u8(plen)) return;
    hci_command_node_t node{};
    node.opcode = opcode;
    std::unique_ptr<uint8_t[]> structure;
    if ((how & hci_fuzz::kNoStructure) != 0) {
        node.plen = plen;
    } else {
        const std::span<const uint8_t> rest = r.rest();
        const size_t s = rest.size() < plen ? rest.size() : plen;
        structure = held(rest.first(s));
        node.params = structure.get();
        node.plen = uint8_t(s);
    }

    uint8_t *packet = nullptr;
    const uint16_t len = hci_struct_to_stream(&node, &packet);
    check(hci_get_struct_to_stream_len(&node) == len);
    if (packet == nullptr) {
        check(len == 0);
        return;
    }
    check(len <= 255 && packet[0] == 0x01 && packet[1] == uint8_t(opcode) && packet[2] == uint8_t(opcode >> 8) &&
          packet[3] == len);
    // Packing again into exactly L bytes gives the packet's parameters.
    const auto again = std::make_unique<uint8_t[]>(len + 1);
    check(hci_struct_to_stream_data(&node, again.get(), len) == 0);
    check(std::memcmp(again.get(), packet + 4, len) == 0);
    mem_frees(packet);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    h_logger_register(silent);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const std::span<const uint8_t> in(data, size);
    if ((data[0] & hci_fuzz::kEncode) != 0) {
        encode(data[0], in.subspan(1));
    } else {
        decode(uint8_t(data[1] % hci_fuzz::kIndices), in.subspan(2));
    }
    return 0;
}
