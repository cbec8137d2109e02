/*
 * Both functions put the work in a shared holder and run it on a detached thread, or on the
 * caller's when none can be made; run_within also waits for a flag the helper sets last.
 */
#include "app/window/bounded_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace velkrin::app {

bool run_within(std::function<void()> work, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  // Shared, because a helper that outlasts the limit still sets the flag after the caller's locals
  // are gone.
  auto done = std::make_shared<Done>();
  // Held outside the lambda, so the work is still there to call when making the thread throws.
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([done, shared] {
      platform::set_current_thread_name("bounded-wait");
      (*shared)();
      std::lock_guard lock(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    (*shared)();
    return true;
  }
  std::unique_lock lock(done->mu);
  return done->cv.wait_for(lock, limit, [&] { return done->done; });
}

void run_detached(std::function<void()> work) {
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([shared] {
      platform::set_current_thread_name("detached-work");
      (*shared)();
    }).detach();
  } catch (const std::system_error&) {
    (*shared)();
  }
}

}  // namespace velkrin::app
