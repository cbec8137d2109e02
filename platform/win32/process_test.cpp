// Windows reads the arguments from the wide command line, not main's copies.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"

namespace velkrin::platform {
namespace {

TEST(ProcessArguments, TheWideCommandLineNamesThisProgram) {
  const auto args = program_arguments(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(path_from_utf8(args[0]).stem(), "platform_tests");
}

}  // namespace
}  // namespace velkrin::platform
