/*
 * Checks the name search against real temporary folders: which name is chosen, that it is claimed
 * on disk, and which error comes back when none can be. Each test has a folder of its own, and the
 * files placed there beforehand decide how far the search must go.
 */
#include "companion/files/unique_path.h"

#include <gtest/gtest.h>

#include "companion/testing/temp_dir.h"
#include "platform/process.h"
#include "platform/testing/links.h"

namespace velkrin::companion {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(UniquePath, FreeNameIsClaimedAsAnEmptyFile) {
  TempDir dir;
  const auto p = unique_path(dir.path(), "photo.jpg");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, dir / "photo.jpg");
  EXPECT_TRUE(std::filesystem::is_regular_file(*p));
  EXPECT_EQ(std::filesystem::file_size(*p), 0u);
  // The claim itself makes the next caller move on.
  EXPECT_EQ(*unique_path(dir.path(), "photo.jpg"), dir / "photo (1).jpg");
  EXPECT_EQ(*unique_path(dir.path(), "photo.jpg"), dir / "photo (2).jpg");
}

TEST(UniquePath, NumberGoesBeforeTheLastExtension) {
  TempDir dir;
  write_text(dir / ".profile", "x");
  write_text(dir / "a.tar.gz", "x");
  write_text(dir / "README", "x");
  // The leading dot of .profile starts no extension, so the number lands at the end.
  EXPECT_EQ(*unique_path(dir.path(), ".profile"), dir / ".profile (1)");
  EXPECT_EQ(*unique_path(dir.path(), "a.tar.gz"), dir / "a.tar (1).gz");
  EXPECT_EQ(*unique_path(dir.path(), "README"), dir / "README (1)");
}

TEST(UniquePath, NeverTakesANameHeldByADanglingLinkOrFolder) {
  TempDir dir;
  VELKRIN_SYMLINK_OR_SKIP(dir / "nowhere", dir / "x.txt");
  // A folder blocks the name just as a file does, which pushes the result on to number 2.
  std::filesystem::create_directory(dir / "x (1).txt");
  const auto p = unique_path(dir.path(), "x.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir / "x (2).txt");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));  // nothing written through the link
}

TEST(UniquePath, AfterAllNumbersTheProcessIdIsCheckedToo) {
  TempDir dir;
  write_text(dir / "a.txt", "");
  for (int n = 1; n <= 9999; ++n) {
    // The temporary stream creates the empty file and closes it at the end of the statement, so
    // the loop does not pile up open files.
    std::ofstream(dir / ("a (" + std::to_string(n) + ").txt"));
  }
  const auto pid_name = dir / ("a (" + std::to_string(platform::current_process_id()) + ").txt");
  // A process id from 1 to 9999 names a file the loop has already made, which would leave no free
  // candidate for the first call.
  if (std::filesystem::exists(pid_name)) GTEST_SKIP() << "process id inside the numbered range";
  const auto p = unique_path(dir.path(), "a.txt");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, pid_name);
  // Now every candidate exists: the call fails instead of naming a taken file.
  const auto again = unique_path(dir.path(), "a.txt");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
}

TEST(UniquePath, MissingFolderFails) {
  TempDir dir;
  const auto p = unique_path(dir / "absent", "a.txt");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace velkrin::companion
