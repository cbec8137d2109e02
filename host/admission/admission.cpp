/*
 * Limits how often an address may be let in and picks which unproven entry gives way when there
 * are too many. Peer text is reduced to its bare address, and each address gets its own token
 * bucket. Unproven ids are indexed by age, by address, and by address within the reserved or
 * stranger group, so adding and removing must keep these in step. Picking who gives way only reads
 * the indexes and removes nothing.
 */
#include "host/admission/admission.h"

#include <algorithm>

namespace velkrin::host {

std::string address_of(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    // "[::1]:443" gives "::1"; without a closing bracket the text comes back whole.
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
  // Sweeps at most once per full refill time: a burst of 10 at 2 per second waits 5 seconds. An
  // erased bucket was full and is recreated full, so dropping it changes no verdict.
  if (now - pruned_ > std::chrono::duration_cast<Clock::duration>(refill)) {
    std::erase_if(buckets_, [&](const auto& kv) {
      return kv.second.tokens + std::chrono::duration<double>(now - kv.second.at).count() * per_second_ >= burst_;
    });
    pruned_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst_, now});
  Bucket& b = it->second;
  if (!fresh) {
    // A time earlier than the bucket's last one counts as zero, so it cannot drain tokens.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.at).count());
    b.tokens = std::min(burst_, b.tokens + elapsed * per_second_);
    b.at = now;
  }
  // A refusal costs nothing and keeps the fraction: 0.5 tokens at 2 per second pass after 0.25
  // seconds.
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

namespace {

void erase_id(std::unordered_map<std::string, std::set<UnprovenSet::Id>>& map, const std::string& address,
              UnprovenSet::Id id) {
  auto a = map.find(address);
  if (a == map.end()) return;
  a->second.erase(id);
  if (a->second.empty()) map.erase(a);
}

}  // namespace

void UnprovenSet::add(Id id, const std::string& address, bool reserved) {
  // A repeated id keeps its first entry and leaves the counts alone.
  if (!by_age_.emplace(id, Entry{address, reserved}).second) return;
  by_address_[address].insert(id);
  (reserved ? reserved_by_address_ : strangers_by_address_)[address].insert(id);
  if (reserved) ++reserved_;
}

bool UnprovenSet::remove(Id id) {
  auto it = by_age_.find(id);
  if (it == by_age_.end()) return false;
  erase_id(by_address_, it->second.address, id);
  erase_id(it->second.reserved ? reserved_by_address_ : strangers_by_address_, it->second.address, id);
  if (it->second.reserved) --reserved_;
  // Erased last, because the calls above still read the address from this entry.
  by_age_.erase(it);
  return true;
}

std::size_t UnprovenSet::count(const std::string& address) const {
  auto a = by_address_.find(address);
  return a == by_address_.end() ? 0 : a->second.size();
}

std::optional<UnprovenSet::Id> UnprovenSet::oldest() const {
  if (by_age_.empty()) return std::nullopt;
  // The lowest id counts as the oldest, so ids must be handed out in rising order.
  return by_age_.begin()->first;
}

std::optional<UnprovenSet::Id> UnprovenSet::oldest_of(const std::string& address) const {
  auto a = by_address_.find(address);
  if (a == by_address_.end() || a->second.empty()) return std::nullopt;
  return *a->second.begin();
}

std::optional<UnprovenSet::Id> UnprovenSet::oldest_of_largest(bool reserved) const {
  const std::set<Id>* largest = nullptr;
  for (const auto& [address, ids] : reserved ? reserved_by_address_ : strangers_by_address_) {
    if (ids.empty()) continue;
    // Equal sizes go to the lower first id, whatever the map's order: {5, 7} against {3, 9} yields
    // 3.
    if (largest == nullptr || ids.size() > largest->size() ||
        (ids.size() == largest->size() && *ids.begin() < *largest->begin())) {
      largest = &ids;
    }
  }
  if (largest == nullptr) return std::nullopt;
  return *largest->begin();
}

std::optional<UnprovenSet::Id> first_to_give_way(const UnprovenSet& set, const std::string& address,
                                                 const AdmissionLimits& limits, bool reserved) {
  // The per-address limit comes first and counts both groups, so a reserved newcomer may displace
  // a stranger from its own address.
  if (set.count(address) >= limits.max_unproven_per_address) return set.oldest_of(address);
  if (reserved) {
    // A limit of 0 acts as 1.
    if (set.reserved() >= std::max<std::size_t>(limits.max_reserved, 1)) return set.oldest_of_largest(true);
    return std::nullopt;
  }
  if (set.strangers() >= limits.max_unproven) return set.oldest_of_largest(false);
  return std::nullopt;
}

}  // namespace velkrin::host
