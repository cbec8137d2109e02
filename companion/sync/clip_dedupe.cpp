/*
 * Recognises content by comparing SHA-256 digests, so a match never needs the earlier bytes; one
 * function replaces the remembered digest, the other searches from the oldest entry and removes
 * the first match.
 */
#include "companion/sync/clip_dedupe.h"

#include <algorithm>

namespace velkrin::companion::sync {

bool clip_dedupe_changed(std::optional<crypto::Sha256Digest>& last, ByteView content) {
  if (content.empty()) return false;
  const auto digest = crypto::sha256(content);
  if (last && *last == digest) return false;
  last = digest;
  return true;
}

void seen_contains(RecentPayloads& recent, ByteView key) {
  const auto digest = crypto::sha256(key);
  const auto it = std::find_if(recent.entries.begin(), recent.entries.end(),
                               [&](const RecentPayloads::Entry& e) { return e.digest == digest; });
  if (it == recent.entries.end()) return;
  // An entry without a payload adds nothing to total. The min keeps the unsigned subtraction from
  // wrapping below zero.
  if (it->payload) recent.total -= std::min(recent.total, it->payload->size());
  recent.entries.erase(it);
}

}  // namespace velkrin::companion::sync
