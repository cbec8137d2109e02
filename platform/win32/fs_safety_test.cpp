// The Windows shared-folder reader: plain opens beneath a root, steps out of
// it refused, folders refused, and the hidden and system attributes.
#include "platform/fs_safety.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/links.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

namespace fs = std::filesystem;

TEST(Win32SafeFs, OpensBeneathTheRootAndReadsAttributes) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "Share";
  fs::create_directories(root / "Docs");
  std::ofstream(root / "Docs" / "a.txt", std::ios::binary) << "abc";
  std::ofstream(root / "boot.ini", std::ios::binary) << "x";
  std::ofstream(dir.path() / "outside.txt", std::ios::binary) << "no";
  ASSERT_TRUE(SetFileAttributesW((root / "boot.ini").c_str(), FILE_ATTRIBUTE_SYSTEM));
  auto& safe = system_safe_fs();

  auto f = safe.open_beneath(root, "Docs/a.txt");
  ASSERT_TRUE(f) << f.error().message();
  std::uint8_t buf[8];
  EXPECT_EQ(f->read_some(buf).value_or(0), 3u);
  EXPECT_TRUE(safe.open_beneath(root, "docs/A.TXT"));  // names compare without case here
  EXPECT_EQ(safe.open_beneath(root, "../outside.txt").error(), std::errc::cross_device_link);
  EXPECT_EQ(safe.open_beneath(root, "Docs").error(), std::errc::invalid_argument);
  EXPECT_FALSE(safe.open_beneath(root, "Docs/missing"));

  auto system = safe.metadata(root / "boot.ini");
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->hidden);  // the system attribute alone hides it
  EXPECT_EQ(system->kind, EntryKind::file);
  auto listing = safe.read_dir(root, 10);
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), 2u);
  auto one = safe.read_dir(root, 1);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->truncated);
  EXPECT_TRUE(safe.case_insensitive());
  SetFileAttributesW((root / "boot.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A folder item is deleted with all it holds; a link inside it (the
// standard library's remove_all follows directory links and junctions
// here) goes as a link only.
TEST(Win32SafeFs, RemoveTreeDeletesAFolderAndNeverFollowsALink) {
  testing::TempDir dir;
  const fs::path item = dir.path() / "Item";
  fs::create_directories(item / "a" / "b");
  std::ofstream(item / "a" / "b" / "x.txt", std::ios::binary) << "x";
  std::ofstream(item / "top.txt", std::ios::binary) << "t";
  ASSERT_TRUE(remove_tree_no_follow(item));
  EXPECT_FALSE(fs::exists(item));
  EXPECT_TRUE(remove_tree_no_follow(item));  // nothing there: nothing to do
  EXPECT_FALSE(remove_tree_no_follow(dir.path() / ".."));

  const fs::path outside = dir.path() / "Outside";
  fs::create_directories(outside / "inner");
  std::ofstream(outside / "inner" / "keep.txt", std::ios::binary) << "keep";
  fs::create_directories(item / "sub");
  VELKRIN_SYMLINK_OR_SKIP(outside, item / "sub" / "to-outside");
  ASSERT_TRUE(remove_tree_no_follow(item));
  EXPECT_FALSE(fs::exists(item));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep.txt"));
}

}  // namespace
}  // namespace velkrin::platform
