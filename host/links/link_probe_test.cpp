/*
 * Checks the path from report text to log line in its three stages: the parsed blocks, the line
 * chosen for each outcome, and the text that reaches the log file. The first two need only strings
 * and failure values. The last one uses a fixed adapter object and a real log in a temporary
 * folder, and reads the file after the log guard has gone.
 */
#include "host/links/link_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/log/log.h"

namespace velkrin::host {
namespace {

// The shape of the English output, two interfaces.
constexpr std::string_view kTwoInterfaces =
    "\r\n"
    "There are 2 interfaces on the system:\r\n"
    "\r\n"
    "    Name                   : Wi-Fi\r\n"
    "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz\r\n"
    "    State                  : disconnected\r\n"
    "    Radio type             : 802.11ax\r\n"
    "    Receive rate (Mbps)    : 1\r\n"
    "\r\n"
    "    Name                   : Wi-Fi 2\r\n"
    "    State                  : connected\r\n"
    "    SSID                   : Home\r\n"
    "    Band                   : 5 GHz\r\n"
    "    Radio type             : 802.11ac\r\n"
    "    Receive rate (Mbps)    : 866.7\r\n"
    "    Transmit rate (Mbps)   : 780\r\n"
    "    Signal                 : 92%\r\n";

using Report = std::expected<std::string, platform::WlanReportFailure>;

// The introductory line ends in a colon with no space behind it once the carriage return is
// dropped, so it is no key/value line. Description, SSID and Signal are read but match no known
// key.
TEST(LinkProbe, ParsesBlocksInOrder) {
  const auto blocks = parse_wlan_interfaces(kTwoInterfaces);
  ASSERT_EQ(blocks.size(), 2u);
  // The values stand in member order: connected, band, radio, rx, tx. This block has no Band and
  // no Transmit rate line, and those fields stay unset instead of becoming empty strings.
  EXPECT_EQ(blocks[0], (WlanInterface{false, std::nullopt, "802.11ax", "1", std::nullopt}));
  EXPECT_EQ(blocks[1], (WlanInterface{true, "5 GHz", "802.11ac", "866.7", "780"}));
}

TEST(LinkProbe, LineParsingRules) {
  // Lines before the first Name change nothing; ": " serves when " : " is
  // missing; a later value of the same key replaces the earlier; keys match
  // exactly.
  const auto blocks = parse_wlan_interfaces(
      "State : connected\nName: A\nState: CONNECTED\nBand: 2.4 GHz\nBand : 6 GHz\nband : x\nRadio type:802.11n\n");
  ASSERT_EQ(blocks.size(), 1u);
  // This comes from "State: CONNECTED" inside the block; the State line before "Name" had no block
  // to go to.
  EXPECT_TRUE(blocks[0].connected);
  // "Band : 6 GHz" replaces the earlier "2.4 GHz", and the lower-case "band" after it is not taken
  // as the same key.
  EXPECT_EQ(blocks[0].band, "6 GHz");
  EXPECT_EQ(blocks[0].radio, std::nullopt);  // no space after the colon: not a key/value line
}

TEST(LinkProbe, StateMustBeTheWholeWord) {
  for (std::string_view state : {"connected", "Connected", "CONNECTED"}) {
    const auto b = parse_wlan_interfaces("Name : a\nState : " + std::string(state) + "\n");
    // at() throws if no block was parsed, so a missing block shows as a failed test and not as a
    // read past the end.
    EXPECT_TRUE(b.at(0).connected) << state;
  }
  // "disconnected" contains "connected", so a search within the value would take a link that is
  // down for one that is up.
  for (std::string_view state : {"disconnected", "connected, idle", "connecting"}) {
    const auto b = parse_wlan_interfaces("Name : a\nState : " + std::string(state) + "\n");
    EXPECT_FALSE(b.at(0).connected) << state;
  }
}

TEST(LinkProbe, LogLineForEachOutcome) {
  struct Case {
    Report report;
    LinkProbeLine line;
  };
  // In the first case the disconnected interface comes first and even has a receive rate, yet the
  // second one must be reported.
  const Case cases[] = {
      {std::string(kTwoInterfaces),
       {"link wifi",
        {{"peer", "P"}, {"band", "5_GHz"}, {"radio", "802.11ac"}, {"rx_mbit", "866.7"}, {"tx_mbit", "780"}}}},
      // A connected block with only a transmit rate qualifies; missing values are "?".
      {std::string("Name : a\nState : connected\nTransmit rate (Mbps) : 54\n"),
       {"link wifi", {{"peer", "P"}, {"band", "?"}, {"radio", "?"}, {"rx_mbit", "?"}, {"tx_mbit", "54"}}}},
      // A connected block without rates does not.
      {std::string("Name : a\nState : connected\nBand : 5 GHz\n"),
       {"link unknown", {{"peer", "P"}, {"reason", "no_connected_wifi"}}}},
      {std::string(""), {"link unknown", {{"peer", "P"}, {"reason", "no_connected_wifi"}}}},
      {std::unexpected(platform::WlanReportFailure::start_failed),
       {"link unknown", {{"peer", "P"}, {"reason", "netsh_failed"}}}},
      {std::unexpected(platform::WlanReportFailure::timeout),
       {"link unknown", {{"peer", "P"}, {"reason", "timeout"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(link_probe_line("P", c.report), c.line) << c.line.message;
}

TEST(LinkProbe, InvalidBytesAreReplacedNotFatal) {
  const auto b = parse_wlan_interfaces("Name : a\nState : connected\nBand : 5\xff GHz\nReceive rate (Mbps) : 1\n");
  ASSERT_EQ(b.size(), 1u);
  // The byte 0xff never occurs in UTF-8. It becomes U+FFFD, which is the three bytes EF BF BD, and
  // the rest of the value is kept.
  EXPECT_EQ(b[0].band, "5\xEF\xBF\xBD GHz");
}

TEST(LinkProbe, WritesOneInfoLine) {
  // The random part keeps runs that happen at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("velkrin_probe_" + std::to_string(std::random_device{}()));
  std::filesystem::remove_all(dir);
  {
    // Lives only in this block: the guard must be gone before the file is read, so that the line
    // has been written out.
    auto guard = log::init(dir, log::Level::info);
    ASSERT_TRUE(guard) << guard.error();
    platform::FixedNetAdapters adapters;
    // The adapter object hands back this text, so the result does not depend on the machine's own
    // Wi-Fi.
    adapters.wlan = std::string(kTwoInterfaces);
    probe_link("ABCDEFGHIJKLMNOPQRSTUVWXYZ", adapters);
  }
  std::stringstream ss;
  {
    // Closed before the folder goes: Windows removes no file held open.
    std::ifstream f(dir / log::daily_file_name(std::chrono::system_clock::now()));
    ss << f.rdbuf();
  }
  // The line feed belongs to the expected text and shows that no field follows tx_mbit.
  EXPECT_NE(ss.str().find("INFO velkrin: link wifi peer=\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\" band=\"5_GHz\" "
                          "radio=\"802.11ac\" rx_mbit=\"866.7\" tx_mbit=\"780\"\n"),
            std::string::npos)
      << ss.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velkrin::host
