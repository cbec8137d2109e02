#pragma once
// The HTTPS server's port from VELKRIN_PORT.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkrin::app {

// value is VELKRIN_PORT as the environment holds it (nullopt: unset). Not
// valid UTF-8 gives 41772; otherwise Unicode white space is trimmed at both
// ends and the rest must be an optional "+" and one or more digits 0-9 with a
// value up to 65535 (0 included); anything else gives 41772.
std::uint16_t https_port_from_env(std::optional<std::string_view> value);

}  // namespace velkrin::app
