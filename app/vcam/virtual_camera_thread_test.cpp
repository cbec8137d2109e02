// The camera thread's start and stop with a fake camera: what the
// preferences start, what a failure or a slow start leaves behind, and that
// a camera that comes up after its starter gave up is removed again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/vcam/virtual_camera_thread.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using namespace std::chrono_literals;

// What the fake cameras did, and a gate that holds a start until opened.
struct Record {
  // The fake start, ~FakeCamera, wait_until and open_gate hold this while they touch the fields
  // below, because cameras come and go on another thread than the test's.
  std::mutex mutex;
  std::condition_variable changed;
  int starts = 0;
  // Rises at a successful start and falls in ~FakeCamera, so 0 can mean "never came up" or "gone
  // again"; removed tells the two apart.
  int alive = 0;
  int removed = 0;
  // Open by default, so a start passes straight through; a test that needs a slow start closes it
  // first.
  bool gate_open = true;

  // done runs with the mutex held, so it may read the fields but must not lock the mutex itself.
  // The result is false when the time passes with done still false.
  template <typename P>
  bool wait_until(P done) {
    std::unique_lock lock(mutex);
    // Generous: only a broken implementation reaches it.
    return changed.wait_for(lock, 30s, [&] { return done(); });
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
};

// Its destructor is how a test sees the removal: it moves the count from alive to removed and
// wakes wait_until.
class FakeCamera final : public platform::RunningVirtualCamera {
 public:
  explicit FakeCamera(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  ~FakeCamera() override {
    std::lock_guard lock(r_->mutex);
    --r_->alive;
    ++r_->removed;
    r_->changed.notify_all();
  }

 private:
  std::shared_ptr<Record> r_;
};

struct Fixture {
  // Shared with the start function and each fake camera, since either may still be in use on the
  // camera thread after start_virtual_camera has returned.
  std::shared_ptr<Record> record = std::make_shared<Record>();
  bool supported = true;
  bool installed = true;
  std::optional<std::string> resolve_error;
  // Copied when deps() is called, so it must be set before that.
  std::optional<std::string> start_error;
  std::vector<std::pair<bool, bool>> switches;

  // The first three functions read the fixture through this. start_camera instead holds its own
  // copies of the record and the error, because it can still be running after the starter has
  // given up on it.
  CameraStartDeps deps(std::chrono::milliseconds limit = 30s) {
    auto r = record;
    return CameraStartDeps{
        .supported = [this] { return supported; },
        .installed = [this] { return installed; },
        .resolve =
            [this]() -> std::expected<std::shared_ptr<const platform::MfEntryPoints>, std::string> {
          if (resolve_error) return std::unexpected(*resolve_error);
          // A null pointer still counts as a success here; the fake start_camera never looks at
          // its argument.
          return std::shared_ptr<const platform::MfEntryPoints>();
        },
        .start_camera =
            [r, error = start_error](const std::shared_ptr<const platform::MfEntryPoints>&)
            -> std::expected<std::unique_ptr<platform::RunningVirtualCamera>, std::string> {
          std::unique_lock lock(r->mutex);
          // Counted before the gate, so a test can tell that a start has been reached while it is
          // still held there.
          ++r->starts;
          r->changed.notify_all();
          // The wait releases the mutex, which lets open_gate and the test's own waits get in.
          r->changed.wait(lock, [&] { return r->gate_open; });
          // A failed start has raised starts but not alive, so no removal is owed for it.
          if (error) return std::unexpected(*error);
          ++r->alive;
          r->changed.notify_all();
          return std::make_unique<FakeCamera>(r);
        },
        .wait_limit = limit,
    };
  }
  // Appends each call, so a missing or a repeated call shows up as a different list.
  std::function<void(bool, bool)> set_switches() {
    return [this](bool c, bool m) { switches.emplace_back(c, m); };
  }
};

StreamPrefs prefs(bool camera, bool mirror, bool virtual_camera) {
  StreamPrefs p;
  p.camera = camera;
  p.mirror = mirror;
  p.virtual_camera = virtual_camera;
  return p;
}

TEST(VirtualCameraThread, StartsOnlyWhenWantedSupportedAndInstalled) {
  struct Case {
    bool camera, mirror, virtual_camera, supported, installed;
    bool runs;
  };
  // The first two rows run, with the mirror on and off, as it has no say in the start. The next
  // four each switch off one of the other conditions, and the last switches off everything.
  const Case cases[] = {
      {true, true, true, true, true, true},     {true, false, true, true, true, true},
      {false, true, true, true, true, false},   {true, true, false, true, true, false},
      {true, true, true, false, true, false},   {true, true, true, true, false, false},
      {false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.camera << c.mirror << c.virtual_camera << c.supported << c.installed);
    Fixture f;
    f.supported = c.supported;
    f.installed = c.installed;
    StreamState state;
    state.stream_prefs.set(prefs(c.camera, c.mirror, c.virtual_camera));
    start_virtual_camera(state, f.set_switches(), f.deps());
    // The switches reach the host exactly once in each case, also when no camera is started.
    EXPECT_EQ(f.switches, (std::vector<std::pair<bool, bool>>{{c.camera, c.mirror}}));
    EXPECT_EQ(state.vcam_handle.get() != nullptr, c.runs);
    EXPECT_EQ(f.record->starts, c.runs ? 1 : 0);
    // An unsupported PC or a missing installation stores no error; it only keeps the camera from
    // starting.
    EXPECT_EQ(state.vcam_error.get(), std::nullopt);
    // Dropping the handle only signals the thread, so the removal has to be waited for before the
    // next case.
    state.vcam_handle.set(nullptr);
    EXPECT_TRUE(f.record->wait_until([&] { return f.record->alive == 0; }));
  }
}

TEST(VirtualCameraThread, RunsUntilTurnedOffAndAStartClearsTheLastError) {
  Fixture f;
  StreamState state;
  state.vcam_error.set("old failure");
  state.stream_prefs.set(prefs(true, true, true));
  start_virtual_camera(state, f.set_switches(), f.deps());
  ASSERT_NE(state.vcam_handle.get(), nullptr);
  EXPECT_EQ(state.vcam_error.get(), std::nullopt);
  // Can be checked without a wait: the start has blocked until the camera was up.
  EXPECT_EQ(f.record->alive, 1);

  // Asked again while it runs: nothing new starts.
  start_virtual_camera(state, f.set_switches(), f.deps());
  EXPECT_EQ(f.record->starts, 1);

  // Turned off: the thread removes its camera; the error is left alone.
  state.vcam_error.set("kept");
  state.stream_prefs.set(prefs(true, true, false));
  start_virtual_camera(state, f.set_switches(), f.deps());
  EXPECT_EQ(state.vcam_handle.get(), nullptr);
  // The slot is empty at once, but the camera goes on its own thread a little later.
  EXPECT_TRUE(f.record->wait_until([&] { return f.record->removed == 1 && f.record->alive == 0; }));
  EXPECT_EQ(state.vcam_error.get(), "kept");

  // On again: a new thread and camera.
  state.stream_prefs.set(prefs(true, true, true));
  start_virtual_camera(state, f.set_switches(), f.deps());
  EXPECT_EQ(f.record->starts, 2);
  EXPECT_EQ(state.vcam_error.get(), std::nullopt);
  state.vcam_handle.set(nullptr);
  EXPECT_TRUE(f.record->wait_until([&] { return f.record->removed == 2; }));
}

TEST(VirtualCameraThread, FailuresAreStoredAsText) {
  {
    Fixture f;
    f.resolve_error = "Virtual cameras need Windows 11 (mfsensorgroup.dll is not on this PC).";
    StreamState state;
    // No preferences are set, so this relies on the defaults asking for a camera; otherwise
    // neither failure would occur.
    start_virtual_camera(state, f.set_switches(), f.deps());
    EXPECT_EQ(state.vcam_error.get(), f.resolve_error);
    EXPECT_EQ(f.record->starts, 0);
    EXPECT_EQ(state.vcam_handle.get(), nullptr);
  }
  {
    Fixture f;
    f.start_error = "MFStartup: Class not registered (0x80040154)";
    StreamState state;
    start_virtual_camera(state, f.set_switches(), f.deps());
    EXPECT_EQ(state.vcam_error.get(), f.start_error);
    EXPECT_EQ(state.vcam_handle.get(), nullptr);
    EXPECT_EQ(f.record->alive, 0);
  }
}

TEST(VirtualCameraThread, ALateCameraIsReportedAndRemovedOnceItComes) {
  Fixture f;
  // Set without the lock, as no other thread knows the record yet.
  f.record->gate_open = false;
  StreamState state;
  // The start is held at the gate, so the limit passes whatever the machine's speed.
  start_virtual_camera(state, f.set_switches(), f.deps(20ms));
  EXPECT_EQ(state.vcam_error.get(), std::string(kCameraStartTimeout));
  EXPECT_EQ(state.vcam_handle.get(), nullptr);

  f.record->open_gate();
  // Nobody holds a handle for this camera, so the thread itself has to notice that its starter has
  // gone.
  EXPECT_TRUE(f.record->wait_until([&] { return f.record->removed == 1; })) << "the late camera stays";
  EXPECT_EQ(f.record->alive, 0);
  EXPECT_EQ(state.vcam_handle.get(), nullptr);
}

TEST(VirtualCameraThread, TheBackgroundStartLeavesTheCallerFree) {
  Fixture f;
  f.record->gate_open = false;
  auto state = std::make_shared<StreamState>();
  // The long limit keeps the starter from timing out while the gate is closed, which would leave
  // no handle to find below.
  start_virtual_camera_in_background(state, f.set_switches(), f.deps(std::chrono::minutes(10)));
  // The caller is back while the camera is still held at the gate.
  EXPECT_TRUE(f.record->wait_until([&] { return f.record->starts == 1; }));
  // Reading the camera slot does not wait for the start either.
  EXPECT_EQ(state->vcam_handle.get(), nullptr);
  f.record->open_gate();
  EXPECT_TRUE(f.record->wait_until([&] { return f.record->alive == 1; }));
  // The handle is stored once the starter has its answer.
  (void)platform::testing::eventually([&] { return state->vcam_handle.get() != nullptr; });
  ASSERT_NE(state->vcam_handle.get(), nullptr);
  state->vcam_handle.set(nullptr);
  EXPECT_TRUE(f.record->wait_until([&] { return f.record->alive == 0; }));
}

}  // namespace
}  // namespace velkrin::app
