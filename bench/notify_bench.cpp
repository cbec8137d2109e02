// A phone that already holds 500 notifications when the PC connects: it
// announces all of them (PreExisting) as soon as the PC has subscribed, and
// answers each attribute request at once in (MTU - 3)-byte values. Measured
// from the first announcement until the published view holds all 500: the
// time, the batches the notification thread handed over, and the views it
// published (consecutive refreshes of a batch merge into one). The program's
// application runs on the tests' in-memory window shell, which keeps every
// published view as the loopback shell would send it. Nothing here fails.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/notify/ancs_session.h"
#include "app/notify/notify_page.h"
#include "app/state/notify_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/fake_peripheral.h"

namespace {

using namespace velkrin;
using NotifyBenchClock = std::chrono::steady_clock;

constexpr std::uint32_t kNotifyBenchCount = 500;
constexpr std::uint8_t kNotifyBenchPreExisting = 1 << 2;

// The program's own publishing, counted.
class CountingPublisher final : public app::AncsPublisher {
 public:
  explicit CountingPublisher(platform::AppHandle app) : app_(std::move(app)) {}
  void set_notify_status(app::NotifyStatus status, std::optional<std::string> device) override {
    if (const auto state = app_.state<app::NotifyState>()) {
      state->status.set(status);
      state->device.set(std::move(device));
    }
    app::emit_notifications(app_);
  }
  std::optional<std::string> notify_device() override {
    const auto state = app_.state<app::NotifyState>();
    return state ? state->device.get() : std::nullopt;
  }
  void set_ancs_status(const app::AncsSessionState& state) override {
    ++publishes;
    app::set_ancs_status(app_, state);
    note(state);
  }
  void show_notification_toast(const app::NotifyUpdates& batch, const app::AncsSessionState& state) override {
    ++batches;
    for (const auto& u : batch) {
      if (std::holds_alternative<app::NotifyRefresh>(u)) ++publishes;
    }
    app::show_notification_toast(app_, batch, state);
    note(state);
  }

  std::atomic<int> batches{0};
  std::atomic<int> publishes{0};
  std::atomic<bool> all_listed{false};
  std::atomic<NotifyBenchClock::rep> listed_at{0};

 private:
  void note(const app::AncsSessionState& state) {
    if (all_listed || state.list.notifications.size() < kNotifyBenchCount) return;
    listed_at = NotifyBenchClock::now().time_since_epoch().count();
    all_listed = true;
  }
  platform::AppHandle app_;
};

void BM_FiveHundredNotificationsAtConnect(benchmark::State& state) {
  app::testing::FakeShell shell;
  auto rt = app::testing::start_fake_app(shell);
  const auto app = rt->handle();
  double publishes = 0, batches = 0;
  for (auto _ : state) {
    auto phone = std::make_shared<app::testing::FakePhone>();
    phone->mtu = static_cast<std::size_t>(state.range(0));
    for (std::uint32_t uid = 1; uid <= kNotifyBenchCount; ++uid) {
      phone->set_notification(uid, {"com.example.app" + std::to_string(uid % 20), "Title " + std::to_string(uid),
                                    "Subtitle", std::string(120, 'm'), "20240501T123045", "", "Clear"});
    }
    auto adapter = std::make_shared<app::testing::FakeAdapter>();
    adapter->devices.push_back({"MY IPHONE", phone});
    auto publisher = std::make_shared<CountingPublisher>(app);
    auto [sender, queue] = app::make_ancs_command_channel();
    std::thread thread([&, queue = queue] {
      app::ancs_session(app::AncsStart{adapter, queue, {}, publisher, &identity::steady_clock()});
    });
    const auto limit = NotifyBenchClock::now() + std::chrono::minutes(2);
    while (!phone->notification_source->subscribed() || !phone->data_source->subscribed()) {
      if (NotifyBenchClock::now() > limit) break;
      std::this_thread::yield();
    }
    const auto t0 = NotifyBenchClock::now();
    for (std::uint32_t uid = 1; uid <= kNotifyBenchCount; ++uid) phone->announce(0, kNotifyBenchPreExisting, 4, uid);
    while (!publisher->all_listed && NotifyBenchClock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const bool done = publisher->all_listed;
    sender.reset();  // the thread's last sender: it tears the session down and ends
    thread.join();
    if (!done) return state.SkipWithError("the view never held 500 notifications");
    const NotifyBenchClock::time_point listed{NotifyBenchClock::duration(publisher->listed_at.load())};
    state.SetIterationTime(std::chrono::duration<double>(listed - t0).count());
    publishes += publisher->publishes;
    batches += publisher->batches;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["publishes"] = publishes / n;
  state.counters["batches"] = batches / n;
  state.counters["publishes_per_batch"] = batches > 0 ? publishes / batches : 0;
}
BENCHMARK(BM_FiveHundredNotificationsAtConnect)
    ->ArgName("mtu")
    ->Arg(23)
    ->Arg(185)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
