#pragma once
// Small file operations shared by captures, photo backup, the watched folder,
// the sync store and the reveal command.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/bytes.h"

namespace velkrin::companion {

// What a directory entry is, read without following a link at its end.
struct EntryInfo {
  bool is_link = false;  // a symbolic link (on Windows: a name-surrogate reparse point)
  bool is_directory = false;
  bool is_regular = false;
  bool hidden_or_system = false;  // no such attribute on this platform; dot names are junk by name
  std::uint64_t size = 0;         // regular files only
  std::int64_t mtime_ms = 0;      // last write, ms since 1970, 0 before it
};

// Metadata of path without following a final link; nullopt when it cannot be read.
std::optional<EntryInfo> read_entry_info(const std::filesystem::path& path);

// Whether an entry must be treated as a link and never walked through.
bool is_link_entry(const std::filesystem::path& path, const EntryInfo& info);

// Writes bytes through the "tmp" sibling (extension replaced), flushed to disk
// before the rename, creating the target's folder with its parents first.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data);

// Creates the "Sent" subfolder of a watched folder (with parents).
std::expected<void, std::error_code> ensure_sent_folder(const std::filesystem::path& folder);

// Whether path can be opened for reading right now. (Windows refuses a file
// its producer still holds open for writing; this platform has no such lock.)
bool can_open_for_read(const std::filesystem::path& path);

// A FILETIME (100 ns ticks since 1601) given as two halves, in ms since 1970;
// 0 for anything before 1970.
std::int64_t filetime_to_unix_ms(std::uint32_t low, std::uint32_t high);

// A file-system time in ms since 1970; 0 for anything before 1970.
std::int64_t file_time_to_unix_ms(std::filesystem::file_time_type t);
// Nanoseconds since 1970 (as the file facility gives them) in milliseconds;
// before 1970 is 0.
std::int64_t unix_ms_of_ns(std::int64_t ns);

}  // namespace velkrin::companion
