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
};

WatchRegistry& registry() {
  static WatchRegistry r;
  return r;
}

class FedWatch final : public LocalWatch {
 public:
  explicit FedWatch(std::shared_ptr<LocalWatchEvents> events) : events_(std::move(events)) {}
  ~FedWatch() override {
    std::lock_guard lock(registry().mutex);
    if (registry().current == events_) registry().current.reset();
  }

 private:
  std::shared_ptr<LocalWatchEvents> events_;
};

std::shared_ptr<LocalWatchEvents> current_watch() {
  std::lock_guard lock(registry().mutex);
  return registry().current;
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
  std::lock_guard lock(registry().mutex);
  if (registry().fail_next) {
    registry().fail_next = false;
    return std::unexpected(std::string("the mouse hook could not be set"));
  }
  registry().current = shared;
  return std::make_unique<FedWatch>(shared);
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
  if (!w || !w->hot_key) return false;
  w->hot_key();
  return true;
}

bool fail_next_watch_start() {
  std::lock_guard lock(registry().mutex);
  registry().fail_next = true;
  return true;
}

}  // namespace testing

}  // namespace velkrin::platform
