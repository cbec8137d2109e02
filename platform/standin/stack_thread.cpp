/*
 * Runs a callable on a new thread with a stack of the asked size and blocks the caller until it
 * has returned.
 */
#include "platform/stack_thread.h"

#include <pthread.h>

namespace velkrin::platform {

namespace {

void* run_body(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

std::expected<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  // The thread gets the address of this function's own parameter, which stays valid because the
  // join below holds the frame.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run_body, &body);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace velkrin::platform
