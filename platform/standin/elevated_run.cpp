// Linux has no administrator prompt: an elevated start fails as one the
// user declined would, with the system's words for "not supported".
#include <system_error>

#include "platform/process.h"

namespace velkrin::platform {

std::expected<int, ElevatedRunFailure> run_elevated(const std::filesystem::path&, std::string_view) {
  return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::not_started,
                                            std::make_error_code(std::errc::operation_not_supported).message()});
}

}  // namespace velkrin::platform
