// Replays every seed of every fuzz target through the target's own entry
// point, under this build's AddressSanitizer and UndefinedBehaviorSanitizer.
// A target fails the way it does under libFuzzer: it aborts, or a sanitizer
// stops the process; the last "replaying" line names the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

#define VELKRIN_FUZZ_TARGET(name) extern "C" int velkrin_replay_##name(const std::uint8_t* data, std::size_t size);
#include "fuzz_targets.inc"
#undef VELKRIN_FUZZ_TARGET

namespace {

struct FuzzTarget {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

#define VELKRIN_FUZZ_TARGET(name) FuzzTarget{#name, &velkrin_replay_##name},
constexpr FuzzTarget kTargets[] = {
#include "fuzz_targets.inc"
};
#undef VELKRIN_FUZZ_TARGET

// Test listings show the target's name, not its bytes.
void PrintTo(const FuzzTarget& target, std::ostream* os) { *os << target.name; }

std::vector<char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each input sits in a heap block of exactly its size, as libFuzzer passes
// it (never a null pointer, not even for the empty input), so that a read
// one past the end is caught.
void run_exact(const FuzzTarget& target, const std::vector<char>& bytes) {
  const auto block = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), block.get());
  target.run(block.get(), bytes.size());
}

class SeedReplay : public testing::TestWithParam<FuzzTarget> {};

TEST_P(SeedReplay, EverySeedRunsClean) {
  const FuzzTarget& target = GetParam();
  const fs::path dir = fs::path(VELKRIN_FUZZ_SEEDS) / target.name;
  std::vector<fs::path> seeds;
  if (fs::is_directory(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  // A target without seeds would pass here having tested nothing.
  ASSERT_FALSE(seeds.empty()) << "no seeds in " << dir;

  std::fprintf(stderr, "%s: replaying the empty input\n", target.name);
  run_exact(target, {});
  for (const auto& seed : seeds) {
    std::fprintf(stderr, "%s: replaying %s\n", target.name, seed.filename().c_str());
    run_exact(target, read_bytes(seed));
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SeedReplay, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

}  // namespace
