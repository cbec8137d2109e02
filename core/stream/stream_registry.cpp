/*
 * Keeps the rules for looking up, expiring and trusting stream grants. Expiry is judged at lookup
 * against the instant the caller passes, so an expired record may stay in the map until it is
 * erased or replaced.
 */
#include "core/stream/stream_registry.h"

#include <cstring>
#include <utility>

namespace velkrin::stream {

// Mixes the two 8-byte halves of the id. Without the multiplication, ids with equal halves would
// all hash to zero.
std::size_t StreamIdHash::operator()(const StreamId& id) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, id.data(), sizeof a);
  std::memcpy(&b, id.data() + sizeof a, sizeof b);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

const StreamGrantRecord* find_live_stream(const StreamGrants& grants, const StreamId& id,
                                          identity::MonotonicInstant now) {
  const auto it = grants.find(id);
  if (it == grants.end() || !(it->second.expiry > now)) return nullptr;
  return &it->second;
}

StreamGrantRecord* find_live_stream(StreamGrants& grants, const StreamId& id, identity::MonotonicInstant now) {
  const auto it = grants.find(id);
  if (it == grants.end() || !(it->second.expiry > now)) return nullptr;
  return &it->second;
}

bool is_stream_peer_trusted(std::span<const identity::TrustedDevice> devices, std::string_view device_id_text) {
  for (const auto& d : devices) {
    // The first entry with this id decides; later ones are not consulted.
    if (d.device_id == device_id_text) return !d.revoked && d.auto_accept;
  }
  return false;
}

void StreamRegistry::insert(StreamGrantRecord record) {
  // A separate copy, so the map key does not refer into the record being moved.
  const StreamId id = record.stream_id;
  std::lock_guard lock(mutex_);
  grants_.insert_or_assign(id, std::move(record));
}

bool StreamRegistry::erase(const StreamId& id) {
  std::lock_guard lock(mutex_);
  return grants_.erase(id) > 0;
}

std::size_t StreamRegistry::erase_expired(identity::MonotonicInstant now) {
  std::lock_guard lock(mutex_);
  return std::erase_if(grants_, [&](const auto& entry) { return !(entry.second.expiry > now); });
}

std::optional<LiveGrant> StreamRegistry::live_grant(const StreamId& id, identity::MonotonicInstant now,
                                                    const StreamPeerCheck& peer_trusted) {
  std::optional<LiveGrant> found;
  {
    std::lock_guard lock(mutex_);
    if (const StreamGrantRecord* g = find_live_stream(grants_, id, now)) found = LiveGrant{g->peer, g->key};
  }
  // An empty check is tested before the call, since calling an empty std::function throws. The
  // peer and key are copies, so changes to the map after unlocking do not affect them.
  if (!found || !peer_trusted || !peer_trusted(found->peer)) return std::nullopt;
  return found;
}

}  // namespace velkrin::stream
