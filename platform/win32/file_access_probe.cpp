#include "platform/testing/file_access_probe.h"

namespace velkrin::platform::testing {

std::optional<bool> is_owner_only(const std::filesystem::path&) { return std::nullopt; }

}  // namespace velkrin::platform::testing
