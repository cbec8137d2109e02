/*
 * Tests the settings and manifest files, the choice of backup folder and the time conversion. The
 * file tests read literal JSON, compare saved text byte for byte and load it again, so both the
 * format and the round trip are pinned. Tests that write do so in a TempDir, while the folder and
 * time tests only compute values.
 */
#include <gtest/gtest.h>

#include "companion/backup/backup_settings.h"
#include "companion/backup/manifest.h"
#include "companion/testing/temp_dir.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(BackupSettingsRead, DefaultsForEmptyMissingAndBroken) {
  const BackupSettings d;
  auto s = backup_settings_from_json("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, d);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.folder, std::nullopt);
  EXPECT_EQ(d.layout, BackupLayout::year_month);
  EXPECT_EQ(d.naming, BackupNaming::original);
  EXPECT_FALSE(d.sidecars);
  // Each text breaks a rule: a word of the other enumeration, the wrong case, a value of the wrong
  // type, or a key given twice.
  for (std::string_view text : {R"({"layout": "original"})", R"({"naming": "year_month"})",
                                R"({"enabled": false, "layout": "Year_Month"})", R"({"folder": 5})",
                                R"({"enabled": "no"})", R"({"sidecars": true, "sidecars": true})"}) {
    EXPECT_FALSE(backup_settings_from_json(text)) << text;
  }
  TempDir dir;
  // The valid enabled value is lost too: one bad word discards the whole file, so the result
  // equals d, with enabled true.
  write_text(dir / "backup-settings.json", R"({"enabled": false, "layout": "original"})");
  EXPECT_EQ(read_backup_settings(dir / "backup-settings.json"), d);
  EXPECT_EQ(read_backup_settings(dir / "missing.json"), d);
}

TEST(BackupSettingsRead, AcceptedForms) {
  // An enumeration may also be an object with the word as its key and null as its value, and the
  // unknown key x is skipped.
  auto s = backup_settings_from_json(
      R"({"enabled": false, "folder": "D:\\Photos", "layout": {"year_date": null}, "naming": "date", "x": [1]})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->folder, "D:\\Photos");
  EXPECT_EQ(s->layout, BackupLayout::year_date);
  EXPECT_EQ(s->naming, BackupNaming::date);
  EXPECT_EQ(parse_backup_layout("year_date"), BackupLayout::year_date);
  EXPECT_EQ(parse_backup_naming("Date"), std::nullopt);
}

TEST(BackupSettingsWrite, PrettyWithNullFolder) {
  TempDir dir;
  // The cfg folder does not exist yet, so the first write has to create it.
  const auto path = dir / "cfg" / "backup-settings.json";
  ASSERT_TRUE(write_backup_settings(path, BackupSettings{}));
  EXPECT_EQ(read_text(path),
            "{\n  \"enabled\": true,\n  \"folder\": null,\n  \"layout\": \"year_month\",\n  \"naming\": "
            "\"original\",\n  \"sidecars\": false\n}");
  BackupSettings s;
  s.folder = "/mnt/photos";
  s.naming = BackupNaming::date;
  ASSERT_TRUE(write_backup_settings(path, s));
  EXPECT_EQ(read_backup_settings(path), s);
  EXPECT_FALSE(std::filesystem::exists(dir / "cfg" / "backup-settings.json.tmp"));
}

TEST(Manifest, ReadingRules) {
  auto m = manifest_from_json(R"({"items": {}})");
  ASSERT_TRUE(m) << m.error();
  // Without a version key the member default 0 stays, unlike the 1 that new_manifest sets.
  EXPECT_EQ(m->version, 0u);
  EXPECT_EQ(m->phone_id, "");
  EXPECT_EQ(m->last_ms, std::nullopt);

  const auto no_kind =
      manifest_from_json(R"({"items": {"a": {"path": "p", "size": 1, "created_ms": -2, "added_ms": 3}}})");
  ASSERT_FALSE(no_kind);
  EXPECT_NE(no_kind.error().find("missing field kind"), std::string::npos) << no_kind.error();
  const auto dup = manifest_from_json(R"({"version": 1, "version": 1})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field version");
  // 4294967296 is 2^32, one more than the 32-bit version can hold; last_ms is unsigned, so -1
  // fails as well.
  EXPECT_FALSE(manifest_from_json(R"({"version": 4294967296})"));
  EXPECT_FALSE(manifest_from_json(R"({"last_ms": -1})"));
  EXPECT_FALSE(manifest_from_json("{"));
  m = manifest_from_json(R"({"future": true, "last_ms": 77})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->last_ms, 77u);
}

TEST(Manifest, SaveCompactSortedAndTotal) {
  TempDir dir;
  auto m = new_manifest("DEVICEID", "Ann's \"iPhone\"");
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(manifest_total_bytes(m), 0u);
  // Inserted as b, then a; the map sorts by key, so a comes first in the saved text.
  m.items["b"] = {"2024/05/b.jpg", 10, -5, "photo", 100};
  m.items["a"] = {"2024/05/a.mov", 20, 7, "video", 200};
  const auto folder = dir / "Backup" / "Ann";
  ASSERT_TRUE(save_manifest(m, folder));
  EXPECT_EQ(read_text(folder / ".velkrin-backup.json"),
            R"({"version":1,"phone_id":"DEVICEID","phone_name":"Ann's \"iPhone\"","items":{"a":{"path":"2024/05/a.mov",)"
            R"("size":20,"created_ms":7,"kind":"video","added_ms":200},"b":{"path":"2024/05/b.jpg","size":10,)"
            R"("created_ms":-5,"kind":"photo","added_ms":100}},"last_ms":null})");
  EXPECT_EQ(manifest_total_bytes(m), 30u);
  EXPECT_EQ(manifest_from_json(read_text(folder / ".velkrin-backup.json")), m);
  EXPECT_FALSE(std::filesystem::exists(folder / ".velkrin-backup.json.tmp"));

  // A failing temporary write leaves the earlier manifest in place.
  const auto before = read_text(folder / ".velkrin-backup.json");
  // A directory under the temporary name cannot be opened as a file for writing, so the save fails
  // before the target is replaced.
  std::filesystem::create_directory(folder / ".velkrin-backup.json.tmp");
  m.last_ms = 5;
  EXPECT_FALSE(save_manifest(m, folder));
  EXPECT_EQ(read_text(folder / ".velkrin-backup.json"), before);

  Manifest huge;
  // ~0ULL is the largest 64-bit value; adding 2 would wrap round to 1, but the total has to stay
  // at the maximum.
  huge.items["x"].size = ~0ULL;
  huge.items["y"].size = 2;
  EXPECT_EQ(manifest_total_bytes(huge), ~0ULL);
}

TEST(BackupFolder, RootAndPhoneName) {
  const std::filesystem::path pictures = "/home/ann/Pictures";
  EXPECT_EQ(default_backup_folder(std::nullopt, pictures, "Ann:Phone"), pictures / "iPhone Backup" / "Ann_Phone");
  EXPECT_EQ(default_backup_folder("   ", pictures, "Ann"), pictures / "iPhone Backup" / "Ann");
  EXPECT_EQ(default_backup_folder("", pictures, "Ann"), pictures / "iPhone Backup" / "Ann");
  // The spaces around the configured root are kept, since white space only decides whether it
  // counts as blank. con is a reserved Windows device name and gets a leading underscore.
  EXPECT_EQ(default_backup_folder(" /mnt/b ", pictures, "con"), std::filesystem::path(" /mnt/b ") / "_con");
  EXPECT_EQ(default_backup_folder("/mnt/b", pictures, "..."), std::filesystem::path("/mnt/b/iPhone"));
}

TEST(BackupTime, MillisecondsAroundTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(system_time_from_ms(0), sys_days{year{1970} / 1 / 1});
  EXPECT_EQ(system_time_from_ms(1'704'067'200'123), sys_days{year{2024} / 1 / 1} + milliseconds(123));
  EXPECT_EQ(system_time_from_ms(-1), sys_days{year{1970} / 1 / 1} - milliseconds(1));
  // The smallest value has to pass through unchanged, which rules out any scaling on the way.
  EXPECT_EQ(system_time_from_ms(INT64_MIN).time_since_epoch().count(), INT64_MIN);
}

}  // namespace
}  // namespace velkrin::companion
