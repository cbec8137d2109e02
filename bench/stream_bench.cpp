// Media through the whole PC side: a phone thread pushes access units of
// 4 KiB, 64 KiB and 512 KiB over a sealed stream socket on loopback, the
// media pump hands them on, and the window shell's sink turns each into a
// MediaFrame for a page's channel. The page is either an in-memory channel
// (the PC side alone) or the loopback shell's real channel read off its
// WebSocket by a reader standing for the browser. Reported: frames/s, MB/s
// and its share of the sealing ceiling (of_ceiling), the added latency from
// the phone's send to the page, p50 and p99, and the payload-sized buffers
// the PC side makes per frame and channel (each a copy of the payload, the
// record's own included); with a recording running, and with four streams.
// One frame is in flight per stream, so the latency is that of a frame
// alone, as at 60 frames a second. Nothing here fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "app/config/application_context.h"
#include "app/shell/loopback_shell.h"
#include "app/state/media_channel_sink.h"
#include "bench/ceilings.h"
#include "core/stream/stream_handshake.h"
#include "core/wire/byte_stream.h"
#include "host/stream/media_pump.h"
#include "platform/tcp_socket.h"

namespace {

// Allocations of at least the payload's size made off the phone's and the
// page's threads while a run counts them: the PC side's payload buffers.
std::atomic<std::size_t> g_stream_bench_big{static_cast<std::size_t>(-1)};
std::atomic<std::uint64_t> g_stream_bench_big_allocs{0};
thread_local bool t_stream_bench_outside_pc = false;

}  // namespace

void* operator new(std::size_t n) {
  if (n >= g_stream_bench_big.load(std::memory_order_relaxed) && !t_stream_bench_outside_pc) {
    g_stream_bench_big_allocs.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velkrin;
using Clock = std::chrono::steady_clock;

const Clock::time_point kEpoch = Clock::now();
std::uint64_t now_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - kEpoch).count());
}

// What the page got: the added latency of every frame (its pts is the
// phone's send time).
struct PageLatencies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> latencies;  // guarded by mu

  // m: a MediaFrame message; configurations are not counted.
  void add(std::span<const std::uint8_t> m) {
    if (m.size() < 12 || (m[2] & 2)) return;
    std::uint64_t pts = 0;
    for (int i = 7; i >= 0; --i) pts = pts << 8 | m[4 + static_cast<std::size_t>(i)];
    const auto at = now_us();
    std::lock_guard lock(mu);
    latencies.push_back(at - pts);
    cv.notify_all();
  }
  // False when a frame has not come within 10 s (it was lost).
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return latencies.size() >= n; });
  }
};

// The page as an in-memory channel: the PC side alone.
class LatencyChannel final : public platform::Channel {
 public:
  explicit LatencyChannel(std::shared_ptr<PageLatencies> page) : page_(std::move(page)) {}
  platform::ShellResult<> send(std::span<const std::uint8_t> m) override {
    page_->add(m);
    return {};
  }

 private:
  std::shared_ptr<PageLatencies> page_;
};

// The page behind the loopback shell: the shell runs with its window "main"
// shown, a command hands the bench that page's channel 7, and a thread reads
// the page's WebSocket (the upgrade, then whole messages) as the browser
// would, each message the channel id (4 bytes) and a MediaFrame.
class WebSocketPage {
 public:
  explicit WebSocketPage(std::shared_ptr<PageLatencies> page) : page_(std::move(page)) {}

  std::string open() {
    app::shell::LoopbackOptions options;
    options.open_page = [this](const std::string& label, const std::string& url) {
      std::lock_guard lock(mu_);
      urls_[label] = url;
      cv_.notify_all();
    };
    app::shell::LoopbackShell shell(options);
    platform::ShellSetup setup;
    setup.on_command = [this](const platform::AppHandle&, platform::Invocation inv) {
      if (inv.command != "bench_channel") return false;
      {
        std::lock_guard lock(mu_);
        channel_ = inv.channel(7);
        cv_.notify_all();
      }
      inv.responder->resolve("null");
      return true;
    };
    auto ctx = app::build_application_context(app::AssetTable::embedded());
    if (!ctx) return "no application context: " + ctx.error();
    auto built = shell.build(std::move(setup), app::shell_config(*ctx));
    if (!built || !built->app) return "the loopback shell did not start";
    app_ = std::move(built->app);
    handle_ = app_->handle();
    loop_ = std::thread([this] { (void)app_->run(); });
    if (!handle_.runtime().show_window(app::kMainWindow)) return "no main window";
    std::string url;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return urls_.contains("main"); })) {
        return "no launch address";
      }
      url = urls_.at("main");
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find(':', 5) + 1)));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The launch: the cookie and the window's ticket.
    const auto launch = request(
        port, "GET " + url.substr(url.find('/', 7)) + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    const auto cookie = header(launch, "Set-Cookie");
    const auto location = header(launch, "Location");
    const auto vk = location.find("#vk=");
    if (cookie.empty() || vk == std::string::npos) return "the launch failed";
    const std::string ticket = location.substr(vk + 4);
    const std::string cookie_pair = cookie.substr(0, cookie.find(';'));
    // The page's WebSocket, with the system's buffers.
    auto s = platform::TcpSocket::connect("127.0.0.1", port);
    if (!s) return "no WebSocket connection";
    socket_.emplace(std::move(*s));
    const std::string upgrade = "GET /__velkrin/events?ticket=" + ticket + " HTTP/1.1\r\nHost: " + host +
                                "\r\nOrigin: http://" + host + "\r\nCookie: " + cookie_pair +
                                "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!socket_->write_all(as_bytes(upgrade))) return "the upgrade was not sent";
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::uint8_t c = 0;
      if (!read_exact({&c, 1})) return "no upgrade answer";
      head.push_back(static_cast<char>(c));
    }
    if (!head.starts_with("HTTP/1.1 101")) return "the upgrade was refused";
    const std::string args = R"({"onMedia":{"__channel":7}})";
    const auto kept =
        request(port, "POST /__velkrin/invoke HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nCookie: " + cookie_pair +
                          "\r\nContent-Type: application/json\r\nX-Velkrin-Command: bench_channel\r\n"
                          "X-Velkrin-Ticket: " +
                          ticket + "\r\nConnection: close\r\nContent-Length: " + std::to_string(args.size()) +
                          "\r\n\r\n" + args);
    if (!kept.starts_with("HTTP/1.1 200")) return "the channel command was refused";
    {
      std::lock_guard lock(mu_);
      if (!channel_) return "no channel";
    }
    // The socket is the page's once the shell has taken it in: the first
    // message that goes through says so (it carries no pts of a frame).
    const std::uint8_t probe[12] = {1, 0, 2, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!channel()->send(probe)) {
      if (std::chrono::steady_clock::now() > until) return "the page's socket never opened";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reader_ = std::thread([this] { read_loop(); });
    return {};
  }

  std::shared_ptr<platform::Channel> channel() {
    std::lock_guard lock(mu_);
    return channel_;
  }

  ~WebSocketPage() {
    if (handle_) (void)handle_.runtime().exit(0);
    if (loop_.joinable()) loop_.join();
    app_.reset();  // stops the server, which closes the page's socket
    if (socket_) socket_->shutdown_both();
    if (reader_.joinable()) reader_.join();
  }

 private:
  static ByteView as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

  // One request on its own connection; the whole answer.
  static std::string request(std::uint16_t port, const std::string& text) {
    auto s = platform::TcpSocket::connect("127.0.0.1", port);
    if (!s || !s->write_all(as_bytes(text))) return {};
    std::string raw;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = s->read_some(buf);
      if (!n || *n == 0) return raw;
      raw.append(reinterpret_cast<const char*>(buf), *n);
    }
  }

  static std::string header(const std::string& raw, const std::string& name) {
    const auto at = raw.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 4;
    return raw.substr(from, raw.find("\r\n", from) - from);
  }

  bool read_exact(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      const auto n = socket_->read_some(out);
      if (!n || *n == 0) return false;
      out = out.subspan(*n);
    }
    return true;
  }

  void read_loop() {
    t_stream_bench_outside_pc = true;
    std::vector<std::uint8_t> message;
    std::uint8_t opcode = 0;  // the message's, from its first frame (continuations carry 0)
    for (;;) {
      std::uint8_t h[2];
      if (!read_exact(h)) return;
      if (message.empty() && (h[0] & 0x0F) != 0) opcode = h[0] & 0x0F;
      std::uint64_t len = h[1] & 0x7F;
      const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      if (extra) {
        std::uint8_t b[8];
        if (!read_exact({b, extra})) return;
        len = 0;
        for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | b[i];
      }
      const std::size_t at = message.size();
      message.resize(at + len);
      if (len && !read_exact({message.data() + at, len})) return;
      if (!(h[0] & 0x80)) continue;
      if (opcode == 2 && message.size() > 4) page_->add(std::span(message).subspan(4));
      message.clear();
    }
  }

  std::shared_ptr<PageLatencies> page_;
  std::unique_ptr<platform::ShellApp> app_;
  platform::AppHandle handle_;
  std::thread loop_;
  std::optional<platform::TcpSocket> socket_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> urls_;     // guarded by mu_
  std::shared_ptr<platform::Channel> channel_;  // guarded by mu_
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

enum class Page { memory, websocket };

void stream_bench(benchmark::State& state, int streams, bool record, Page page_kind) {
  const auto size = static_cast<std::size_t>(state.range(0));
  t_stream_bench_outside_pc = true;  // this thread is the phone's
  auto hub = std::make_shared<host::StreamHub>(1, nullptr, [](std::string_view) { return true; });
  auto channels = std::make_shared<app::MediaChannels>();
  auto page = std::make_shared<PageLatencies>();
  std::optional<WebSocketPage> ws;
  if (page_kind == Page::websocket) {
    ws.emplace(page);
    if (auto why = ws->open(); !why.empty()) return state.SkipWithError(why.c_str());
    channels->add({"main", std::nullopt, ws->channel()});
  } else {
    channels->add({"mirror-bench", std::nullopt, std::make_shared<LatencyChannel>(page)});
  }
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
  {
    std::lock_guard lock(page->mu);
    page->latencies.clear();
  }
  g_stream_bench_big_allocs = 0;
  g_stream_bench_big = size;
  std::uint64_t frames = 0;
  const auto started = Clock::now();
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
    if (!page->wait_for(frames)) {
      state.SkipWithError("a frame did not reach the page");
      break;
    }
  }
  g_stream_bench_big = static_cast<std::size_t>(-1);
  const auto big_allocs = g_stream_bench_big_allocs.load();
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
  // Sealing, on one core, of the records the frames travel in.
  const double ceiling = bench::seal_bytes_per_second(std::min<std::size_t>(size + 12, 65519));
  const std::chrono::duration<double> took = Clock::now() - started;
  if (took.count() > 0) state.counters["of_ceiling"] = static_cast<double>(frames * size) / took.count() / ceiling;
  state.counters["ceiling_MBps"] = ceiling / 1e6;
  if (frames) state.counters["payload_bufs"] = static_cast<double>(big_allocs) / static_cast<double>(frames);
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * size));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pumps finish their files
  std::filesystem::remove_all(dir);
  t_stream_bench_outside_pc = false;
}

void BM_StreamToChannel(benchmark::State& s) { stream_bench(s, 1, false, Page::memory); }
void BM_StreamToChannelRecording(benchmark::State& s) { stream_bench(s, 1, true, Page::memory); }
void BM_FourStreamsToChannel(benchmark::State& s) { stream_bench(s, 4, false, Page::memory); }
void BM_StreamToWebSocketPage(benchmark::State& s) { stream_bench(s, 1, false, Page::websocket); }
void BM_StreamToWebSocketPageRecording(benchmark::State& s) { stream_bench(s, 1, true, Page::websocket); }
void BM_FourStreamsToWebSocketPage(benchmark::State& s) { stream_bench(s, 4, false, Page::websocket); }
BENCHMARK(BM_StreamToChannel)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_StreamToChannelRecording)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_FourStreamsToChannel)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_StreamToWebSocketPage)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_StreamToWebSocketPageRecording)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();
BENCHMARK(BM_FourStreamsToWebSocketPage)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime();

// The sealing ceiling of the same sizes.
void BM_SealCeiling(benchmark::State& s) { bench::seal_ceiling(s, static_cast<std::size_t>(s.range(0))); }
BENCHMARK(BM_SealCeiling)->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10);

}  // namespace
