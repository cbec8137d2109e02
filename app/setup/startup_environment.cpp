/*
 * Parses optional text as a whole into a 16-bit port number.
 */
#include "app/setup/startup_environment.h"

#include <charconv>

namespace velkrin::app {

std::optional<std::uint16_t> loopback_port_from(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint16_t port = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, port);
  // For "80x" from_chars reports no error and stops at the x; only the ptr check rejects it.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return port;
}

}  // namespace velkrin::app
