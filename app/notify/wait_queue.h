#pragma once
// An unbounded queue between threads: any number of producers push, one
// consumer pops with a deadline on a monotonic clock that tests may replace.
// Closing it tells the consumer that no producer is left.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/identity/clock.h"

namespace velkrin::app {

template <typename T>
class WaitQueue {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take();
  }
  // The next item; nullopt once the deadline has passed, the queue is
  // closed and empty, or give_up (looked at between waits) says so. On the
  // process's steady clock the wait is exact; on a test's clock it looks
  // again every few milliseconds, since that clock moves without telling
  // anyone.
  template <typename GiveUp>
  std::optional<T> pop_until(const identity::MonotonicClock& clock, identity::MonotonicInstant deadline,
                             GiveUp give_up) {
    const bool steady = &clock == &identity::steady_clock();
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto item = take()) return item;
      if (closed_ || give_up()) return std::nullopt;
      const auto now = clock.now();
      if (now >= deadline) return std::nullopt;
      const auto slice = steady ? deadline - now : std::chrono::steady_clock::duration(std::chrono::milliseconds(2));
      cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, slice));
    }
  }

  std::optional<T> pop_until(const identity::MonotonicClock& clock, identity::MonotonicInstant deadline) {
    return pop_until(clock, deadline, [] { return false; });
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace velkrin::app
