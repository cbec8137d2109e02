#pragma once
// The single-core speeds a transfer benchmark is read against: sealing records
// with ChaCha20-Poly1305 and hashing with BLAKE3, over pieces of the size that
// benchmark moves. Each ceiling benchmark remembers the speed of its last run
// under a name, so that a transfer benchmark registered after it in the same
// program can print its own speed beside that ceiling and the ratio of the
// two: both measured in the same run, under the same load, and both in
// elapsed time (register the ceilings with UseRealTime so that their table
// figure is the one the ratio uses).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"

namespace velkrin::bench {

// Bytes per second of each ceiling measured so far in this run.
inline std::map<std::string, double>& ceilings() {
  static std::map<std::string, double> table;
  return table;
}

// Times the benchmark loop itself (the framework keeps its own figure to itself).
class CeilingClock {
 public:
  CeilingClock() : start_(std::chrono::steady_clock::now()) {}
  static void record_rate(const std::string& name, double bytes_per_second) { ceilings()[name] = bytes_per_second; }
  void record(const std::string& name, double bytes) const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (s > 0 && bytes > 0) ceilings()[name] = bytes / s;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Adds "<name>_MBps" and "<name>_pct" (bytes_per_second as a percentage of
// the ceiling) when the ceiling was measured earlier in this run.
inline void report_against(benchmark::State& state, const std::string& name, double bytes_per_second) {
  const auto it = ceilings().find(name);
  if (it == ceilings().end() || bytes_per_second <= 0) return;
  state.counters[name + "_MBps"] = it->second / 1e6;
  state.counters[name + "_pct"] = 100.0 * bytes_per_second / it->second;
}

inline void seal_ceiling(benchmark::State& state, std::size_t piece, const std::string& name = "aead") {
  Bytes key(32, 0x42);
  crypto::ChaChaPoly aead(key);
  Bytes data(piece, 0x17);
  crypto::AeadTag tag{};
  std::uint64_t n = 0;
  const CeilingClock clock;
  for (auto _ : state) {
    aead.seal_in_place(n++, {}, MutableByteView(data), tag);
    benchmark::DoNotOptimize(tag);
  }
  const auto bytes = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(piece);
  clock.record(name, static_cast<double>(bytes));
  state.SetBytesProcessed(bytes);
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

inline void blake3_ceiling(benchmark::State& state, std::size_t piece, const std::string& name = "blake3") {
  Bytes data(piece, 0x17);
  crypto::Blake3 h;
  const CeilingClock clock;
  for (auto _ : state) {
    h.update(data);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(h.finish());
  const auto bytes = static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(piece);
  clock.record(name, static_cast<double>(bytes));
  state.SetBytesProcessed(bytes);
}

// The process's peak resident set (VmHWM) in MiB, and its reset (Linux keeps
// the peak until "5" is written to clear_refs), so that each benchmark run
// reports its own peak.
inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The many-small-files benches: the one-file run (files == 1) records its
// rate as the "one_file" ceiling, and a run of many files is reported against
// it, the ratio the goal is stated in (the one large file's time over these
// files' time).
inline void report_per_file_cost(benchmark::State& state, std::uint32_t files, double bytes_per_second) {
  if (files == 1) {
    CeilingClock::record_rate("one_file", bytes_per_second);
  } else {
    report_against(state, "one_file", bytes_per_second);
  }
}

// Ping round trips seen during a transfer: how many, the 99th percentile and
// the worst, in milliseconds.
inline void report_round_trips(benchmark::State& state, std::vector<std::chrono::steady_clock::duration> rtts) {
  if (rtts.empty()) return;
  std::sort(rtts.begin(), rtts.end());
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  state.counters["pings"] = static_cast<double>(rtts.size());
  state.counters["ping_p99_ms"] = ms(rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)]);
  state.counters["worst_ping_ms"] = ms(rtts.back());
}

}  // namespace velkrin::bench
