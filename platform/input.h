#pragma once
// Synthesized input and the watch on local input, for remote control.
//
// The injector takes batches of records shaped exactly as the system's input
// call takes them: one batch reaches the input stream uninterrupted. The
// stand-in touches nothing: it keeps every batch in a recording model (with a
// monotonic stamp) that tests and the program's test mode read, and says so
// through injects() == false.
//
// The local watch reports the local mouse's moves (with the flag the system
// sets on injected ones) and the Ctrl+Alt+Esc hot key. Its stand-in reports
// only what a test feeds it (platform/testing/input_feed.h).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkrin::platform {

// The marker every record carries in its extra-information field ("VELK").
inline constexpr std::uint64_t kInputMarker = 0x56454C4B;

// Mouse flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// Keyboard flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;

// One input record. Mouse records use dx, dy, mouse_data; keyboard records
// use vk and scan (a UTF-16 unit when kKeyUnicode is set).
struct InputRecord {
  enum class Kind : std::uint8_t { mouse, keyboard };
  Kind kind = Kind::mouse;
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t time = 0;
  std::uint64_t extra = kInputMarker;
  bool operator==(const InputRecord&) const = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// The virtual desktop (all monitors) in physical pixels.
struct VirtualScreen {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualScreen&) const = default;
};

// What the system's input offers. Every operation may be called from any
// thread, from several at once; none reports a failure other than as said.
class InputDevice {
 public:
  virtual ~InputDevice() = default;
  // Sends one batch as one uninterrupted call; an empty batch sends nothing.
  // False when the system did not take every record (input blocked, or a
  // window of a higher integrity level in front); most callers ignore it.
  virtual bool send(std::span<const InputRecord> batch) = 0;
  // The pointer's position; nullopt when it cannot be read.
  virtual std::optional<ScreenPoint> cursor() = 0;
  virtual VirtualScreen virtual_screen() = 0;
  // True when the input desktop is a secure one (logon, elevation) or
  // cannot be told: input must not be sent now.
  virtual bool is_secure_desktop() = 0;
  // Whether send really reaches the system's input.
  virtual bool injects() const = 0;
};

// The system's input: the real one on Windows, the recording model elsewhere.
// The same object for the whole process.
std::shared_ptr<InputDevice> system_input();

// A batch kept by a recording device.
struct RecordedBatch {
  std::uint64_t stamp_ns = 0;  // monotonic
  std::vector<InputRecord> records;
};

// A device that keeps every batch and reports a configurable desktop, for
// the stand-in and for test hosts. Thread-safe; portable code.
class RecordingInput final : public InputDevice {
 public:
  explicit RecordingInput(bool injects) : injects_(injects) {}
  bool send(std::span<const InputRecord> batch) override;
  std::optional<ScreenPoint> cursor() override;
  VirtualScreen virtual_screen() override;
  bool is_secure_desktop() override;
  bool injects() const override { return injects_; }

  // Test controls.
  void set_cursor(std::optional<ScreenPoint> p);
  void set_screen(VirtualScreen s);
  void set_secure(bool secure);
  // While blocked, send keeps nothing and answers false.
  void set_blocked(bool blocked);
  // Called, outside the lock, with each batch after it is kept.
  void on_batch(std::function<void(const RecordedBatch&)> listener);
  std::vector<RecordedBatch> batches() const;
  void clear();

 private:
  const bool injects_;
  mutable std::mutex mutex_;
  std::vector<RecordedBatch> batches_;                  // guarded by mutex_
  std::optional<ScreenPoint> cursor_{ScreenPoint{0, 0}};  // guarded by mutex_
  VirtualScreen screen_{0, 0, 1920, 1080};              // guarded by mutex_
  bool secure_ = false;                                 // guarded by mutex_
  bool blocked_ = false;                                // guarded by mutex_
  std::shared_ptr<const std::function<void(const RecordedBatch&)>> listener_;  // guarded by mutex_
};

// A batch as one JSON line: {"t":stamp_ns,"records":[{...},...]}.
std::string recorded_batch_json(const RecordedBatch& batch);

// ---- The local watch --------------------------------------------------------

struct LocalWatchEvents {
  // Every local mouse move, with the system's injected flag. Called on the
  // watch's thread; must return at once.
  std::function<void(ScreenPoint point, bool injected)> mouse_move;
  // Ctrl+Alt+Esc (no repeat while held). Called on the watch's thread.
  std::function<void()> hot_key;
};

// A running watch: a thread that owns the mouse hook and the hot key. Ends
// (unhooks, unregisters, joins its thread) when destroyed.
class LocalWatch {
 public:
  virtual ~LocalWatch() = default;
  // False when another program holds the hot key: the watch runs on the
  // mouse alone. Any thread.
  virtual bool has_hot_key() const = 0;
};

// Starts a watch and waits until its thread has set up (at most 2 s). Fails
// with a text when the thread or the hook cannot be had, or it is not ready
// in time; a failed start leaves nothing running. A hot key another program
// holds is no failure (see has_hot_key). Any thread.
std::expected<std::unique_ptr<LocalWatch>, std::string> start_local_watch(LocalWatchEvents events);

}  // namespace velkrin::platform
