#pragma once
// The embedded front end as the build writes it (embed_assets_main.cpp turns
// web/ into a generated source that defines embedded_table()). Read through
// AssetTable (asset_table.h), not directly.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velkrin::app::asset_data {

struct EmbeddedFile {
  std::string_view key;                     // "/index.html", "/assets/main.js" …
  std::span<const std::uint8_t> compressed;  // one Brotli stream
  std::size_t size;                         // bytes once decompressed
};

struct EmbeddedTable {
  std::span<const EmbeddedFile> files;
  // Perfect-hash index: slots[key_hash(key, seed) % slots.size()] is the
  // file's position in files, or -1.
  std::uint64_t seed;
  std::span<const std::int32_t> slots;
  std::span<const std::string_view> script_hashes;  // sorted, "'sha256-…'"
  std::span<const std::string_view> pages;          // keys ending in ".html"
};

const EmbeddedTable& embedded_table();

// FNV-1a over the key, started from the seed; the build searches for a seed
// under which no two keys share a slot.
constexpr std::uint64_t key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 29;
  return h;
}

}  // namespace velkrin::app::asset_data
