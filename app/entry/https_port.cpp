/*
 * Reads the port digit by digit after trimming and dropping at most one "+", and gives the default
 * as soon as something does not fit.
 */
#include "app/entry/https_port.h"

#include "app/state/app_state.h"
#include "core/text/utf8.h"

namespace velkrin::app {

std::uint16_t https_port_from_env(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return kDefaultHttpsPort;
  std::string_view s = text::trim_white_space(*value);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return kDefaultHttpsPort;
  std::uint32_t port = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return kDefaultHttpsPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so port is at most 65535 before the next multiplication and cannot
    // overflow, however long the input.
    if (port > 65535) return kDefaultHttpsPort;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace velkrin::app
