// Sending a 1 GiB file to a phone over loopback TCP: the real session (send
// path, file sender, record layer) against an in-process phone that opens
// every record and checks every chunk hash with BLAKE3 (on a second thread); and a thousand files
// of 100 KB against one file of 100 MB. Beside it the two
// single-core ceilings of the sender (ChaCha20-Poly1305 seal, BLAKE3 update,
// both over 64 KiB), and the Ping round trips the phone saw (p99 and worst) while the
// file streamed: Data frames yield to the Pong.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "bench/ceilings.h"
#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"
#include "core/session/batch_sender.h"
#include "core/session/connection.h"
#include "core/session/file_sender.h"
#include "core/session/hello.h"
#include "core/session/responder.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/spin_wait.h"
#include "core/wire/control_messages.h"
#include "core/wire/core_message.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "core/wire/transfer_messages.h"
#include "platform/tcp_socket.h"

namespace {

using namespace velkrin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::size_t kSlice = 64 * 1024;

void BM_SealCeiling64KiB(benchmark::State& state) { bench::seal_ceiling(state, kSlice, "seal"); }
BENCHMARK(BM_SealCeiling64KiB)->UseRealTime();

void BM_Blake3Ceiling64KiB(benchmark::State& state) { bench::blake3_ceiling(state, kSlice); }
BENCHMARK(BM_Blake3Ceiling64KiB)->UseRealTime();

// A temporary 1 GiB file of varied bytes, made once per run and removed at exit.
struct BigFile {
  std::filesystem::path path;
  ~BigFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

const std::filesystem::path& big_file() {
  static const BigFile file{[] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkrin-send-bench-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    std::ofstream out(tmpl, std::ios::binary | std::ios::trunc);
    Bytes block = crypto::random_bytes(1 << 20);
    for (std::uint64_t done = 0; done < kFileSize; done += block.size()) {
      block[done / block.size() % block.size()] ^= 0x5A;  // no two blocks alike
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
    return std::filesystem::path(tmpl);
  }()};
  return file.path;
}

// The phone's chunk hashing, behind its reader as a phone that keeps up would
// do it: Data frames and the ChunkHash values to check go through a ring of
// frames in order, so the reader opens the next record meanwhile.
class BehindHasher {
 public:
  struct Item {
    wire::Frame frame;
    std::optional<wire::Hash32> check;  // a ChunkHash: compare and start the next chunk
  };
  ~BehindHasher() { (void)finish(); }

  // The item to read the next frame into; waits while every item is queued.
  Item& slot() {
    if (pushed_ - taken_ == kSlots) {
      spin_until([&] { return pushed_ - taken_ < kSlots; });
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return pushed_ - taken_ < kSlots; });
    }
    return items_[pushed_ % kSlots];
  }
  // Queues the item slot() gave.
  void push() {
    {
      std::lock_guard lock(mutex_);
      pushed_.fetch_add(1);
    }
    changed_.notify_all();
  }
  // Hashes what is queued, ends the thread: whether every chunk matched.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    return ok_;
  }

 private:
  static constexpr std::size_t kSlots = 32;
  void run() {
    crypto::Blake3 chunk;
    for (;;) {
      if (taken_ == pushed_) {
        spin_until([&] { return taken_ != pushed_; });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || taken_ != pushed_; });
        if (taken_ == pushed_) return;
      }
      Item& item = items_[taken_ % kSlots];
      if (item.check) {
        ok_ = ok_ && chunk.finish() == *item.check;
        chunk.reset();
      } else {
        chunk.update(ByteView(item.frame.payload).subspan(wire::kDataHeadLen));
      }
      {
        std::lock_guard lock(mutex_);
        taken_.fetch_add(1);
      }
      changed_.notify_all();
    }
  }

  std::array<Item, kSlots> items_;
  std::atomic<std::uint64_t> pushed_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
  bool ok_ = true;         // the worker's until it is joined
  std::thread worker_{[this] { run(); }};
};

// The phone: reads everything, answers Accept and FileDone, checks chunk
// hashes, and pings every 5 ms from a second thread.
struct LoopbackPhone {
  std::unique_ptr<wire::RecordWriter> writer;
  std::unique_ptr<wire::RecordReader> reader;
  std::mutex write_mutex;
  std::mutex ping_mutex;
  std::map<std::uint64_t, Clock::time_point> pings;  // guarded by ping_mutex
  std::vector<Clock::duration> rtts;                 // guarded by ping_mutex
  std::atomic<bool> streaming{false};
  bool hashes_ok = true;

  void send(const wire::Frame& f) {
    std::lock_guard lock(write_mutex);
    (void)wire::send_frame(*writer, f);
  }

  void read_loop() {
    BehindHasher hasher;
    read_frames(hasher);
    hashes_ok = hasher.finish();
  }

  void read_frames(BehindHasher& hasher) {
    for (;;) {
      // Frames are read into the ring's items again and again: the phone
      // allocates nothing per frame.
      BehindHasher::Item& item = hasher.slot();
      wire::Frame& f = item.frame;
      if (!wire::read_frame_into(*reader, f)) return;
      if (f.type == wire::frame_type_byte(wire::FrameType::Data)) {
        if (!wire::decode_data_head(f.payload)) return;
        item.check.reset();
        hasher.push();
        continue;
      }
      auto msg = wire::decode_core_message(f);
      if (!msg) return;
      if (auto* o = std::get_if<wire::Offer>(&*msg)) {
        streaming = true;
        for (const wire::FileMeta& m : o->files) send(wire::encode_accept(m.file_id, 0, std::nullopt));
      } else if (auto* c = std::get_if<wire::ChunkHash>(&*msg)) {
        item.check = c->hash;
        hasher.push();
      } else if (auto* e = std::get_if<wire::FileEnd>(&*msg)) {
        streaming = false;
        send(wire::encode_file_result({e->file_id, wire::ErrorCode::Ok, std::nullopt, std::nullopt}));
      } else if (auto* p = std::get_if<wire::Pong>(&*msg)) {
        std::lock_guard lock(ping_mutex);
        if (auto it = pings.find(p->n); it != pings.end()) {
          rtts.push_back(Clock::now() - it->second);
          pings.erase(it);
        }
      } else if (std::holds_alternative<wire::Close>(*msg)) {
        return;
      }
    }
  }
};

struct LoopbackSession {
  std::shared_ptr<session::SessionHandle> handle;
  session::EventReceiver events;
  LoopbackPhone phone;
};

// phone_caps: the capabilities the phone states in its Hello.
std::unique_ptr<LoopbackSession> start_session(const std::filesystem::path& dir, std::uint32_t phone_caps = 0) {
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  if (!listener) return nullptr;
  auto phone_socket = platform::TcpSocket::connect("127.0.0.1", listener->port());
  auto pc_socket = listener->accept();
  if (!phone_socket || !pc_socket) return nullptr;

  const Bytes to_pc = crypto::random_bytes(32), to_phone = crypto::random_bytes(32);
  auto out = std::make_unique<LoopbackSession>();
  wire::SocketStream phone_stream(std::move(*phone_socket));
  auto phone_w = phone_stream.duplicate();
  auto phone_r = phone_stream.duplicate();
  out->phone.writer = std::make_unique<wire::RecordWriter>(std::move(*phone_w), to_pc);
  out->phone.reader = std::make_unique<wire::RecordReader>(std::move(*phone_r), to_phone);

  auto pc = std::make_unique<session::TcpConnection>(std::move(*pc_socket));
  (void)session::set_up_session_connection(*pc);
  auto pc_w = pc->duplicate();
  auto pc_r = pc->duplicate();
  session::ResponderConfig config;
  config.name = "bench PC";
  config.role = 2;
  config.inbox = dir / "inbox";
  const auto keys = crypto::x25519_generate();
  config.static_private = keys.private_key;
  config.static_public = keys.public_key;
  session::HandshakeOutcome hs;
  hs.peer_hello = session::Hello{"bench phone", 1, 1, phone_caps};
  hs.peer_static = crypto::x25519_generate().public_key;
  hs.local_static = keys.public_key;
  std::copy(to_phone.begin(), to_phone.end(), hs.send_key.data());
  std::copy(to_pc.begin(), to_pc.end(), hs.recv_key.data());
  auto s = session::spawn_session_threads(config, session::SessionHooks{}, std::move(hs),
                                          std::make_unique<wire::RecordReader>(std::move(*pc_r), to_pc),
                                          std::make_unique<wire::RecordWriter>(std::move(*pc_w), to_phone),
                                          std::move(pc), 1ms, 1ms, std::nullopt);
  if (!s) return nullptr;
  out->handle = s->session;
  out->events = std::move(s->events);
  return out;
}

void BM_FileSend1GiBLoopback(benchmark::State& state) {
  const auto& path = big_file();
  auto meta = session::file_meta_for(path);
  if (!meta) {
    state.SkipWithError("no bench file");
    return;
  }
  std::vector<Clock::duration> rtts;
  std::uint64_t bytes = 0;
  double seconds = 0;
  bench::reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = start_session(path.parent_path());
    if (!s) {
      state.SkipWithError("no loopback session");
      return;
    }
    std::thread reader([&] { s->phone.read_loop(); });
    std::atomic<bool> stop{false};
    std::thread pinger([&] {
      for (std::uint64_t n = 1; !stop; ++n) {
        if (s->phone.streaming) {
          {
            std::lock_guard lock(s->phone.ping_mutex);
            s->phone.pings[n] = Clock::now();
          }
          s->phone.send(wire::encode_ping(n));
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto report = session::send_file(*s->handle, path, *meta);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();

    state.PauseTiming();
    stop = true;
    pinger.join();
    session::close_session(*s->handle);
    reader.join();
    while (s->events.recv()) {
    }
    if (!report || !s->phone.hashes_ok) {
      state.SkipWithError(report ? "chunk hash differs" : report.error().display().c_str());
      return;
    }
    bytes += report->bytes_sent;
    rtts.insert(rtts.end(), s->phone.rtts.begin(), s->phone.rtts.end());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  bench::report_round_trips(state, std::move(rtts));
  state.counters["VmHWM_MiB"] = bench::peak_rss_mib();
  if (seconds > 0) bench::report_against(state, "seal", static_cast<double>(bytes) / seconds);
}
BENCHMARK(BM_FileSend1GiBLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Many small files against one large file of the same total, sent as the
// host sends a selection of files (send_files, the host's window): the cost
// per file (its open and snapshot, its place in an Offer, its Accept and
// FileDone). The phone accepts every file at once and answers each FileEnd.
// A phone that fetches several files takes batches and says so in its
// Hello: they go in one Offer. To a phone that does not, they go 256 to an
// Offer, and each Offer's FileDones are all awaited before the next.
constexpr std::uint64_t kSmallFile = 100 * 1000;
constexpr std::uint32_t kSmallFiles = 1000;

// files files of kSmallFile * kSmallFiles / files bytes each, made once per
// count and removed at exit.
struct SmallFiles {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> paths;
  ~SmallFiles() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const SmallFiles& small_files(std::uint32_t files) {
  static std::map<std::uint32_t, SmallFiles> made;
  SmallFiles& out = made[files];
  if (!out.dir.empty()) return out;
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkrin-send-many-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return out;
  out.dir = tmpl;
  const std::uint64_t size = kSmallFile * kSmallFiles / files;
  Bytes content = crypto::random_bytes(size);
  for (std::uint32_t i = 0; i < files; ++i) {
    content[i % size] ^= 0x5A;  // no two files alike
    out.paths.push_back(out.dir / ("small-" + std::to_string(i) + ".bin"));
    std::ofstream(out.paths.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  return out;
}

void BM_SendManySmallFiles(benchmark::State& state, std::uint32_t files, std::uint32_t phone_caps) {
  const SmallFiles& source = small_files(files);
  if (source.paths.size() != files) return state.SkipWithError("no bench files");
  std::uint64_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = start_session(source.dir, phone_caps);
    if (!s) return state.SkipWithError("no loopback session");
    std::thread reader([&] { s->phone.read_loop(); });
    std::vector<session::BatchItem> items;
    for (const auto& p : source.paths) items.push_back(session::BatchItem{p, p.filename().string(), std::nullopt});
    state.ResumeTiming();

    const auto t0 = Clock::now();
    auto report = session::send_files(*s->handle, std::move(items), session::BatchOptions{});
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();

    state.PauseTiming();
    session::close_session(*s->handle);
    reader.join();
    while (s->events.recv()) {
    }
    if (!report || report->delivered != files || !s->phone.hashes_ok) {
      return state.SkipWithError(!report                      ? report.error().display().c_str()
                                 : report->delivered != files ? "a file was not delivered"
                                                              : "chunk hash differs");
    }
    bytes += report->bytes_sent;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  if (seconds <= 0) return;
  bench::report_per_file_cost(state, files, static_cast<double>(bytes) / seconds);
}
constexpr std::uint32_t kTakesBatches = session::caps::kBatch;
BENCHMARK_CAPTURE(BM_SendManySmallFiles, one_100MB_file, 1, kTakesBatches)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SendManySmallFiles, thousand_100KB_files, kSmallFiles, kTakesBatches)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SendManySmallFiles, thousand_100KB_files_to_a_phone_without_batches, kSmallFiles, 0)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
