#include "platform/testing/links.h"

#include <windows.h>

#include "platform/file.h"
#include "platform/win32/error.h"

namespace velkrin::platform::testing {

// Without developer mode a link needs a privilege most users lack: then no
// link. Wine makes one that its own opens cannot tell from its target.
std::expected<void, std::error_code> make_symlink(const std::filesystem::path& target,
                                                  const std::filesystem::path& at) {
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(target, ec);
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(at.c_str(), target.c_str(), flags)) return std::unexpected(win32::last_error());
  auto look = real_file_system().look_no_follow(at);
  if (!look || look->kind != EntryKind::link) {
    if (folder) {
      RemoveDirectoryW(at.c_str());
    } else {
      DeleteFileW(at.c_str());
    }
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  return {};
}

}  // namespace velkrin::platform::testing
