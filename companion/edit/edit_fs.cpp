#include "companion/edit/edit_fs.h"

#include "companion/files/file_ops.h"

namespace velkrin::companion {

std::optional<FileStamp> DiskEditFs::file_stamp(const std::filesystem::path& path) const {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto t = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return FileStamp{size, file_time_to_unix_ms(t)};
}

bool DiskEditFs::path_exists(const std::filesystem::path& path) const { return file_stamp(path).has_value(); }

std::expected<void, std::error_code> DiskEditFs::move_file(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) const {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return {};
  // Across volumes a rename cannot work: copy, then let go of the source.
  if (auto r = copy_file(from, to); !r) return r;
  remove_file(from);
  return {};
}

std::expected<void, std::error_code> DiskEditFs::copy_file(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) const {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

void DiskEditFs::remove_file(const std::filesystem::path& path) const {
  std::error_code ec;
  // Files only: an (empty) folder of that name is left alone.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  std::filesystem::remove(path, ec);
}

std::expected<void, std::error_code> DiskEditFs::ensure_dir(const std::filesystem::path& path) const {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace velkrin::companion
