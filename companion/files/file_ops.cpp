/*
 * Reads entry metadata, writes files and converts times for the companion's file code. Failures
 * come back as nullopt, false or an error code for the caller to handle. The time converters share
 * one scale, milliseconds since 1970, and turn earlier times into 0, so their results can be
 * compared with each other.
 */
#include "companion/files/file_ops.h"

#include "core/fs/atomic_file.h"
#include "platform/file.h"

namespace velkrin::companion {

namespace {

constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in FILETIME ticks

}  // namespace

// Through the file facility: the standard library of the Windows build
// keeps whole seconds only.
std::optional<EntryInfo> read_entry_info(const std::filesystem::path& path) {
  const auto look = platform::real_file_system().look_no_follow(path);
  if (!look) return std::nullopt;
  EntryInfo info;
  info.is_link = look->kind == platform::EntryKind::link;
  // For a link the other fields keep their defaults, so its size and time read as 0 and it counts
  // as neither file nor folder.
  if (info.is_link) return info;
  info.is_directory = look->kind == platform::EntryKind::folder;
  info.is_regular = look->kind == platform::EntryKind::file;
  if (info.is_regular) info.size = look->size;
  info.mtime_ms = unix_ms_of_ns(look->mtime_ns);
  return info;
}

bool is_link_entry(const std::filesystem::path&, const EntryInfo& info) { return info.is_link; }

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  return fs::write_atomic(path, data);
}

std::expected<void, std::error_code> ensure_sent_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder / "Sent", ec);
  if (ec) return std::unexpected(ec);
  return {};
}

bool can_open_for_read(const std::filesystem::path& path) {
  platform::OpenOptions options;
  options.keep_writers_out = true;  // a producer still writing it makes this fail
  return platform::real_file_system().open(path, options).has_value();
}

std::int64_t filetime_to_unix_ms(std::uint32_t low, std::uint32_t high) {
  // The cast must come before the shift: shifting a 32-bit value by 32 is undefined.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(high) << 32) | low;
  // The subtraction below is unsigned and would wrap to a huge value for earlier times.
  if (ticks < kFiletimeUnixEpoch) return 0;
  const std::uint64_t since = ticks - kFiletimeUnixEpoch;
  // Whole seconds and the rest are converted apart: 12'345'678 ticks give 1 * 1000 + 2'345'678 /
  // 10'000 = 1234.
  return static_cast<std::int64_t>((since / 10'000'000) * 1000 + (since % 10'000'000) / 10'000);
}

std::int64_t unix_ms_of_ns(std::int64_t ns) { return ns < 0 ? 0 : ns / 1'000'000; }

std::int64_t file_time_to_unix_ms(std::filesystem::file_time_type t) {
  // The epoch of file_clock is left to the implementation, so the time is moved to the system
  // clock before counting.
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace velkrin::companion
