#include "companion/edit/edit_fs.h"

#include <vector>

#include "companion/files/file_ops.h"
#include "platform/file.h"

namespace velkrin::companion {

std::optional<FileStamp> DiskEditFs::file_stamp(const std::filesystem::path& path) const {
  // A link is never a file being edited: whatever it leads to is not ours.
  const auto info = platform::real_file_system().info(path, platform::Links::no_follow);
  if (!info || info->kind != platform::EntryKind::file) return std::nullopt;
  return FileStamp{info->size, unix_ms_of_ns(info->mtime_ns)};
}

bool DiskEditFs::path_exists(const std::filesystem::path& path) const { return file_stamp(path).has_value(); }

std::expected<void, std::error_code> DiskEditFs::move_file(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) const {
  if (platform::real_file_system().rename_replace(from, to)) return {};
  // Across volumes a rename cannot work: copy, then let go of the source.
  if (auto r = copy_file(from, to); !r) return r;
  remove_file(from);
  return {};
}

std::expected<void, std::error_code> DiskEditFs::move_no_replace(const std::filesystem::path& from,
                                                                const std::filesystem::path& to) const {
  auto& files = platform::real_file_system();
  std::error_code ec;
  // A hard link is created only where nothing has the name yet.
  std::filesystem::create_hard_link(from, to, ec);
  if (!ec) {
    if (auto r = files.remove_file(from); !r) {
      // Two names for one file would leave the source to be taken again.
      (void)files.remove_file(to);
      return std::unexpected(r.error());
    }
    return {};
  }
  if (ec == std::errc::file_exists) return std::unexpected(ec);
  // No link here (another volume, a file system without links): a copy into
  // a file this call creates.
  auto in = files.open_for_reading(from);
  if (!in) return std::unexpected(in.error());
  auto out = files.create_new(to, platform::Access::write);
  if (!out) return std::unexpected(out.error());
  std::vector<std::uint8_t> buf(1 << 20);
  auto copied = [&]() -> std::expected<void, std::error_code> {
    for (;;) {
      auto n = in->read_some(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto w = out->write_all(std::span(buf).first(*n)); !w) return w;
    }
    return out->close();
  }();
  if (!copied) {
    (void)out->close();
    (void)files.remove_file(to);
    return copied;
  }
  (void)in->close();
  remove_file(from);
  return {};
}

std::expected<void, std::error_code> DiskEditFs::copy_file(const std::filesystem::path& from,
                                                           const std::filesystem::path& to) const {
  auto& files = platform::real_file_system();
  // Neither end through a link: a link swapped in after the stamp was taken
  // makes the copy fail instead of reading or writing elsewhere.
  auto in = files.open_no_follow(from, platform::Access::read);
  if (!in) return std::unexpected(in.error());
  auto out = files.open(to, {.access = platform::Access::write,
                             .creation = platform::Creation::create_or_truncate,
                             .follow_links = false});
  if (!out) return std::unexpected(out.error());
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    auto n = in->read_some(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = out->write_all(std::span(buf).first(*n)); !w) return w;
  }
  return out->close();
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
