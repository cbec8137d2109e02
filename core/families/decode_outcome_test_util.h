#pragma once
// One check for the table-driven decoder tests: a null text expects a message,
// otherwise a 101 refusal with that text ("..." at the end: that prefix).
#include <gtest/gtest.h>

#include <string_view>

#include "core/wire/protocol_error.h"

namespace velkrin::families {

template <typename Result>
void expect_decode_outcome(const Result& r, std::string_view name, const char* text) {
  if (text == nullptr) {
    EXPECT_TRUE(r.is_message()) << name << ": " << (r.is_malformed() ? r.error().debug() : "");
    return;
  }
  ASSERT_TRUE(r.is_malformed()) << name;
  EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame);
  const std::string_view want = text;
  if (want.ends_with("..."))
    EXPECT_TRUE(r.error().message().starts_with(want.substr(0, want.size() - 3))) << name;
  else
    EXPECT_EQ(r.error().message(), want) << name;
}

}  // namespace velkrin::families
