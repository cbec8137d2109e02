#include "platform/app_icon.h"

namespace velkrin::platform {

// A Linux program file carries no icon resource.
std::optional<Image> executable_icon() { return std::nullopt; }

}  // namespace velkrin::platform
