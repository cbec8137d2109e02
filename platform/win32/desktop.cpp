// Top-level windows through the Win32 window functions.
#include <windows.h>

#include "platform/desktop.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

HWND to_hwnd(WindowHandle h) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(h)); }

// Gives an empty string for pid 0 and for a process that cannot be opened or queried, so a missing
// path is no error to the caller.
std::string image_path_of(DWORD pid) {
  if (pid == 0) return {};
  // The limited right is enough for the image name and is granted for more processes, elevated
  // ones among them, than the full query right.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t buffer[1024];
  DWORD size = 1024;
  std::string out;
  // `size` goes in as the buffer's capacity and comes back as the length without the terminating
  // zero.
  if (QueryFullProcessImageNameW(process, 0, buffer, &size)) out = win32::to_utf8(std::wstring_view(buffer, size));
  CloseHandle(process);
  return out;
}

}  // namespace

WindowHandle foreground_window() {
  return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
}

std::optional<WindowFacts> window_facts(WindowHandle window) {
  if (window == 0 || !IsWindow(to_hwnd(window))) return std::nullopt;
  const HWND hwnd = to_hwnd(window);
  WindowFacts facts;
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  facts.process_id = pid;
  facts.image_path = image_path_of(pid);
  wchar_t text[256];
  const int class_len = GetClassNameW(hwnd, text, 256);
  if (class_len > 0) facts.class_name = win32::to_utf8(std::wstring_view(text, static_cast<std::size_t>(class_len)));
  // `text` is reused, the class name being converted already; a title over 255 characters is cut.
  const int title_len = GetWindowTextW(hwnd, text, 256);
  if (title_len > 0) facts.title = win32::to_utf8(std::wstring_view(text, static_cast<std::size_t>(title_len)));
  return facts;
}

bool is_window(WindowHandle window) { return window != 0 && IsWindow(to_hwnd(window)); }

void restore_if_minimized(WindowHandle window) {
  // Only a minimized window is restored: SW_RESTORE would also shrink a maximized one.
  if (window != 0 && IsIconic(to_hwnd(window))) ShowWindow(to_hwnd(window), SW_RESTORE);
}

bool bring_to_front(WindowHandle window) {
  const HWND hwnd = to_hwnd(window);
  const DWORD front_thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  const DWORD this_thread = GetCurrentThreadId();
  if (front_thread != 0 && front_thread != this_thread) {
    // Windows may refuse a foreground change from a background thread; sharing the front thread's
    // input state helps it through.
    const bool attached = AttachThreadInput(this_thread, front_thread, TRUE) != 0;
    const bool switched = SetForegroundWindow(hwnd) != 0;
    // Detached whether or not the switch worked, else the two threads would go on sharing input
    // state.
    if (attached) AttachThreadInput(this_thread, front_thread, FALSE);
    return switched;
  }
  return SetForegroundWindow(hwnd) != 0;
}

}  // namespace velkrin::platform
