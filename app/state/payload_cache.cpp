/*
 * Stores payloads in a deque with the newest at the back and evicts from the front. Every
 * insertion and removal also adjusts the byte total.
 */
#include "app/state/payload_cache.h"

#include <algorithm>

#include "companion/html/sanitize_html.h"
#include "core/crypto/hash.h"

namespace velkrin::app {

void PayloadCache::remove(const Digest& digest) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.digest == digest; });
  if (it == entries_.end()) return;
  total_ -= it->payload.size();
  entries_.erase(it);
}

void PayloadCache::store(std::string_view key_text, std::optional<Bytes> payload) {
  const Digest digest = crypto::sha256(as_bytes(key_text));
  if (!payload) {
    remove(digest);
    return;
  }
  // Returns before the removal below, so an earlier entry for the same text survives.
  if (payload->empty() || payload->size() > companion::kMaxHtmlOutput) return;
  // Taken out first, so its bytes are not counted twice and the replacement becomes the newest.
  remove(digest);
  total_ += payload->size();
  entries_.push_back({digest, std::move(*payload)});
  while (entries_.size() > 1 && (entries_.size() > kPayloadCacheEntries || total_ > kPayloadCacheBytes)) {
    total_ -= entries_.front().payload.size();
    entries_.pop_front();
  }
}

// Leaves the order as it is: eviction goes by time of storing, not of use.
std::optional<Bytes> PayloadCache::lookup(const Digest& digest) const {
  for (const auto& e : entries_) {
    if (e.digest == digest) return e.payload;
  }
  return std::nullopt;
}

}  // namespace velkrin::app
