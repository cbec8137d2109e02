#include "platform/testing/process_probe.h"

#include <stdio.h>
#include <windows.h>

#include <memory>

#include "platform/win32/text.h"

namespace velkrin::platform::testing {

namespace {

// FILETIME durations count 100-nanosecond steps.
std::chrono::microseconds micros_of(const FILETIME& t) {
  const auto ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return std::chrono::microseconds(static_cast<std::int64_t>(ticks / 10));
}

}  // namespace

std::chrono::microseconds process_cpu_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  return micros_of(kernel) + micros_of(user);
}

void on_thread_end(std::function<void()> at_end) {
  using AtEnd = std::function<void()>;
  // A fiber-local slot's callback runs as the thread ends, before the thread
  // counts as ended.
  static const DWORD slot = FlsAlloc([](void* value) {
    const std::unique_ptr<AtEnd> run(static_cast<AtEnd*>(value));
    if (run) (*run)();
  });
  delete static_cast<AtEnd*>(FlsGetValue(slot));
  FlsSetValue(slot, new AtEnd(std::move(at_end)));
}

std::chrono::microseconds thread_cpu_time() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
  return micros_of(kernel) + micros_of(user);
}

std::optional<std::string> run_capture(const std::string& command) {
  FILE* p = _wpopen(win32::to_utf16(command).c_str(), L"rb");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (_pclose(p) != 0) return std::nullopt;
  return out;
}

bool has_tool(std::string_view) { return false; }

// Windows keeps a switch count per thread only behind its performance
// counters, which wine does not model.
std::optional<std::uint64_t> thread_wakeups(std::string_view) { return std::nullopt; }

// Windows has no per-process cap on open handles to lower.
std::expected<OpenHandleCap, std::error_code> OpenHandleCap::create(unsigned) {
  return std::unexpected(std::make_error_code(std::errc::not_supported));
}

OpenHandleCap::OpenHandleCap(OpenHandleCap&& other) noexcept : old_cap_(other.old_cap_) { other.old_cap_.reset(); }

OpenHandleCap::~OpenHandleCap() = default;

}  // namespace velkrin::platform::testing
