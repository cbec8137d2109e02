/*
 * Measurements and helpers for tests: processor time, wakeups of named threads, a hook at thread
 * end, shell commands and a temporary cap on open descriptors. The probes read the live process,
 * and the cap changes a limit shared by all its threads until the OpenHandleCap object is
 * destroyed.
 */
#include "platform/testing/process_probe.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/standin/os_error.h"

namespace velkrin::platform::testing {

std::chrono::microseconds process_cpu_time() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return {};
  const auto us = [](const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Holds one callback per thread: a second call on the same thread replaces the first, which is
// then deleted without running.
void on_thread_end(std::function<void()> at_end) {
  using AtEnd = std::function<void()>;
  // A key's destructor runs as a thread ends, as OpenSSL's per-thread state
  // is freed here.
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    ::pthread_key_create(&made, [](void* value) {
      // Takes ownership, so the callback is freed once it has run.
      const std::unique_ptr<AtEnd> run(static_cast<AtEnd*>(value));
      (*run)();
    });
    return made;
  }();
  delete static_cast<AtEnd*>(::pthread_getspecific(key));
  ::pthread_setspecific(key, new AtEnd(std::move(at_end)));
}

std::chrono::microseconds thread_cpu_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

// Adds up the voluntary switches of all threads with this name; if none matches, the total is 0,
// not nullopt. Linux keeps at most 15 characters of a thread name, so a longer one never matches.
std::optional<std::uint64_t> thread_wakeups(std::string_view name) {
  std::error_code ec;
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view key = "voluntary_ctxt_switches:";
      // Matching at the start of the line keeps out the nonvoluntary_ctxt_switches line, which
      // contains the same words. stoull skips the blank before the number.
      if (line.starts_with(key)) total += std::stoull(line.substr(key.size()));
    }
  }
  if (ec) return std::nullopt;
  return total;
}

std::optional<std::string> run_capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A non-zero exit status discards the output, so a returned empty string means the command
  // succeeded and printed nothing.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

bool has_tool(std::string_view name) {
  // Names of programs only: anything the shell would read as more than a
  // word is no tool name.
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  // The name joins a shell command line, which is why the loop above must come first. The exit
  // status alone carries the answer.
  return !name.empty() && run_capture("command -v " + std::string(name) + " >/dev/null 2>&1").has_value();
}

std::expected<OpenHandleCap, std::error_code> OpenHandleCap::create(unsigned more) {
  rlimit old{};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return std::unexpected(standin::last_os_error());
  // The lowest free descriptor is the next one an open gets; descriptors are
  // handed out lowest first, so `more` opens fit below the cap.
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return std::unexpected(standin::last_os_error());
  ::close(probe);
  rlimit low = old;
  // With 7 as the lowest free descriptor and more = 2 the limit becomes 9: 7 and 8 can still be
  // opened, 9 cannot. Only the soft limit moves, so it can be raised again without privileges.
  low.rlim_cur = static_cast<rlim_t>(probe) + more;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return std::unexpected(standin::last_os_error());
  return OpenHandleCap(static_cast<unsigned long long>(old.rlim_cur));
}

// Emptying the source leaves one owner of the old cap; otherwise the moved-from object's
// destructor would lift the limit early.
OpenHandleCap::OpenHandleCap(OpenHandleCap&& other) noexcept : old_cap_(other.old_cap_) { other.old_cap_.reset(); }

OpenHandleCap::~OpenHandleCap() {
  if (!old_cap_) return;
  rlimit now{};
  // Reads the limits afresh so that only the soft value is put back and the current hard limit is
  // kept.
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  now.rlim_cur = static_cast<rlim_t>(*old_cap_);
  (void)::setrlimit(RLIMIT_NOFILE, &now);
}

}  // namespace velkrin::platform::testing
