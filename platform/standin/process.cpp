/*
 * Answers questions about this process and its surroundings from POSIX calls and /proc: ids,
 * threads, arguments, environment and host name. Functions returning an optional give nullopt when
 * there is no value.
 */
#include "platform/process.h"

#include <filesystem>
#include <limits>
#include <system_error>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace velkrin::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_is_running(std::uint64_t pid) {
  // kill gives 0 and negative numbers a meaning of their own, addressing process groups, so
  // neither may reach it through the cast.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 only asks: EPERM says the process is there, another user's.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::size_t current_thread_count() {
  // One entry per thread of this process.
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // A running process has at least one thread, so 0 can only mean that the count failed.
  return ec ? 0 : n;
}

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> computer_name() {
  if (auto set = environment_variable("COMPUTERNAME"); set && !set->empty()) return set;
  char name[256] = {};
  // The last byte is held back and stays zero, so even a cut-off name is terminated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace velkrin::platform
