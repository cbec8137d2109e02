// Synthesized input through SendInput, and the local watch: a thread that
// owns a low-level mouse hook, the Ctrl+Alt+Esc hot key and a message loop.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/input.h"
#include "platform/testing/input_feed.h"
#include "platform/thread_name.h"

namespace velkrin::platform {

namespace {

constexpr int kHotKeyId = 0x5D01;
// Bounds both the wait for the thread to start and the wait for it to end, so a failed start can
// take about four seconds.
constexpr auto kStartWait = std::chrono::seconds(2);

// INPUT holds a union, so only the member that matches the type is filled.
INPUT to_native(const InputRecord& r) {
  INPUT in{};
  if (r.kind == InputRecord::Kind::mouse) {
    in.type = INPUT_MOUSE;
    in.mi.dx = r.dx;
    in.mi.dy = r.dy;
    in.mi.mouseData = static_cast<DWORD>(r.mouse_data);
    in.mi.dwFlags = r.flags;
    in.mi.time = r.time;
    in.mi.dwExtraInfo = static_cast<ULONG_PTR>(r.extra);
  } else {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = r.vk;
    in.ki.wScan = r.scan;
    in.ki.dwFlags = r.flags;
    in.ki.time = r.time;
    in.ki.dwExtraInfo = static_cast<ULONG_PTR>(r.extra);
  }
  return in;
}

class SystemInput final : public InputDevice {
 public:
  // The whole batch goes into one SendInput call, so other input cannot slip between its events.
  // False means fewer events were inserted than asked; the first ones may already have taken
  // effect.
  bool send(std::span<const InputRecord> batch) override {
    if (batch.empty()) return true;
    std::vector<INPUT> native;
    native.reserve(batch.size());
    for (const auto& r : batch) native.push_back(to_native(r));
    return SendInput(static_cast<UINT>(native.size()), native.data(), sizeof(INPUT)) == native.size();
  }
  std::optional<ScreenPoint> cursor() override {
    POINT p{};
    if (!GetCursorPos(&p)) return std::nullopt;
    return ScreenPoint{p.x, p.y};
  }
  // The origin can be negative, when a monitor lies left of or above the primary one.
  VirtualScreen virtual_screen() override {
    return VirtualScreen{GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
                         GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
  // Returns false only when the input desktop can be opened, its name read and that name is
  // "default" in any letter case. Each failure on the way counts as true: "Default" gives false,
  // "Winlogon" gives true on its length alone.
  bool is_secure_desktop() override {
    HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desk == nullptr) return true;
    wchar_t name[64] = {};
    DWORD needed = 0;
    const BOOL ok = GetUserObjectInformationW(desk, UOI_NAME, name, sizeof(name), &needed);
    CloseDesktop(desk);
    if (!ok) return true;
    std::wstring text(name, 64);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    if (text.size() != 7) return true;
    static constexpr wchar_t kDefault[] = L"default";
    for (std::size_t i = 0; i < 7; ++i) {
      wchar_t c = text[i];
      // Folds ASCII letters only, so the result does not depend on the locale.
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      if (c != kDefault[i]) return true;
    }
    return false;
  }
  bool injects() const override { return true; }
};

// The hook runs without a context argument: the running watch's listener
// sits here.
std::mutex g_hook_mutex;
std::shared_ptr<LocalWatchEvents> g_hook_events;  // guarded by g_hook_mutex

// Runs on the watch thread, from inside its message loop. The mouse event waits for it to return,
// so the listener should be quick.
LRESULT CALLBACK guard_mouse_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code >= 0 && wparam == WM_MOUSEMOVE) {
    const auto* info = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
    std::shared_ptr<LocalWatchEvents> events;
    {
      std::lock_guard lock(g_hook_mutex);
      // Copying the pointer keeps the listener alive during the call and lets the call run without
      // the mutex held.
      events = g_hook_events;
    }
    if (events && events->mouse_move) {
      // The flag tells moves made by software, such as those from SendInput, from moves of the
      // real mouse.
      events->mouse_move(ScreenPoint{info->pt.x, info->pt.y}, (info->flags & LLMHF_INJECTED) != 0);
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Shared by the owner and the watch thread through a shared_ptr, so a thread that was detached can
// still write to it after its HookWatch is gone.
struct Startup {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;        // guarded by mutex
  bool ended = false;       // guarded by mutex: the thread has left its loop
  bool cancelled = false;   // guarded by mutex: the owner gave up before it was ready
  DWORD thread_id = 0;      // guarded by mutex
  bool hot_key = false;     // guarded by mutex: RegisterHotKey succeeded
  std::string error;        // guarded by mutex
};

class HookWatch final : public LocalWatch {
 public:
  HookWatch(std::thread thread, std::shared_ptr<Startup> startup)
      : thread_(std::move(thread)), startup_(std::move(startup)) {}
  bool has_hot_key() const override {
    std::lock_guard lock(startup_->mutex);
    return startup_->hot_key;
  }
  // If the thread has published its id, WM_QUIT ends its loop. If not, the id is still 0 and the
  // post reaches nobody, but the thread will find cancelled set and skip the loop. Destroying the
  // watch from one of its own callbacks would use up the whole wait, as the thread cannot end
  // meanwhile.
  ~HookWatch() override {
    DWORD id = 0;
    {
      std::lock_guard lock(startup_->mutex);
      startup_->cancelled = true;
      id = startup_->thread_id;
    }
    (void)PostThreadMessageW(id, WM_QUIT, 0, 0);
    // Bounded: a thread that does not end in time is left to end alone, so a
    // stop never hangs its caller.
    std::unique_lock lock(startup_->mutex);
    if (startup_->cv.wait_for(lock, kStartWait, [&] { return startup_->ended; })) {
      lock.unlock();
      thread_.join();
    } else {
      lock.unlock();
      thread_.detach();
    }
  }

 private:
  std::thread thread_;
  std::shared_ptr<Startup> startup_;
};

void watch_main(std::shared_ptr<Startup> startup, std::shared_ptr<LocalWatchEvents> events) {
  set_current_thread_name("velkrin-remote-guard");
  MSG msg;
  (void)PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  // The hook and the hot key belong to the thread that sets them: both are served by the loop
  // below and must be removed on this same thread.
  HHOOK hook = SetWindowsHookExW(WH_MOUSE_LL, guard_mouse_hook, nullptr, 0);
  const BOOL hot = RegisterHotKey(nullptr, kHotKeyId, MOD_CONTROL | MOD_ALT | MOD_NOREPEAT, VK_ESCAPE);
  // A hot key another program holds is left to it: the mouse alone still
  // takes over.
  std::string error;
  if (hook == nullptr) error = "the mouse hook could not be set";
  {
    std::lock_guard lock(startup->mutex);
    startup->done = true;
    // Published only after PeekMessageW has created the thread's message queue; a WM_QUIT posted
    // earlier would be lost.
    startup->thread_id = GetCurrentThreadId();
    startup->hot_key = hot != FALSE;
    startup->error = error;
    // Changes the local copy only, to skip the loop; the owner has already stopped waiting for a
    // start.
    if (startup->cancelled) error = "cancelled";
  }
  startup->cv.notify_all();
  if (error.empty()) {
    // Ends on WM_QUIT (0) and on an error (-1) alike. The hot key arrives as a thread message
    // without a window, so nothing needs dispatching.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_HOTKEY && msg.wParam == static_cast<WPARAM>(kHotKeyId) && events->hot_key) {
        events->hot_key();
      }
    }
  }
  if (hot) (void)UnregisterHotKey(nullptr, kHotKeyId);
  if (hook != nullptr) (void)UnhookWindowsHookEx(hook);
  {
    std::lock_guard lock(g_hook_mutex);
    // A later start_local_watch may have installed its own listener by now; that one must stay.
    if (g_hook_events == events) g_hook_events.reset();
  }
  {
    std::lock_guard lock(startup->mutex);
    // Set last, once the hook and hot key are gone, so the join in ~HookWatch has almost nothing
    // left to wait for.
    startup->ended = true;
  }
  startup->cv.notify_all();
}

}  // namespace

std::shared_ptr<InputDevice> system_input() {
  static const auto device = std::make_shared<SystemInput>();
  return device;
}

std::expected<std::unique_ptr<LocalWatch>, std::string> start_local_watch(LocalWatchEvents events) {
  auto shared = std::make_shared<LocalWatchEvents>(std::move(events));
  {
    std::lock_guard lock(g_hook_mutex);
    // Set before the thread exists, so the first hook call already finds its listener. It replaces
    // the listener of a watch still running.
    g_hook_events = shared;
  }
  auto startup = std::make_shared<Startup>();
  std::thread thread;
  try {
    thread = std::thread(watch_main, startup, shared);
  } catch (const std::system_error&) {
    std::lock_guard lock(g_hook_mutex);
    if (g_hook_events == shared) g_hook_events.reset();
    return std::unexpected(std::string("the guard thread could not be started"));
  }
  std::unique_lock lock(startup->mutex);
  // The predicate covers a thread that finished starting before this wait began.
  const bool ready = startup->cv.wait_for(lock, kStartWait, [&] { return startup->done; });
  const std::string error = ready ? startup->error : std::string("the guard did not start in time");
  // Must come before the watch is destroyed: ~HookWatch locks the same mutex and would deadlock
  // here.
  lock.unlock();
  // Wrapped even after a failed start, because destroying a joinable std::thread directly would
  // terminate the program.
  auto watch = std::make_unique<HookWatch>(std::move(thread), startup);
  if (!error.empty()) {
    watch.reset();  // ends the thread (bounded)
    return std::unexpected(error);
  }
  return watch;
}

namespace testing {

// Nothing can be simulated through these here: each does nothing and returns false.
bool feed_mouse_move(ScreenPoint, bool) { return false; }
bool feed_hot_key() { return false; }
bool fail_next_watch_start() { return false; }
bool hold_hot_key_elsewhere(bool) { return false; }

}  // namespace testing

}  // namespace velkrin::platform
