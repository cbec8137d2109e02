#pragma once
// The single-core speeds a transfer benchmark is read against: sealing records
// with ChaCha20-Poly1305 and hashing with BLAKE3, over pieces of the size that
// benchmark moves.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"

namespace velkrin::bench {

inline void seal_ceiling(benchmark::State& state, std::size_t piece) {
  Bytes key(32, 0x42);
  crypto::ChaChaPoly aead(key);
  Bytes data(piece, 0x17);
  crypto::AeadTag tag{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    aead.seal_in_place(n++, {}, MutableByteView(data), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(piece));
}

// The same speed measured outside a benchmark's loop (for some 100 ms), for
// a benchmark that reports its share of it: bytes a second.
inline double seal_bytes_per_second(std::size_t piece) {
  Bytes key(32, 0x42);
  crypto::ChaChaPoly aead(key);
  Bytes data(piece, 0x17);
  crypto::AeadTag tag{};
  std::uint64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::duration<double> took{};
  do {
    for (int i = 0; i < 16; ++i) aead.seal_in_place(n++, {}, MutableByteView(data), tag);
    benchmark::DoNotOptimize(tag);
    took = std::chrono::steady_clock::now() - start;
  } while (took.count() < 0.1);
  return static_cast<double>(n) * static_cast<double>(piece) / took.count();
}

inline void blake3_ceiling(benchmark::State& state, std::size_t piece) {
  Bytes data(piece, 0x17);
  crypto::Blake3 h;
  for (auto _ : state) {
    h.update(data);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(h.finish());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(piece));
}

}  // namespace velkrin::bench
