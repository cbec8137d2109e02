// Room on a volume, renames that keep an existing target, and the three file
// times of NTFS.
#include "platform/placed_files.h"

#include <windows.h>

#include "platform/win32/error.h"
#include "platform/win32/file_handle.h"
#include "platform/win32/owned_handle.h"

namespace velkrin::platform {

namespace {

// Each public function here wraps its own system call and keeps no state between calls. Failures
// come back in the result, as an error code or an empty optional. Only set_file_times needs
// filetime_of, which turns milliseconds into 100 ns ticks: 1 ms is 10000 ticks, so 0 ms becomes
// exactly kEpochDifference.
FILETIME filetime_of(std::int64_t ms) {
  // FILETIME cannot show times before 1601; clamp rather than wrap.
  constexpr std::int64_t kMinMs = -win32::kEpochDifference / 10000;
  // The upper bound keeps the multiplication and the sum below from overflowing.
  constexpr std::int64_t kMaxMs = (INT64_MAX - win32::kEpochDifference) / 10000;
  if (ms < kMinMs) ms = kMinMs;
  if (ms > kMaxMs) ms = kMaxMs;
  const std::int64_t ticks = ms * 10000 + win32::kEpochDifference;
  FILETIME ft{};
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

}  // namespace

// Empty means the question failed; zero is a real answer, such as a full volume or a used-up
// quota.
std::optional<std::uint64_t> free_bytes_for_user(const std::filesystem::path& folder) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  // With no flags set, an existing target makes the move fail, and so does moving a file to
  // another volume.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return std::unexpected(win32::last_error());
  return {};
}

std::expected<void, std::error_code> set_file_times(const std::filesystem::path& path, std::int64_t created_ms,
                                                    std::int64_t accessed_ms, std::int64_t written_ms) {
  // The flags let a folder be opened too, and make a link take the times itself instead of its
  // target.
  win32::OwnedHandle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  const FILETIME c = filetime_of(created_ms), a = filetime_of(accessed_ms), w = filetime_of(written_ms);
  if (!SetFileTime(h.h, &c, &a, &w)) return std::unexpected(win32::last_error());
  return {};
}

}  // namespace velkrin::platform
