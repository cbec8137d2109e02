/*
 * Turns the path text a phone sends into a real path below a shared root, or into a refusal.
 * resolve_in_root drives the work: split_rel_path checks and cuts the text, each component is
 * looked up on disk in turn, and path_within compares the canonical result with the root as a last
 * test. fold_case serves that comparison when case is ignored and also feeds the root ids, so
 * changing what it folds changes ids too. Nothing here keeps state; the folder reader comes from
 * BrowseState.
 */
#include "host/browse/browse_paths.h"

#include <algorithm>

#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "core/wire/inbox_name.h"
#include "platform/path_text.h"

namespace velkrin::host::browse {

std::optional<std::vector<std::string>> split_rel_path(std::string_view rel) {
  std::vector<std::string> parts;
  if (rel.empty()) return parts;
  if (!wire::check_inbox_name(rel)) return std::nullopt;
  std::size_t i = 0;
  while (i <= rel.size()) {
    // The last name has no slash after it, so npos is cut to the text's size; j + 1 then passes
    // the size and ends the loop. "a/b" gives "a" from 0 and "b" from 2, and stops at 4.
    const auto j = std::min(rel.find('/', i), rel.size());
    parts.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && wire::check_inbox_name(name).has_value();
}

std::string join_rel(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

std::vector<std::string> normalize_path_parts(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '\\', '/');
  std::string_view v = t;
  bool network = false;
  // Has to be tried before the shorter "//?/", which this form also begins with; otherwise "UNC"
  // would stay as an ordinary part and the path would not match its "\\server\share" spelling.
  if (v.starts_with("//?/UNC/")) {
    v.remove_prefix(8);
    network = true;
  } else if (v.starts_with("//?/") || v.starts_with("//./")) {
    v.remove_prefix(4);
  } else if (v.starts_with("//")) {
    network = true;
  }
  std::vector<std::string> parts;
  if (network) parts.emplace_back("//");
  std::size_t i = 0;
  while (i <= v.size()) {
    const auto j = std::min(v.find('/', i), v.size());
    const auto part = v.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

bool path_within(std::string_view base, std::string_view path, bool ignore_case) {
  const auto b = normalize_path_parts(base);
  const auto p = normalize_path_parts(path);
  const auto dotdot = [](const std::string& s) { return s == ".."; };
  // The parts are compared as text and ".." is not resolved, so "/home/u/Docs/../secret" would
  // match the base "/home/u/Docs" on its first three parts.
  if (std::any_of(b.begin(), b.end(), dotdot) || std::any_of(p.begin(), p.end(), dotdot)) return false;
  // Also keeps p[i] in range in the loop below.
  if (p.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (ignore_case ? fold_case(b[i]) != fold_case(p[i]) : b[i] != p[i]) return false;
  }
  return true;
}

namespace {

// In some ranges the two cases lie a fixed distance apart ("Ä" 0xC4, "ä" 0xE4); in others they are
// neighbours and parity tells the capital: even in 0x14A to 0x177, odd in 0x179 to 0x17E.
char32_t fold_char(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign, which has no lower case.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x460 && c <= 0x4FF && c % 2 == 0 && !(c >= 0x482 && c <= 0x489) && c != 0x4C0) return c + 1;
  return c;
}

}  // namespace

std::string fold_case(std::string_view text) {
  bool ascii = true;
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return text::ascii_lowercase(text);
  std::u32string chars = text::utf8_to_u32(text);
  for (auto& c : chars) c = fold_char(c);
  return text::encode_utf8(chars);
}

// The pointer leads into roots and is good only while that table lives; shared_roots_view returns
// a copy, so the caller must hold on to it.
const SharedRoot* find_root(const SharedRoots& roots, std::string_view id) {
  for (const auto& r : roots) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

namespace {

BrowseErrorCode read_failure(std::error_code e) {
  return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory ? BrowseErrorCode::NotFound
                                                                                       : BrowseErrorCode::Io;
}

}  // namespace

std::expected<Resolved, BrowseErrorCode> resolve_in_root(const BrowseState& state, const SharedRoot& root,
                                                         std::string_view rel) {
  auto parts = split_rel_path(rel);
  if (!parts) return std::unexpected(BrowseErrorCode::Outside);
  auto& fs = state.fs();
  auto meta = fs.metadata(root.path);
  if (!meta) return std::unexpected(read_failure(meta.error()));
  if (meta->kind != platform::EntryKind::folder) return std::unexpected(BrowseErrorCode::NotFound);
  std::filesystem::path at = root.path;
  // Each component is checked before the next is added, so a link is refused where it stands and
  // no name behind it is looked up.
  for (std::size_t i = 0; i < parts->size(); ++i) {
    at /= platform::path_from_utf8((*parts)[i]);
    meta = fs.metadata(at);
    if (!meta) return std::unexpected(read_failure(meta.error()));
    if (meta->kind == platform::EntryKind::link) return std::unexpected(BrowseErrorCode::Outside);
    if (meta->kind == platform::EntryKind::other) return std::unexpected(BrowseErrorCode::NotFound);
    if (meta->hidden && !root.include_hidden) return std::unexpected(BrowseErrorCode::NotFound);
    if (meta->kind != platform::EntryKind::folder && i + 1 < parts->size()) {
      return std::unexpected(BrowseErrorCode::NotFound);
    }
  }
  auto canonical = fs.canonicalize(at);
  if (!canonical) return std::unexpected(read_failure(canonical.error()));
  // The walk and canonicalize read the disk at different moments, and a folder may have become a
  // link in between; this tests the very path that is returned.
  if (!path_within(platform::path_utf8(root.path), platform::path_utf8(*canonical), state.case_insensitive())) {
    return std::unexpected(BrowseErrorCode::Outside);
  }
  // meta belongs to the last component, or to the root itself when rel is empty.
  return Resolved{std::move(*canonical), std::move(*parts), *meta};
}

}  // namespace velkrin::host::browse
