/*
 * Pins down the stored form of the shared-folder and watched-folder settings: which JSON texts
 * parse, what exact text a save produces, and which folder is watched. The parse tests work on
 * plain strings. The file tests use a fresh temporary folder each, where a value is written,
 * compared as text and read back. One test also starts the log to see what a failed save leaves
 * there.
 */
#include "companion/settings/browse_settings.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"
#include "core/log/log.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// One bad value rejects the whole text. An object form of the action must hold a single name with
// null, so both {"keep": 1} and two names at once fail.
TEST(BrowseSettingsRead, BrokenVariants) {
  for (std::string_view text : {R"({"watch": {"after": "copy"}})",
                                R"({"watch": {"after": {"keep": 1}}})",
                                R"({"watch": {"after": {"keep": null, "move": null}}})",
                                R"({"shared": [{"include_hidden": true}]})",
                                R"({"shared": [{"path": "/a", "path": "/b"}]})",
                                R"({"shared": {"path": "/a"}})",
                                R"({"watch": {"enabled": "yes"}})",
                                R"({"watch": null})"}) {
    EXPECT_FALSE(browse_settings_from_json(text)) << text;
  }
  TempDir dir;
  // The shared folder and the enabled flag are valid here, yet the unknown word "copy" brings back
  // plain defaults, so /x is not shared.
  write_text(dir / "b.json", R"({"shared": [{"path": "/x"}], "watch": {"enabled": true, "after": "copy"}})");
  EXPECT_EQ(read_browse_settings(dir / "b.json"), BrowseSettings{});
}

TEST(BrowseSettingsRead, AcceptedForms) {
  // A shared folder may also be an array in field order: ["/b", true] reads as path /b with
  // include_hidden true.
  auto s = browse_settings_from_json(
      R"({"shared": [{"path": "/a"}, ["/b", true]], "watch": {"enabled": true, "after": {"keep": null}, "folder": null}})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->shared.size(), 2u);
  EXPECT_EQ(s->shared[0], (SharedFolder{"/a", false}));
  EXPECT_EQ(s->shared[1], (SharedFolder{"/b", true}));
  EXPECT_TRUE(s->watch.enabled);
  EXPECT_EQ(s->watch.after, WatchAfter::keep);
  EXPECT_EQ(s->watch.folder, std::nullopt);
  s = browse_settings_from_json(R"({"watch": {"after": "delete", "folder": "/w"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->watch.after, WatchAfter::remove);
  EXPECT_EQ(s->watch.folder, std::filesystem::path("/w"));
}

TEST(BrowseSettingsWrite, PrettyWithNullFolder) {
  TempDir dir;
  const auto path = dir / "browse-settings.json";
  BrowseSettings s;
  s.shared = {{"/home/ann/Public", true}};
  s.watch.after = WatchAfter::keep;
  ASSERT_TRUE(write_browse_settings(path, s));
  // Compared byte for byte: field order, two-space indent, a null folder written out instead of
  // dropped, and no newline at the end.
  EXPECT_EQ(read_text(path),
            "{\n"
            "  \"shared\": [\n"
            "    {\n"
            "      \"path\": \"/home/ann/Public\",\n"
            "      \"include_hidden\": true\n"
            "    }\n"
            "  ],\n"
            "  \"watch\": {\n"
            "    \"enabled\": false,\n"
            "    \"folder\": null,\n"
            "    \"after\": \"keep\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_browse_settings(path), s);
  ASSERT_TRUE(write_browse_settings(path, BrowseSettings{}));
  EXPECT_NE(read_text(path).find("\"shared\": [],"), std::string::npos);
  // The temporary sibling must be gone once the save succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir / "browse-settings.tmp"));
}

TEST(BrowseSettingsWrite, FailedSaveIsLogged) {
  TempDir dir;
  auto guard = log::init(dir / "logs", log::Level::info);
  ASSERT_TRUE(guard);
  // A plain file stands where the folder should be, so the save below it fails with "Not a
  // directory".
  testing::write_text(dir / "blocker", "");
  EXPECT_FALSE(save_browse_settings(dir / "blocker" / "browse-settings.json", BrowseSettings{}));
  EXPECT_TRUE(save_browse_settings(dir / "browse-settings.json", BrowseSettings{}));
  *guard = log::LogGuard{};
  const auto text = read_text(dir / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(text.find("WARN velkrin: browse settings not saved: Not a directory"), std::string::npos) << text;
}

TEST(WatchFolder, DefaultFolder) {
  EXPECT_EQ(default_watch_folder(std::filesystem::path("/home/ann/Documents"), "/tmp"),
            std::filesystem::path("/home/ann/Documents/Velkrin/Send to iPhone"));
  EXPECT_EQ(default_watch_folder(std::nullopt, "/tmp"), std::filesystem::path("/tmp/Velkrin/Send to iPhone"));
  WatchSettings w;
  w.folder = "/chosen";
  EXPECT_EQ(effective_watch_folder(w), std::filesystem::path("/chosen"));
  EXPECT_EQ(watch_after_word(WatchAfter::remove), "delete");
  EXPECT_EQ(parse_watch_after(*parse_json(R"("move")")), WatchAfter::move);
  // The words are matched with their case, so "Move" names no action.
  EXPECT_EQ(parse_watch_after(*parse_json(R"("Move")")), std::nullopt);
}

}  // namespace
}  // namespace velkrin::companion
