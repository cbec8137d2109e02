/*
 * Checks that the reported path is absolute and names an existing regular file; comparing the stem
 * leaves a suffix such as ".exe" out.
 */
#include "platform/program_path.h"

#include <gtest/gtest.h>

namespace velkrin::platform {
namespace {

TEST(ProgramPath, IsThisTestProgramsOwnFile) {
  const auto path = program_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute()) << *path;
  EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << *path;
  EXPECT_EQ(path->stem(), "platform_tests") << *path;
  EXPECT_TRUE(path->has_parent_path());
}

}  // namespace
}  // namespace velkrin::platform
