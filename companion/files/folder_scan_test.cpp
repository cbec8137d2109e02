/*
 * Builds small folder trees with chosen names and times, scans them, and checks the collected
 * files, the newest time and the unsettled flag. Times are set after the files are written,
 * because writing would move them again. The last two tests sit right on the file and depth
 * limits, so a change of either constant or its comparison shows up there.
 */
#include "companion/files/folder_scan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "companion/testing/temp_dir.h"
#include "platform/testing/links.h"

namespace velkrin::companion {
namespace {

using testing::TempDir;
using testing::write_text;

std::vector<std::string> relatives(const FolderSummary& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.relative);
  return out;
}

// Takes seconds, while FolderSummary::newest_ms is in milliseconds: 3'000 set here is expected
// back as 3'000'000.
void set_mtime(const std::filesystem::path& p, std::int64_t unix_s) {
  const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_s));
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

TEST(ScanFolder, CollectsFilesSkipsJunkAndLinks) {
  TempDir dir;
  const auto root = dir / "Album";
  write_text(root / "b.jpg", "bb");
  write_text(root / "a.jpg", "a");
  write_text(root / "sub" / "c.txt", "ccc");
  write_text(root / ".hidden", "zzzz");
  write_text(root / ".DS_Store", "zzzz");  // left out of the send, the folder still sent
  write_text(dir / "outside.txt", "zzzzzzzz");
  VELKRIN_SYMLINK_OR_SKIP(dir / "outside.txt", root / "link.txt");
  // This link leads back to the parent of the scanned folder, so following it would enter the same
  // tree again.
  VELKRIN_SYMLINK_OR_SKIP(dir.path(), root / "loop");
  set_mtime(root / "a.jpg", 1'000);
  set_mtime(root / "b.jpg", 3'000);
  set_mtime(root / "sub" / "c.txt", 2'000);
  // A subfolder's own time counts towards newest_ms. Creating c.txt had set it to the present,
  // which would hide the 3'000 expected below.
  set_mtime(root / "sub", 1'500);
  set_mtime(root / ".hidden", 9'000);  // silent junk does not count as activity

  FolderSummary s;
  scan_folder_files(root, "Album", s);
  EXPECT_EQ(relatives(s), (std::vector<std::string>{"Album/a.jpg", "Album/b.jpg", "Album/sub/c.txt"}));
  // 1 + 2 + 3 bytes; the junk and the linked file have other sizes, so counting one of them would
  // change the sum.
  EXPECT_EQ(s.total_bytes, 6u);
  EXPECT_EQ(s.newest_ms, 3'000'000);
  EXPECT_FALSE(s.unsettled);
  EXPECT_EQ(s.files[0].path, root / "a.jpg");
}

TEST(ScanFolder, DownloadsInProgressMakeItUnsettled) {
  TempDir dir;
  write_text(dir / "w" / "movie.mp4.crdownload", "x");
  write_text(dir / "w" / "done.jpg", "x");
  set_mtime(dir / "w" / "movie.mp4.crdownload", 5'000);
  set_mtime(dir / "w" / "done.jpg", 1'000);
  FolderSummary s;
  scan_folder_files(dir / "w", "w", s);
  EXPECT_TRUE(s.unsettled);
  // The partial download is not listed, but its time still counts as activity, so the newest time
  // is its 5'000 s and not the 1'000 s of done.jpg.
  EXPECT_EQ(s.newest_ms, 5'000'000);
  EXPECT_EQ(relatives(s), (std::vector<std::string>{"w/done.jpg"}));
}

// A visible thumbnail cache or folder-settings file keeps the folder from
// being sent, as a download in progress does (the system's own are hidden).
TEST(ScanFolder, VisibleThumbnailCachesAndFolderSettingsKeepItUnsettled) {
  // The mixed spellings check that these names are matched without regard to ASCII case.
  for (const char* name : {"Thumbs.db", "desktop.ini", "THUMBS.DB", "Desktop.INI"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    write_text(dir / "w" / name, "x");
    write_text(dir / "w" / "done.jpg", "x");
    set_mtime(dir / "w" / name, 5'000);
    set_mtime(dir / "w" / "done.jpg", 1'000);
    FolderSummary s;
    scan_folder_files(dir / "w", "w", s);
    EXPECT_TRUE(s.unsettled);
    EXPECT_EQ(s.newest_ms, 5'000'000);
    EXPECT_EQ(relatives(s), (std::vector<std::string>{"w/done.jpg"}));
  }
}

TEST(ScanFolder, MissingFolderIsUnsettled) {
  TempDir dir;
  FolderSummary s;
  scan_folder_files(dir / "absent", "absent", s);
  // A folder that cannot be opened must not pass for an empty one that is ready.
  EXPECT_TRUE(s.unsettled);
  EXPECT_TRUE(s.files.empty());
}

TEST(ScanFolder, FileLimit) {
  TempDir dir;
  const auto root = dir / "many";
  std::filesystem::create_directories(root);
  for (int i = 0; i < 10000; ++i) std::ofstream(root / ("f" + std::to_string(i)));
  FolderSummary s;
  scan_folder_files(root, "many", s);
  EXPECT_EQ(s.files.size(), 10000u);
  EXPECT_FALSE(s.unsettled);

  // This name sorts after every "f..." name, so the walk has already collected 10000 files when it
  // meets the one that stops it.
  std::ofstream(root / "one-more");
  FolderSummary s2;
  scan_folder_files(root, "many", s2);
  EXPECT_TRUE(s2.unsettled);
  EXPECT_EQ(s2.files.size(), 10000u);
}

TEST(ScanFolder, DepthLimit) {
  TempDir dir;
  auto p = dir / "d0";
  // p ends at d31 and its parent is d30. With d0 at depth 0, the walk still enters d30 from depth
  // 29 but does not enter d31 from depth 30.
  for (int level = 1; level <= 31; ++level) p /= "d" + std::to_string(level);
  // Files at depth 30 (inside d30) are still found; those at depth 31 are not.
  write_text(p.parent_path() / "deep30.txt", "x");
  write_text(p / "deep31.txt", "x");
  FolderSummary s;
  scan_folder_files(dir / "d0", "d0", s);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_TRUE(s.files[0].relative.ends_with("/d30/deep30.txt"));
}

}  // namespace
}  // namespace velkrin::companion
