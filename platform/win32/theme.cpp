// The taskbar theme from the user's Personalize settings, the system DPI, and
// a hidden top-level window that hears WM_SETTINGCHANGE.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/testing/theme_model.h"
#include "platform/theme.h"
#include "platform/win32/text.h"
#include "platform/win32/top_level_windows.h"

namespace velkrin::platform {

namespace {

constexpr wchar_t kWatcherClass[] = L"VelkrinTaskbarThemeWatcher";

// The handler of this thread's watcher window (one per thread).
thread_local const std::function<void(std::string_view)>* t_on_change = nullptr;

LRESULT CALLBACK watcher_wndproc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SETTINGCHANGE && lparam != 0 && t_on_change != nullptr && *t_on_change) {
    const auto* text = reinterpret_cast<const wchar_t*>(lparam);
    (*t_on_change)(win32::to_utf8(text));
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

TaskbarTheme taskbar_theme() {
  DWORD value = 0;
  DWORD size = sizeof value;
  const LSTATUS read = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                    L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return read == ERROR_SUCCESS && value != 0 ? TaskbarTheme::light : TaskbarTheme::dark;
}

std::uint32_t system_dpi() {
  // GetDpiForSystem exists from Windows 10 1607 on; looked up so that an
  // older system still starts.
  using GetDpiForSystemFn = UINT(WINAPI*)();
  static const auto get = reinterpret_cast<GetDpiForSystemFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  if (get != nullptr) return get();
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return 96;
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<std::uint32_t>(dpi) : 96;
}

std::expected<void, std::string> watch_setting_changes(const std::function<void(std::string_view)>& on_change) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  if (module == nullptr) return std::unexpected("GetModuleHandleW failed");
  WNDCLASSW wc{};
  wc.lpfnWndProc = watcher_wndproc;
  wc.hInstance = module;
  wc.lpszClassName = kWatcherClass;
  if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected("RegisterClassW failed");
  }
  t_on_change = &on_change;
  // A top-level window (not message-only): only those hear broadcasts.
  HWND window = CreateWindowExW(0, kWatcherClass, L"Velkrin theme", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (window == nullptr) {
    const DWORD err = GetLastError();
    t_on_change = nullptr;
    return std::unexpected("CreateWindowExW failed: " + std::to_string(err));
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyWindow(window);
  t_on_change = nullptr;
  return {};
}

namespace testing {

namespace {

// This process's watcher windows.
std::vector<HWND> own_watchers() {
  return win32::top_level_windows([](const win32::TopLevelWindow& w) {
    return w.process == GetCurrentProcessId() && w.window_class == kWatcherClass;
  });
}

}  // namespace

// The real system: its theme setting and this process's watchers.
bool theme_model_available() { return false; }
bool theme_drivable() { return true; }
bool dpi_drivable() { return false; }

void set_taskbar_theme(TaskbarTheme theme) {
  const DWORD light = theme == TaskbarTheme::light ? 1 : 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                  L"SystemUsesLightTheme", REG_DWORD, &light, sizeof light);
}

void set_system_dpi(std::uint32_t) {}

void announce_setting_change(std::string_view setting) {
  const std::wstring text = win32::to_utf16(setting);
  // Sent, not broadcast: each watcher has handled it when this returns, and
  // no other program hears a test's announcement.
  for (HWND watcher : own_watchers()) {
    SendMessageW(watcher, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(text.c_str()));
  }
}

void end_setting_watchers() {
  for (HWND watcher : own_watchers()) PostThreadMessageW(GetWindowThreadProcessId(watcher, nullptr), WM_QUIT, 0, 0);
}

int running_setting_watchers() { return static_cast<int>(own_watchers().size()); }

}  // namespace testing

}  // namespace velkrin::platform
