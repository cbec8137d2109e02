#pragma once
// What the photo backup needs of the system beyond plain files: the room
// left on a volume, a rename that never replaces what is already there, and
// the times a placed file carries.
//
// Errors are std::error_code values of the generic category where the
// system's error has a portable meaning (compare with std::errc). Stateless;
// any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace velkrin::platform {

// Free bytes the current user may still write on the volume that holds the
// existing folder (Linux: statvfs's f_bavail blocks; Windows:
// GetDiskFreeSpaceExW's first result). nullopt when the system cannot say.
std::optional<std::uint64_t> free_bytes_for_user(const std::filesystem::path& folder);

// Renames from to to in one step, but only when nothing has the name to:
// then errc::file_exists and both stay as they were (Linux: renameat2 with
// RENAME_NOREPLACE; Windows: MoveFileExW without replacing). Fails across
// volumes (errc::cross_device_link) instead of copying.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Sets the times of the file at path, each in milliseconds since 1970
// (negative before it): creation where the system keeps one (Linux keeps
// none and skips it without failing), last access and last write. A link at
// the end of path is not followed.
std::expected<void, std::error_code> set_file_times(const std::filesystem::path& path, std::int64_t created_ms,
                                                    std::int64_t accessed_ms, std::int64_t written_ms);

}  // namespace velkrin::platform
