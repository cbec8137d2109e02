#include "app/vcam/virtual_camera_thread.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/vcam/camera_support.h"
#include "core/log/log.h"
#include "platform/thread_name.h"

namespace velkrin::app {

struct VirtualCamera::StopSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;  // guarded by mutex: a stop message sent or the channel closed

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopped; });
  }
};

VirtualCamera::VirtualCamera(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
VirtualCamera::~VirtualCamera() { stop_->stop(); }

namespace {

// The one answer the camera thread gives its starter. Once the starter has
// given up (closed), an answer is refused and the camera thread cleans up.
struct ReadySignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> answer;  // guarded by mutex
  bool closed = false;                                     // guarded by mutex

  bool send(std::expected<void, std::string> a) {
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      answer = std::move(a);
    }
    changed.notify_all();
    return true;
  }
  std::optional<std::expected<void, std::string>> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return answer.has_value(); });
    auto out = std::move(answer);
    closed = true;
    return out;
  }
};

void register_virtual_camera(const CameraStartDeps& deps, std::shared_ptr<const platform::MfEntryPoints> entry,
                             std::shared_ptr<ReadySignal> ready, std::shared_ptr<VirtualCamera::StopSignal> stop) {
  platform::set_current_thread_name("velkrin-vcam");
  auto camera = deps.start_camera(entry);
  if (!camera) {
    ready->send(std::unexpected(camera.error()));
    return;
  }
  // Nobody waits any more (the start took too long): remove the camera now.
  if (!ready->send({})) return;
  stop->wait();
  camera->reset();
}

}  // namespace

CameraStartDeps system_camera_deps() {
  return CameraStartDeps{
      .supported = virtual_camera_supported,
      .installed = virtual_camera_installed,
      .resolve = platform::resolve_mf_entry_points,
      .start_camera =
          [](const std::shared_ptr<const platform::MfEntryPoints>& entry) {
            return platform::start_software_camera(*entry, kCameraFriendlyName, kCameraClassId);
          },
  };
}

void start_virtual_camera(StreamState& state, const std::function<void(bool, bool)>& set_host_switches,
                          const CameraStartDeps& deps) {
  const StreamPrefs prefs = state.stream_prefs.get();
  if (set_host_switches) set_host_switches(prefs.camera, prefs.mirror);

  std::optional<std::string> failure;
  bool started = false;
  // Starters take turns; the camera slot itself is locked only for short
  // steps, so the camera status never waits for a camera that is starting.
  static std::mutex start_mutex;
  if (!(prefs.camera && prefs.virtual_camera)) {
    // Dropping the handle sends the stop; the thread ends on its own. No
    // turn is taken: a stop never waits behind a camera that is starting.
    auto running = state.vcam_handle.with([](std::shared_ptr<VirtualCamera>& h) { return std::exchange(h, nullptr); });
    running.reset();
    return;
  }
  {
    std::lock_guard turn(start_mutex);
    if (!state.vcam_handle.get() && deps.supported() && deps.installed()) {
      auto entry = deps.resolve();
      if (!entry) {
        failure = entry.error();
      } else {
        auto ready = std::make_shared<ReadySignal>();
        auto stop = std::make_shared<VirtualCamera::StopSignal>();
        bool spawned = false;
        try {
          std::thread(register_virtual_camera, deps, *entry, ready, stop).detach();
          spawned = true;
        } catch (const std::system_error& e) {
          failure = e.what();
        }
        if (spawned) {
          auto answer = ready->wait_for(deps.wait_limit);
          if (!answer) {
            // The camera, should it still come up, goes away at once.
            stop->stop();
            failure = std::string(kCameraStartTimeout);
          } else if (!*answer) {
            failure = answer->error();
          } else {
            state.vcam_handle.set(std::make_shared<VirtualCamera>(stop));
            started = true;
            // Turned off while it started: it goes again.
            const StreamPrefs now = state.stream_prefs.get();
            if (!(now.camera && now.virtual_camera)) state.vcam_handle.set(nullptr);
          }
        }
      }
    }
  }

  if (failure) {
    log::warn("virtual camera: " + *failure);
    state.vcam_error.set(std::move(failure));
  } else if (started) {
    // Cleared only by a start: a stop or an unsupported PC leave it.
    state.vcam_error.set(std::nullopt);
    log::info("virtual camera started");
  }
}

void start_virtual_camera_in_background(std::shared_ptr<StreamState> state,
                                        std::function<void(bool, bool)> set_host_switches, CameraStartDeps deps) {
  try {
    std::thread([state = std::move(state), set_host_switches = std::move(set_host_switches), deps = std::move(deps)] {
      platform::set_current_thread_name("vcam-start");
      start_virtual_camera(*state, set_host_switches, deps);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(std::string("virtual camera: ") + e.what());
  }
}

}  // namespace velkrin::app
