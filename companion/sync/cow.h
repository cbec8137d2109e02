#pragma once
// A value behind a shared pointer that is copied only when it is changed
// while shared (copy on write). The store holds its records and operations
// this way, so that the snapshot a save takes under the replica lock copies
// pointers, not the images and texts they hold; the change that follows
// copies just the one record it touches.
//
// Like every member of the store, a Cow is read, copied and changed under
// its owner's lock. A copy made under that lock may then be read and
// destroyed on another thread (the saver's); a change made once that copy is
// gone is ordered after those reads (the fence in write()).
#include <atomic>
#include <memory>
#include <utility>

namespace velkrin::companion::sync {

template <typename T>
class Cow {
 public:
  // Reads as a default T; allocates at its first change.
  Cow() = default;
  explicit Cow(T value) : p_(std::make_shared<T>(std::move(value))) {}

  const T& operator*() const { return p_ ? *p_ : empty(); }
  const T* operator->() const { return &**this; }

  // The value, for a change: a copy of its own first when it is shared.
  T& write() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() != 1) {
      p_ = std::make_shared<T>(std::as_const(*p_));
    } else {
      // The other owner may have let go on its own thread just now: what it
      // read comes before this change.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p_;
  }

  friend bool operator==(const Cow& a, const Cow& b) { return a.p_ == b.p_ || *a == *b; }
  friend bool operator==(const Cow& a, const T& b) { return *a == b; }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }

  std::shared_ptr<T> p_;
};

}  // namespace velkrin::companion::sync
