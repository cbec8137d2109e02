#pragma once
// A short spin before a thread sleeps on a condition variable. When the other
// side hands over work every few tens of microseconds, sleeping and being
// woken costs a system call on each side for every piece; spinning a little
// first catches most pieces awake. Bounded, so an idle thread still sleeps.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velkrin {

inline constexpr std::chrono::microseconds kHandOffSpin{50};

// Returns once done() holds (it reads atomics only), or after most.
template <typename Done>
void spin_until(Done done, std::chrono::nanoseconds most = kHandOffSpin) {
  // With one processor the spin would only keep the other side from running.
  static const bool worth_it = std::thread::hardware_concurrency() > 1;
  if (!worth_it) return;
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return;
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
      _mm_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

// Returns once counter no longer reads seen, or after most.
inline void spin_while_unchanged(const std::atomic<std::uint64_t>& counter, std::uint64_t seen,
                                 std::chrono::nanoseconds most = kHandOffSpin) {
  spin_until([&] { return counter.load(std::memory_order_acquire) != seen; }, most);
}

// The spin for a thread whose work sometimes comes in a quick stream (a
// file's slices) and sometimes far apart (small files, each opened and read
// first; answers to the phone): a spin that caught nothing only took a
// processor from the side it waited for, so after one the next few waits
// sleep at once, and a spin is tried again after them. While spins catch
// work, every wait spins. One thread's own.
class AdaptiveSpin {
 public:
  static constexpr int kSleepsAfterMiss = 8;

  // Spins as spin_while_unchanged does, unless a recent spin caught nothing.
  // True when it spun.
  bool spin_while_unchanged(const std::atomic<std::uint64_t>& counter, std::uint64_t seen,
                            std::chrono::nanoseconds most = kHandOffSpin) {
    if (sleeps_ > 0) {
      --sleeps_;
      return false;
    }
    velkrin::spin_while_unchanged(counter, seen, most);
    if (counter.load(std::memory_order_acquire) == seen) sleeps_ = kSleepsAfterMiss;
    return true;
  }

 private:
  int sleeps_ = 0;
};

}  // namespace velkrin
