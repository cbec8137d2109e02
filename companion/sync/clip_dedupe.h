#pragma once
// Recognising clipboard content the program has already handled: the digest
// of the last content that passed through (whoever saw, placed or sent it),
// and the ring of recently kept payloads of the user-interface bridge.
//
// Neither keeps state of its own; callers hold the lock of what they pass in.
#include <cstddef>
#include <deque>
#include <optional>

#include "core/bytes.h"
#include "core/crypto/hash.h"

namespace velkrin::companion::sync {

// True when the content is new, which is then remembered; false when it is
// empty (nothing is forgotten then) or the same as the remembered content.
bool clip_dedupe_changed(std::optional<crypto::Sha256Digest>& last, ByteView content);

// The bridge's ring of recently kept payloads, oldest first.
struct RecentPayloads {
  struct Entry {
    crypto::Sha256Digest digest;  // of the entry's key
    std::optional<Bytes> payload;
  };
  std::deque<Entry> entries;
  std::size_t total = 0;  // bytes of all present payloads
};

// Removes the first entry kept under the key, if any.
void seen_contains(RecentPayloads& recent, ByteView key);

}  // namespace velkrin::companion::sync
