#pragma once
// Paths a phone names inside a shared root: splitting and joining its
// relative paths, the containment test, the resolution of a path inside a
// root with its refusals, and the names used for a phone's sort and search.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/families/browse.h"
#include "host/browse/browse_state.h"

namespace velkrin::host::browse {

using families::BrowseErrorCode;

// Components of the deepest folder a search or an archive still enters.
inline constexpr std::size_t kDepthMax = 31;

// The phone's relative path as components: empty text is the root itself
// (none); text check_inbox_name refuses gives none at all (nullopt).
std::optional<std::vector<std::string>> split_rel_path(std::string_view rel);
// One valid name component: no "/", and accepted by check_inbox_name.
bool is_plain_name(std::string_view name);
// a and b joined with "/"; either may be empty.
std::string join_rel(std::string_view a, std::string_view b);
// The parts of a path text for comparison: "\" as "/", the long-path and
// device prefixes removed, empty and "." parts dropped, a network path
// starting with the part "//".
std::vector<std::string> normalize_path_parts(std::string_view text);
// Whether path lies in base (or is base): no ".." in either, and base's parts
// a prefix of path's, byte for byte or, with ignore_case, lower-cased.
bool path_within(std::string_view base, std::string_view path, bool ignore_case);

// Full Unicode lower case would need the whole case table; this folds ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic, which covers the names users
// give folders and files in the languages the program ships.
std::string fold_case(std::string_view text);

struct Resolved {
  std::filesystem::path path;  // canonical
  std::vector<std::string> parts;  // the relative path as the phone gave it
  platform::SafeMeta meta;
};

// The phone's path inside root, refused with "outside" (a text that is no
// relative path, a link anywhere on the way, a canonical path outside the
// root), "not_found" (missing, other kinds, hidden in a root without hidden
// items, a file followed by more names) or "io". Blocking; any thread.
std::expected<Resolved, BrowseErrorCode> resolve_in_root(const BrowseState& state, const SharedRoot& root,
                                                         std::string_view rel);

// The root of that id, or none.
const SharedRoot* find_root(const SharedRoots& roots, std::string_view id);

}  // namespace velkrin::host::browse
