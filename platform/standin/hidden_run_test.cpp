/*
 * Runs small shell scripts through run_hidden and checks what reaches them and what comes back.
 * Results travel through a file, because the tool's standard output is discarded. The failure
 * cases cover a program that cannot start and one that outlives its limit.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The kernel runs the file through its #! line, which needs the execute permission set here; the
// .exe ending has no effect.
std::filesystem::path script(const TempDir& temp, std::string_view name, std::string_view body) {
  const auto path = temp / name;
  write_file(path, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The arguments arrive as Windows would split them, with nothing a shell
// would expand; the standard streams are the null device; the exit code
// comes back.
TEST(HiddenRun, ArgumentsStreamsAndExitCode) {
  TempDir temp("velkrin_hidden_run");
  const auto out = temp / "out.txt";
  // $$ stays the script's own process id even inside $( ), so readlink reports the script's
  // streams and not the pipe of the substitution.
  const auto tool = script(temp, "tool.exe",
                           "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"" + out.string() +
                               "\"; done\n"
                               "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                               "printf '%s\\n' \"$fds\" >> \"" + out.string() +
                               "\"\n"
                               "exit 7\n");
  const auto ran = run_hidden(tool, R"(one "two words" $HOME;echo `id` a\"b)", std::chrono::seconds(30));
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 7);
  EXPECT_EQ(read_file(out), "[one]\n[two words]\n[$HOME;echo]\n[`id`]\n[a\"b]\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST(HiddenRun, Failures) {
  TempDir temp("velkrin_hidden_run");
  EXPECT_EQ(run_hidden(temp / "missing.exe", "", std::chrono::seconds(5)),
            std::unexpected(HiddenRunFailure::not_started));
  // It has neither a #! line nor execute permission added, so the spawn itself fails.
  write_file(temp / "plain.exe", "not a program");
  EXPECT_EQ(run_hidden(temp / "plain.exe", "", std::chrono::seconds(5)),
            std::unexpected(HiddenRunFailure::not_started));
  // exec puts sleep in the shell's place, so the kill at the time limit hits sleep itself and
  // leaves no child running.
  const auto hangs = script(temp, "hangs.exe", "exec sleep 30\n");
  EXPECT_EQ(run_hidden(hangs, "", std::chrono::milliseconds(100)), std::unexpected(HiddenRunFailure::timed_out));
  EXPECT_EQ(system_program_folder(), std::nullopt);
}

}  // namespace
}  // namespace velkrin::platform
