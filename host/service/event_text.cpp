/*
 * Formats transfer rates for log lines and passes optional HTML through the sanitiser.
 */
#include "host/service/event_text.h"

#include <fmt/format.h>

#include "companion/html/sanitize_html.h"

namespace velkrin::host {

std::string transfer_mbps(std::uint64_t bytes, std::uint64_t resumed_from, std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return "0.00";
  // Both counts are unsigned, so without the test a resume point past the size would wrap to a
  // huge number.
  const double moved = bytes > resumed_from ? static_cast<double>(bytes - resumed_from) : 0.0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return fmt::format("{:.2f}", moved / 1'000'000.0 / seconds);
}

std::optional<std::string> sanitize_html_opt(const std::optional<std::string>& html) {
  if (!html) return std::nullopt;
  return companion::sanitize_html(*html);
}

}  // namespace velkrin::host
