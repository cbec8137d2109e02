/*
 * Picks the folder's place, creates it if it is missing and then judges whatever stands there, so
 * a new folder and an old one pass the same checks.
 */
#include "platform/standin/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velkrin::platform::standin {

std::expected<std::filesystem::path, std::error_code> runtime_folder(std::string_view app_id) {
  std::filesystem::path folder;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is ignored and /tmp is used.
  if (xdg != nullptr && xdg[0] == '/') {
    folder = std::filesystem::path(xdg) / std::string(app_id);
  } else {
    folder = std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(::getuid()));
  }
  const auto failed = [] { return std::unexpected(std::error_code(errno, std::generic_category())); };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed();
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name fails the S_ISDIR test below.
  if (::lstat(folder.c_str(), &st) != 0) return failed();
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  return folder;
}

}  // namespace velkrin::platform::standin
