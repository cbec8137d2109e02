#pragma once
// Recent payloads (the HTML that came with a text) keyed by the SHA-256 of
// the text, oldest first: at most kPayloadCacheEntries entries and
// kPayloadCacheBytes payload bytes, each payload at most the sanitised-HTML
// limit. Not locked itself (AppState guards it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace velkrin::app {

inline constexpr std::size_t kPayloadCacheEntries = 32;
inline constexpr std::size_t kPayloadCacheBytes = 4 * 1024 * 1024;

using Digest = std::array<std::uint8_t, 32>;

class PayloadCache {
 public:
  // Keeps payload under key_text's digest, replacing an entry of the same
  // digest and then dropping the oldest entries while over the limits (the
  // new one always stays). An empty payload, or one over the per-payload
  // limit, changes nothing. No payload removes the key's entry.
  void store(std::string_view key_text, std::optional<Bytes> payload);
  std::optional<Bytes> lookup(const Digest& digest) const;

  std::size_t size() const { return entries_.size(); }
  std::size_t total_bytes() const { return total_; }

 private:
  struct Entry {
    Digest digest;
    Bytes payload;
  };
  void remove(const Digest& digest);
  std::deque<Entry> entries_;
  std::size_t total_ = 0;
};

}  // namespace velkrin::app
