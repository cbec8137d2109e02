#include "platform/testing/file_access_probe.h"

#include <sys/stat.h>

namespace velkrin::platform::testing {

std::optional<bool> is_owner_only(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return (st.st_mode & 077) == 0;
}

}  // namespace velkrin::platform::testing
