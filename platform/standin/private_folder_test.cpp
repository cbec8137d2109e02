/*
 * Creates two folders with the same prefix and checks that they differ, keep the prefix and give
 * access to their owner alone, then does the same for a file made inside one.
 */
#include "platform/private_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file.h"

namespace velkrin::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateTempFolder, OnlyTheUserMayEnterAndEachIsNew) {
  auto first = create_private_temp_folder("velkrin-test-");
  auto second = create_private_temp_folder("velkrin-test-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(first->filename().string().starts_with("velkrin-test-"));
  EXPECT_EQ(fs::status(*first).permissions(), fs::perms::owner_all);
  // A private file made in it stays the user's alone too.
  ASSERT_TRUE(real_file_system().create_private(*first / "x"));
  // Only the group and other bits are masked out and checked; the owner's bits are left open.
  EXPECT_EQ(fs::status(*first / "x").permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  fs::remove_all(*first);
  fs::remove_all(*second);
}

}  // namespace
}  // namespace velkrin::platform
