/*
 * Checks how capture settings are read from partial, odd and broken texts, and what a save writes.
 * A table of destination forms covers the object and the array notation. The file test then takes
 * settings through read, write and read again in a temporary folder.
 */
#include "companion/settings/capture_settings.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(CaptureSettingsRead, DefaultsAndPartialFiles) {
  const CaptureSettings d;
  EXPECT_FALSE(d.hotkey);
  EXPECT_EQ(d.destination.mode, DestinationMode::insert);
  EXPECT_TRUE(d.printing);

  // Fields absent from the text keep the defaults checked above; only printing changes.
  auto s = capture_settings_from_json(R"({"printing": false})");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->hotkey);
  EXPECT_EQ(s->destination.mode, DestinationMode::insert);
  EXPECT_FALSE(s->original_photos);
  EXPECT_FALSE(s->printing);
}

TEST(CaptureSettingsRead, DestinationForms) {
  struct Case {
    std::string_view text;
    bool ok;
    DestinationMode mode;
    std::string_view folder;
  };
  // Rejected rows carry {} and "" merely to fill the struct. Among the accepted ones, a path of 5
  // passes beside insert because that mode never parses it, whereas a null path beside folder
  // fails.
  const Case cases[] = {
      {R"({"destination": {"mode": "folder", "path": "C:\\Scans"}})", true, DestinationMode::folder, "C:\\Scans"},
      {R"({"destination": {"path": "/p", "mode": "folder", "x": 1}})", true, DestinationMode::folder, "/p"},
      {R"({"destination": {"mode": "insert", "path": "/ignored"}})", true, DestinationMode::insert, ""},
      {R"({"destination": {"mode": "insert", "path": 5}})", true, DestinationMode::insert, ""},
      {R"({"destination": ["folder", "/arr"]})", true, DestinationMode::folder, "/arr"},
      {R"({"destination": ["insert"]})", true, DestinationMode::insert, ""},
      {R"({"destination": {"mode": "folder"}})", false, {}, ""},
      {R"({"destination": {}})", false, {}, ""},
      {R"({"destination": {"mode": "clipboard"}})", false, {}, ""},
      {R"({"destination": {"mode": {"insert": null}}})", false, {}, ""},
      {R"({"destination": {"mode": "insert", "mode": "insert"}})", false, {}, ""},
      {R"({"destination": {"mode": "folder", "path": null}})", false, {}, ""},
      {R"({"destination": ["folder"]})", false, {}, ""},
      {R"({"destination": ["insert", "/x"]})", false, {}, ""},
      {R"({"destination": null})", false, {}, ""},
      {R"({"destination": "insert"})", false, {}, ""},
  };
  for (const auto& c : cases) {
    const auto s = capture_settings_from_json(c.text);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    // A rejected text has no settings to look into, so the row ends here.
    if (!c.ok) continue;
    EXPECT_EQ(s->destination.mode, c.mode) << c.text;
    // For the insert rows this also shows that the path in the text, such as /ignored, did not
    // reach the folder.
    EXPECT_EQ(s->destination.folder.string(), c.folder) << c.text;
  }
}

TEST(CaptureSettingsFile, BrokenFileGivesDefaultsAndSaveWritesOnlyMode) {
  TempDir dir;
  const auto path = dir / "capture-settings.json";
  // Folder mode without a path spoils the whole file, so printing comes back as the default true
  // and not as the false written here.
  write_text(path, R"({"printing": false, "destination": {"mode": "folder"}})");
  EXPECT_EQ(read_capture_settings(path), CaptureSettings{});

  // The path beside insert is dropped on reading, which is why the save below writes "mode" alone.
  write_text(path, R"({"hotkey": true, "destination": {"mode": "insert", "path": "/old"}})");
  auto s = read_capture_settings(path);
  EXPECT_TRUE(s.hotkey);
  ASSERT_TRUE(write_capture_settings(path, s));
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"hotkey\": true,\n"
            "  \"destination\": {\n"
            "    \"mode\": \"insert\"\n"
            "  },\n"
            "  \"original_photos\": false,\n"
            "  \"printing\": true\n"
            "}");
  s.destination = {DestinationMode::folder, "/home/ann/Scans"};
  ASSERT_TRUE(write_capture_settings(path, s));
  // Now that the mode is folder, the path must follow it inside the same object.
  EXPECT_NE(read_text(path).find("{\n    \"mode\": \"folder\",\n    \"path\": \"/home/ann/Scans\"\n  }"),
            std::string::npos);
  EXPECT_EQ(read_capture_settings(path), s);
  EXPECT_FALSE(std::filesystem::exists(dir / "capture-settings.tmp"));
}

}  // namespace
}  // namespace velkrin::companion
