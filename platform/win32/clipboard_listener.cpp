#include "platform/win32/clipboard_listener.h"

#include <system_error>

#include "platform/thread_name.h"
#include "platform/win32/error.h"

namespace velkrin::platform::win32 {

namespace {
constexpr wchar_t kListenerClass[] = L"VelkrinClipboardListener";

std::string listener_failure(const char* what, DWORD error) { return std::string(what) + ": " + system_message(error); }
}  // namespace

std::expected<std::unique_ptr<ClipboardListener>, std::string> ClipboardListener::create() {
  std::unique_ptr<ClipboardListener> listener(new ClipboardListener());
  std::promise<std::string> ready;
  auto failure = ready.get_future();
  try {
    listener->thread_ = std::thread([self = listener.get(), &ready] { self->run(ready); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the clipboard listener thread could not be started: ") + e.what());
  }
  if (auto text = failure.get(); !text.empty()) {
    listener->thread_.join();  // it has ended: it reports a failure on its way out
    return std::unexpected(std::move(text));
  }
  return listener;
}

ClipboardListener::~ClipboardListener() {
  if (!thread_.joinable()) return;
  closing_ = true;
  // Sent, not posted: a sent message reaches the window even when its queue
  // is full, and the window is gone once the call returns.
  SendMessageW(window_, WM_CLOSE, 0, 0);
  thread_.join();
}

void ClipboardListener::run(std::promise<std::string>& ready) {
  set_current_thread_name("velkrin-clipboard");
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = &ClipboardListener::window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kListenerClass;
  if (RegisterClassW(&wc) == 0) {
    // A listener made before this one registered it already.
    if (const DWORD error = GetLastError(); error != ERROR_CLASS_ALREADY_EXISTS) {
      ready.set_value(listener_failure("the clipboard listener class could not be registered", error));
      return;
    }
  }
  const HWND window = CreateWindowExW(0, kListenerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (window == nullptr) {
    ready.set_value(listener_failure("the clipboard listener window could not be made", GetLastError()));
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  if (!AddClipboardFormatListener(window)) {
    const DWORD error = GetLastError();
    DestroyWindow(window);
    ready.set_value(listener_failure("the clipboard listener was refused", error));
    return;
  }
  window_ = window;
  ready.set_value({});  // the creator's promise is gone from here on
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

LRESULT CALLBACK ClipboardListener::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<ClipboardListener*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_CLIPBOARDUPDATE:
      if (self != nullptr) self->changed();
      return 0;
    case WM_CLOSE:
      if (self != nullptr && self->closing_) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      RemoveClipboardFormatListener(window);
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void ClipboardListener::changed() {
  // Taken so that a waiter between its look at the number and its sleep
  // cannot miss this news.
  std::lock_guard lock(mu_);
  change_.notify_all();
}

std::uint32_t ClipboardListener::wait_for_change(std::uint32_t seen, std::chrono::milliseconds at_most,
                                                 std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiters_;
  // The system moves the number before it tells the listener, so a change
  // is either seen at a look or wakes the sleep that follows it.
  change_.wait_for(lock, stop, at_most, [&] { return GetClipboardSequenceNumber() != seen; });
  --waiters_;
  return GetClipboardSequenceNumber();
}

int ClipboardListener::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace velkrin::platform::win32
