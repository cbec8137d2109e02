#pragma once
// A fuzz input read as a script of choices. Every read takes only what is
// left and an exhausted input reads as zeros, so any input is a whole script.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/bytes.h"

namespace velkrin::fuzzing {

struct FuzzInput {
  const std::uint8_t* p;
  std::size_t n;

  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::size_t u16() { return (std::size_t{byte()} << 8) | byte(); }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
  // The next k bytes (fewer at the end), as a copy or as a view into the input.
  Bytes take(std::size_t k) {
    const ByteView v = view(k);
    return Bytes(v.begin(), v.end());
  }
  ByteView view(std::size_t k) {
    k = std::min(k, n);
    const ByteView v(p, k);
    p += k;
    n -= k;
    return v;
  }
};

// Ends the run on a broken property, saying which; libFuzzer keeps the input
// as a crash and the seed replay's last line names it.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz target: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace velkrin::fuzzing
