/*
 * Checks the small texts against the catalog that is current when they are asked for. That catalog
 * is shared by the whole process, so the fixture puts English in place before and after each test,
 * and single tests switch it with set_locale or use_german. Expected strings are full sentences,
 * so they depend on the English source texts as well as on the code.
 */
#include "companion/catalog/status_text.h"

#include <gtest/gtest.h>

#include "companion/catalog/catalog.h"

namespace velkrin::companion {
namespace {

class StatusText : public ::testing::Test {
 protected:
  void SetUp() override { set_locale("en"); }
  // Runs even when an assertion has ended the test early, so a German catalog does not leak into
  // other tests of the same program.
  void TearDown() override { set_locale("en"); }

  // A German catalog with texts, as the translation will bring them.
  static void use_german() {
    // Holds a few keys and leaves others out. A key that is absent, such as the one for a nearby
    // phone, comes out in English, which TrayStatusLine checks.
    static constexpr std::string_view german = R"({
      "size.kilobyte": "{n} kB",
      "tray.status.notConnected": "Nicht verbunden",
      "tray.status.connectedTo": "Verbunden mit {phone}",
      "tray.status.connectedVia": "Verbunden mit {phone} über {link}",
      "tray.status.connectedMany": "{n, plural, one {Mit # iPhone verbunden} other {Mit # iPhones verbunden}}",
      "link.usb": "USB-Kabel",
      "presence.balloon.body": "Velkrin verbindet sich ab jetzt selbst mit {phone}."
    })";
    const TranslationRow rows[] = {{"de", german}};
    // Puts the catalog straight into the slot instead of going through set_locale, so these texts
    // apply rather than the shipped German ones. A later set_locale replaces it again.
    catalog_slot().set(
        std::make_shared<const Catalog>(load_catalog_from("de", catalog_data::english_source(), rows)));
  }
};

TEST_F(StatusText, FormatSizeInEnglish) {
  // The rows sit on the edges of rounding and unit choice. 9999 is 9.999, still below 10, so it
  // keeps a decimal and prints 10.0; 999949 is 999.949 and rounds to 1000 without moving to the
  // next unit. 1250 is an exact half, whereas 1.35 is stored slightly above its half and goes up.
  // Past terabytes there is no further unit, so the number just grows.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1250, "1.2 KB"},  // an exact half rounds to the even digit
      {1350, "1.4 KB"},
      {1260, "1.3 KB"},
      {1500, "1.5 KB"},
      {9949, "9.9 KB"},
      {9999, "10.0 KB"},
      {10000, "10 KB"},
      {10500, "11 KB"},  // at 10 and above, halves round away from zero
      {11500, "12 KB"},
      {999499, "999 KB"},
      {999949, "1000 KB"},
      {1000000, "1.0 MB"},
      {412000000, "412 MB"},
      {1000000000000ULL, "1.0 TB"},
      {5000000000000000ULL, "5000 TB"},
      {18446744073709551615ULL, "18446744 TB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(format_size(bytes), want) << bytes;
}

TEST_F(StatusText, FormatSizeUsesTheLanguagesSeparatorAndUnitText) {
  // Separator and unit text vary independently: "de" changes the separator here, "qps-ploc" the
  // unit text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de", "1,5 KB"}, {"pt-BR", "1,5 KB"}, {"fa", "1\u066B5 KB"}, {"ja", "1.5 KB"},
      {"en-GB", "1.5 KB"}, {"qps-ploc", "[1.5 ĶƁ îþšûɱ]"}, {"xx-YY", "1.5 KB"},
  };
  for (const auto& [code, want] : cases) {
    set_locale(code);
    EXPECT_EQ(format_size(1500), want) << code;
  }
  // The loop ends on "xx-YY", so German has to be chosen again.
  set_locale("de");
  EXPECT_EQ(format_size(412000000), "412 MB");  // no separator above 10
  // From here the unit reads "kB", which shows that it comes from the catalog's message and not
  // from the code.
  use_german();
  EXPECT_EQ(format_size(1500), "1,5 kB");
}

TEST_F(StatusText, DecimalSeparatorByPrimarySubtag) {
  for (const char* code : {"de", "fr-CA", "es", "it", "nl", "pt-PT", "ru", "uk", "pl", "cs", "hu", "ro", "el", "tr",
                           "sv", "da", "nb", "fi", "id", "vi"}) {
    EXPECT_EQ(decimal_separator(code), ",") << code;
  }
  // Besides languages that use a point, this holds codes that must not match: wrong case, three
  // letters and empty.
  for (const char* code : {"en", "ar", "he", "hi", "ja", "ko", "zh-Hans", "th", "qps-ploc", "DE", "deu", ""}) {
    EXPECT_EQ(decimal_separator(code), ".") << code;
  }
  EXPECT_EQ(decimal_separator("fa-IR"), "\u066B");
}

TEST_F(StatusText, TrayStatusLine) {
  const TrayPhone ann_usb{"Ann's iPhone", "usb"};
  const TrayPhone ann_wifi{"Ann's iPhone", "wifi"};
  EXPECT_EQ(tray_status_text(TrayLinkState::NotConnected()), "Not connected");
  EXPECT_EQ(tray_status_text(TrayLinkState::Nearby()), "iPhone nearby");
  EXPECT_EQ(tray_status_text(TrayLinkState::Connected({ann_usb})), "Connected to Ann's iPhone · USB");
  EXPECT_EQ(tray_status_text(TrayLinkState::Connected({ann_wifi})), "Connected to Ann's iPhone");
  EXPECT_EQ(tray_status_text(TrayLinkState::Connected({{"Ann", "USB"}})), "Connected to Ann");
  // With two phones the count replaces the name, and the link is not mentioned.
  EXPECT_EQ(tray_status_text(TrayLinkState::Connected({ann_usb, ann_wifi})), "Connected to 2 iPhones");
  // An empty list with kind Connected must take the counting path and not touch a first phone.
  EXPECT_EQ(tray_status_text(TrayLinkState::Connected({})), "Connected to 0 iPhones");

  use_german();  // the status follows the current catalog at once
  EXPECT_EQ(tray_status_text(TrayLinkState::NotConnected()), "Nicht verbunden");
  EXPECT_EQ(tray_status_text(TrayLinkState::Connected({ann_usb})), "Verbunden mit Ann's iPhone über USB-Kabel");
  // Three picks the "other" form of the German plural.
  EXPECT_EQ(tray_status_text(TrayLinkState::Connected({ann_wifi, ann_usb, ann_usb})), "Mit 3 iPhones verbunden");
  EXPECT_EQ(tray_status_text(TrayLinkState::Nearby()), "iPhone nearby");  // untranslated: English
}

TEST_F(StatusText, PresenceBalloon) {
  const BalloonText usb = presence_balloon_text("Ann's iPhone", "usb");
  EXPECT_EQ(usb.title, "Connected to Ann's iPhone");
  EXPECT_EQ(usb.body,
            "Velkrin connects to Ann's iPhone by itself from now on over the USB cable. Drop files on the window or "
            "use Send to.");
  const BalloonText upper = presence_balloon_text("Ann's iPhone", "USB");  // exact comparison
  EXPECT_EQ(upper.body, "Velkrin connects to Ann's iPhone by itself from now on. Drop files on the window or use Send to.");
  // A phone may be named like a placeholder; its braces must come through unchanged.
  EXPECT_EQ(presence_balloon_text("{phone}", "wifi").title, "Connected to {phone}");  // names are not parsed

  use_german();
  // "wifi" leads to the plain body, the one balloon text the German test catalog contains.
  const BalloonText de = presence_balloon_text("Ann", "wifi");
  EXPECT_EQ(de.title, "Verbunden mit Ann");
  EXPECT_EQ(de.body, "Velkrin verbindet sich ab jetzt selbst mit Ann.");
}

}  // namespace
}  // namespace velkrin::companion
