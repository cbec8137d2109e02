/*
 * Finds and unpacks the embedded front-end files and decides which one answers a request.
 * serve_asset turns the target into a key, tries a short list of candidates through get_asset, and
 * returns the first that unpacks, with the key it was found under. A lookup is one hash, one slot
 * and one key comparison. Nothing is cached here, so each request decompresses its file anew.
 */
#include "app/config/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

namespace velkrin::app {

namespace {

// Keys begin with "/": the main page's is "/index.html".
constexpr std::string_view kMainPage = "/index.html";

}  // namespace

const asset_data::EmbeddedFile* AssetTable::find(std::string_view key) const {
  if (data_->slots.empty()) return nullptr;
  const auto slot = data_->slots[asset_data::key_hash(key, data_->seed) % data_->slots.size()];
  if (slot < 0) return nullptr;
  const auto& file = data_->files[static_cast<std::size_t>(slot)];
  // A key that is not in the table can hash to a taken slot, so the stored key decides.
  return file.key == key ? &file : nullptr;
}

bool AssetTable::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::vector<std::uint8_t>> AssetTable::get_asset(std::string_view key) const {
  const auto* file = find(key);
  if (file == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(file->size);
  // Goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter than
  // the recorded size is refused too.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(file->compressed.size(), file->compressed.data(), &size, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != file->size) {
    return std::nullopt;  // only a damaged build could get here
  }
  return out;
}

std::vector<std::string> AssetTable::script_hashes(std::string_view page_key) const {
  if (std::find(data_->pages.begin(), data_->pages.end(), page_key) == data_->pages.end()) return {};
  // No page carries hashes of its own beyond the table's.
  return {data_->script_hashes.begin(), data_->script_hashes.end()};
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const auto& f : data_->files) out.push_back(f.key);
  return out;
}

std::string asset_key_for_target(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  std::string key;
  std::size_t pos = 0;
  // Empty segments vanish and each kept one gets a leading slash: a//b/?x=1 becomes /a/b, and an
  // empty target becomes /.
  while (pos <= target.size()) {
    const auto end = std::min(target.find('/', pos), target.size());
    if (end > pos) {
      key += '/';
      key += target.substr(pos, end - pos);
    }
    pos = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view target) {
  const std::string key = asset_key_for_target(target);
  const std::string base = key == "/" ? "" : key;
  // For /settings this tries /settings, /settings.html, /settings/index.html and last the main
  // page, so an unknown path still gets a page. With / the empty base avoids //index.html.
  for (std::string candidate : {key, key + ".html", base + "/index.html", std::string(kMainPage)}) {
    if (auto bytes = table.get_asset(candidate)) return ServedAsset{std::move(candidate), std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view asset_content_type(std::string_view key) {
  const auto dot = key.rfind('.');
  // The match is case-sensitive: .PNG falls through to the byte-stream type.
  const std::string_view ext = dot == std::string_view::npos ? "" : key.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace velkrin::app
