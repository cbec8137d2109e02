#pragma once
// The web front end compiled into the program: every file of web/ that the
// pages load, Brotli-compressed, found by its key ("/index.html",
// "/assets/main.js", "/locales/de.json"), plus the SHA-256 script hashes a
// page's content policy may name. Nothing of it is read from disk at run time.
// Keys are the files' paths in web/, without a content hash: every response
// is served no-store, so no browser keeps an old file (web/README.md).
//
// All members are const and may be called from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/asset_data.h"

namespace velkrin::app {

class AssetTable {
 public:
  explicit AssetTable(const asset_data::EmbeddedTable& data) : data_(&data) {}
  // The table the build embedded.
  static AssetTable embedded() { return AssetTable(asset_data::embedded_table()); }

  // The file's bytes, decompressed into a new buffer; nullopt for a key that
  // is not in the table (exact and case-sensitive).
  std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const;
  bool contains(std::string_view key) const;

  // For a page key: every script hash of the table (sorted), then the page's
  // own (none). Nothing for a key that is not a page.
  std::vector<std::string> script_hashes(std::string_view page_key) const;

  std::vector<std::string_view> keys() const;

 private:
  const asset_data::EmbeddedFile* find(std::string_view key) const;
  const asset_data::EmbeddedTable* data_;
};

// The key a request target names: cut at the first "?" or "#", then the
// path's non-empty components joined with "/" under a leading "/" ("/" alone
// for none).
std::string asset_key_for_target(std::string_view target);

// The file served for a request target: the key itself, else the key and
// ".html", else the key and "/index.html", else the main page, so that every
// path that names no file gives "/index.html".
struct ServedAsset {
  std::string key;
  std::vector<std::uint8_t> bytes;
};
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view target);

// The content type a file is served with, by its key's extension.
std::string_view asset_content_type(std::string_view key);

}  // namespace velkrin::app
