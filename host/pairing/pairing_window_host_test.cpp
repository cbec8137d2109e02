#include "host/pairing/pairing_window_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <string>

#include "core/testing/manual_clock.h"
#include "platform/testing/eventually.h"

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;
using identity::MonotonicInstant;

// A manual clock whose sleepers wake when the test moves it.
class FakeTime {
 public:
  velkrin::testing::ManualClock clock;

  SleepUntil sleeper() {
    return [this](MonotonicInstant deadline, std::stop_token stop) {
      std::unique_lock lock(mu_);
      // Looks at the stop flag every 10 ms rather than being woken by a stop
      // callback, as the real sleeper does.
      bool reached = false;
      while (!stop.stop_requested() && !(reached = clock.now() >= deadline)) {
        cv_.wait_for(lock, 10ms);
      }
      ++woken_;
      cv_.notify_all();
      return reached;
    };
  }
  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      clock.advance(d);
    }
    cv_.notify_all();
  }
  // Waits (in real time, a failure bound at most) until n sleepers have woken in all.
  bool wait_woken(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, platform::testing::kEventBound, [&] { return woken_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int woken_ = 0;
};

struct Event {
  std::string what;  // "open <pin>", "closed <reason>", "progress <stage>", "announce"
  MonotonicInstant at;
};

class PairingWindowHostTest : public ::testing::Test {
 protected:
  PairingWindowHostTest() {
    adapters_.interfaces = std::vector<platform::InterfaceAddress>{{"eth0", *platform::parse_ipv4("192.168.1.20")}};
    PairingWindowHostConfig config;
    config.slot = slot_;
    config.offer_inputs.session_port = 41771;
    config.offer_inputs.device_name = "PC";
    config.adapters = &adapters_;
    config.clock = &time_.clock;
    config.sleep_until = time_.sleeper();
    config.hooks.announce = [this] { record("announce"); };
    config.hooks.opened = [this](const PairingOffer& o) { record("open " + o.pin); };
    config.hooks.closed = [this](std::string_view r) { record("closed " + std::string(r)); };
    config.hooks.progress = [this](std::string_view s) { record("progress " + std::string(s)); };
    host_ = std::make_unique<PairingWindowHost>(std::move(config));
  }

  void record(std::string what) {
    std::lock_guard lock(mu_);
    events_.push_back({std::move(what), time_.clock.now()});
    cv_.notify_all();
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool wait_for(std::string_view what) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, platform::testing::kEventBound, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const Event& e) { return e.what == what; });
    });
  }
  bool has(std::string_view what) {
    const auto w = whats();
    return std::find(w.begin(), w.end(), what) != w.end();
  }
  // Gives a woken expiry thread time to finish its check. Only a wrong close
  // could show here; one that comes later is still seen by the counts below.
  static void settle() { std::this_thread::sleep_for(100ms); }
  std::vector<std::string> whats() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.what);
    return out;
  }

  pairing::PairingWindow new_window() { return pairing::new_pairing_window(time_.clock); }

  FakeTime time_;
  platform::FixedNetAdapters adapters_;
  std::shared_ptr<pairing::PairingSlot> slot_ = std::make_shared<pairing::PairingSlot>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::unique_ptr<PairingWindowHost> host_;
};

using Whats = std::vector<std::string>;

TEST_F(PairingWindowHostTest, UnusedWindowClosesFiftyMillisecondsAfterItsLifetime) {
  const auto t0 = time_.clock.now();
  const auto offer = host_->open_pairing_window(new_window());
  EXPECT_EQ(offer.hosts, (std::vector<std::string>{"192.168.1.20"}));
  EXPECT_EQ(whats(), (Whats{"announce", "open " + offer.pin}));
  EXPECT_TRUE(host_->pairing_open());
  EXPECT_EQ(host_->pairing_started_at(), t0);
  EXPECT_TRUE(host_->window_live());

  time_.advance(300s);
  EXPECT_TRUE(host_->window_live());  // at exactly its lifetime it is still open
  time_.advance(1ns);
  // Past its lifetime the window no longer counts as open ("pw" 0, flags 2),
  // though the expiry thread has not yet emptied the slot.
  EXPECT_FALSE(host_->window_live());
  EXPECT_TRUE(slot_->lock()->has_value());

  time_.advance(50ms);
  ASSERT_TRUE(wait_for("closed expired"));
  EXPECT_EQ(whats(), (Whats{"announce", "open " + offer.pin, "announce", "closed expired"}));
  EXPECT_FALSE(host_->pairing_open());
  EXPECT_FALSE(slot_->lock()->has_value());
}

TEST_F(PairingWindowHostTest, RenewedWindowOutlivesTheFirstThread) {
  const auto t0 = time_.clock.now();
  auto first = new_window();
  host_->open_pairing_window(first);

  // At 200 s the pairing layer renews the window by itself and says so.
  time_.advance(200s);
  auto renewed = pairing::reopen_pairing_window(first, time_.clock);
  renewed.reopens = 1;
  const session::PairingReopened notice{std::string(renewed.pin.text()), renewed.generation, "wrong_pin", 1};
  *slot_->lock() = renewed;
  host_->on_pairing_reopened(notice);
  EXPECT_EQ(host_->take_last_core_reopen(), renewed.generation);
  EXPECT_EQ(host_->take_last_core_reopen(), std::nullopt);
  EXPECT_EQ(host_->pairing_started_at(), t0 + 200s);

  // The first thread wakes at 300.05 s, finds a later window and leaves it.
  time_.advance(100s + 50ms);
  ASSERT_TRUE(time_.wait_woken(1));
  settle();
  EXPECT_FALSE(has("closed expired"));
  // The renewed window's own thread closes it 300.05 s after the renewal.
  time_.advance(200s);
  ASSERT_TRUE(wait_for("closed expired"));
  host_->stop();
  const auto evs = events();
  const auto closes = std::count_if(evs.begin(), evs.end(), [](const Event& e) { return e.what == "closed expired"; });
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(evs.back().what, "closed expired");
  EXPECT_GE(evs.back().at, t0 + 500s + 50ms);
  EXPECT_EQ(evs[2].what, "announce");
  EXPECT_EQ(evs[3].what, "open " + std::string(renewed.pin.text()));
}

TEST_F(PairingWindowHostTest, SecondWindowReplacesTheFirst) {
  const auto t0 = time_.clock.now();
  const auto a = host_->open_pairing_window(new_window());
  time_.advance(10s);
  const auto b = host_->open_pairing_window(new_window());
  EXPECT_EQ((*slot_->lock())->pin.text(), b.pin);
  time_.advance(290s + 50ms);  // the first thread's wake-up
  ASSERT_TRUE(time_.wait_woken(1));
  settle();
  EXPECT_FALSE(has("closed expired"));
  time_.advance(10s);
  ASSERT_TRUE(wait_for("closed expired"));
  host_->stop();
  const auto evs = events();
  ASSERT_EQ(evs.size(), 6u);
  EXPECT_EQ(evs[1].what, "open " + a.pin);
  EXPECT_EQ(evs[3].what, "open " + b.pin);
  EXPECT_GE(evs[5].at, t0 + 310s + 50ms);
}

TEST_F(PairingWindowHostTest, StaleRenewalNoticesChangeNothing) {
  auto w = new_window();
  host_->open_pairing_window(w);
  const auto before = whats();
  const std::string other_pin = w.pin.text() == "000000" ? "000001" : "000000";
  host_->on_pairing_reopened({other_pin, w.generation, std::nullopt, 1});
  host_->on_pairing_reopened({std::string(w.pin.text()), w.generation + 1, std::nullopt, 1});
  EXPECT_EQ(whats(), before);
  EXPECT_EQ(host_->take_last_core_reopen(), std::nullopt);

  host_->close_pairing_window("closed");
  host_->on_pairing_reopened({std::string(w.pin.text()), w.generation, std::nullopt, 1});  // no window at all
  EXPECT_EQ(whats().back(), "closed closed");
  EXPECT_EQ(whats().size(), before.size() + 2);
}

TEST_F(PairingWindowHostTest, ClosingAndPairingClearTheFlag) {
  host_->open_pairing_window(new_window());
  EXPECT_TRUE(host_->close_pairing_window("closed"));
  EXPECT_FALSE(host_->pairing_open());
  EXPECT_FALSE(slot_->lock()->has_value());
  // Discovery stops advertising the window before the pages hear it closed.
  EXPECT_EQ(whats().at(2), "announce");
  EXPECT_EQ(whats().at(3), "closed closed");
  // Closing again finds nothing: no second event, no announce.
  EXPECT_FALSE(host_->close_pairing_window("closed"));
  EXPECT_EQ(whats().size(), 4u);

  host_->open_pairing_window(new_window());
  EXPECT_TRUE(host_->take_pairing_open());
  EXPECT_FALSE(host_->take_pairing_open());
}

TEST_F(PairingWindowHostTest, ProgressIsAlwaysAwaitingStored) {
  host_->on_pairing_progress(1);
  host_->on_pairing_progress(7);
  EXPECT_EQ(whats(), (Whats{"progress awaiting_stored", "progress awaiting_stored"}));
}

TEST_F(PairingWindowHostTest, StopEndsSleepingThreadsWithoutEffect) {
  host_->open_pairing_window(new_window());
  host_->stop();
  time_.advance(400s);
  EXPECT_EQ(whats().size(), 2u);
  EXPECT_TRUE(slot_->lock()->has_value());
}

}  // namespace
}  // namespace velkrin::host

namespace velkrin::host {
namespace {

// The last holder may let go in a hook that the expiry thread runs (the host
// ends while its window expires): the end runs there and does not wait for
// the thread it runs on.
TEST(PairingWindowHostEnd, ReleasedByAHookOnItsOwnExpiryThread) {
  FakeTime time;
  platform::FixedNetAdapters adapters;
  adapters.interfaces = std::vector<platform::InterfaceAddress>{{"eth0", *platform::parse_ipv4("192.168.1.20")}};
  auto holder = std::make_shared<std::unique_ptr<PairingWindowHost>>();
  auto ended = std::make_shared<std::promise<void>>();
  PairingWindowHostConfig config;
  config.slot = std::make_shared<pairing::PairingSlot>();
  config.offer_inputs.session_port = 41771;
  config.offer_inputs.device_name = "PC";
  config.adapters = &adapters;
  config.clock = &time.clock;
  config.sleep_until = time.sleeper();
  config.hooks.closed = [holder, ended](std::string_view) {
    // What the hook needs after the release is taken first: the release
    // takes the hook with it.
    auto done = ended;
    holder->reset();
    done->set_value();
  };
  *holder = std::make_unique<PairingWindowHost>(std::move(config));
  (*holder)->open_pairing_window(pairing::new_pairing_window(time.clock));
  auto released = ended->get_future();
  time.advance(300s + kExpiryGrace + 1ns);
  ASSERT_EQ(released.wait_for(platform::testing::kEventBound), std::future_status::ready);
  EXPECT_FALSE(*holder);
}

}  // namespace
}  // namespace velkrin::host
