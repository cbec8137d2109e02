#pragma once
// A count of running threads of one kind that others can wait on: the hub
// counts its sync session threads, so that the end of a session can be shown
// to end its thread too.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velkrin::host {

class ThreadTally {
 public:
  // Called by the starter before the thread exists, and by the thread as its
  // last step (or by the starter when the thread could not start).
  void enter() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    changed_.notify_all();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Whether the count came down to at most n within wait.
  bool wait_at_most(std::size_t n, std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return count_ <= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;  // guarded by mutex_
};

}  // namespace velkrin::host
