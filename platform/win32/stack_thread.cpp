#include "platform/stack_thread.h"

#include <windows.h>

#include "platform/win32/error.h"

namespace velkrin::platform {

namespace {

DWORD WINAPI run_body(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return 0;
}

}  // namespace

std::expected<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  // The size is the reservation, not the first commit: the stack grows into
  // it as the body needs.
  HANDLE thread = CreateThread(nullptr, stack_bytes, run_body, &body, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return std::unexpected(win32::last_error());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace velkrin::platform
