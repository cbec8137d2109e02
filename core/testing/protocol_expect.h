#pragma once
// Assertions on ProtocolError results for table-driven tests.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/wire/protocol_error.h"

namespace velkrin::testing {

// Passes when r failed as a Protocol error with this code and message; a
// message ending in "..." is matched as a prefix.
template <typename T>
::testing::AssertionResult fails_with(const std::expected<T, wire::ProtocolError>& r, wire::ErrorCode code,
                                      std::string_view msg) {
  if (r) return ::testing::AssertionFailure() << "succeeded, expected " << msg;
  const auto& e = r.error();
  if (!e.is_protocol() || e.code() != code) return ::testing::AssertionFailure() << "got " << e.debug();
  const std::string_view got = e.message();
  if (msg.ends_with("...")) {
    msg.remove_suffix(3);
    if (!got.starts_with(msg)) return ::testing::AssertionFailure() << "got " << e.debug();
  } else if (got != msg) {
    return ::testing::AssertionFailure() << "got " << e.debug();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velkrin::testing
