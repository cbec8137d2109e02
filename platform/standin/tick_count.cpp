// CLOCK_MONOTONIC is system-wide on Linux, like the tick count it stands in for.
#include "platform/tick_count.h"

#include <time.h>

namespace velkrin::platform {

std::uint64_t tick_count_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace velkrin::platform
