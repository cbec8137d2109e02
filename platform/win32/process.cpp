#include "platform/process.h"

#include <windows.h>

namespace velkrin::platform {

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace velkrin::platform
