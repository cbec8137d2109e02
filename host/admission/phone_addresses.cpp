/*
 * Keeps one table of address and last proof time behind a mutex; expired rows are dropped while
 * noting, so a lookup checks the age itself.
 */
#include "host/admission/phone_addresses.h"

#include <algorithm>

namespace velkrin::host {

void PhoneAddresses::note(const std::string& address, Clock::time_point now) {
  if (address.empty()) return;
  std::lock_guard lock(mutex_);
  // Expired rows go first, so they cannot cost a live address its place below.
  std::erase_if(proved_at_, [&](const auto& kv) { return now - kv.second >= keep_; });
  auto it = proved_at_.find(address);
  if (it != proved_at_.end()) {
    // A caller's time is taken before the lock, so an earlier one may come second; it must not
    // shorten the stay.
    it->second = std::max(it->second, now);
    return;
  }
  if (proved_at_.size() >= max_) {
    proved_at_.erase(std::min_element(proved_at_.begin(), proved_at_.end(),
                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  proved_at_.emplace(address, now);
}

bool PhoneAddresses::contains(const std::string& address, Clock::time_point now) const {
  if (address.empty()) return false;
  std::lock_guard lock(mutex_);
  auto it = proved_at_.find(address);
  return it != proved_at_.end() && now - it->second < keep_;
}

}  // namespace velkrin::host
