#include "core/fs/atomic_file.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::fs {
namespace {

using platform::testing::FaultFileSystem;
using platform::testing::FileStep;

class AtomicFile : public ::testing::Test {
 protected:
  platform::testing::TempDir temp_{"velkrin_atomic"};
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(AtomicFile, ReplacesContentAndLeavesNoSibling) {
  const auto target = dir_ / "trusted.json";
  ASSERT_TRUE(write_atomic(target, as_bytes("first")));
  ASSERT_TRUE(write_atomic(target, as_bytes("second")));
  EXPECT_EQ(as_chars(*read_file(target)), "second");
  EXPECT_EQ(tmp_sibling(target), dir_ / "trusted.tmp");
  EXPECT_FALSE(std::filesystem::exists(tmp_sibling(target)));
}

TEST_F(AtomicFile, MissingFolderFailsWithoutCreatingAnything) {
  const auto target = dir_ / "absent" / "state.json";
  const auto result = write_atomic(target, as_bytes("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "absent"));
}

TEST_F(AtomicFile, RenameOntoAFolderFailsAndCleansUp) {
  const auto target = dir_ / "folder";
  std::filesystem::create_directories(target / "child");
  const auto result = write_atomic(target, as_bytes("x"));
  EXPECT_FALSE(result);
  EXPECT_FALSE(std::filesystem::exists(tmp_sibling(target)));
  EXPECT_TRUE(std::filesystem::exists(target / "child"));
  EXPECT_FALSE(read_file(dir_ / "missing"));
}

// Whichever step the disk fails, the old content stays whole, the caller
// hears the disk's error, and no sibling is left behind.
TEST_F(AtomicFile, AFailingDiskLeavesTheOldContentAndNoSibling) {
  struct Case {
    const char* what;
    FileStep step;
    std::errc error;
  };
  const Case cases[] = {
      {"write", FileStep::write, std::errc::no_space_on_device},
      {"flush", FileStep::flush, std::errc::io_error},
      {"close", FileStep::close, std::errc::io_error},
      {"rename", FileStep::rename, std::errc::permission_denied},
  };
  const auto target = dir_ / "state.json";
  ASSERT_TRUE(write_atomic(target, as_bytes("old")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem disk;
    disk.fail_nth(c.step, 1, std::make_error_code(c.error));
    const auto result = write_atomic(target, as_bytes("new content"), disk);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(disk.count(c.step), 1);
    EXPECT_EQ(as_chars(*read_file(target)), "old");
    EXPECT_FALSE(std::filesystem::exists(tmp_sibling(target)));
  }
  // A disk that fills up half-way through the write is the same.
  FaultFileSystem full;
  full.set_space_left(4);
  const auto result = write_atomic(target, as_bytes("new content"), full);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_space_on_device);
  EXPECT_EQ(as_chars(*read_file(target)), "old");
  EXPECT_FALSE(std::filesystem::exists(tmp_sibling(target)));
}

// Content in parts lands whole and in order; a write that fails after the
// first part leaves the old content and no sibling, as a single one does.
TEST_F(AtomicFile, PartsAreWrittenInOrderOrNotAtAll) {
  const auto target = dir_ / "store.json";
  const std::array<ByteView, 3> parts{as_bytes("head"), ByteView(), as_bytes(" and body")};
  ASSERT_TRUE(write_atomic(target, parts));
  EXPECT_EQ(as_chars(*read_file(target)), "head and body");

  FaultFileSystem disk;
  disk.fail_nth(FileStep::write, 2, std::make_error_code(std::errc::no_space_on_device));
  const std::array<ByteView, 2> next{as_bytes("new head"), as_bytes(" new body")};
  const auto result = write_atomic(target, next, disk);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_space_on_device);
  EXPECT_EQ(as_chars(*read_file(target)), "head and body");
  EXPECT_FALSE(std::filesystem::exists(tmp_sibling(target)));
}

// Without the flush nothing is forced to the disk; with it, the sibling is
// flushed once before the rename.
TEST_F(AtomicFile, FlushesOnlyWhenAsked) {
  FaultFileSystem disk;
  ASSERT_TRUE(write_via_sibling(dir_ / "a.json", dir_ / "a.json.tmp", as_bytes("a"), Durability::no_flush, disk));
  EXPECT_EQ(disk.count(FileStep::flush), 0);
  ASSERT_TRUE(write_via_sibling(dir_ / "a.json", dir_ / "a.json.tmp", as_bytes("b"), Durability::flush, disk));
  EXPECT_EQ(disk.count(FileStep::flush), 1);
  EXPECT_EQ(as_chars(*read_file(dir_ / "a.json")), "b");
}

}  // namespace
}  // namespace velkrin::fs
