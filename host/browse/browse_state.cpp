/*
 * Builds the table of shared roots from the user's folder list and swaps it into BrowseState.
 * apply_shared_folders takes a number, lets make_shared_roots do the slow disk work without
 * holding the lock, and then offers the result under that number. Readers copy the table under the
 * shared lock, so a request in progress keeps the roots it began with.
 */
#include "host/browse/browse_state.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/crypto/hash.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "host/browse/browse_paths.h"
#include "platform/path_text.h"

namespace velkrin::host::browse {

SharedRoots BrowseState::shared_roots_view() const {
  std::shared_lock lock(mutex_);
  return roots_;
}

bool BrowseState::replace_shared_roots(SharedRoots roots, std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  // If lists 1 and 2 race and 2 lands first, 1 is dropped here. An equal number is accepted.
  if (generation < generation_) return false;
  generation_ = generation;
  roots_ = std::move(roots);
  return true;
}

std::string root_id_for(std::string_view canonical_path_text) {
  // The id rests on fold_case, so spellings that differ only in case give one id.
  const std::string key = fold_case(canonical_path_text);
  const auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "r";
  // Six bytes give twelve digits, high half first: 0xA7 becomes "a7".
  for (std::size_t i = 0; i < 6; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xF];
  }
  return id;
}

namespace {

std::string root_name(const std::filesystem::path& canonical) {
  std::string raw = platform::path_utf8(canonical.filename());
  // A drive root has no last component; on Windows "C:\" is shown as "C:".
  if (raw.empty()) {
    raw = platform::path_utf8(canonical);
    while (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) raw.pop_back();
  }
  const std::u32string chars = text::utf8_to_u32(text::utf8_lossy(raw));
  std::u32string kept;
  for (char32_t c : chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    // Counts code points kept, not bytes, so the cut never splits a UTF-8 character.
    if (kept.size() == 120) break;
    kept.push_back(c);
  }
  return text::encode_utf8(kept);
}

}  // namespace

RootsMade make_shared_roots(platform::SafeFs& fs, const std::vector<SharedFolderSetting>& folders) {
  RootsMade out;
  std::set<std::string> ids;
  const std::size_t n = std::min<std::size_t>(folders.size(), 64);
  for (std::size_t i = 0; i < n; ++i) {
    auto canonical = fs.canonicalize(platform::path_from_utf8(folders[i].path));
    if (!canonical) {
      ++out.missing;
      continue;
    }
    auto meta = fs.metadata(*canonical);
    if (!meta || meta->kind != platform::EntryKind::folder) {
      ++out.missing;
      continue;
    }
    const std::string text = text::utf8_lossy(platform::path_utf8(*canonical));
    std::string id = root_id_for(text);
    // The first entry wins, along with its include_hidden; a repeat still uses up one of the 64
    // places.
    if (!ids.insert(id).second) continue;
    out.roots.push_back({std::move(id), root_name(*canonical), *canonical, folders[i].include_hidden});
  }
  return out;
}

RootsMade apply_shared_folders(BrowseState& state, const std::vector<SharedFolderSetting>& folders) {
  // The number is taken before the slow part, so a list the user changed
  // meanwhile (and applied sooner) is not overwritten by this older one.
  const std::uint64_t generation = state.next_generation();
  RootsMade made = make_shared_roots(state.fs(), folders);
  state.replace_shared_roots(made.roots, generation);
  const std::size_t considered = std::min<std::size_t>(folders.size(), 64);
  log::info("shared folders applied", {{"shared", considered - made.missing}, {"missing", made.missing}});
  return made;
}

}  // namespace velkrin::host::browse
