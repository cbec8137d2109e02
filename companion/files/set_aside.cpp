#include "companion/files/set_aside.h"

#include <string>

namespace velkrin::companion {

namespace {

// The rename, or where the system has no rename that refuses to replace, a
// claim of the name with a new empty file and a rename over that claim.
std::expected<void, std::error_code> move_to_free_name(platform::FileSystem& files, const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  auto moved = files.rename_no_replace(from, to);
  if (moved || moved.error() != std::errc::not_supported) return moved;
  auto claim = files.create_new(to, platform::Access::write);
  if (!claim) return std::unexpected(claim.error());
  (void)claim->close();
  moved = files.rename_replace(from, to);
  if (!moved) (void)files.remove_file(to);
  return moved;
}

}  // namespace

std::filesystem::path bad_sibling(const std::filesystem::path& file, unsigned n) {
  auto aside = file;
  aside += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
  return aside;
}

std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& file,
                                                                const AsideName& name, unsigned tries,
                                                                platform::FileSystem& files) {
  for (unsigned n = 0; n < tries; ++n) {
    auto aside = name(n);
    auto moved = move_to_free_name(files, file, aside);
    if (moved) return aside;
    if (moved.error() != std::errc::file_exists) return std::unexpected(moved.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace velkrin::companion
