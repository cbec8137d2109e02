#pragma once
// Small helpers shared by unit tests.
#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/encoding/encoding.h"

namespace velkrin::testing {

inline Bytes unhex(std::string_view hex) {
  auto b = encoding::hex_decode(hex);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  return encoding::hex_encode(ByteView(a));
}
inline std::string hex(ByteView b) { return encoding::hex_encode(b); }

// Runs a shell command and returns its standard output (nullopt when it fails).
inline std::optional<std::string> run_capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

}  // namespace velkrin::testing
