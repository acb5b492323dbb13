#include "sle_sim_air.h"

#include <algorithm>

namespace sle::sim {

Air::Air(Address first) : first_(first) {}

bool Air::taken_locked(const Address &a) const {
  return std::any_of(members_.begin(), members_.end(), [&](const Member &m) { return m.address == a; });
}

Address Air::join(Controller &c, const std::optional<Address> &wanted) {
  std::lock_guard lock(mu_);
  Address a{};
  if (wanted) {
    a = *wanted;
  } else {
    do {
      uint32_t n = next_++;
      a = first_;
      a[0] = uint8_t(first_[0] + n);
      a[1] = uint8_t(first_[1] + (n >> 8));
    } while (taken_locked(a));
  }
  members_.push_back({&c, a});
  return a;
}

void Air::leave(Controller &c) {
  std::lock_guard lock(mu_);
  std::erase_if(members_, [&](const Member &m) { return m.ctrl == &c; });
}

void Air::readdress(Controller &c, const Address &a) {
  std::lock_guard lock(mu_);
  for (auto &m : members_)
    if (m.ctrl == &c) m.address = a;
}

size_t Air::size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

bool Air::has_address(const Address &a) const {
  std::lock_guard lock(mu_);
  return taken_locked(a);
}

}  // namespace sle::sim
