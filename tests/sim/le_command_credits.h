// The host's command credits as a strict LE controller counts them, for the
// controller doubles. Each Command Complete or Command Status that reaches the
// host says how many commands it may now write (Num_HCI_Command_Packets): the
// count replaces the earlier one, and each command written uses one. At
// power-on the host may write one.
//
// The double cannot see when the host has read an answer: a command written
// after an answer went out may still have been sent on the credits before it.
// So a command counts against the oldest grant that still has room, and only
// a command that no grant the host may have been reading explains is beyond
// its credits. A command the controller never answers (a lost or withheld
// answer) lets the host write one more once its time-out has ended it: that
// is a recovery credit, used only when no grant has room.
//
// Not thread-safe: the double calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace le_sim {

class CommandCredits {
 public:
    CommandCredits() { power_on(); }

    // Power-on, or a new host connection: one credit.
    void power_on() {
        grants_.assign(1, 1);
        used_ = 0;
        recovery_ = 0;
    }
    // An answer carrying n credits went out to the host.
    void granted(uint8_t n) { grants_.push_back(n); }
    // A command that will never be answered with Command Complete or Status.
    void lost() { ++recovery_; }
    // A command from the host: false when it is beyond its credits. Host
    // Number Of Completed Packets is the exception: it may go at any time
    // and uses no credit.
    bool command(uint16_t opcode) {
        if (opcode == kHostNumberOfCompletedPackets) return true;
        if (grants_.front() > used_) {
            ++used_;
            return true;
        }
        for (size_t i = 1; i < grants_.size(); ++i) {
            if (grants_[i] == 0) continue;
            // The grants before i are read: they can never explain a command again.
            grants_.erase(grants_.begin(), grants_.begin() + std::ptrdiff_t(i));
            used_ = 1;
            return true;
        }
        // Read up to the last grant, which has no room.
        grants_.erase(grants_.begin(), grants_.end() - 1);
        used_ = grants_.front();
        if (recovery_ == 0) return false;
        --recovery_;
        return true;
    }
    unsigned recovery() const { return recovery_; }

    static constexpr uint16_t kHostNumberOfCompletedPackets = 0x0C35;

    // The credits an H4 packet to the host carries: Command Complete (0x0E)
    // and Command Status (0x0F) events.
    static std::optional<uint8_t> carried(std::span<const uint8_t> h4) {
        if (h4.size() < 3 || h4[0] != 0x04) return std::nullopt;
        if (h4[1] == 0x0E && h4.size() >= 4) return h4[3];
        if (h4[1] == 0x0F && h4.size() >= 5) return h4[4];
        return std::nullopt;
    }

 private:
    std::vector<uint8_t> grants_;  // the grants the host may still be reading from, oldest first
    unsigned used_ = 0;            // commands counted against the oldest
    unsigned recovery_ = 0;
};

}  // namespace le_sim
