#include "host/admission/admission.h"

#include <algorithm>

namespace velkrin::host {

std::string address_of(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
    return std::string(peer);
  }
  const auto colon = peer.rfind(':');
  // One colon: IPv4 with a port. More: a bare IPv6 address.
  if (colon != std::string_view::npos && peer.find(':') == colon) return std::string(peer.substr(0, colon));
  return std::string(peer);
}

bool ConnectionRate::allow(const std::string& address, Clock::time_point now) {
  // Buckets that have filled up again hold nothing worth keeping.
  const auto refill = std::chrono::duration<double>(burst_ / std::max(per_second_, 1e-9));
  if (now - pruned_ > std::chrono::duration_cast<Clock::duration>(refill)) {
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + std::chrono::duration<double>(now - kv.second.at).count() * per_second_ >= burst_;
    });
    pruned_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.at).count());
    b.tokens = std::min(burst_, b.tokens + elapsed * per_second_);
    b.at = now;
  }
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

void UnprovenSet::add(Id id, const std::string& address) {
  by_age_.emplace(id, address);
  by_address_[address].insert(id);
}

bool UnprovenSet::remove(Id id) {
  auto it = by_age_.find(id);
  if (it == by_age_.end()) return false;
  auto a = by_address_.find(it->second);
  if (a != by_address_.end()) {
    a->second.erase(id);
    if (a->second.empty()) by_address_.erase(a);
  }
  by_age_.erase(it);
  return true;
}

std::size_t UnprovenSet::count(const std::string& address) const {
  auto a = by_address_.find(address);
  return a == by_address_.end() ? 0 : a->second.size();
}

std::optional<UnprovenSet::Id> UnprovenSet::oldest() const {
  if (by_age_.empty()) return std::nullopt;
  return by_age_.begin()->first;
}

std::optional<UnprovenSet::Id> UnprovenSet::oldest_of(const std::string& address) const {
  auto a = by_address_.find(address);
  if (a == by_address_.end() || a->second.empty()) return std::nullopt;
  return *a->second.begin();
}

std::optional<UnprovenSet::Id> UnprovenSet::oldest_of_largest() const {
  const std::set<Id>* largest = nullptr;
  for (const auto& [address, ids] : by_address_) {
    if (ids.empty()) continue;
    if (largest == nullptr || ids.size() > largest->size() ||
        (ids.size() == largest->size() && *ids.begin() < *largest->begin())) {
      largest = &ids;
    }
  }
  if (largest == nullptr) return std::nullopt;
  return *largest->begin();
}

std::optional<UnprovenSet::Id> first_to_give_way(const UnprovenSet& set, const std::string& address,
                                                 const AdmissionLimits& limits) {
  if (set.count(address) >= limits.max_unproven_per_address) return set.oldest_of(address);
  if (set.size() >= limits.max_unproven) return set.oldest_of_largest();
  return std::nullopt;
}

}  // namespace velkrin::host
