// What the Linux files add to the contract: access modes and special files.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(StandinFile, PrivateFilesAreTheOwnersAlone) {
  testing::TempDir dir;
  auto& files = real_file_system();
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(files.create_private(dir / "private"));
  ASSERT_TRUE(files.create_new(dir / "plain", Access::write));
  ASSERT_TRUE(files.open(dir / "sibling",
                         {.access = Access::write, .creation = Creation::create_or_truncate, .owner_only = true}));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir / "private"), 0600u);
  EXPECT_EQ(mode_of(dir / "sibling"), 0600u);
  EXPECT_EQ(mode_of(dir / "plain"), 0644u);
}

// A pipe planted where a file was expected must not hold the open up
// waiting for a writer: the caller sees it for what it is.
TEST(StandinFile, APipeDoesNotBlockTheOpen) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto f = real_file_system().open_no_follow(dir / "pipe", Access::read);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->info()->kind, EntryKind::other);
}

// The canonical path follows every link, as realpath does, and fails as it
// fails for what does not lead anywhere.
TEST(StandinFile, CanonicalPathsFollowEveryLink) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir / "real" / "inner");
  { std::ofstream(dir / "real" / "inner" / "f") << "x"; }
  fs::create_directory_symlink(dir / "real", dir / "to-real");
  fs::create_symlink("inner/f", dir / "real" / "to-f");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  ::mkfifo((dir / "real" / "pipe").c_str(), 0600);
  auto& files = real_file_system();
  for (const fs::path& p : {dir / "to-real" / "inner" / "f", dir / "to-real" / "to-f",
                            dir / "real" / "inner" / ".." / "inner", dir / "to-real" / "pipe", fs::path("/")}) {
    auto c = files.canonical_path(p);
    ASSERT_TRUE(c) << p << ": " << c.error().message();
    EXPECT_EQ(*c, fs::canonical(p)) << p;
  }
  EXPECT_EQ(files.canonical_path(dir / "dangling").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(files.canonical_path(dir / "real" / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(files.canonical_path(dir / "real" / "inner" / "f" / "x").error(), std::errc::not_a_directory);
}

TEST(StandinFile, QuotaIsNoSpace) {
  EXPECT_TRUE(is_no_space(std::error_code(EDQUOT, std::generic_category())));
  EXPECT_TRUE(is_no_space(std::error_code(ENOSPC, std::system_category())));
}

}  // namespace
}  // namespace velkrin::platform
