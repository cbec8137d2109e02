#pragma once
// The listing pages a phone reads a shared folder and searches the shared
// folders with: filtering, ordering, paging, children counts, thumbnails and
// the size budget of one page. Blocking; run on the request's own thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/families/browse.h"
#include "host/browse/browse_paths.h"
#include "host/browse/browse_state.h"

namespace velkrin::host::browse {

inline constexpr std::uint32_t kListLimitMax = 500;
inline constexpr std::size_t kFolderReadMax = 50000;
inline constexpr std::size_t kCountedFolders = 64;
inline constexpr std::size_t kCountReadMax = 9999;
inline constexpr std::size_t kQueryMax = 128;
inline constexpr std::uint32_t kSearchLimitMax = 200;
inline constexpr std::size_t kSearchExamineMax = 20000;
inline constexpr std::chrono::seconds kSearchTime{3};
inline constexpr std::size_t kThumbMax = 24576;
inline constexpr std::size_t kPageThumbsMax = 524288;
inline constexpr std::size_t kPageBytesLimit = 0xFF001;  // an encoded page stays below this

// A folder entry prepared for sorting: its lower-cased name and extension are
// made once, not at every comparison.
struct SortItem {
  platform::SafeDirEntry entry;
  std::string folded;  // fold_case(name)
  std::string ext;     // fold_case of the extension, empty when none
};

// Entries that may be shown: no links or other kinds, no hidden entries
// unless the root shares them, plain names only.
std::vector<SortItem> filter_entries(std::vector<platform::SafeDirEntry> entries, const SharedRoot& root);
// Folders first; then by the key (ties by name), desc reversing all but the
// folders-first rule. Stable.
void sort_entries(std::vector<SortItem>& items, families::SortKey key, bool desc);

// The bytes of a small JPEG or PNG picture at root/rel (size from the
// listing), or none. One open, one read of at most 24,577 bytes.
std::optional<Bytes> read_thumbnail(platform::SafeFs& fs, const std::filesystem::path& root, std::string_view rel,
                                    std::string_view name, std::uint64_t size);

// Drops thumbnails over the per-entry and per-page budgets, then thumbnails
// from the end and finally entries from the end until the encoded page is
// below kPageBytesLimit.
void fit_listing_page(families::ListingPage& page);

families::BrowseMessage answer_listing(const BrowseState& state, const SharedRoots& roots,
                                       const families::ListRequest& req);

// The clock the search budget is measured on; tests pass their own.
using SearchClock = std::function<std::chrono::steady_clock::time_point()>;
families::BrowseMessage answer_search(const BrowseState& state, const SharedRoots& roots,
                                      const families::SearchRequest& req, const SearchClock& now = {});

}  // namespace velkrin::host::browse
