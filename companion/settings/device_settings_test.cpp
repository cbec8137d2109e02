/*
 * Covers per-phone clipboard permissions from JSON text to the store that saves them, using real
 * files in temporary folders. The reader tests pass text straight in, while the writer test
 * compares the exact text on disk, so indentation and key order count. The store tests delete the
 * saved file between calls and check whether it reappears, which is how they tell a save from a
 * call that changed nothing.
 */
#include "companion/settings/device_settings.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"
#include "core/log/log.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(DeviceSettingsRead, BrokenFilesGiveNoPreferences) {
  // Besides truncated text and wrong types, the list has the repeated keys a record refuses and
  // arrays with more values than the record has fields: [{}, {}] offers two where "devices" is the
  // only one.
  const std::string_view broken[] = {
      "",
      "[",
      R"({"devices": {}, "devices": {}})",
      R"({"devices": []})",
      R"({"devices": {"A": {"clipboard_read": 1}}})",
      R"({"devices": {"A": {"clipboard_read": "yes"}}})",
      R"({"devices": {"A": {"clipboard_read": true, "clipboard_read": true}}})",
      R"({"devices": {"A": [true, false]}})",
      R"({"devices": null})",
      R"([{}, {}])",
      R"("devices")",
  };
  for (auto text : broken) EXPECT_FALSE(device_settings_from_json(text)) << text;
}

TEST(DeviceSettingsRead, AcceptedForms) {
  // A null permission reads as "not set", yet the phone keeps its entry; the unknown "extra" is
  // skipped whatever its value holds.
  auto s = device_settings_from_json(R"({"devices": {"A": {"clipboard_read": null}}, "extra": [1, {"x": 2}]})");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->devices.contains("A"));
  EXPECT_EQ(s->devices["A"].clipboard_read, std::nullopt);

  // Phone ids are map keys, so a repeat replaces the earlier entry, whereas a repeated record key
  // such as "devices" breaks the file.
  s = device_settings_from_json(R"({"devices": {"B": {"clipboard_read": true}, "B": {"clipboard_read": false}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->devices["B"].clipboard_read, false);  // the later entry wins

  // Array values fill the fields in key order: [true] sets C's clipboard_read, and D's empty array
  // leaves it unset.
  s = device_settings_from_json(R"([{"C": [true], "D": []}])");  // array forms of both records
  ASSERT_TRUE(s);
  EXPECT_EQ(s->devices["C"].clipboard_read, true);
  EXPECT_EQ(s->devices["D"].clipboard_read, std::nullopt);

  s = device_settings_from_json("{}");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->devices.empty());
}

TEST(DeviceSettingsWrite, PrettyInKeyOrderWithUnsetLeftOut) {
  TempDir dir;
  const auto path = dir / "device-settings.json";
  // The input has "b" before "A", a null and an unknown member, so rewriting it shows all three
  // rules: keys come out in byte order ("A" before "b"), the null disappears but its entry stays
  // as {}, and "unknown" is gone.
  write_text(path, R"({"unknown": 1, "devices": {"b": {"clipboard_read": false}, "A": {"clipboard_read": null}}})");
  const auto s = read_device_settings(path);
  ASSERT_TRUE(write_device_settings(path, s));
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"devices\": {\n"
            "    \"A\": {},\n"
            "    \"b\": {\n"
            "      \"clipboard_read\": false\n"
            "    }\n"
            "  }\n"
            "}");
  ASSERT_TRUE(write_device_settings(path, DeviceSettings{}));
  EXPECT_EQ(read_text(path), "{\n  \"devices\": {}\n}");
}

// A phone's clipboard is private: only an explicit yes lets a phone pull it.
TEST(ClipboardPermission, OnlyAnExplicitYesAllows) {
  DeviceSettings s;
  s.devices["yes"].clipboard_read = true;
  s.devices["no"].clipboard_read = false;
  // An entry without a value is a state of its own: refused like an absent phone, and left out of
  // the permissions list below.
  s.devices["unset"] = {};
  EXPECT_TRUE(clipboard_read_allowed(s, "yes"));
  EXPECT_FALSE(clipboard_read_allowed(s, "no"));
  EXPECT_FALSE(clipboard_read_allowed(s, "unset"));
  EXPECT_FALSE(clipboard_read_allowed(s, "absent"));
  EXPECT_EQ(clipboard_permissions(s), (ClipboardPermissions{{"no", false}, {"yes", true}}));

  // This map holds plain bools, so an unset phone can only be expressed by leaving it out.
  const std::map<std::string, bool, std::less<>> host{{"yes", true}, {"no", false}};
  EXPECT_TRUE(clipboard_read_allowed(host, "yes"));
  EXPECT_FALSE(clipboard_read_allowed(host, "no"));
  EXPECT_FALSE(clipboard_read_allowed(host, "absent"));
}

TEST(DeviceSettingsStore, ChangesAreSavedAndHandedOn) {
  TempDir dir;
  // Nothing here creates "cfg", so the first save has to produce the folder as well as the file.
  const auto path = dir / "cfg" / "device-settings.json";
  {
    DeviceSettingsStore store(path);
    EXPECT_TRUE(store.snapshot().devices.empty());
    EXPECT_EQ(store.set_clipboard_read("P1", false), (ClipboardPermissions{{"P1", false}}));
    EXPECT_EQ(store.set_clipboard_read("P2", true), (ClipboardPermissions{{"P1", false}, {"P2", true}}));
  }
  EXPECT_NE(read_text(path).find("\"P1\": {\n      \"clipboard_read\": false"), std::string::npos);
  // A second store on the same path starts from the file alone, so matching permissions prove that
  // both changes were saved.
  DeviceSettingsStore store(path);
  EXPECT_EQ(store.permissions(), (ClipboardPermissions{{"P1", false}, {"P2", true}}));

  // Dropping unpaired phones saves only when one was dropped.
  std::filesystem::remove(path);
  // Both phones are still paired, so nothing is dropped and the deleted file must stay away.
  EXPECT_EQ(store.retain_paired({"P1", "P2"}), (ClipboardPermissions{{"P1", false}, {"P2", true}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(store.retain_paired({"P2"}), (ClipboardPermissions{{"P2", true}}));
  EXPECT_TRUE(std::filesystem::exists(path));

  std::filesystem::remove(path);
  EXPECT_EQ(store.remove("nobody"), (ClipboardPermissions{{"P2", true}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  // Removing the last phone still saves, leaving an empty "devices" object and not a missing file.
  EXPECT_TRUE(store.remove("P2").empty());
  EXPECT_EQ(read_text(path), "{\n  \"devices\": {}\n}");
}

TEST(DeviceSettingsStore, FailedSaveIsLoggedAndKeptInMemory) {
  TempDir dir;
  const auto path = dir / "device-settings.json";
  // Logging starts before the store is built, so that the warning from the failed save lands in
  // this folder.
  auto guard = log::init(dir / "logs", log::Level::info);
  ASSERT_TRUE(guard);
  std::filesystem::create_directory(dir / "device-settings.json.tmp");  // the save cannot write its sibling
  DeviceSettingsStore store(path);
  // The returned list already holds P1 although nothing reached the disk.
  EXPECT_EQ(store.set_clipboard_read("P1", true), (ClipboardPermissions{{"P1", true}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove(dir / "device-settings.json.tmp");
  store.set_clipboard_read("P2", false);  // the next save writes both
  EXPECT_EQ(read_device_settings(path), store.snapshot());
  EXPECT_EQ(store.snapshot().devices.size(), 2u);

  *guard = log::LogGuard{};  // drains the queue
  const auto text = read_text(dir / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(text.find("WARN velkrin: device settings not saved: Is a directory"), std::string::npos) << text;
}

TEST(DeviceSettingsStore, WithoutAFolderNothingIsWritten) {
  // With no path the change must still take effect in memory.
  DeviceSettingsStore store(std::nullopt);
  EXPECT_EQ(store.set_clipboard_read("P1", true), (ClipboardPermissions{{"P1", true}}));
  EXPECT_TRUE(clipboard_read_allowed(store.snapshot(), "P1"));
}

}  // namespace
}  // namespace velkrin::companion
