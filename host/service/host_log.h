#pragma once
// The host service's own log lines: one target for all of them, and durations
// written as whole milliseconds (a clock that stepped back reads 0).
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/log/log.h"

namespace velkrin::host {

inline constexpr std::string_view kHostLogTarget = "velkrin_host";

inline void host_log(log::Level level, std::string_view message, log::Fields fields = {}) {
  log::event(level, kHostLogTarget, message, fields);
}

inline std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace velkrin::host
