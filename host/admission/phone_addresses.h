#pragma once
// The addresses from which a paired phone proved itself lately: a trusted
// key in a session handshake, or a valid token over HTTPS. Connections from
// them are not counted with strangers' (they keep places of their own at both
// ports), and what goes wrong with them is logged on the program's own
// budget, not on strangers'.
//
// At most max_addresses are kept, each for `keep` after its last proof; a
// new one replaces the one proved longest ago. Any thread.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velkrin::host {

class PhoneAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  // A phone that slept through the night comes back from the same address.
  static constexpr Clock::duration kKeep = std::chrono::hours(24);
  static constexpr std::size_t kMaxAddresses = 16;

  explicit PhoneAddresses(Clock::duration keep = kKeep, std::size_t max_addresses = kMaxAddresses)
      : keep_(keep), max_(max_addresses == 0 ? 1 : max_addresses) {}

  // A paired phone proved itself from `address` (no port); "" is ignored.
  void note(const std::string& address, Clock::time_point now = Clock::now());
  bool contains(const std::string& address, Clock::time_point now = Clock::now()) const;

 private:
  Clock::duration keep_;
  std::size_t max_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> proved_at_;  // guarded by mutex_
};

}  // namespace velkrin::host
