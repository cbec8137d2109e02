// Media through the whole PC side: a phone thread pushes access units of
// 4 KiB, 64 KiB and 512 KiB over a sealed stream socket on loopback, the
// media pump hands them on, and the window shell's sink turns each into a
// MediaFrame for a page's channel. Reported: frames/s, MB/s (beside the
// sealing ceiling), and the added latency from the phone's send to the
// channel, p50 and p99; with a recording running, and with four streams.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "app/state/media_channel_sink.h"
#include "bench/ceilings.h"
#include "core/stream/stream_handshake.h"
#include "core/wire/byte_stream.h"
#include "host/stream/media_pump.h"

namespace {

using namespace velkrin;
using Clock = std::chrono::steady_clock;

const Clock::time_point kEpoch = Clock::now();
std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - kEpoch).count());
}

// The page: keeps the added latency of every frame (its pts is the phone's send time).
class LatencyChannel final : public platform::Channel {
 public:
  platform::ShellResult<> send(std::span<const std::uint8_t> m) override {
    if (m.size() < 12 || (m[2] & 2)) return {};
    std::uint64_t pts = 0;
    for (int i = 7; i >= 0; --i) pts = pts << 8 | m[4 + i];
    const auto at = now_us();
    std::lock_guard lock(mu);
    latencies.push_back(at - pts);
    bytes += m.size() - 12;
    return {};
  }
  std::mutex mu;
  std::vector<std::uint64_t> latencies;  // guarded by mu
  std::uint64_t bytes = 0;               // guarded by mu
};

struct Phone {
  std::unique_ptr<wire::RecordWriter> writer;
  platform::TcpSocket socket;
};

// A granted mirror stream whose socket the host serves on its own thread.
std::optional<Phone> open_stream(const std::shared_ptr<host::StreamHub>& hub, std::uint64_t req) {
  stream::StreamOpen open;
  open.req_id = req;
  open.kind = stream::StreamKind::mirror;
  open.video.codecs = {stream::Codec::h264};
  auto msg = stream::decode_stream_msg(hub->answer_open("BENCH-" + std::to_string(req), open));
  if (!msg || !*msg || !std::holds_alternative<stream::StreamGrant>(**msg)) return std::nullopt;
  const auto grant = std::get<stream::StreamGrant>(**msg);
  auto listener = platform::TcpListener::bind("127.0.0.1", 0);
  if (!listener) return std::nullopt;
  auto phone = platform::TcpSocket::connect("127.0.0.1", listener->port());
  auto accepted = listener->accept();
  if (!phone || !accepted) return std::nullopt;
  std::thread([hub, s = std::move(*accepted)]() mutable { host::serve_stream(hub, std::move(s)); }).detach();
  const stream::StreamNonce nonce{};
  (void)phone->write_all(stream::stream_client_hello(grant.stream_id, nonce));
  std::array<std::uint8_t, stream::kStreamReplySize> reply{};
  if (!phone->read_exact(reply).value_or(false)) return std::nullopt;
  auto fin = stream::stream_client_finish(grant.stream_id, grant.key, nonce, reply);
  if (!fin) return std::nullopt;
  (void)phone->write_all(fin->client_proof);
  (void)phone->set_nodelay(true);
  auto dup = phone->dup();
  if (!dup) return std::nullopt;
  Phone p{std::make_unique<wire::RecordWriter>(std::make_unique<wire::SocketStream>(std::move(*dup)),
                                               fin->keys.c2s.view()),
          std::move(*phone)};
  // A baseline SPS (320 x 240) and PPS, so a recording can start.
  stream::MediaConfigRecord c;
  c.config = {0,    0,    0,    1,    0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0x00,
              0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x42, 0xA4, 0x80, 0,    0,
              0,    1,    0x68, 0xCB, 0x83, 0xCB, 0x20};
  (void)wire::send_frame(*p.writer, stream::encode_media_config(c));
  return p;
}

void stream_bench(benchmark::State& state, int streams, bool record) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto hub = std::make_shared<host::StreamHub>(1, nullptr, [](std::string_view) { return true; });
  auto channels = std::make_shared<app::MediaChannels>();
  auto page = std::make_shared<LatencyChannel>();
  channels->add({"mirror-bench", std::nullopt, page});
  hub->set_stream_sink(std::make_shared<app::MediaChannelSink>(channels, nullptr));
  std::vector<Phone> phones;
  for (int i = 0; i < streams; ++i) {
    auto p = open_stream(hub, static_cast<std::uint64_t>(i + 1));
    if (!p) {
      state.SkipWithError("stream did not open");
      return;
    }
    phones.push_back(std::move(*p));
  }
  const auto dir = std::filesystem::temp_directory_path() / ("velkrin-stream-bench-" + std::to_string(now_us()));
  std::filesystem::create_directories(dir);
  while (hub->live_streams().size() < static_cast<std::size_t>(streams)) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the configurations are in
  if (record) {
    for (const auto& s : hub->live_streams()) {
      if (auto r = hub->record_stream(s.stream_id, dir / (s.stream_id + ".mp4")); !r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
    }
  }
  Bytes au(size, 0x11);
  au[0] = 0, au[1] = 0, au[2] = 1, au[3] = 0x65;  // one IDR slice
  std::uint64_t frames = 0;
  for (auto _ : state) {
    for (auto& p : phones) {
      const auto header = stream::media_frame_header(stream::kTrackVideo, stream::kFrameKey, now_us());
      const ByteView parts[] = {header, au};
      if (!wire::send_frame_parts(*p.writer, stream::kMediaFrameType, 0, parts)) {
        state.SkipWithError("send failed");
        break;
      }
      ++frames;
    }
    // One frame in flight per stream: latency, not queueing, is measured.
    for (;;) {
      std::lock_guard lock(page->mu);
      if (page->latencies.size() >= frames) break;
    }
  }
  for (auto& p : phones) p.socket.shutdown_both();
  std::vector<std::uint64_t> lat;
  {
    std::lock_guard lock(page->mu);
    lat = page->latencies;
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]);
    state.counters["p99_us"] = static_cast<double>(lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * size));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pumps finish their files
  std::filesystem::remove_all(dir);
}

void BM_StreamToChannel(benchmark::State& s) { stream_bench(s, 1, false); }
void BM_StreamToChannelRecording(benchmark::State& s) { stream_bench(s, 1, true); }
void BM_FourStreamsToChannel(benchmark::State& s) { stream_bench(s, 4, false); }
BENCHMARK(BM_StreamToChannel)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_StreamToChannelRecording)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_FourStreamsToChannel)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();

// The sealing ceiling of the same sizes.
void BM_SealCeiling(benchmark::State& s) { bench::seal_ceiling(s, static_cast<std::size_t>(s.range(0))); }
BENCHMARK(BM_SealCeiling)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);

}  // namespace
