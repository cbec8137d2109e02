#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velkrin::platform {
namespace {

// A Windows name may hold a surrogate without its partner: it goes out in
// its three-byte form (which no UTF-8 reader accepts) and comes back whole.
TEST(PathText, UnpairedSurrogatesKeepTheirOwnForm) {
  struct Case {
    std::wstring name;
    std::string utf8;
  };
  const Case cases[] = {
      {L"a\xD83D\xDCF7.jpg", "a\xF0\x9F\x93\xB7.jpg"},  // a pair is one character
      {L"a\xD800" L"b", "a\xED\xA0\x80" "b"},           // a lone lead
      {L"\xDFFF", "\xED\xBF\xBF"},                      // a lone trail
      {L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},    // trail before lead: no pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(path_utf8(std::filesystem::path(c.name)), c.utf8);
    EXPECT_EQ(path_from_utf8(c.utf8).native(), c.name);
  }
}

// Bytes that are no UTF-8 at all read as U+FFFD, one per broken sequence.
TEST(PathText, BrokenUtf8ReadsAsReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::wstring name;
  };
  const Case cases[] = {
      {"a\xFF" "b", L"a\xFFFD" L"b"},
      {"\xC3", L"\xFFFD"},                    // cut short at the end
      {"\xE6\x97" "x", L"\xFFFD" L"x"},       // cut short before a plain byte
      {"\xC0\xAF", L"\xFFFD"},                // an overlong '/'
      {"\xF4\x90\x80\x80", L"\xFFFD"},        // past U+10FFFF
      {"\x80", L"\xFFFD"},                    // a lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.utf8));
    EXPECT_EQ(path_from_utf8(c.utf8).native(), c.name);
  }
}

}  // namespace
}  // namespace velkrin::platform
