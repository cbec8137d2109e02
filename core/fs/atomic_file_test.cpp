#include "core/fs/atomic_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace velkrin::fs {
namespace {

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velkrin_atomic_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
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

}  // namespace
}  // namespace velkrin::fs
