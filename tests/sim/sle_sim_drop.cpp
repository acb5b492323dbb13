/*
 * Decides which data fragments are lost: a whole or first fragment is matched against the rules,
 * and the verdict is kept per direction and handle for the fragments that follow.
 */
#include "sle_sim_drop.h"

#include <algorithm>

namespace sle::sim {

DropRule DropRule::tm_frame(Direction d, uint16_t channel, std::vector<uint8_t> payload,
                            std::optional<unsigned> count) {
    DropRule r;
    r.direction = d;
    r.pattern = std::move(payload);
    r.pattern.insert(r.pattern.begin(), 4, 0);
    r.pattern[0] = uint8_t(channel);
    r.pattern[1] = uint8_t(channel >> 8);
    r.mask.assign(r.pattern.size(), 0xFF);
    // Length bytes are ignored: channel 0x0102 with payload AA gives pattern 02 01 00 00 AA, mask
    // FF FF 00 00 FF.
    r.mask[2] = r.mask[3] = 0;
    r.count = count;
    return r;
}

uint64_t DropRules::add(DropRule rule) {
    const uint64_t id = next_id_++;
    rules_.push_back({id, std::move(rule), 0});
    return id;
}

bool DropRules::remove(uint64_t id) {
    // A record already being dropped still loses its remaining fragments, as dropping_ is
    // untouched.
    return std::erase_if(rules_, [&](const Entry &e) { return e.id == id; }) != 0;
}

unsigned DropRules::dropped(uint64_t id) const {
    for (const auto &e : rules_)
        if (e.id == id) return e.dropped;
    return 0;
}

bool DropRules::matches(const DropRule &r, std::span<const uint8_t> data) {
    if (data.size() < r.pattern.size()) return false;
    for (size_t i = 0; i < r.pattern.size(); ++i) {
        const uint8_t m = i < r.mask.size() ? r.mask[i] : 0xFF;
        if ((data[i] & m) != (r.pattern[i] & m)) return false;
    }
    return true;
}

bool DropRules::drop(Direction d, uint16_t handle, uint8_t boundary, std::span<const uint8_t> data) {
    // A new handle starts as false, so a continuing fragment with no first one passes.
    bool &dropping = dropping_[{d, handle}];
    if (boundary == 2 || boundary == 3) return dropping;
    dropping = false;
    for (auto &e : rules_) {
        // A used-up rule stays listed, so dropped() can still report its count.
        if (e.rule.direction != d || (e.rule.count && e.dropped >= *e.rule.count) || !matches(e.rule, data)) continue;
        ++e.dropped;
        dropping = true;
        break;
    }
    return dropping;
}

}  // namespace sle::sim
