#pragma once
// Secret handling: wiping, constant-time comparison and a self-wiping key buffer.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace velkrin::crypto {

// Overwrites memory in a way the compiler may not drop.
void secure_wipe(void* data, std::size_t len);
inline void secure_wipe(MutableByteView b) { secure_wipe(b.data(), b.size()); }

// Compares without an early exit; lengths are public. False when lengths differ.
bool ct_equal(ByteView a, ByteView b);

// A fixed-size secret that wipes itself when it goes away.
template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const std::array<std::uint8_t, N>& b) : bytes_(b) {}
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { secure_wipe(bytes_.data(), N); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  ByteView view() const { return {bytes_.data(), N}; }
  MutableByteView mut() { return {bytes_.data(), N}; }
  std::array<std::uint8_t, N>& array() { return bytes_; }
  const std::array<std::uint8_t, N>& array() const { return bytes_; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace velkrin::crypto
