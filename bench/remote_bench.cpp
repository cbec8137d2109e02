// Remote control's pointer path: a phone on a loopback session, allowed to
// steer, writes REMOTE_POINTER moves at a fixed pace; the PC reads, decodes
// and translates each one and hands its batch to a recording input device.
// Reported: the time from the phone's frame write to the recorded batch
// (p50, p99) at 120 and 1000 moves a second for 10 s, and the highest pace
// (doubling from 1000 a second, 2 s each) at which the PC keeps up (fewer
// than 1% of the moves still waiting at the end, and the last quarter's p50
// no more than 1 ms above the first's). Run with --benchmark_filter; nothing
// here fails.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/bench_session.h"
#include "companion/remote/input_action.h"
#include "core/families/remote.h"
#include "core/wire/frame.h"
#include "host/remote/remote_controller.h"
#include "platform/input.h"

namespace {

using namespace velkrin;
using RemoteBenchClock = std::chrono::steady_clock;

std::uint64_t remote_bench_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(RemoteBenchClock::now().time_since_epoch()).count());
}

// The injector of the program, minus the laser window: actions become
// batches on the device.
class RecordingInjector final : public host::InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<platform::RecordingInput> device) : device_(std::move(device)) {}
  void inject(const companion::InputAction& action) override { companion::send_input_action(*device_, action); }
  bool is_secure_desktop() override { return false; }

 private:
  std::shared_ptr<platform::RecordingInput> device_;
};

// Batch stamps (the device's monotonic clock, the one used here too).
class BatchStamps {
 public:
  void add(std::uint64_t ns) {
    std::lock_guard lock(mu_);
    stamps_.push_back(ns);
    cv_.notify_all();
  }
  // Waits up to `limit` for n stamps; gives what there is.
  std::vector<std::uint64_t> wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return stamps_.size() >= n; });
    return stamps_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return stamps_.size();
  }
  void clear() {
    std::lock_guard lock(mu_);
    stamps_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> stamps_;  // guarded by mu_
};

// A phone allowed to steer, on a session over loopback whose PC end runs the
// real session threads with a remote controller behind them.
struct SteeringPhone {
  std::shared_ptr<platform::RecordingInput> device = std::make_shared<platform::RecordingInput>(true);
  std::shared_ptr<BatchStamps> stamps = std::make_shared<BatchStamps>();
  std::shared_ptr<host::RemoteController> controller;
  bench::BenchSession loop;

  bool start() {
    device->on_batch([s = stamps](const platform::RecordedBatch& b) { s->add(b.stamp_ns); });
    controller = std::make_shared<host::RemoteController>(
        std::map<std::string, host::RemotePermission, std::less<>>{{loop.phone_id(), host::RemotePermission::allowed}},
        std::make_shared<RecordingInjector>(device), nullptr);
    loop.trust_phone();
    loop.phone_caps = families::CAP_REMOTE;
    loop.mode = session::SessionMode::reconnect_xx;
    loop.hooks.caps.extra_caps = families::CAP_REMOTE;
    loop.hooks.handlers.at<families::ExtensionFamily::Remote>() =
        [weak = std::weak_ptr<host::RemoteController>(controller)](const session::SessionRef& session,
                                                                   session::RemotePeer peer, families::RemoteMsg msg) {
          if (const auto c = weak.lock()) c->on_remote_request(session, peer, std::move(msg));
        };
    if (!loop.start()) return false;
    // Remote control opens; the PC answers "allowed".
    if (!send(families::RemoteOpen{true})) return false;
    for (;;) {
      auto frame = wire::read_frame(*loop.reader);
      if (!frame) return false;
      if (frame->type != families::REMOTE_STATE) continue;
      const auto decoded = families::decode_remote_msg(*frame);
      if (!decoded.is_message()) return false;
      const auto* state = std::get_if<families::RemoteState>(&decoded.message());
      return state && state->state == families::RemoteStateCode::Allowed;
    }
  }

  bool send(const families::RemoteMsg& msg) {
    return wire::send_frame(*loop.writer, families::encode_remote_reply(msg)).has_value();
  }
};

struct PacedRun {
  std::vector<std::uint64_t> latencies_ns;  // one per recorded move, in order
  std::size_t sent = 0;
  std::size_t recorded = 0;
};

// Writes `rate` moves a second for `seconds`, each at its planned time (a
// late write goes at once, never skipped), then waits up to 2 s for the
// batches.
PacedRun paced_moves(SteeringPhone& phone, int rate, double seconds) {
  phone.stamps->clear();
  const auto total = static_cast<std::size_t>(rate * seconds);
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
  const auto dt = static_cast<std::uint8_t>(std::clamp(1000 / rate, 1, 255));
  std::vector<std::uint64_t> written;
  written.reserve(total);
  const auto start = RemoteBenchClock::now();
  for (std::size_t i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(i));
    families::RemotePointer move;
    move.kind = families::kPointerMove;
    move.a = static_cast<std::int16_t>(i % 2 ? -20 : 20);  // to and fro: the pointer stays put
    move.dt = dt;
    written.push_back(remote_bench_now_ns());
    if (!phone.send(move)) break;
  }
  const auto stamps = phone.stamps->wait_for(written.size(), std::chrono::seconds(2));
  PacedRun run;
  run.sent = written.size();
  run.recorded = std::min(stamps.size(), written.size());
  for (std::size_t i = 0; i < run.recorded; ++i) run.latencies_ns.push_back(stamps[i] - written[i]);
  return run;
}

double percentile_us(std::vector<std::uint64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))]) /
         1000.0;
}

// The PC keeps up: nearly every move recorded, and the delay does not grow
// from the first quarter of the run to the last.
bool kept_up(const PacedRun& run) {
  if (run.sent == 0 || run.recorded * 100 < run.sent * 99) return false;
  const auto q = run.latencies_ns.size() / 4;
  if (q == 0) return true;
  const std::vector<std::uint64_t> first(run.latencies_ns.begin(), run.latencies_ns.begin() + static_cast<long>(q));
  const std::vector<std::uint64_t> last(run.latencies_ns.end() - static_cast<long>(q), run.latencies_ns.end());
  return percentile_us(last, 0.5) <= percentile_us(first, 0.5) + 1000.0;
}

void BM_RemoteMovesToRecordedBatch(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  SteeringPhone phone;
  if (!phone.start()) return state.SkipWithError("remote control did not open on the loopback session");
  PacedRun run;
  for (auto _ : state) run = paced_moves(phone, rate, 10.0);
  state.counters["sent"] = static_cast<double>(run.sent);
  state.counters["recorded"] = static_cast<double>(run.recorded);
  state.counters["p50_us"] = percentile_us(run.latencies_ns, 0.50);
  state.counters["p99_us"] = percentile_us(run.latencies_ns, 0.99);
  state.counters["kept_up"] = kept_up(run) ? 1 : 0;
}
BENCHMARK(BM_RemoteMovesToRecordedBatch)->Arg(120)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RemoteTopMoveRate(benchmark::State& state) {
  SteeringPhone phone;
  if (!phone.start()) return state.SkipWithError("remote control did not open on the loopback session");
  int top = 0;
  double top_p99 = 0;
  for (auto _ : state) {
    for (int rate = 1000; rate <= 256'000; rate *= 2) {
      const auto run = paced_moves(phone, rate, 2.0);
      if (!kept_up(run)) break;
      top = rate;
      top_p99 = percentile_us(run.latencies_ns, 0.99);
      // What the PC has not recorded yet must not spill into the next pace.
      (void)phone.stamps->wait_for(run.sent, std::chrono::seconds(2));
    }
  }
  state.counters["top_rate_per_s"] = top;
  state.counters["p99_us_at_top"] = top_p99;
}
BENCHMARK(BM_RemoteTopMoveRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
