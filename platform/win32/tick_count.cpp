// GetTickCount64 counts milliseconds since boot for the whole machine, so
// every process reads the same clock; it does not wrap.
#include "platform/tick_count.h"

#include <windows.h>

namespace velkrin::platform {

std::uint64_t tick_count_ms() { return GetTickCount64(); }

}  // namespace velkrin::platform
