#include "app/window/remote_guard.h"

#include <cstdlib>

#include "app/bridge/host_access.h"
#include "core/log/log.h"
#include "host/service/host.h"
#include "platform/thread_name.h"

namespace velkrin::app {

// Distances from the hook to the timer thread; closing ends the timer. In
// failing mode the timer instead retries the start.
struct RemoteGuard::Channel {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::int32_t> distances;  // guarded by mutex; -1 marks the hot key
  std::unique_ptr<platform::LocalWatch> retry_watch;  // guarded by mutex: a watch started after a failure
  bool closed = false;                 // guarded by mutex
  bool failing = false;                // guarded by mutex
};

RemoteGuard::RemoteGuard(Report report) : report_(std::move(report)) {}

RemoteGuard::~RemoteGuard() {
  std::lock_guard lock(control_);
  wanted_ = false;
  stop_locked();
}

bool RemoteGuard::watching() const {
  std::lock_guard lock(control_);
  if (watch_) return true;
  if (!channel_) return false;
  std::lock_guard c(channel_->mutex);
  return channel_->retry_watch != nullptr;
}

void RemoteGuard::set_wanted(bool wanted) {
  // The host's answer to a report comes back here on the timer thread: it
  // can only confirm the guard (a stop would join the thread itself).
  if (std::this_thread::get_id() == timer_id_.load()) return;
  std::lock_guard lock(control_);
  if (wanted == wanted_) return;
  wanted_ = wanted;
  if (wanted) start_locked();
  else stop_locked();
}

void RemoteGuard::on_move(platform::ScreenPoint p, bool injected) {
  std::shared_ptr<Channel> moves;
  std::int32_t distance = 0;
  {
    std::lock_guard lock(position_mutex_);
    if (!injected && last_) distance = std::abs(p.x - last_->x) + std::abs(p.y - last_->y);
    last_ = p;
    moves = moves_;
  }
  if (distance <= 0 || !moves) return;
  {
    std::lock_guard lock(moves->mutex);
    moves->distances.push_back(distance);
  }
  moves->cv.notify_one();
}

namespace {
constexpr std::int32_t kHotKeyMark = -1;
}

void RemoteGuard::start_locked() {
  auto channel = std::make_shared<Channel>();
  {
    std::lock_guard lock(position_mutex_);
    last_.reset();
    moves_ = channel;
  }
  auto events = [this, weak = std::weak_ptr<Channel>(channel)] {
    return platform::LocalWatchEvents{
        [this](platform::ScreenPoint p, bool injected) { on_move(p, injected); },
        // Handed to the timer thread: only that thread calls the host.
        [weak] {
          if (auto c = weak.lock()) {
            {
              std::lock_guard lock(c->mutex);
              c->distances.push_back(kHotKeyMark);
            }
            c->cv.notify_one();
          }
        },
    };
  };
  // The old watch is gone (stop_locked joined it) before the new one
  // registers the hot key, so the key cannot stay with a dying thread.
  auto watch = platform::start_local_watch(events());
  if (watch) {
    watch_ = std::move(*watch);
    if (!watch_->has_hot_key()) {
      log::warn("remote guard runs without Ctrl+Alt+Esc: another program holds it; the mouse still takes over");
    }
  } else {
    log::warn("remote guard not started; remote control paused", {{"error", watch.error()}});
    channel->failing = true;
  }
  channel_ = channel;
  timer_ = std::thread([this, channel, events] {
    platform::set_current_thread_name("velkrin-remote-guard-timer");
    timer_id_.store(std::this_thread::get_id());
    using Clock = std::chrono::steady_clock;
    auto last_report = Clock::now() - std::chrono::seconds(1);
    std::int32_t sum = 0;
    std::unique_lock lock(channel->mutex);
    while (!channel->closed) {
      if (channel->failing) {
        // Never unwatched: the phones stay paused, and the watch is tried
        // again, until it runs or is no longer wanted.
        lock.unlock();
        report_(0, true);
        lock.lock();
        if (channel->cv.wait_for(lock, kRetry, [&] { return channel->closed; })) break;
        lock.unlock();
        auto again = platform::start_local_watch(events());
        lock.lock();
        if (again && !channel->closed) {
          channel->retry_watch = std::move(*again);
          channel->failing = false;
        }
        continue;
      }
      channel->cv.wait(lock, [&] { return channel->closed || !channel->distances.empty(); });
      if (channel->closed) break;
      const auto d = channel->distances.front();
      channel->distances.pop_front();
      if (d == kHotKeyMark) {
        lock.unlock();
        report_(0, true);
        lock.lock();
        continue;
      }
      sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(d));
      const auto now = Clock::now();
      if (now - last_report >= kInterval) {
        const auto amount = sum;
        last_report = now;
        sum = 0;
        lock.unlock();
        report_(amount, false);
        lock.lock();
      }
    }
    auto retry = std::move(channel->retry_watch);
    lock.unlock();
    retry.reset();
  });
}

void RemoteGuard::stop_locked() {
  watch_.reset();  // unhooks and joins the watch's thread (bounded)
  {
    std::lock_guard lock(position_mutex_);
    moves_.reset();
  }
  if (channel_) {
    {
      std::lock_guard lock(channel_->mutex);
      channel_->closed = true;
    }
    channel_->cv.notify_all();
    channel_.reset();
  }
  if (timer_.joinable()) timer_.join();
  timer_id_.store(std::thread::id{});
}

void start_remote_guard(const platform::AppHandle& app, bool wanted) {
  auto guard = app.state<RemoteGuard>();
  if (!guard) {
    (void)app.manage(std::make_shared<RemoteGuard>([weak = app.weak()](std::int64_t amount, bool forced) {
      const auto runtime = weak.lock();
      if (!runtime) return;
      if (const auto host = running_host(platform::AppHandle(runtime))) host->remote->remote_guard_event(amount, forced);
    }));
    guard = app.state<RemoteGuard>();
  }
  if (guard) guard->set_wanted(wanted);
}

}  // namespace velkrin::app
