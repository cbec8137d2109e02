#pragma once
// The "velkrin-vcam" thread, which creates the virtual camera and keeps it
// until told to stop, and start_virtual_camera, which starts or stops that
// thread as the stream preferences say.
//
// Threads: start_virtual_camera from any thread; it blocks its caller while
// a camera starts (up to the wait limit). Callers take turns, so two cannot
// start two cameras, but the camera slot in StreamState is locked only for
// short steps: reading the status never waits for a start. Callers on the
// main thread or on the start-up path use start_virtual_camera_in_background.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/state/stream_state.h"
#include "platform/virtual_camera.h"

namespace velkrin::app {

// The handle StreamState keeps while the camera thread runs. Dropping the
// last one tells the thread to stop; it is not waited for.
class VirtualCamera {
 public:
  struct StopSignal;
  explicit VirtualCamera(std::shared_ptr<StopSignal> stop);
  ~VirtualCamera();
  VirtualCamera(const VirtualCamera&) = delete;
  VirtualCamera& operator=(const VirtualCamera&) = delete;

 private:
  std::shared_ptr<StopSignal> stop_;
};

struct CameraStartDeps {
  std::function<bool()> supported;
  std::function<bool()> installed;
  std::function<std::expected<std::shared_ptr<const platform::MfEntryPoints>, std::string>()> resolve;
  // Runs on the camera thread: a started camera or the failure's text. The
  // camera is removed when the returned object is destroyed (on that thread).
  std::function<std::expected<std::unique_ptr<platform::RunningVirtualCamera>, std::string>(
      const std::shared_ptr<const platform::MfEntryPoints>&)>
      start_camera;
  std::chrono::milliseconds wait_limit{20'000};
};

// The system's: the support and installation checks, the real entry points
// and a software camera named "Velkrin iPhone Camera" over the module's class.
CameraStartDeps system_camera_deps();

inline constexpr std::string_view kCameraStartTimeout = "The virtual camera did not start in time.";

// Applies the preferences: the host's camera and mirror switches through
// set_host_switches, then starts the camera thread when camera and
// virtual_camera are both on (and the PC supports it and it is installed),
// or stops it when they are not. A failure to start is stored in
// state.vcam_error; a start clears it.
void start_virtual_camera(StreamState& state, const std::function<void(bool camera, bool mirror)>& set_host_switches,
                          const CameraStartDeps& deps);

// The same on a short-lived thread of its own, so that neither the main
// thread nor the host's start-up waits for a camera. `state` is kept alive
// by the thread.
void start_virtual_camera_in_background(std::shared_ptr<StreamState> state,
                                        std::function<void(bool camera, bool mirror)> set_host_switches,
                                        CameraStartDeps deps);

}  // namespace velkrin::app
