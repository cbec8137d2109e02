// Photo backup over a loopback session: a phone written here backs up 1,000
// photos of 2 MiB, then one large file (2 GiB unless --large_bytes=N says
// otherwise), into a backup folder under TMPDIR. Each run goes Start,
// batches of 256, the files asked for (Offer, Data, ChunkHash, FileEnd, one
// at a time as a phone sends them), and Done once every file is placed.
// Placement runs beside the transfers, as the host's receive worker does.
//
// Reported: MB/s and files/s of each run, the photos' time over the large
// file's (the aim is at most 2: per-file costs stay small beside the bytes),
// and the time each placement holds the run table's lock (the placement call,
// which takes the lock after a short look-up and keeps it to its end).
// Nothing here fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_session.h"
#include "core/cbor/cbor.h"
#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/families/backup.h"
#include "core/families/backup_file_id.h"
#include "core/families/family.h"
#include "core/wire/frame.h"
#include "core/wire/transfer_messages.h"
#include "host/backup/backup_service.h"
#include "host/service/session_handlers.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace velkrin;
namespace fam = velkrin::families;
using BackupBenchClock = std::chrono::steady_clock;

constexpr std::uint64_t kBackupBenchChunk = wire::kChunkSize;
// Must divide kBackupBenchChunk evenly: send_file cuts slices from the start of the file and takes
// each from inside the one chunk buffer, so a slice that crossed a chunk's end would run past that
// buffer.
constexpr std::size_t kBackupBenchSlice = wire::kDataSliceMax;
constexpr int kBackupBenchPhotos = 1000;
constexpr std::uint64_t kBackupBenchPhotoBytes = 2ull * 1024 * 1024;
// Not a constant because main may replace it from the command line, which has to happen before the
// benchmarks run.
std::uint64_t g_large_bytes = 2ull * 1024 * 1024 * 1024;

// A file's bytes are one random 4 MiB chunk repeated; its hashes are worked
// out once, before the clock runs.
struct BenchContent {
  // Declared before full_chunk_hash, whose initializer reads it; members are initialized in
  // declaration order.
  Bytes chunk = crypto::random_bytes(kBackupBenchChunk);
  wire::Hash32 full_chunk_hash = crypto::blake3(chunk);

  struct Hashes {
    wire::Hash32 last_chunk{};  // of the last chunk, full or not
    wire::Hash32 file{};
  };
  // Walks the file chunk by chunk without ever holding it whole. A 2 MiB photo takes one pass over
  // the chunk's first 2 MiB; 2 GiB takes 512 passes over the full chunk. For size 0 the loop does
  // not run: last_chunk stays zero and file is the hash of no input.
  Hashes hashes_for(std::uint64_t size) const {
    Hashes h;
    crypto::Blake3 whole;
    for (std::uint64_t at = 0; at < size; at += kBackupBenchChunk) {
      const auto n = std::min<std::uint64_t>(kBackupBenchChunk, size - at);
      whole.update(ByteView(chunk).first(n));
      // Full chunks all have the same bytes, so only a short tail is hashed here.
      h.last_chunk = n == kBackupBenchChunk ? full_chunk_hash : crypto::blake3(ByteView(chunk).first(n));
    }
    h.file = whole.finish();
    return h;
  }
};

// One file the phone offers to back up. It carries no content, since the bytes follow from the
// size alone.
struct BenchItem {
  fam::Digest fp{};
  fam::FileId file_id{};
  std::string name;
  std::uint64_t size = 0;
};

Bytes start_body(std::uint64_t run_id, std::uint64_t items, std::uint64_t bytes) {
  cbor::Encoder e;
  // The count given to map must equal the pairs written after it, here five across two lines; CBOR
  // readers take the length from this header.
  e.map(5).key("run_id").uint(run_id).key("phone_id").text("bench-phone-1").key("phone_name").text("Bench iPhone");
  e.key("items").uint(items).key("bytes").uint(bytes);
  return e.take();
}

// The position of an item in this array matters: the host's need list answers with indices into
// it.
Bytes batch_body(std::uint64_t run_id, std::uint32_t batch, std::span<const BenchItem> items) {
  cbor::Encoder e;
  e.map(3).key("run_id").uint(run_id).key("batch").uint(batch).key("items").array(items.size());
  // Restarts with each batch and grows by a second before each use, so the first item of every
  // batch is stamped 1714566646000.
  std::int64_t created = 1714566645000;  // 2024-05-01 12:30:45 UTC
  for (const auto& it : items) {
    e.map(7).key("fp").bytes(it.fp).key("file_id").bytes(it.file_id).key("name").text(it.name);
    e.key("size").uint(it.size).key("kind").text("photo").key("created_ms").int64(created += 1000);
    e.key("modified_ms").int64(created);
  }
  return e.take();
}

// Reports no failures and a complete run, which holds because run() returns early on any failure
// and gets here only after everything sent was placed.
Bytes done_body(std::uint64_t run_id, std::uint64_t sent) {
  cbor::Encoder e;
  e.map(4).key("run_id").uint(run_id).key("sent").uint(sent).key("failed").uint(0).key("complete").boolean(true);
  return e.take();
}

// A paired phone's running session over loopback (bench_session.h) into a
// BackupService, with a thread that places what arrives.
struct BackupLoopback {
  // First member, so it is destroyed last, after the service and the session that use folders
  // below it.
  platform::testing::TempDir dir{"velkrin-backup-bench"};
  companion::BackupSettings settings;
  std::shared_ptr<host::backup::BackupService> service;
  bench::BenchSession loop;
  // Read from loop, so it must stay declared after it.
  std::string peer_id = loop.phone_id();
  std::thread placer;

  std::mutex mu;
  std::condition_variable placed_cv;
  std::uint64_t placed = 0;     // guarded by mu
  // Counts failed transfers as well as failed placements. Like placed, it is never reset between
  // runs.
  std::uint64_t failed = 0;     // guarded by mu
  // One entry per successful placement, in the order they finished, over all runs on this session.
  std::vector<double> lock_us;  // guarded by mu

  // The service exists before the session starts, because the session_bound hook hands it to the
  // handler. The capability, trust and hooks are likewise set before loop.start(). The lambdas
  // keep this, so the object must stay where it is once started.
  bool start() {
    settings.folder = (dir.path() / "Backups").string();
    host::backup::BackupEnv env;
    env.settings = [this] { return settings; };
    env.pictures = [this] { return dir.path() / "Pictures"; };
    service = host::backup::BackupService::start(std::move(env));

    loop.config.inbox = dir.path() / "inbox";
    loop.phone_name = "Bench iPhone";
    loop.phone_caps = fam::CAP_BACKUP;
    loop.trust_phone();
    loop.hooks.caps.extra_caps = fam::CAP_BACKUP;
    loop.hooks.session_bound = [this](const crypto::X25519Public&, std::string_view, session::SessionMode,
                                      const std::shared_ptr<session::SessionHandle>& s,
                                      bool) { host::install_backup_handler(service, peer_id, *s); };
    if (!loop.start()) return false;
    placer = std::thread([this] { place_loop(); });
    return true;
  }

  // Runs on the placer thread. It ends when the session closes or when recv_until yields no item;
  // the deadline is renewed on each pass, so that means an hour without events, not an hour in
  // total.
  void place_loop() {
    std::optional<session::SessionEvent> e;
    while (loop.events().recv_until(BackupBenchClock::now() + std::chrono::hours(1), e) == session::RecvStatus::item) {
      if (const auto* r = std::get_if<session::FileReceived>(&*e)) {
        // A file the service does not expect counts neither as placed nor as failed, so run()'s
        // wait does not see it.
        if (!service->expects(peer_id, r->file_id)) continue;
        const auto t0 = BackupBenchClock::now();
        const auto event = service->place(peer_id, r->path, r->file_id);
        const std::chrono::duration<double, std::micro> took = BackupBenchClock::now() - t0;
        // Taken after the clock was read, so waiting for mu never adds to the measured time.
        std::lock_guard lock(mu);
        if (event && std::holds_alternative<host::events::BackupItem>(*event)) {
          ++placed;
          lock_us.push_back(took.count());
        } else {
          ++failed;
        }
        placed_cv.notify_all();
      } else if (std::holds_alternative<session::FileFailed>(*e)) {
        // Counted so that run()'s wait reaches its total and reports the failure instead of
        // sitting out its ten minutes.
        std::lock_guard lock(mu);
        ++failed;
        placed_cv.notify_all();
      } else if (std::holds_alternative<session::SessionClosed>(*e)) {
        break;
      }
    }
  }

  // Frames up to the first of the type (others, such as progress, skipped).
  std::optional<wire::Frame> next(std::uint8_t type) {
    // Skipped frames are gone for good, so replies must be asked for in the order the host sends
    // them. A failed read gives nullopt.
    for (;;) {
      auto frame = wire::read_frame(*loop.reader);
      if (!frame) return std::nullopt;
      if (frame->type == type) return std::move(*frame);
    }
  }

  bool send_cbor(std::uint8_t type, Bytes body) {
    return wire::send_frame(*loop.writer, wire::Frame{std::move(body), type, wire::kFlagCbor}).has_value();
  }

  // Returns an empty string on success, else the step that failed. The only waits are for Accept
  // before the data and FileDone after it; n serves just to make the transfer id.
  std::string send_file(const BenchItem& item, const BenchContent& content, const BenchContent::Hashes& hashes,
                        std::uint64_t n) {
    wire::FileMeta meta;
    meta.file_id = item.file_id;
    meta.name = item.name;
    meta.size = item.size;
    wire::TransferId transfer{};
    // Lowest byte first: n = 100000 (0x186A0) gives A0 86 01 and then zeros.
    for (int b = 0; b < 8; ++b) transfer[b] = static_cast<std::uint8_t>(n >> (8 * b));
    if (!wire::send_frame(*loop.writer, wire::encode_offer(transfer, std::span(&meta, 1)))) return "offer";
    if (!next(0x21)) return "no Accept";
    // Each data frame starts with 24 bytes: the 16-byte file id, written once here, and the 8-byte
    // offset, rewritten for each slice.
    std::uint8_t head[24];
    std::memcpy(head, item.file_id.data(), 16);
    for (std::uint64_t off = 0; off < item.size; off += kBackupBenchSlice) {
      const auto n_bytes = std::min<std::uint64_t>(kBackupBenchSlice, item.size - off);
      // Highest byte first, unlike the transfer id above: offset 0x40000 becomes 00 00 00 00 00 04
      // 00 00.
      for (int b = 0; b < 8; ++b) head[16 + b] = static_cast<std::uint8_t>(off >> (56 - 8 * b));
      // The remainder turns a file offset into a place in the repeated chunk: offset 5 MiB reads
      // from 1 MiB into it.
      const ByteView parts[] = {ByteView(head, sizeof head),
                                ByteView(content.chunk).subspan(off % kBackupBenchChunk, n_bytes)};
      if (!wire::send_frame_parts(*loop.writer, 0x23, 0, parts)) return "data";
      const std::uint64_t end = off + n_bytes;
      if (end % kBackupBenchChunk == 0 || end == item.size) {
        // end lies one past the chunk's last byte, hence the minus one: end = 4 MiB is still chunk
        // 0, and 8 MiB is chunk 1.
        const auto index = (end - 1) / kBackupBenchChunk;
        const auto& h = end == item.size ? hashes.last_chunk : content.full_chunk_hash;
        if (!wire::send_frame(*loop.writer, wire::encode_chunk_hash({item.file_id, index, h}))) return "chunk hash";
      }
    }
    if (!wire::send_frame(*loop.writer, wire::encode_file_end({item.file_id, item.size, hashes.file}))) return "end";
    auto done = next(0x26);
    if (!done) return "no FileDone";
    auto result = wire::decode_file_result_body(done->payload);
    if (!result || result->code != wire::ErrorCode::Ok) return "FileDone not a success";
    return {};
  }

  // One whole run; empty on success, else what went wrong.
  std::string run(std::uint64_t run_id, const std::vector<BenchItem>& items, const BenchContent& content) {
    std::uint64_t total = 0;
    for (const auto& it : items) total += it.size;
    // The counters run on across runs, so the wait below counts from here: after 1,000 photos, the
    // large file's run waits for 1,001.
    std::uint64_t placed_before;
    {
      std::lock_guard lock(mu);
      placed_before = placed + failed;
    }
    if (!send_cbor(fam::BACKUP_START, start_body(run_id, items.size(), total))) return "start";
    auto reply = next(fam::BACKUP_START);
    if (!reply) return "no start reply";
    if (auto d = fam::decode_backup_msg(*reply, false);
        !d.is_message() || !std::get<fam::BackupStartReply>(d.message()).ok) {
      return "run refused";
    }
    // Content depends on size alone, so 1,000 equal photos need a single entry.
    std::map<std::uint64_t, BenchContent::Hashes> hashes;  // by size
    for (const auto& it : items) {
      if (!hashes.contains(it.size)) hashes[it.size] = content.hashes_for(it.size);
    }
    // Files sent over all batches. It also keeps transfer ids apart: run 1 uses 100000 onwards and
    // run 2 starts at 200000.
    std::uint64_t sent = 0;
    std::uint32_t batch = 0;
    // 1,000 photos make batches of 256, 256, 256 and 232, numbered from 1.
    for (std::size_t at = 0; at < items.size(); at += fam::kBackupBatchMax) {
      const auto slice = std::span(items).subspan(at, std::min(fam::kBackupBatchMax, items.size() - at));
      if (!send_cbor(fam::BACKUP_BATCH, batch_body(run_id, ++batch, slice))) return "batch";
      auto need_frame = next(fam::BACKUP_NEED);
      if (!need_frame) return "no need list";
      auto d = fam::decode_backup_msg(*need_frame, false);
      if (!d.is_message()) return "bad need list";
      const auto need = std::get<fam::BackupNeed>(d.message());
      if (need.reason) return "need list: " + *need.reason;
      // Indices count within this batch, not the run: 0 in the third batch is items[512].
      for (const auto i : need.need) {
        if (auto why = send_file(slice[i], content, hashes[slice[i].size], run_id * 100000 + sent); !why.empty())
          return why;
        ++sent;
      }
    }
    {
      // Failures count towards the total too, so a bad placement ends the wait early and is told
      // apart just below.
      std::unique_lock lock(mu);
      if (!placed_cv.wait_for(lock, std::chrono::minutes(10),
                              [&] { return placed + failed >= placed_before + sent; })) {
        return "placements missing";
      }
      if (failed != 0) return "a placement failed";
    }
    if (!send_cbor(fam::BACKUP_DONE, done_body(run_id, sent))) return "done";
    if (!next(fam::BACKUP_DONE)) return "no done reply";
    return {};
  }

  // Closing the session is what lets place_loop end, so it comes before the join; the service
  // closes last because that thread still calls it. The checks cover a start() that failed or was
  // never called.
  ~BackupLoopback() {
    loop.close();
    if (placer.joinable()) placer.join();
    if (service) service->close();
  }
};

// The running number makes each fp, and so each file_id, distinct. Callers must keep their ranges
// apart within one session: photos take 1 to 1000, the large file 900000.
std::vector<BenchItem> bench_items(int count, std::uint64_t size, std::uint32_t first, std::string_view stem) {
  std::vector<BenchItem> items;
  for (int i = 0; i < count; ++i) {
    BenchItem it;
    const std::uint32_t n = first + static_cast<std::uint32_t>(i);
    std::memcpy(it.fp.data(), &n, sizeof n);
    it.file_id = fam::backup_file_id(it.fp, 0);
    it.name = std::string(stem) + std::to_string(n) + ".HEIC";
    it.size = size;
    items.push_back(std::move(it));
  }
  return items;
}

void BM_BackupPhotosThenOneLargeFile(benchmark::State& state) {
  const BenchContent content;
  const auto photos = bench_items(kBackupBenchPhotos, kBackupBenchPhotoBytes, 1, "IMG_");
  const auto large = bench_items(1, g_large_bytes, 900000, "LARGE_");
  for (auto _ : state) {
    BackupLoopback loop;
    if (!loop.start()) return state.SkipWithError("no loopback session");
    // Session set-up lies before the clock; both runs then share that one session.
    const auto t0 = BackupBenchClock::now();
    if (auto why = loop.run(1, photos, content); !why.empty()) return state.SkipWithError(("photos: " + why).c_str());
    const std::chrono::duration<double> photos_s = BackupBenchClock::now() - t0;
    std::vector<double> photo_lock_us;
    {
      std::lock_guard lock(loop.mu);
      // Copied before the large run appends its own entry, and sorted only as a copy, so
      // loop.lock_us keeps its order and its last entry is the large file's.
      photo_lock_us = loop.lock_us;
    }
    const auto t1 = BackupBenchClock::now();
    if (auto why = loop.run(2, large, content); !why.empty()) return state.SkipWithError(("large: " + why).c_str());
    const std::chrono::duration<double> large_s = BackupBenchClock::now() - t1;

    const double photo_bytes = static_cast<double>(kBackupBenchPhotos) * static_cast<double>(kBackupBenchPhotoBytes);
    state.counters["photos_s"] = photos_s.count();
    state.counters["photos_MBps"] = photo_bytes / 1e6 / photos_s.count();
    state.counters["photos_files_per_s"] = kBackupBenchPhotos / photos_s.count();
    state.counters["large_s"] = large_s.count();
    state.counters["large_MBps"] = static_cast<double>(g_large_bytes) / 1e6 / large_s.count();
    // At most 2 is the aim (2,000 MiB of photos against the large file).
    state.counters["photos_over_large"] = photos_s.count() / large_s.count();
    std::sort(photo_lock_us.begin(), photo_lock_us.end());
    if (!photo_lock_us.empty()) {
      double sum = 0;
      for (double v : photo_lock_us) sum += v;
      state.counters["lock_us_mean"] = sum / static_cast<double>(photo_lock_us.size());
      // With 1,000 values this is index 990; with a single value it is index 0, so it stays in
      // range for any non-empty list.
      state.counters["lock_us_p99"] = photo_lock_us[photo_lock_us.size() * 99 / 100];
      state.counters["lock_us_max"] = photo_lock_us.back();
    }
    // The placer thread is still running, so the lock is needed. Declared after loop, the guard is
    // released before loop's destructor joins that thread, which may itself want mu.
    std::lock_guard lock(loop.mu);
    if (!loop.lock_us.empty()) state.counters["large_lock_us"] = loop.lock_us.back();
  }
}
// Real time, because much of the work happens on other threads and in waits that this thread's CPU
// time would miss.
BENCHMARK(BM_BackupPhotosThenOneLargeFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

// Google Benchmark's own main, after taking --large_bytes=N (the large
// file's size) off the command line.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--large_bytes=")) {
      // 14 is the length of "--large_bytes=". If the flag is repeated, the last one wins.
      g_large_bytes = std::stoull(std::string(a.substr(14)));
      continue;
    }
    args.push_back(argv[i]);
  }
  // Initialize takes out the flags it knows and lowers n, so whatever remains beyond the program
  // name is reported as unrecognized; that is why --large_bytes had to be removed first.
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
