// PC browsing on this machine: a folder of 500 files read as the stored ZIP
// the phone downloads (each member read twice, CRC-32 on both passes) beside
// reading the same files once, and a 50,000-entry folder listed, sorted and
// cut to one page. Beside them the single-core seal and BLAKE3 ceilings of the
// session that would carry the archive. Run with --benchmark_filter; the
// folder is made once per size in the system's temporary folder.
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/ceilings.h"
#include "host/browse/listing.h"
#include "host/browse/zip_stream.h"
#include "platform/testing/memory_safe_fs.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace velkrin;
namespace fs = std::filesystem;

constexpr int kMembers = 500;

// 500 files of size bytes each, and their plan.
struct Folder {
  platform::testing::TempDir dir{"velkrin-browse-bench"};
  std::vector<host::browse::ZipMember> members;
  explicit Folder(std::size_t size) {
    Bytes data(size, 0x5A);
    for (int i = 0; i < kMembers; ++i) {
      const std::string name = "file" + std::to_string(1000 + i) + ".bin";
      std::ofstream(dir.path() / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      members.push_back({name, name, size, 0});
    }
  }
};

void BM_ZipOfFiveHundredFiles(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Folder folder(size);
  Bytes buf(256 * 1024);
  std::uint64_t total = 0;
  for (auto _ : state) {
    host::browse::ZipStream stream(platform::system_safe_fs(), folder.dir.path(), folder.members);
    for (;;) {
      auto n = stream.read(buf);
      if (!n) {
        state.SkipWithError(n.error().message().c_str());
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
// 64 KiB files (32 MiB) by default; 512 KiB gives the full 256 MiB archive.
BENCHMARK(BM_ZipOfFiveHundredFiles)->Arg(64 * 1024)->Arg(512 * 1024)->Unit(benchmark::kMillisecond);

void BM_PlainReadOfTheSameFiles(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Folder folder(size);
  Bytes buf(256 * 1024);
  std::uint64_t total = 0;
  for (auto _ : state) {
    for (const auto& m : folder.members) {
      auto f = platform::system_safe_fs().open_beneath(folder.dir.path(), m.rel);
      if (!f) return state.SkipWithError(f.error().message().c_str());
      while (auto n = f->read_some(buf)) {
        if (*n == 0) break;
        total += *n;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PlainReadOfTheSameFiles)->Arg(64 * 1024)->Arg(512 * 1024)->Unit(benchmark::kMillisecond);

void BM_ListingOfFiftyThousand(benchmark::State& state) {
  platform::testing::MemorySafeFs memory;
  memory.add_folder("/s");
  for (int i = 0; i < 50000; ++i) memory.add_file("/s/Name " + std::to_string((i * 7919) % 50000) + ".txt", {1});
  host::browse::BrowseState browse(memory);
  const host::browse::SharedRoots roots{{"rshare", "s", "/s", false}};
  families::ListRequest req;
  req.req_id = 1;
  req.root = "rshare";
  req.limit = 500;
  req.sort = families::SortKey::Name;
  for (auto _ : state) benchmark::DoNotOptimize(host::browse::answer_listing(browse, roots, req));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 50000);
}
BENCHMARK(BM_ListingOfFiftyThousand)->Unit(benchmark::kMillisecond);

void BM_SealCeiling(benchmark::State& state) { bench::seal_ceiling(state, 64 * 1024); }
BENCHMARK(BM_SealCeiling);
void BM_Blake3Ceiling(benchmark::State& state) { bench::blake3_ceiling(state, 64 * 1024); }
BENCHMARK(BM_Blake3Ceiling);

}  // namespace
