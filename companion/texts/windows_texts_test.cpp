/*
 * Checks the Windows texts against exact expected strings. The label cases run through the table,
 * the stem rule and the fallback in turn, while the firewall and clipboard tests pin the full
 * output, quotes and line ends included.
 */
#include "companion/texts/windows_texts.h"

#include <gtest/gtest.h>

namespace velkrin::companion {
namespace {

// The brackets show that a label came from the lookup and not from the file name.
std::string fake_t(std::string_view key) { return "[" + std::string(key) + "]"; }

TEST(ForegroundAppLabel, KnownStemAndFallback) {
  // Literals are split before "diteur" because a hex escape takes in every hex digit that follows,
  // and "d" is one.
  struct Case {
    const char* exe;
    const char* label;
  } cases[] = {
      {"WINWORD.EXE", "Word"},
      {"OLK.exe", "Outlook"},
      {"outlook.exe", "Outlook"},
      {"ms-teams.exe", "Teams"},
      {"WindowsTerminal.exe", "Terminal"},
      {"MyTool.exe", "Mytool"},
      {"archive.tar.gz", "Archive.tar"},
      {"noext", "Noext"},
      {".hidden", ".hidden"},
      {"a.", "A"},
      {"C:\\Tools\\Viewer.EXE", "Viewer"},
      {"\xc3\x89" "diteur.exe", "\xc3\x89" "diteur"},      // É stays (only ASCII is lower-cased)
      {"\xc3\xa9" "diteur.exe", "\xc3\x89" "diteur"},      // é becomes É
      {"\xc3\x9f" "tool.exe", "SStool"},                   // ß has a two-letter upper case
      {"\xef\xac\x81le.exe", "FIle"},                      // the ligature fi
      {"\xe6\x97\xa5\xe6\x9c\xac.exe", "\xe6\x97\xa5\xe6\x9c\xac"},  // no case
      {"", "[capture.thatApp]"},
      {"..", "[capture.thatApp]"},
      {".", "[capture.thatApp]"},
      {"\xff.exe", "[capture.thatApp]"},
  };
  for (const auto& c : cases) EXPECT_EQ(foreground_app_label(c.exe, fake_t), c.label) << c.exe;
}

TEST(FirewallArgs, DeleteRule) {
  EXPECT_EQ(netsh_firewall_prefix(), (std::vector<std::string>{"advfirewall", "firewall"}));
  const auto lists = firewall_delete_args();
  ASSERT_EQ(lists.size(), 1u);
  // The quotes around the rule name are part of the argument itself.
  EXPECT_EQ(lists[0], (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule",
                                                "name=\"Velkrin (iPhone link)\""}));
}

TEST(CfHtmlHeader, Layout) {
  const std::string h = cf_html_header(97, 250, 131, 216);
  EXPECT_EQ(h,
            "Version:0.9\r\nStartHTML:0000000097\r\nEndHTML:0000000250\r\n"
            "StartFragment:0000000131\r\nEndFragment:0000000216\r\n");
  // 13 bytes for the version line, then 22, 20, 26 and 24 for the four offset lines, each counted
  // with its CR LF.
  EXPECT_EQ(h.size(), 105u);
  // The largest value that still fits in ten digits.
  EXPECT_EQ(cf_html_header(9'999'999'999, 0, 0, 0).size(), 105u);
  // Larger offsets are written whole rather than cut.
  EXPECT_NE(cf_html_header(10'000'000'000, 0, 0, 0).find("StartHTML:10000000000\r\n"), std::string::npos);
}

}  // namespace
}  // namespace velkrin::companion
