/*
 * Runs tables of names through the inbox name check and the numbering, comparing exact results.
 * Many rows sit right at a limit or break two rules at once, so they fix both the limits and the
 * order in which the rules are applied.
 */
#include "core/wire/inbox_name.h"

#include <gtest/gtest.h>

#include <string>

namespace velkrin::wire {
namespace {

// The separator goes only between the copies, so repeat("d", 3, "/") gives "d/d/d" without a slash
// at the end, which would add an empty component.
std::string repeat(std::string_view s, int n, std::string_view sep = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += sep;
    out += s;
  }
  return out;
}

TEST(CheckInboxName, Rules) {
  struct Case {
    // A std::string and not a C string, because one row has a zero byte inside: with its length of
    // 3 given, "a\0b" reaches the check whole and does not end after the "a".
    std::string name;
    const char* error;  // nullptr: accepted
  };
  // The length rows are counted in bytes. Five parts of 204 with four slashes make 1,024, the
  // longest text accepted; with a last part of 205 it is 1,025, although each part is still below
  // 255. The row with 33 parts has only 65 bytes, so nothing but its depth can refuse it.
  const Case cases[] = {
      {"", "bad file name length"},
      {std::string(1025, 'a'), "bad file name length"},
      {repeat(std::string(204, 'a'), 5, "/"), nullptr},                                // 1024 bytes
      {repeat(std::string(204, 'a'), 4, "/") + "/" + std::string(205, 'a'), "bad file name length"},
      {std::string(256, 'a'), "bad path component length"},
      {std::string(255, 'a'), nullptr},
      {"/etc/passwd", "absolute path"},
      {"/", "absolute path"},
      {"a//b", "bad path component length"},
      {"a/", "bad path component length"},
      {repeat("d", 32, "/"), nullptr},
      {repeat("d", 33, "/"), "path too deep"},
      {repeat("d", 33, "/") + "/..", "path too deep"},  // the depth rule comes first
      {".", "dot path component"},
      {"..", "dot path component"},
      {"a/../b", "dot path component"},
      {"a/./b", "dot path component"},
      {"...", "file name ends with a dot or space"},
      {".hidden", nullptr},
      {"a:b", "bad character in file name"},
      {"a\\b", "bad character in file name"},
      {"a\tb", "bad character in file name"},
      {"a\x7f", "bad character in file name"},
      {std::string("a\0b", 3), "bad character in file name"},
      {"what?*<>\"|", nullptr},
      {"name.", "file name ends with a dot or space"},
      {"name ", "file name ends with a dot or space"},
      {"nul ", "file name ends with a dot or space"},  // before the device rule
      {"con", "reserved device name"},
      {"Con.txt", "reserved device name"},
      {"CON .txt", "reserved device name"},
      {"con.tar.gz", "reserved device name"},
      {"conout$.log", "reserved device name"},
      {"CONIN$", "reserved device name"},
      {"prn", "reserved device name"},
      {"Aux.c", "reserved device name"},
      {"lpt9", "reserved device name"},
      {"com0.txt", "reserved device name"},
      {"COM\xC2\xB9", "reserved device name"},
      {"lpt\xC2\xB2.txt", "reserved device name"},
      {"com\xC2\xB3", "reserved device name"},
      {"com\xC2\xB4", nullptr},  // U+00B4 is no superscript digit
      {"docs/aux/readme", "reserved device name"},
      {"com10", nullptr},
      {"conx", nullptr},
      {"a.con", nullptr},
      {".con", nullptr},  // empty stem
      {" .txt", nullptr},  // a stem of blanks only is empty
      {"com", nullptr},
      {"\xEF\xBC\xA3\xEF\xBC\xAF\xEF\xBC\xAE", nullptr},  // CON in fullwidth letters
      {"photos/\xC3\xA9t\xC3\xA9/img.jpg", nullptr},
      {"a/b:c/..", "bad character in file name"},  // the first failing component decides
  };
  for (const auto& c : cases) {
    auto r = check_inbox_name(c.name);
    if (!c.error) {
      // The text after << is built only when the expectation fails, so error() is not called on an
      // accepted name.
      EXPECT_TRUE(r) << c.name << ": " << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Compares the code as well as the message, so each refusal has to be a MalformedFrame.
    EXPECT_EQ(r.error(), error_new(ErrorCode::MalformedFrame, c.error)) << c.name << ": " << r.error().debug();
  }
}

TEST(NumberedName, NumberGoesBeforeTheLastExtension) {
  // Each row is a name and a number, then the result. "a.tar.gz" shows that only the last dot
  // counts, and ".profile" that a leading dot does not.
  const std::pair<std::pair<const char*, int>, const char*> cases[] = {
      {{"photo.jpg", 0}, "photo.jpg"},   {{"photo.jpg", 2}, "photo (2).jpg"}, {{"a.tar.gz", 1}, "a.tar (1).gz"},
      {{".profile", 1}, ".profile (1)"}, {{"noext", 3}, "noext (3)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(numbered_name(in.first, in.second), want) << in.first;
}

}  // namespace
}  // namespace velkrin::wire
