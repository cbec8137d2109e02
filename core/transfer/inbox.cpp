/*
 * Turns names received from the phone into paths below the inbox and claims free file names there.
 * A name is checked and split, its folders are walked one component at a time without following
 * links, and the resulting folder is resolved and compared with the canonical root. Finished files
 * then take the first free numbered name, either by creating an empty file or by a move that
 * replaces nothing. Partial files and their sidecars get names derived from the file id. Failures
 * come back as protocol errors whose text starts with a reason word.
 */
#include "core/transfer/inbox.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/crypto/random.h"
#include "core/encoding/encoding.h"
#include "core/wire/inbox_name.h"
#include "platform/path_text.h"

namespace velkrin::transfer {

namespace {

using wire::ProtocolError;

ProtocolError io_error(std::error_code ec) { return ProtocolError::io(ec); }

bool is_not_found(std::error_code ec) { return ec == std::errc::no_such_file_or_directory; }

// Lowers A to Z alone, independent of the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Component-by-component prefix test of two canonical paths.
bool lies_inside(const fs::path& inner, const fs::path& root) {
  // Comparing components rather than characters keeps /a/bc from passing as inside /a/b: "bc"
  // differs from "b", though the text begins the same. A path equal to the root counts as inside.
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

std::expected<void, ProtocolError> check_inside(platform::FileSystem& files, const fs::path& path,
                                                const fs::path& canonical_root) {
  // Resolves path itself, so it must exist by now, and canonical_root must already be canonical or
  // the component comparison means nothing.
  auto canon = files.canonical_path(path);
  if (!canon) return std::unexpected(io_error(canon.error()));
  if (!lies_inside(*canon, canonical_root)) return std::unexpected(io_error_at("path_escapes_inbox", "resolves outside"));
  return {};
}

}  // namespace

ProtocolError error_with_detail(std::string_view reason, std::string_view detail) {
  return wire::error_new(wire::ErrorCode::Io, fmt::format("{}: {}", reason, detail));
}

ProtocolError io_error_at(std::string_view reason, std::string_view context) {
  return error_with_detail(reason, fmt::format("path leaves the inbox ({})", context));
}

ProtocolError not_a_directory_error() {
  return error_with_detail("not_a_directory", "a path component is not a directory");
}

ProtocolError write_error(std::error_code ec) { return wire::io_failure(ec, fmt::format("write: {}", ec.message())); }

std::expected<void, ProtocolError> check_path_component(std::string_view c) {
  // The explicit length 4 keeps the NUL in the set of refused characters; built from the bare
  // literal, the view would end before it.
  const bool bad = c.empty() || c == "." || c == ".." || c.find_first_of(std::string_view("/\\:\0", 4)) != c.npos;
  if (bad) return std::unexpected(io_error_at("path_escapes_inbox", "bad component"));
  return {};
}

bool is_reserved_first_component(std::string_view name) {
  const std::string_view first = name.substr(0, name.find('/'));
  // The sizes must agree before std::equal runs, since it reads as many characters from
  // kPartialFolder as first has. Lowering just the received side is enough because kPartialFolder
  // is itself lower case.
  if (first.size() != kPartialFolder.size()) return false;
  return std::equal(first.begin(), first.end(), kPartialFolder.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> out;
  while (true) {
    const auto slash = name.find('/');
    // Without a slash, substr takes the whole rest. Empty parts are kept: "a//b" gives "a", "" and
    // "b", and "" gives one empty part, so check_path_component can refuse them and the result is
    // never empty.
    out.emplace_back(name.substr(0, slash));
    if (slash == name.npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

std::expected<fs::path, ProtocolError> resolve_in_inbox(platform::FileSystem& files, const fs::path& root,
                                                        const std::vector<std::string>& components) {
  // Follows a link: the host may keep its inbox behind one.
  if (!files.info(root, platform::Links::follow)) {
    if (auto made = files.create_folders(root); !made) return std::unexpected(io_error(made.error()));
  }
  // The root itself needs no check of where it leads: it is the host's own
  // choice, links and all. Only a folder below it could lead out.
  if (components.empty()) return root;
  auto canonical_root = files.canonical_path(root);
  if (!canonical_root) return std::unexpected(io_error(canonical_root.error()));

  fs::path current = root;
  for (const std::string& component : components) {
    if (auto ok = check_path_component(component); !ok) return std::unexpected(ok.error());
    // Joined after the check, because operator/= drops the path built so far when its right side
    // is absolute.
    current /= platform::path_from_utf8(component);
    std::optional<platform::EntryInfo> entry;
    // A missing folder is created and then looked at again, so what gets judged is what really
    // stands there. Normally that takes two looks. If another thread creates it first, file_exists
    // is no failure and the next look decides; if it is still missing after eight rounds, the walk
    // gives up with path_changing.
    for (int attempt = 0; attempt < 8 && !entry; ++attempt) {
      auto look = files.look_no_follow(current);
      if (look) {
        entry = *look;
        break;
      }
      if (!is_not_found(look.error())) return std::unexpected(io_error(look.error()));
      if (auto made = files.create_folder(current); !made && made.error() != std::errc::file_exists) {
        return std::unexpected(io_error(made.error()));
      }
    }
    if (!entry) return std::unexpected(error_with_detail("path_changing", "directory keeps changing"));
    if (entry->kind == platform::EntryKind::link) return std::unexpected(io_error_at("symlink_in_path", "link inside the inbox"));
    if (entry->kind != platform::EntryKind::folder) return std::unexpected(not_a_directory_error());
    // Applies to a folder that already existed as well as to one just created.
    if (component == kPartialFolder) files.mark_hidden(current);
  }
  // The looks above each saw one moment. Resolving the finished path as a whole also refuses a
  // folder that has since been swapped for a link leading outside the root.
  if (auto inside = check_inside(files, current, *canonical_root); !inside) return std::unexpected(inside.error());
  return current;
}

std::expected<void, ProtocolError> check_folder_walk(platform::FileSystem& files, const fs::path& root,
                                                     const std::vector<std::string>& components) {
  if (components.empty()) return {};  // the root is the host's own choice, as above
  auto canonical_root = files.canonical_path(root);
  if (!canonical_root) return {};
  fs::path current = root;
  // Trails current, which is extended before each look: when the walk stops at a missing folder,
  // current names something that cannot be resolved, while deepest was seen to exist.
  fs::path deepest = root;
  for (const std::string& component : components) {
    if (auto ok = check_path_component(component); !ok) return std::unexpected(ok.error());
    current /= platform::path_from_utf8(component);
    auto look = files.look_no_follow(current);
    if (!look) {
      if (is_not_found(look.error())) break;
      return std::unexpected(io_error(look.error()));
    }
    if (look->kind == platform::EntryKind::link) return std::unexpected(io_error_at("symlink_in_path", "link inside the inbox"));
    if (look->kind != platform::EntryKind::folder) return std::unexpected(not_a_directory_error());
    deepest = current;
  }
  if (deepest == root) return {};  // nothing below the root exists yet to lead out
  return check_inside(files, deepest, *canonical_root);
}

std::expected<platform::File, ProtocolError> open_partial_safely(platform::FileSystem& files, const fs::path& path,
                                                                 bool want_read, bool* created) {
  const auto access = want_read ? platform::Access::read_write : platform::Access::write;
  if (created) *created = false;
  // The look decides between creating and opening. A file that is already there is never truncated
  // or replaced here, so its partial content can be carried on.
  auto look = files.look_no_follow(path);
  if (!look) {
    if (!is_not_found(look.error())) return std::unexpected(io_error(look.error()));
    auto made = files.create_new(path, access);
    if (!made) return std::unexpected(io_error(made.error()));
    if (created) *created = true;
    return std::move(*made);
  }
  if (look->kind != platform::EntryKind::file) {
    return std::unexpected(io_error_at("partial_unsafe", "partial file is a link or not a file"));
  }
  auto file = files.open_no_follow(path, access);
  if (!file) {
    // The open refuses a link swapped in after the look.
    if (file.error() == std::errc::too_many_symbolic_link_levels) {
      return std::unexpected(io_error_at("partial_unsafe", "partial file changed while opening"));
    }
    return std::unexpected(io_error(file.error()));
  }
  // Asks the open handle, not the path, and compares the answer with the look before it. A
  // different kind or size means the path changed in between, so the file must not be growing
  // through another writer while it is opened here.
  auto now = file->info();
  if (!now) return std::unexpected(io_error(now.error()));
  if (now->kind != platform::EntryKind::file || now->size != look->size) {
    return std::unexpected(io_error_at("partial_unsafe", "partial file changed while opening"));
  }
  return std::move(*file);
}

namespace {

// Takes the received name, or the first free "stem (n).ext", in the name's
// folder inside the inbox. take(path) claims one path; errc::file_exists
// means it is taken and the next is tried, any other failure ends the search.
template <typename Take>
std::expected<fs::path, ProtocolError> take_free_name(platform::FileSystem& files, const fs::path& root,
                                                      std::string_view name, Take take) {
  if (auto ok = wire::check_inbox_name(name); !ok) return std::unexpected(ok.error());
  std::vector<std::string> parts = split_name(name);
  // A copy, since pop_back destroys the last part. What remains in parts is the folder, which is
  // empty for a name without a slash and then resolves to the root.
  const std::string file_name = parts.back();
  parts.pop_back();
  auto folder = resolve_in_inbox(files, root, parts);
  if (!folder) return std::unexpected(folder.error());

  // The folder is resolved once, and only the last component varies from try to try. After 10000
  // taken names the search ends with no_free_name.
  for (int n = 0; n < 10000; ++n) {
    const fs::path path = *folder / platform::path_from_utf8(wire::numbered_name(file_name, n));
    std::expected<void, std::error_code> taken = take(path);
    if (taken) return path;
    if (taken.error() != std::errc::file_exists) return std::unexpected(io_error(taken.error()));
  }
  return std::unexpected(error_with_detail("no_free_name", "no free name"));
}

}  // namespace

std::expected<fs::path, ProtocolError> claim_inbox_name(platform::FileSystem& files, const fs::path& root,
                                                        std::string_view name) {
  return take_free_name(files, root, name, [&](const fs::path& path) -> std::expected<void, std::error_code> {
    // Creating is both the test and the claim, so two threads cannot be given the same name. The
    // empty file stays behind as the reservation.
    auto made = files.create_new(path, platform::Access::write);
    if (!made) return std::unexpected(made.error());
    return {};
  });
}

std::expected<std::optional<fs::path>, ProtocolError> move_to_free_name(platform::FileSystem& files,
                                                                        const fs::path& root, std::string_view name,
                                                                        const fs::path& from) {
  // Kept outside the search because take_free_name turns the error code into a ProtocolError, from
  // which the caller could no longer tell this case. It must be tested before moved's error, or
  // the fallback to claim_inbox_name would never be reached.
  bool unsupported = false;
  auto moved = take_free_name(files, root, name, [&](const fs::path& path) {
    auto r = files.rename_no_replace(from, path);
    if (!r && r.error() == std::errc::not_supported) unsupported = true;
    return r;
  });
  if (unsupported) return std::nullopt;
  if (!moved) return std::unexpected(moved.error());
  return *moved;
}

std::string file_id_hex(const wire::FileId& id) { return encoding::hex_encode(ByteView(id)); }

fs::path partial_folder(const fs::path& inbox, std::string_view device_id) {
  return inbox / kPartialFolder / std::string(device_id);
}

// Built from the id alone, so the same id leads back to the same file, unlike fresh_partial_path
// with its random part.
fs::path resumable_partial_path(const fs::path& folder, const wire::FileId& id) {
  return folder / (file_id_hex(id) + ".part");
}

fs::path sidecar_path(const fs::path& folder, const wire::FileId& id) { return folder / (file_id_hex(id) + ".json"); }

fs::path sidecar_tmp_path(const fs::path& sidecar) {
  fs::path tmp = sidecar;
  // The hex id holds no dot, so just ".json" is exchanged and the temporary file lies beside its
  // sidecar.
  tmp.replace_extension(".tmp");
  return tmp;
}

fs::path fresh_partial_path(const fs::path& folder, const wire::FileId& id) {
  std::uint8_t r[8];
  crypto::random_bytes(MutableByteView(r, sizeof r));
  std::uint64_t v = 0;
  // Puts the first byte highest. Padding to 16 digits keeps the length fixed: six zero bytes
  // followed by 01 02 give 0000000000000102.
  for (std::uint8_t b : r) v = (v << 8) | b;
  return folder / fmt::format("{}-{:016x}.part", file_id_hex(id), v);
}

}  // namespace velkrin::transfer
