// Drop rules on the air: data records of a link that start with a pattern
// (under a byte mask) are lost between the two hosts. A rule belongs to one
// host (its controller) and one direction: the records that host sends, or
// the records relayed to it. It drops the next n matching records, or every
// one until it is removed. The sender's controller answers every fragment of
// a dropped record with its completed-packets event all the same, so the
// sender gets its buffers back as from a controller that sent them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sle::sim {

struct DropRule {
    enum class Direction { kFromHost, kToHost };
    Direction direction = Direction::kFromHost;
    // A record matches when every pattern byte agrees with the record's byte
    // at the same place under the mask: (record[i] & mask[i]) ==
    // (pattern[i] & mask[i]). Mask bytes past the mask's end count as 0xFF. A
    // record is matched on its first fragment: one shorter than the pattern
    // does not match.
    std::vector<uint8_t> pattern;
    std::vector<uint8_t> mask;
    // The next n matching records; unset: every one until the rule is removed.
    std::optional<unsigned> count;

    // A transmission-manager frame {u16 channel; u16 length; payload} on
    // `channel` whose payload starts with `payload`; the length is left open.
    static DropRule tm_frame(Direction d, uint16_t channel, std::vector<uint8_t> payload,
                             std::optional<unsigned> count = std::nullopt);
};

// The rules of one controller, kept under its lock.
class DropRules {
 public:
    using Direction = DropRule::Direction;

    uint64_t add(DropRule rule);
    // False when no rule has the id (removed already).
    bool remove(uint64_t id);
    // Records the rule has dropped so far (0 for an unknown id).
    unsigned dropped(uint64_t id) const;
    // Whether the fragment is lost. Boundary flags: 0 a whole record, 1 the
    // first fragment, 2 a continuing one, 3 the last. A whole or first
    // fragment is matched against the rules (the first rule added that
    // matches and has records left counts it); the others share the fate of
    // their record's first fragment on the same handle.
    bool drop(Direction d, uint16_t handle, uint8_t boundary, std::span<const uint8_t> data);

 private:
    struct Entry {
        uint64_t id = 0;
        DropRule rule;
        unsigned dropped = 0;
    };
    static bool matches(const DropRule &r, std::span<const uint8_t> data);

    std::vector<Entry> rules_;
    std::map<std::pair<Direction, uint16_t>, bool> dropping_;  // the record under way on a handle
    uint64_t next_id_ = 1;
};

}  // namespace sle::sim
