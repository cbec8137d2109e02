#pragma once
// Small helpers shared by unit tests.
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/encoding/encoding.h"
#include "platform/testing/process_probe.h"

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
using platform::testing::run_capture;

// Skips the test where the command-line oracle `tool` cannot run (the
// Windows build, under wine), saying which.
#define VELKRIN_SKIP_WITHOUT_TOOL(tool)                                                       \
  do {                                                                                        \
    if (!::velkrin::platform::testing::has_tool(tool)) {                                      \
      GTEST_SKIP() << (tool) << " (a program of the Linux build machine) is not here to ask"; \
    }                                                                                         \
  } while (0)

}  // namespace velkrin::testing
