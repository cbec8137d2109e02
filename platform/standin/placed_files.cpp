// Linux has no creation time to set and renames without replacing through
// renameat2; statvfs reports the room of a volume.
#include "platform/placed_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdio.h>

#include <limits>

#include "platform/standin/os_error.h"

namespace velkrin::platform {

namespace {

timespec timespec_of(std::int64_t ms) {
  // Floor division so that -1 ms is the last millisecond of 1969.
  std::int64_t sec = ms / 1000;
  std::int64_t rem = ms % 1000;
  // C++ division rounds toward zero, so a negative time leaves a negative rest, while utimensat
  // wants nanoseconds from 0 to 999999999. For -1500 ms, -1 s and -500 ms become -2 s and 500 ms.
  if (rem < 0) {
    rem += 1000;
    sec -= 1;
  }
  timespec t{};
  t.tv_sec = static_cast<time_t>(sec);
  t.tv_nsec = static_cast<long>(rem * 1000000);
  return t;
}

}  // namespace

std::optional<std::uint64_t> free_bytes_for_user(const std::filesystem::path& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
  // statvfs counts blocks in f_frsize units; f_bsize serves only where that is reported as 0.
  const std::uint64_t block = s.f_frsize != 0 ? s.f_frsize : s.f_bsize;
  const std::uint64_t blocks = s.f_bavail;
  // A product too large for 64 bits is reported as the largest value instead of wrapping to a
  // small one.
  if (block != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / block) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * block;
}

// The kernel checks and renames in one step, so a file that appears at the target in the meantime
// is not overwritten; an existing target gives EEXIST.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(standin::last_os_error());
  }
  return {};
}

std::expected<void, std::error_code> set_file_times(const std::filesystem::path& path, std::int64_t /*created_ms*/,
                                                    std::int64_t accessed_ms, std::int64_t written_ms) {
  // utimensat takes the access time first, then the modification time. The flag below makes a
  // symbolic link get the times itself, not its target.
  const timespec times[2] = {timespec_of(accessed_ms), timespec_of(written_ms)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(standin::last_os_error());
  }
  return {};
}

}  // namespace velkrin::platform
