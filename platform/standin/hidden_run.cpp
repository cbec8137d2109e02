// Running a system tool: Linux has no console windows to hide, so "hidden"
// means no standard streams of ours and no shell between us and the tool.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/path_text.h"
#include "platform/process.h"

extern char** environ;

namespace velkrin::platform {

// Linux has no system folder of Windows tools (no netsh.exe).
std::optional<std::filesystem::path> system_program_folder() { return std::nullopt; }

std::expected<int, HiddenRunFailure> run_hidden(const std::filesystem::path& program, std::string_view command_line,
                                                std::chrono::milliseconds limit) {
  const std::string file = path_utf8(program);
  std::vector<std::string> args = split_windows_arguments(command_line);
  args.insert(args.begin(), file);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the path is the program, never a PATH search.
  const int rc = ::posix_spawn(&pid, file.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(HiddenRunFailure::not_started);

  constexpr std::chrono::milliseconds kPoll{20};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::unexpected(HiddenRunFailure::lost);
    }
    if (w < 0 && errno != EINTR) return std::unexpected(HiddenRunFailure::lost);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(HiddenRunFailure::timed_out);
}

}  // namespace velkrin::platform
