// The machine's single-core ceilings for an encrypted, hashed transfer:
// ChaCha20-Poly1305 sealing of 64 KiB records and BLAKE3 over 4 MiB.
#include <benchmark/benchmark.h>

#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"

namespace {

using namespace velkrin;

void BM_AeadSeal64KiB(benchmark::State& state) {
  Bytes key(32, 0x42);
  crypto::ChaChaPoly aead(key);
  Bytes data(64 * 1024, 0x17);
  crypto::AeadTag tag{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    aead.seal_in_place(n++, {}, MutableByteView(data), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_AeadSeal64KiB);

void BM_Blake3_4MiB(benchmark::State& state) {
  Bytes data(4 * 1024 * 1024, 0x17);
  for (auto _ : state) {
    auto d = crypto::blake3(data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Blake3_4MiB);

}  // namespace
