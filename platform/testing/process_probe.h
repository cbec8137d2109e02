#pragma once
// What tests ask of their own process: CPU time spent, a command's output
// (the test oracles are command-line tools), and a cap on open handles to
// make accept and open fail for want of them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velkrin::platform::testing {

// CPU time this process has used so far, user and system together. Any
// thread; cannot fail (zero where the system does not say).
std::chrono::microseconds process_cpu_time();

// CPU time the calling thread has used so far. Cannot fail (zero where the
// system does not say).
std::chrono::microseconds thread_cpu_time();

// How many times the threads of this process named `name` have gone to
// sleep and been woken, summed over those threads (their voluntary context
// switches); nullopt where the system does not say (the test skips). A
// thread sleeping on a wait that nothing ends adds nothing. Any thread.
std::optional<std::uint64_t> thread_wakeups(std::string_view name);

// Runs `at_end` on the calling thread as that thread ends, after its
// function has returned, the way libraries free their per-thread state
// (OpenSSL its error queue). A later call on the same thread replaces it.
void on_thread_end(std::function<void()> at_end);

// Runs command through the system's shell and gives its standard output;
// nullopt when it could not be run or did not exit with 0. Blocks until the
// command ends. Any thread.
std::optional<std::string> run_capture(const std::string& command);

// Whether run_capture can run the command-line program `name` here. The
// test oracles are programs of the Linux build machine, which the Windows
// build (under wine) cannot run: there none is. Any thread.
bool has_tool(std::string_view name);

// While it lives, the process may open at most `more` further files or
// sockets; the old cap comes back when it goes. One at a time per process.
class OpenHandleCap {
 public:
  // errc::not_supported where the system has no such cap (the test skips).
  static std::expected<OpenHandleCap, std::error_code> create(unsigned more);
  OpenHandleCap(OpenHandleCap&& other) noexcept;
  OpenHandleCap& operator=(OpenHandleCap&&) = delete;
  OpenHandleCap(const OpenHandleCap&) = delete;
  OpenHandleCap& operator=(const OpenHandleCap&) = delete;
  ~OpenHandleCap();

 private:
  explicit OpenHandleCap(unsigned long long old_cap) : old_cap_(old_cap) {}
  std::optional<unsigned long long> old_cap_;
};

}  // namespace velkrin::platform::testing
