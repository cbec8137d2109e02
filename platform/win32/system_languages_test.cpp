/*
 * Checks the language list that the running system returns: it must be non-empty, hold only
 * plausible tags and have no repeats.
 */
#include "platform/system_languages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace velkrin::platform {
namespace {

TEST(SystemLanguages, TagsAreWellFormedAndListedOnce) {
  const auto tags = preferred_ui_languages();
  // Every Windows user has at least one display language.
  ASSERT_FALSE(tags.empty());
  for (const auto& tag : tags) {
    SCOPED_TRACE(tag);
    ASSERT_GE(tag.size(), 2u);
    EXPECT_TRUE(std::all_of(tag.begin(), tag.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    }));
    EXPECT_NE(tag.front(), '-');
    EXPECT_NE(tag.back(), '-');
  }
  // The set drops repeats, so a list of two equal tags would give 1 against 2.
  EXPECT_EQ(std::set<std::string>(tags.begin(), tags.end()).size(), tags.size());
}

}  // namespace
}  // namespace velkrin::platform
