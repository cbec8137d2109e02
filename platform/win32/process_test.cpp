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

// A system tool runs hidden from the system folder and its exit code comes
// back; a missing one does not start.
TEST(HiddenRun, SystemToolExitCode) {
  const auto folder = system_program_folder();
  ASSERT_TRUE(folder);
  const auto ran = run_hidden(*folder / "cmd.exe", "/c exit 7", std::chrono::seconds(30));
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 7);
  EXPECT_EQ(run_hidden(*folder / "velkrin-missing.exe", "", std::chrono::seconds(5)),
            std::unexpected(HiddenRunFailure::not_started));
}

}  // namespace
}  // namespace velkrin::platform
