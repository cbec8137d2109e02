// The stand-in input: a recording model that touches nothing, and a local
// watch that reports only what a test feeds it.
#include <cstdlib>
#include <fstream>

#include "platform/input.h"
#include "platform/testing/input_feed.h"

namespace velkrin::platform {

namespace {

struct WatchRegistry {
  std::mutex mutex;
  std::shared_ptr<LocalWatchEvents> current;  // guarded by mutex
  bool fail_next = false;                     // guarded by mutex
  bool hot_key_held = false;                  // guarded by mutex: by another program
  bool current_has_hot_key = false;           // guarded by mutex
};

WatchRegistry& watch_registry() {
  static auto& r = *new WatchRegistry;  // never destroyed, as the recorder of shell calls
  return r;
}

class FedWatch final : public LocalWatch {
 public:
  FedWatch(std::shared_ptr<LocalWatchEvents> events, bool hot_key)
      : events_(std::move(events)), hot_key_(hot_key) {}
  ~FedWatch() override {
    std::lock_guard lock(watch_registry().mutex);
    if (watch_registry().current == events_) watch_registry().current.reset();
  }
  bool has_hot_key() const override { return hot_key_; }

 private:
  std::shared_ptr<LocalWatchEvents> events_;
  const bool hot_key_;
};

std::shared_ptr<LocalWatchEvents> current_watch() {
  std::lock_guard lock(watch_registry().mutex);
  return watch_registry().current;
}

}  // namespace

std::shared_ptr<InputDevice> system_input() {
  static const std::shared_ptr<RecordingInput> device = [] {
    auto d = std::make_shared<RecordingInput>(false);
    // A test run of the program names a file that receives each batch as a
    // JSON line.
    if (const char* path = std::getenv("VELKRIN_TEST_INPUT_LOG"); path && *path) {
      auto out = std::make_shared<std::ofstream>(path, std::ios::app);
      auto mutex = std::make_shared<std::mutex>();
      d->on_batch([out, mutex](const RecordedBatch& b) {
        std::lock_guard lock(*mutex);
        *out << recorded_batch_json(b) << '\n' << std::flush;
      });
    }
    return d;
  }();
  return device;
}

std::expected<std::unique_ptr<LocalWatch>, std::string> start_local_watch(LocalWatchEvents events) {
  auto shared = std::make_shared<LocalWatchEvents>(std::move(events));
  std::lock_guard lock(watch_registry().mutex);
  if (watch_registry().fail_next) {
    watch_registry().fail_next = false;
    return std::unexpected(std::string("the mouse hook could not be set"));
  }
  watch_registry().current = shared;
  watch_registry().current_has_hot_key = !watch_registry().hot_key_held;
  return std::make_unique<FedWatch>(shared, watch_registry().current_has_hot_key);
}

namespace testing {

bool feed_mouse_move(ScreenPoint point, bool injected) {
  const auto w = current_watch();
  if (!w || !w->mouse_move) return false;
  w->mouse_move(point, injected);
  return true;
}

bool feed_hot_key() {
  const auto w = current_watch();
  {
    std::lock_guard lock(watch_registry().mutex);
    if (!watch_registry().current_has_hot_key) return false;  // the key reaches the program that holds it
  }
  if (!w || !w->hot_key) return false;
  w->hot_key();
  return true;
}

bool fail_next_watch_start() {
  std::lock_guard lock(watch_registry().mutex);
  watch_registry().fail_next = true;
  return true;
}

bool hold_hot_key_elsewhere(bool held) {
  std::lock_guard lock(watch_registry().mutex);
  watch_registry().hot_key_held = held;
  return true;
}

}  // namespace testing

}  // namespace velkrin::platform
