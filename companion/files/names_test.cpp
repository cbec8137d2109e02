/*
 * Pins down how names are made acceptable to Windows, how junk and half-written files are told
 * from real ones, how a name splits into stem and extension, and how a hex id is read. The tests
 * share no state. The larger rule sets are tables whose loops print the input of a failing row, so
 * a new rule usually needs just one more row.
 */
#include "companion/files/names.h"

#include <gtest/gtest.h>

namespace velkrin::companion {
namespace {

TEST(WindowsSafeName, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Device names match in either case and by the part before the first dot, so com0.tar.gz gets
  // the underscore and COM10 does not. The row with control characters passes its length, 6,
  // because a view made from the bare literal would end at the NUL.
  const Case cases[] = {
      {"con.txt", "_con.txt"},
      {"COM1", "_COM1"},
      {"com0.tar.gz", "_com0.tar.gz"},
      {"COM10", "COM10"},
      {"LPT9", "_LPT9"},
      {"Conout$.log", "_Conout$.log"},
      {"CONSOLE", "CONSOLE"},
      {"a:b?", "a_b_"},
      {"<>:\"/\\|?*", "_________"},
      {std::string_view("a\0b\x1f" "c\x7f", 6), "a_b_c_"},
      {"name. . ..", "name"},
      {"....", "iPhone"},
      {"", "iPhone"},
      {"   ", "iPhone"},
      {"CON.", "_CON"},
      {"Ann:Phone", "Ann_Phone"},
      {"Jörg’s iPhone", "Jörg’s iPhone"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_safe_name(c.in), c.out) << c.in;
}

TEST(WindowsSafeName, CutsLongNamesOnCharacterBoundaries) {
  EXPECT_EQ(windows_safe_name(std::string(250, 'x')), std::string(200, 'x'));
  // 199 ASCII bytes then a two-byte character: keeping it would need 201 bytes.
  const std::string text = std::string(199, 'x') + "é" + "tail";
  EXPECT_EQ(windows_safe_name(text), std::string(199, 'x'));
  // Trailing blanks are trimmed before the cut, not after it.
  const std::string spaced = std::string(199, 'x') + " yz";
  // The input is 202 bytes and ends in z, so nothing is trimmed; the cut at 200 then leaves the
  // blank as the last byte.
  EXPECT_EQ(windows_safe_name(spaced), std::string(199, 'x') + " ");
}

TEST(JunkName, Table) {
  struct Case {
    std::string_view name;
    bool hidden;
    bool junk;
  };
  const Case cases[] = {
      {"notes.txt", false, false}, {"notes.txt", true, true},       {"Report.PART", false, true},
      {"~$budget.xlsx", false, true}, {"~budget.xlsx", false, false}, {".ds_store", false, true},
      {"Thumbs.db", false, true},   {"desktop.INI", false, true},   {".~lock.a.odt#", false, true},
      {"film.crdownload", false, true}, {"x.!ut", false, true},    {"a.swp", false, true},
      {"a.temp", false, true},      {"a.tmpl", false, false},        {"", false, false},
      {"download", false, false},   {"a.download", false, true},     {"partial", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_junk_name(c.name, c.hidden), c.junk) << c.name << " " << c.hidden;
}

TEST(JunkName, InProgressKinds) {
  for (std::string_view n : {"~$budget.xlsx", ".~lock.a.odt#", "film.CRDOWNLOAD", "x.part", "a.swp", "b.tmp"}) {
    EXPECT_TRUE(is_in_progress_name(n)) << n;
  }
  // The first three are junk in the table above, yet not in progress: the two checks are not
  // interchangeable.
  for (std::string_view n : {"Thumbs.db", "desktop.ini", ".DS_Store", "notes.txt"}) {
    EXPECT_FALSE(is_in_progress_name(n)) << n;
  }
}

TEST(SplitName, StemAndExtension) {
  // The extension keeps its dot, so stem and extension joined give the name back.
  EXPECT_EQ(split_name("photo.jpg").stem, "photo");
  EXPECT_EQ(split_name("photo.jpg").extension, ".jpg");
  EXPECT_EQ(split_name("a.tar.gz").stem, "a.tar");
  EXPECT_EQ(split_name(".profile").stem, ".profile");
  EXPECT_EQ(split_name(".profile").extension, "");
  EXPECT_EQ(split_name("README").extension, "");
  EXPECT_EQ(split_name("trailing.").extension, ".");
}

TEST(HexId, ParsesExactly32Digits) {
  const auto id = parse_hex_id("00ff10Ab0123456789abcdefABCDEF00");
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[1], 0xff);
  EXPECT_EQ((*id)[2], 0x10);
  EXPECT_EQ((*id)[3], 0xab);
  EXPECT_EQ((*id)[15], 0x00);
  // Rejected are 31 digits, 33 digits, and 32 characters with a non-hex letter or a sign in front.
  EXPECT_FALSE(parse_hex_id("00ff10ab0123456789abcdefabcdef0"));
  EXPECT_FALSE(parse_hex_id("00ff10ab0123456789abcdefabcdef000"));
  EXPECT_FALSE(parse_hex_id("g0ff10ab0123456789abcdefabcdef00"));
  EXPECT_FALSE(parse_hex_id("+0ff10ab0123456789abcdefabcdef00"));
}

}  // namespace
}  // namespace velkrin::companion
