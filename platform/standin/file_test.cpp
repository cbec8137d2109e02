// What the Linux files add to the contract: access modes and special files.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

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

TEST(StandinFile, QuotaIsNoSpace) {
  EXPECT_TRUE(is_no_space(std::error_code(EDQUOT, std::generic_category())));
  EXPECT_TRUE(is_no_space(std::error_code(ENOSPC, std::system_category())));
}

}  // namespace
}  // namespace velkrin::platform
