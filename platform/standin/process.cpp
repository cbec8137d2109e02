#include "platform/process.h"

#include <unistd.h>

namespace velkrin::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace velkrin::platform
