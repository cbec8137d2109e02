#pragma once
// One value behind its own lock, held only for a copy, a replacement or a
// short edit; never while the caller works with what it read.
#include <mutex>
#include <utility>

namespace velkrin::app {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Replaces the value; the previous one is released after the lock.
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      std::swap(value_, value);
    }
  }
  // Runs edit(value) under the lock and gives its result.
  template <typename F>
  auto with(F&& edit) {
    std::lock_guard lock(mu_);
    return std::forward<F>(edit)(value_);
  }
  template <typename F>
  auto with(F&& read) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(read)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};  // guarded by mu_
};

}  // namespace velkrin::app
