// Linux runs no Windows installer: the start is refused, honestly.
#include "platform/process.h"

namespace velkrin::platform {

std::expected<void, std::error_code> start_detached(const File& held, const std::filesystem::path&,
                                                    const std::vector<std::string>&) {
  if (!held.is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return std::unexpected(std::make_error_code(std::errc::function_not_supported));
}

}  // namespace velkrin::platform
