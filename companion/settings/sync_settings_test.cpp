/*
 * Pins how clipboard-history settings are read, limited and written. The read tests separate two
 * cases: a value of the wrong kind rejects the whole text, while a value that is merely out of
 * range is kept. The range test calls the clamp directly, and the write test compares the exact
 * file text and then forces a save to fail.
 */
#include "companion/settings/sync_settings.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(SyncSettingsRead, OneBadValueGivesAllDefaults) {
  const SyncSettings defaults;
  EXPECT_TRUE(defaults.ignore_private);
  EXPECT_EQ(defaults.max_items, 500u);
  // Each text has one fault, such as a negative or fractional count, a number one above the
  // largest 64-bit value, a wrong type, a repeated member, or an array with eight elements for
  // seven fields.
  for (std::string_view text : {R"({"max_items": -5, "ignore_private": false})",
                                R"({"max_days": 1.5})",
                                R"({"max_days": 18446744073709551616})",
                                R"({"exclude_apps": ["a", 1]})",
                                R"({"record_pc_copies": 1})",
                                R"({"history_hotkey": null})",
                                R"({"image_cap_mib": "200"})",
                                R"({"max_items": 1, "max_items": 2})",
                                R"([true, true, [], 1, 2, 3, true, "surplus"])"}) {
    EXPECT_FALSE(sync_settings_from_json(text)) << text;
  }
  TempDir dir;
  write_text(dir / "settings.json", R"({"max_items": -5, "ignore_private": false})");
  // The usable ignore_private value is lost too: a refused file gives the defaults, not a mix of
  // both.
  EXPECT_EQ(read_sync_settings(dir / "settings.json"), defaults);
}

TEST(SyncSettingsRead, ValuesAreTakenAsRead) {
  // The unknown member "other" is skipped, and 0 days and the largest 64-bit item count stay,
  // since reading does not clamp.
  auto s = sync_settings_from_json(R"({"max_days": 0, "max_items": 18446744073709551615, "other": null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->max_days, 0u);
  EXPECT_EQ(s->max_items, 18446744073709551615ULL);
  EXPECT_TRUE(s->ignore_private);
  // An array fills the fields by position: three elements set the first three fields and the
  // others keep their defaults.
  s = sync_settings_from_json(R"([true, false, ["App.exe"]])");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->record_pc_copies);
  EXPECT_FALSE(s->ignore_private);
  EXPECT_EQ(s->exclude_apps, std::vector<std::string>{"App.exe"});
  EXPECT_EQ(s->max_items, 500u);
}

TEST(SyncSettings, CommandRanges) {
  struct Case {
    std::uint64_t items_in, items_out, days_in, days_out;
  };
  // Each row holds items in and out, then days in and out. The first row is below both ranges, the
  // fourth above both, and the others lie inside or on a limit.
  const Case cases[] = {{10, 50, 0, 1}, {50, 50, 1, 1}, {51, 51, 365, 365}, {6000, 5000, 400, 365}, {5000, 5000, 30, 30}};
  for (const auto& c : cases) {
    SyncSettings s;
    s.max_items = c.items_in;
    s.max_days = c.days_in;
    // The image cap has no range, so even 0 must pass through unchanged.
    s.image_cap_mib = 0;
    const auto out = clamp_sync_settings(s);
    EXPECT_EQ(out.max_items, c.items_out) << c.items_in;
    EXPECT_EQ(out.max_days, c.days_out) << c.days_in;
    EXPECT_EQ(out.image_cap_mib, 0u);
  }
  SyncSettings s;
  // Of app0 to app69 the first 64 stay, which makes app63 the last.
  for (int i = 0; i < 70; ++i) s.exclude_apps.push_back("app" + std::to_string(i) + ".exe");
  const auto out = clamp_sync_settings(s);
  ASSERT_EQ(out.exclude_apps.size(), 64u);
  EXPECT_EQ(out.exclude_apps.back(), "app63.exe");
}

TEST(SyncSettingsWrite, PrettyThroughAFlushedSibling) {
  TempDir dir;
  const auto path = sync_settings_path(dir.path());
  EXPECT_EQ(path, dir / "sync" / "settings.json");
  SyncSettings s;
  s.exclude_apps = {"App.exe", "Vault.exe"};
  ASSERT_TRUE(write_sync_settings(path, s));
  // The exact text fixes the key order, the indent and the absence of a final line break.
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"record_pc_copies\": false,\n"
            "  \"ignore_private\": true,\n"
            "  \"exclude_apps\": [\n"
            "    \"App.exe\",\n"
            "    \"Vault.exe\"\n"
            "  ],\n"
            "  \"max_items\": 500,\n"
            "  \"max_days\": 30,\n"
            "  \"image_cap_mib\": 200,\n"
            "  \"history_hotkey\": false\n"
            "}");
  EXPECT_FALSE(std::filesystem::exists(dir / "sync" / "settings.tmp"));
  EXPECT_EQ(read_sync_settings(path), s);

  // A save whose temporary file cannot be written leaves the previous file untouched.
  const auto before = read_text(path);
  std::filesystem::create_directory(dir / "sync" / "settings.tmp");
  // A changed value makes an unwanted write visible in the text comparison below.
  s.max_days = 7;
  EXPECT_FALSE(write_sync_settings(path, s));
  EXPECT_EQ(read_text(path), before);
}

}  // namespace
}  // namespace velkrin::companion
