/*
 * Checks the list itself, then how names are cut down before the lookup. Only the name under test
 * is lowered, so an upper-case entry in the list could never match.
 */
#include "core/families/blocked_extension.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velkrin::families {
namespace {

TEST(BlockedExtension, ListHas58DistinctLowerCaseEntries) {
  const std::set<std::string_view> distinct(kBlockedExtensions.begin(), kBlockedExtensions.end());
  EXPECT_EQ(distinct.size(), 58u);
  for (auto e : kBlockedExtensions) {
    // With one initialiser missing, the last slot would be an empty view and the set would still
    // count 58; this catches it.
    EXPECT_FALSE(e.empty());
    for (char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << e;
  }
  // Every listed extension is blocked, in any case.
  for (auto e : kBlockedExtensions) {
    EXPECT_TRUE(is_blocked_extension("a." + std::string(e))) << e;
    std::string upper(e);
    // toupper is undefined for negative values other than EOF, hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(is_blocked_extension("a." + upper)) << upper;
  }
}

TEST(BlockedExtension, Cases) {
  // "x.exe1" and "x.ex" show that the whole extension must match, not a prefix.
  const struct {
    std::string_view name;
    bool blocked;
  } cases[] = {
      {"setup.EXE", true},
      {"C:\\Users\\me\\Desktop\\x.lnk", true},
      {"evil.exe ", true},
      {"evil.exe. ", true},
      {"evil.exe. . .", true},
      {"photo.jpg.exe", true},
      {".bat", true},
      {"dir/sub/run.Ps1", true},
      {"a.SettingContent-MS", true},
      {"archive.tar.gz", false},
      {"no_dot_here", false},
      {"", false},
      {"...", false},
      {"exe", false},
      {"photo.exe.jpg", false},
      {"folder.exe/readme.txt", false},   // the extension of a folder on the way does not count
      {"folder.exe\\readme", false},
      {"x.exe1", false},
      {"x.ex", false},
      {"x.", false},
      {"report.pdf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_extension(c.name), c.blocked) << '"' << c.name << '"';
}

}  // namespace
}  // namespace velkrin::families
