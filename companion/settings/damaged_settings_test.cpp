/*
 * Runs every reader in a table against damaged, missing and well-formed files, and checks the four
 * places where damage shows: the returned defaults, the file moved aside, the recorded list and
 * the log. The list and the listener belong to the whole process. The tests therefore compare the
 * list with its earlier size and register a listener for the length of a scope.
 */
#include "companion/settings/damaged_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "companion/backup/backup_settings.h"
#include "companion/settings/browse_settings.h"
#include "companion/settings/capture_settings.h"
#include "companion/settings/device_settings.h"
#include "companion/settings/greeted.h"
#include "companion/settings/notify_settings.h"
#include "companion/settings/settings_file.h"
#include "companion/settings/sync_settings.h"
#include "companion/settings/watch_ledger.h"
#include "companion/testing/temp_dir.h"
#include "core/log/log.h"

namespace velkrin::companion {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// One reader of a settings file: true when it gave its defaults.
struct Reader {
  const char* file;
  // A std::string and not a C string, because the text for greeted.json consists of zero bytes,
  // which would end a C string at once.
  std::string damaged;  // the kind of text a cut-short or hand-edited file holds
  std::function<bool(const std::filesystem::path&)> gives_defaults;
};

const std::vector<Reader>& readers() {
  static const std::vector<Reader> all = {
      {"browse-settings.json", R"({"shared": [{"path": "C:\\Users\\ann\\Photos", "na)",
       [](const auto& p) { return read_browse_settings(p) == BrowseSettings{}; }},
      {"device-settings.json", "{\"devices\": {\"A\": {\"clipboard_read\": tru",
       [](const auto& p) { return read_device_settings(p) == DeviceSettings{}; }},
      {"capture-settings.json", "", [](const auto& p) { return read_capture_settings(p) == CaptureSettings{}; }},
      {"notify.json", "[1, 2]", [](const auto& p) { return read_notify_settings(p) == NotifySettings{}; }},
      {"greeted.json", std::string("\0\0\0\0", 4), [](const auto& p) { return read_greeted(p).empty(); }},
      {"settings.json", "{\"max_items\": \"many\"}", [](const auto& p) { return read_sync_settings(p) == SyncSettings{}; }},
      {"backup-settings.json", "{\"layout\": \"sideways\"}",
       [](const auto& p) { return read_backup_settings(p) == BackupSettings{}; }},
      {"watch-sent.json", "{\"sent\": {", [](const auto& p) { return read_ledger(p) == Ledger{}; }},
      {"language.json", "{\"language\": \"de\"", [](const auto& p) { return !read_json_file(p); }},
  };
  return all;
}

// Records what the listener hears.
struct Heard {
  std::mutex mutex;
  std::vector<DamagedSettingsFile> files;
  // The listener captures this object's address, so the object has to stay in place while it is
  // registered.
  Heard() {
    on_damaged_settings([this](const DamagedSettingsFile& d) {
      std::lock_guard lock(mutex);
      files.push_back(d);
    });
  }
  // The registry outlives the test, so the listener is removed before the members it writes to are
  // destroyed.
  ~Heard() { on_damaged_settings(nullptr); }
};

std::string todays_log(const TempDir& dir) {
  return read_text(dir / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
}

TEST(DamagedSettings, EachReaderSetsADamagedFileAsideSaysSoAndUsesItsDefaults) {
  for (const auto& r : readers()) {
    // Each round has its own folder, log and listener, so the checks below see one reader's
    // effects alone.
    TempDir dir;
    auto guard = log::init(dir / "logs", log::Level::info);
    ASSERT_TRUE(guard);
    Heard heard;
    // The list is never cleared, so entries from earlier rounds and tests are still in it; only
    // the growth by one counts.
    const auto before = damaged_settings_files().size();
    const auto file = dir / r.file;
    write_text(file, r.damaged);

    EXPECT_TRUE(r.gives_defaults(file)) << r.file;
    EXPECT_FALSE(std::filesystem::exists(file)) << r.file;
    const auto aside = dir / (std::string(r.file) + ".bad");
    // The move keeps the content byte for byte, so the user can still recover something from it.
    EXPECT_EQ(read_text(aside), r.damaged) << r.file;
    const DamagedSettingsFile expected{file, aside};
    const auto recorded = damaged_settings_files();
    ASSERT_EQ(recorded.size(), before + 1) << r.file;
    EXPECT_EQ(recorded.back(), expected) << r.file;
    ASSERT_EQ(heard.files.size(), 1u) << r.file;
    EXPECT_EQ(heard.files[0], expected) << r.file;

    *guard = log::LogGuard{};
    // Read only after the log guard has been given up.
    const auto logged = todays_log(dir);
    EXPECT_NE(logged.find("WARN velkrin: settings file damaged: set aside, its defaults are used"), std::string::npos)
        << r.file << ": " << logged;
    // The log names the aside by its file name alone, while the record above holds the full path.
    EXPECT_NE(logged.find("aside=\"" + std::string(r.file) + ".bad\""), std::string::npos) << logged;
  }
}

TEST(DamagedSettings, AMissingFileIsSilentAndAGoodOneStays) {
  TempDir dir;
  auto guard = log::init(dir / "logs", log::Level::info);
  ASSERT_TRUE(guard);
  Heard heard;
  const auto before = damaged_settings_files().size();
  // The folder holds none of these files yet, so every reader meets a missing file: defaults, but
  // no record.
  for (const auto& r : readers()) EXPECT_TRUE(r.gives_defaults(dir / r.file)) << r.file;
  // A well-formed file is read, not moved.
  write_text(dir / "notify.json", "{}");
  EXPECT_EQ(read_notify_settings(dir / "notify.json"), NotifySettings{});
  // Still under its own name with the same text, so reading neither moved nor rewrote it.
  EXPECT_EQ(read_text(dir / "notify.json"), "{}");

  EXPECT_EQ(damaged_settings_files().size(), before);
  EXPECT_TRUE(heard.files.empty());
  *guard = log::LogGuard{};
  // Both damage warnings begin with "settings file", so this one search rules them out together.
  EXPECT_EQ(todays_log(dir).find("settings file"), std::string::npos) << todays_log(dir);
  EXPECT_FALSE(std::filesystem::exists(dir / "notify.json.bad"));
}

// A file that cannot be read is not known to be damaged: it stays where it
// is, and only the log says so.
TEST(DamagedSettings, AnUnreadableFileIsLoggedAndLeftInPlace) {
  TempDir dir;
  auto guard = log::init(dir / "logs", log::Level::info);
  ASSERT_TRUE(guard);
  Heard heard;
  // A folder under the file's name exists but cannot be read as a file, which gives a read failure
  // without any damaged content.
  std::filesystem::create_directories(dir / "browse-settings.json");
  EXPECT_EQ(read_browse_settings(dir / "browse-settings.json"), BrowseSettings{});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "browse-settings.json"));
  EXPECT_TRUE(heard.files.empty());
  *guard = log::LogGuard{};
  EXPECT_NE(todays_log(dir).find("WARN velkrin: settings file not read: its defaults are used"), std::string::npos)
      << todays_log(dir);
}

// Earlier damaged copies are kept: the next one takes the next free name.
TEST(DamagedSettings, EarlierDamagedCopiesAreKept) {
  TempDir dir;
  Heard heard;
  const auto file = dir / "browse-settings.json";
  // With .bad and .bad.1 taken, the third copy has to become .bad.2.
  write_text(dir / "browse-settings.json.bad", "first");
  write_text(dir / "browse-settings.json.bad.1", "second");
  write_text(file, "third {");
  EXPECT_EQ(read_browse_settings(file), BrowseSettings{});
  EXPECT_EQ(read_text(dir / "browse-settings.json.bad"), "first");
  EXPECT_EQ(read_text(dir / "browse-settings.json.bad.1"), "second");
  EXPECT_EQ(read_text(dir / "browse-settings.json.bad.2"), "third {");
  ASSERT_EQ(heard.files.size(), 1u);
  // The record must carry the name really used, not the first one tried.
  EXPECT_EQ(heard.files[0].aside, dir / "browse-settings.json.bad.2");
}

}  // namespace
}  // namespace velkrin::companion
