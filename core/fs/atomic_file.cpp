/*
 * Writes new content to a sibling file and renames it over the target, which is not touched before
 * that last step. Both write_atomic forms choose the sibling and the flush; the overload taking
 * parts does the work for all of them. read_file is independent of this path.
 */
#include "core/fs/atomic_file.h"

namespace velkrin::fs {

// state.json and state.txt both give state.tmp, so writes to targets that share a folder and stem
// must not overlap.
std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
  auto p = path;
  p.replace_extension("tmp");
  return p;
}

std::expected<void, std::error_code> write_via_sibling(const std::filesystem::path& path,
                                                       const std::filesystem::path& sibling, ByteView data,
                                                       Durability durability, platform::FileSystem& files) {
  return write_via_sibling(path, sibling, std::span<const ByteView>(&data, 1), durability, files);
}

std::expected<void, std::error_code> write_via_sibling(const std::filesystem::path& path,
                                                       const std::filesystem::path& sibling,
                                                       std::span<const ByteView> parts, Durability durability,
                                                       platform::FileSystem& files) {
  auto file = files.open(
      sibling,
      {.access = platform::Access::write, .creation = platform::Creation::create_or_truncate, .owner_only = true});
  if (!file) return std::unexpected(file.error());
  // Closes first, because Windows may refuse to remove a file that is still open. Both results are
  // dropped so the caller gets the error that stopped the write. It also runs after the close
  // below, so close() has to bear a second call.
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    (void)file->close();
    (void)files.remove_file(sibling);
    return std::unexpected(ec);
  };
  for (const ByteView part : parts) {
    if (auto w = file->write_all(part); !w) return fail(w.error());
  }
  // The flush has to come before the rename; otherwise a power cut could leave the new name on
  // content that never reached the disk.
  if (durability == Durability::flush) {
    if (auto s = file->flush_to_disk(); !s) return fail(s.error());
  }
  if (auto c = file->close(); !c) return fail(c.error());
  if (auto r = files.rename_replace(sibling, path); !r) return fail(r.error());
  return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data,
                                                  platform::FileSystem& files) {
  return write_via_sibling(path, tmp_sibling(path), data, Durability::flush, files);
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::span<const ByteView> parts,
                                                  platform::FileSystem& files) {
  return write_via_sibling(path, tmp_sibling(path), parts, Durability::flush, files);
}

std::expected<Bytes, std::error_code> read_file(const std::filesystem::path& path, platform::FileSystem& files) {
  auto file = files.open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  Bytes out;
  // The size is only a hint for the reservation. The loop reads until it gets 0 bytes, so a file
  // that grew or whose info failed is still read to its end.
  if (auto info = file->info(); info && info->size > 0) out.reserve(static_cast<std::size_t>(info->size));
  std::uint8_t buf[65536];
  for (;;) {
    auto n = file->read_some(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

}  // namespace velkrin::fs
