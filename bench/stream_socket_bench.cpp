// Media records per second through an established stream socket on loopback:
// a phone thread writes media frame records (the 12-byte header and the data
// sent as two parts of one frame), the PC side reads and decodes them.
// Reported beside the single-core sealing speed of the records they travel
// in (of_ceiling).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "bench/ceilings.h"
#include "core/stream/stream_socket.h"
#include "core/wire/byte_stream.h"

namespace {

using namespace velkrin;
using namespace velkrin::stream;

// Holds the two ends of one opened stream. The timed loop reads through pc while the phone thread
// writes through phone, so each end has one user until the shutdown.
struct Pair {
  StreamConnection pc;
  std::unique_ptr<wire::RecordWriter> phone;
};

// Plays both sides of the handshake in one process. Port 0 lets the system pick a free port, which
// is read back for the connect. The grant goes into the registry before the PC side starts, and
// the phone side uses the same stream_id and key.
std::optional<Pair> open_stream(StreamRegistry& registry) {
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  if (!listener) return std::nullopt;
  StreamGrantRecord g;
  g.peer = "BENCH";
  g.expiry = std::chrono::steady_clock::now() + std::chrono::hours(1);
  g.stream_id.fill(0x42);
  g.key.array().fill(0x17);
  registry.insert(g);

  auto phone = platform::TcpSocket::connect("127.0.0.1", listener->port());
  auto accepted = listener->accept();
  if (!phone || !accepted) return std::nullopt;
  // The PC half needs its own thread because each side waits for bytes from the other; run inline,
  // it would block before the hello below is written. The registry is captured by reference, so it
  // has to outlive this task.
  auto pc = std::async(std::launch::async, [&, s = std::move(*accepted)]() mutable {
    return accept_stream_handshake(std::move(s), registry, [](std::string_view) { return true; });
  });
  const StreamNonce nonce{};
  (void)phone->write_all(stream_client_hello(g.stream_id, nonce));
  std::array<std::uint8_t, kStreamReplySize> reply{};
  if (!phone->read_exact(reply).value_or(false)) return std::nullopt;
  auto fin = stream_client_finish(g.stream_id, g.key, nonce, reply);
  if (!fin) return std::nullopt;
  (void)phone->write_all(fin->client_proof);
  // Taken only after the proof is written, since get() blocks until the PC side's handshake has
  // returned.
  auto conn = pc.get();
  if (!conn) return std::nullopt;
  (void)phone->set_nodelay(true);
  return Pair{std::move(*conn), std::make_unique<wire::RecordWriter>(
                                    std::make_unique<wire::SocketStream>(std::move(*phone)), fin->keys.c2s.view())};
}

void BM_MediaRecordsThroughStreamSocket(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  StreamRegistry registry;
  auto pair = open_stream(registry);
  if (!pair) {
    state.SkipWithError("stream socket did not open");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread phone([&] {
    const Bytes data(size, 0x65);
    std::uint64_t pts = 0;
    // Relaxed order is enough: the flag publishes no other data, and join() does the final
    // synchronising.
    while (!stop.load(std::memory_order_relaxed)) {
      // The addition happens before the call, so the first frame carries 33333 and the second
      // 66666.
      const auto header = media_frame_header(kTrackVideo, kFrameKey, pts += 33333);
      const ByteView parts[] = {header, data};
      if (!wire::send_frame_parts(*pair->phone, kMediaFrameType, 0, parts)) break;
    }
  });
  std::size_t bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto rec = read_media_record(*pair->pc.reader);
    if (!rec || !std::holds_alternative<MediaFrameRecord>(*rec)) {
      state.SkipWithError("read failed");
      break;
    }
    bytes += std::get<MediaFrameRecord>(*rec).data.size();
  }
  // Taken before the shutdown and join, so the time to end the phone thread stays out of the rate.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // Both steps are needed before join(): the flag ends a thread that is between sends, but one
  // blocked on a full socket never gets back to check it.
  stop = true;
  pair->phone->stream().shutdown();  // a write in progress fails and the phone ends
  phone.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The 12 added bytes are the header. Data of 200 bytes gives 212, while 65536 gives 65548 and is
  // capped at 65519.
  const double ceiling = bench::seal_bytes_per_second(std::min<std::size_t>(size + 12, 65519));
  if (took.count() > 0) state.counters["of_ceiling"] = static_cast<double>(bytes) / took.count() / ceiling;
  state.counters["ceiling_MBps"] = ceiling / 1e6;
}
BENCHMARK(BM_MediaRecordsThroughStreamSocket)
    ->Arg(200)
    ->Arg(4 * 1024)
    ->Arg(32 * 1024)
    ->Arg(64 * 1024)
    ->Arg(256 * 1024)
    ->Arg(512 * 1024)
    ->UseRealTime();

// The decoder alone, for a frame of the same sizes.
void BM_DecodeMediaFrame(benchmark::State& state) {
  // Built and encoded once outside the loop, so only decoding is timed.
  const MediaFrameRecord rec{kTrackVideo, kFrameKey, 1, Bytes(static_cast<std::size_t>(state.range(0)), 0x65)};
  const wire::Frame frame = encode_media_frame(rec);
  for (auto _ : state) benchmark::DoNotOptimize(decode_media_record(frame));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeMediaFrame)->Arg(200)->Arg(32 * 1024);

}  // namespace
