#pragma once
// Reading folders that the user shares with a phone, so that a phone-chosen
// path can never lead outside them: metadata that never follows a link,
// folder listings with a limit, canonical paths, and opening a file beneath a
// shared folder with every link on the way refused.
//
// The safe open checks what it opened, not the path it was given: a link
// swapped in between a check and the open cannot redirect it.
//
// Errors are std::error_code values of the generic category (compare with
// std::errc). Implementations are stateless and may be called from any thread
// at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.h"

namespace velkrin::platform {

// What an entry is, read without following a link at its end.
struct SafeMeta {
  EntryKind kind = EntryKind::other;  // link: a symbolic link or junction
  std::optional<std::int64_t> mtime_ms;  // last write, ms since 1970; none before 1970
  std::uint64_t size = 0;                // files only; 0 otherwise
  bool hidden = false;                   // hidden or system attribute (Linux: a leading ".")
  bool operator==(const SafeMeta&) const = default;
};

struct SafeDirEntry {
  std::string name;  // always valid UTF-8
  SafeMeta meta;
};

struct SafeDirListing {
  std::vector<SafeDirEntry> entries;  // in the system's order
  bool truncated = false;             // more usable entries followed the limit
};

class SafeFs {
 public:
  virtual ~SafeFs() = default;

  // The entry path names, a link at its end reported as a link. Nothing
  // there: errc::no_such_file_or_directory.
  virtual std::expected<SafeMeta, std::error_code> metadata(const std::filesystem::path& path) = 0;
  // At most limit entries of the folder. Entries whose name is not valid
  // text or whose metadata cannot be read are skipped; when limit entries
  // were taken and one more usable entry follows, truncated is set. Only
  // opening the folder can fail.
  virtual std::expected<SafeDirListing, std::error_code> read_dir(const std::filesystem::path& path,
                                                                  std::size_t limit) = 0;
  // The absolute path with every link resolved, as the system reports it.
  virtual std::expected<std::filesystem::path, std::error_code> canonicalize(const std::filesystem::path& path) = 0;
  // Opens root/relative (relative: names separated by "/", empty not
  // allowed) for reading, staying beneath root: a link anywhere after root
  // gives errc::too_many_symbolic_link_levels, a step out of root
  // errc::cross_device_link, and an opened entry that is not a plain file
  // errc::invalid_argument. Never blocks on a pipe. root itself is trusted.
  virtual std::expected<File, std::error_code> open_beneath(const std::filesystem::path& root,
                                                            std::string_view relative) = 0;
  // Whether names on this system compare without letter case.
  virtual bool case_insensitive() const = 0;
};

// The system's own. Lives as long as the process.
SafeFs& system_safe_fs();

// Deletes what path names: a file, a link (a symbolic link or junction, as
// itself), or a folder with everything below it. A link met anywhere is
// removed as the link and never entered, so nothing outside the folder is
// touched. Nothing there is success. On failure what could be deleted is
// gone and the rest stays. Any thread.
std::expected<void, std::error_code> remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace velkrin::platform
