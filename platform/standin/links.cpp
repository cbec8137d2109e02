#include "platform/testing/links.h"

namespace velkrin::platform::testing {

std::expected<void, std::error_code> make_symlink(const std::filesystem::path& target,
                                                  const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::create_symlink(target, at, ec);  // a folder link is the same thing here
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace velkrin::platform::testing
