#pragma once
// A growable byte buffer for secrets. Every allocation it ever held is
// overwritten with zeros over its whole capacity before it goes back to the
// heap: on destruction, and on every reallocation while it grows.
//
// Clearing or shrinking does not wipe at once; the bytes go when the
// allocation goes. Owner: whoever holds the vector; no sharing, no locks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velkrin::platform {

// Overwrites memory in a way the compiler may not drop. Any thread.
void wipe_memory(void* data, std::size_t len) noexcept;

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: rebinding must be implicit

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_memory(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace velkrin::platform
