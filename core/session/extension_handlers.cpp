#include "core/session/extension_handlers.h"

namespace velkrin::session {

bool BrowseGate::admit(bool fetch, BrowseClock::time_point now) {
  std::lock_guard lock(mutex_);
  // Instants in the future (a clock step) stay: they are younger than a second.
  while (!recent_.empty() && recent_.front() <= now && now - recent_.front() >= std::chrono::seconds(1)) {
    recent_.pop_front();
  }
  if (recent_.size() >= kBrowsePerSecond) return false;
  if (fetch) {
    if (fetch_active_) return false;
    fetch_active_ = true;
  }
  recent_.push_back(now);
  return true;
}

void BrowseGate::end_fetch() {
  std::lock_guard lock(mutex_);
  fetch_active_ = false;
}

bool BrowseGate::fetch_active() const {
  std::lock_guard lock(mutex_);
  return fetch_active_;
}

}  // namespace velkrin::session
