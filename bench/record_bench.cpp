// Sealed-record throughput: 64 KiB frames written by one thread and read by
// another through a TCP connection on 127.0.0.1, beside the single-core
// ChaCha20-Poly1305 ceiling of the same frame size and the connection's own:
// the same bytes written and read in 64 KiB pieces with nothing sealed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench/ceilings.h"
#include "core/crypto/aead.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "platform/testing/socket_pair.h"

namespace {

using namespace velkrin;
using namespace velkrin::wire;

constexpr std::size_t kFrameSize = 64 * 1024;

void BM_AeadCeiling64KiB(benchmark::State& state) { bench::seal_ceiling(state, kFrameSize); }
BENCHMARK(BM_AeadCeiling64KiB)->UseRealTime();

void BM_LoopbackTcpCeiling64KiB(benchmark::State& state) {
  auto pair = velkrin::platform::testing::connected_pair();
  if (!pair) {
    state.SkipWithError("socket pair");
    return;
  }
  SocketStream out(std::move(pair->a));
  SocketStream in(std::move(pair->b));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const Bytes piece(kFrameSize, 0x17);
    while (!stop.load(std::memory_order_relaxed))
      if (out.write_all(piece)) break;
    out.shutdown();
  });
  Bytes into(kFrameSize);
  std::size_t bytes = 0;
  const bench::CeilingClock clock;
  const auto read_piece = [&] {
    for (std::size_t got = 0; got < into.size();) {
      auto n = in.read_some(MutableByteView(into).subspan(got));
      if (!n || *n == 0) return false;
      got += *n;
    }
    return true;
  };
  for (auto _ : state) {
    if (!read_piece()) {
      state.SkipWithError("read failed");
      break;
    }
    bytes += into.size();
  }
  stop = true;
  while (read_piece()) {
  }
  sender.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  clock.record("tcp", static_cast<double>(bytes));
}
BENCHMARK(BM_LoopbackTcpCeiling64KiB)->UseRealTime();

void BM_SealedRecords64KiBFrames(benchmark::State& state) {
  auto pair = velkrin::platform::testing::connected_pair();
  if (!pair) {
    state.SkipWithError("socket pair");
    return;
  }
  const Bytes key(32, 0x42);
  RecordWriter writer(std::make_unique<SocketStream>(std::move(pair->a)), key);
  RecordReader reader(std::make_unique<SocketStream>(std::move(pair->b)), key);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // Written as a file's data is: sealed here, sent by the writer's own thread.
    const Frame frame{Bytes(kFrameSize, 0x17), 0x23, 0};
    while (!stop.load(std::memory_order_relaxed))
      if (!send_frame(writer, frame, WriteTiming::behind)) break;
    (void)writer.flush();
    writer.stream().shutdown();  // the reader's next read ends
  });
  std::size_t bytes = 0;
  const bench::CeilingClock clock;
  for (auto _ : state) {
    auto f = read_frame(reader);
    if (!f) {
      state.SkipWithError("read_frame failed");
      break;
    }
    bytes += f->payload.size();
  }
  stop = true;
  // A sender blocked in a write with full socket buffers ends only once its
  // frame is read: read until its end.
  while (read_frame(reader)) {
  }
  sender.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  clock.record("records", static_cast<double>(bytes));
  bench::report_against(state, "aead", bench::ceilings()["records"]);
  bench::report_against(state, "tcp", bench::ceilings()["records"]);
}
BENCHMARK(BM_SealedRecords64KiBFrames)->UseRealTime();

}  // namespace
