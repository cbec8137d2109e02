#pragma once
// File-system look-ups and opens that never follow a link the caller did not
// ask for. The inbox code builds its containment checks from these: a link
// anywhere on a received path is refused, and a partial file is opened so
// that a link swapped in between the check and the open is noticed.
//
// On Windows links are symbolic links and junctions (name-surrogate reparse
// points) and the open uses the reparse-point flag; the stand-in uses lstat,
// O_NOFOLLOW and realpath. Every function may be called from any thread;
// failures are the operating system's error codes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/file.h"  // EntryKind, EntryInfo

namespace velkrin::platform {

// Looks at path itself (a link at its end is reported as a link).
// Fails with std::errc::no_such_file_or_directory when nothing is there.
std::expected<EntryInfo, std::error_code> look_no_follow(const std::filesystem::path& path);

// The absolute form with every link resolved; fails when path does not exist.
std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path);

// Hides a folder from the user's normal view; errors are ignored (the
// stand-in has no such attribute and does nothing).
void mark_hidden(const std::filesystem::path& folder);

// Creates one folder level; "already exists" is a failure for the caller to judge.
std::expected<void, std::error_code> create_folder(const std::filesystem::path& path);
std::expected<void, std::error_code> create_folders(const std::filesystem::path& path);

// Renames from over to, replacing a file there.
std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a missing file is not an error.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

// An open regular file. Owns its descriptor; one thread at a time.
class SafeFile {
 public:
  // Creates a new file; fails (std::errc::file_exists) when anything is there.
  static std::expected<SafeFile, std::error_code> create_new(const std::filesystem::path& path, bool want_read);
  // The same, readable and writable, and open to the current user only (no
  // one else may read, write or replace its content).
  static std::expected<SafeFile, std::error_code> create_private(const std::filesystem::path& path);
  // Opens an existing file without following a link at the end of path.
  static std::expected<SafeFile, std::error_code> open_existing(const std::filesystem::path& path, bool want_read,
                                                                bool want_write);
  SafeFile() = default;
  ~SafeFile();
  SafeFile(SafeFile&& other) noexcept;
  SafeFile& operator=(SafeFile&& other) noexcept;
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // What the handle refers to now (a link cannot be opened, so never link).
  std::expected<EntryInfo, std::error_code> info() const;
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes);
  // Fills out completely; the end of the file before that is
  // std::errc::no_message_available.
  std::expected<void, std::error_code> read_exact(std::span<std::uint8_t> out);
  std::expected<void, std::error_code> set_length(std::uint64_t length);
  std::expected<void, std::error_code> seek(std::uint64_t offset);
  std::expected<void, std::error_code> flush_to_disk();
  // Last-write time as milliseconds since 1970 (clamped at 1970).
  std::expected<void, std::error_code> set_mtime_ms(std::int64_t ms);
  void close();

 private:
  explicit SafeFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velkrin::platform
