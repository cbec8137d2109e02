#include "platform/path_text.h"

namespace velkrin::platform {

// Linux names are the bytes themselves.
std::string path_utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace velkrin::platform
