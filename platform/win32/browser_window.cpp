// The pages open in a Chromium-based browser's application mode (a window of
// their own, no tabs or address bar): the browser VELKRIN_BROWSER names,
// else Microsoft Edge, which every supported Windows carries; failing both,
// the user's default browser shows them in an ordinary window.
#include "platform/browser_window.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/folders.h"
#include "platform/win32/text.h"
#include "platform/win32/top_level_windows.h"

namespace velkrin::platform {

namespace {

// A variable's value; nullopt when it is not set (set but empty is "").
std::optional<std::wstring> environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  SetLastError(ERROR_SUCCESS);
  const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(n < value.size() ? n : 0);
  return value;
}

// The app-mode browsers started, for telling their windows from others';
// the oldest go beyond a few (a later start hands over to a running one).
constexpr std::size_t kBrowsersKept = 8;
std::mutex g_browsers_mu;
std::vector<HANDLE> g_browsers;  // process handles; guarded by g_browsers_mu

void remember_browser(HANDLE process) {
  std::lock_guard lock(g_browsers_mu);
  // Ended ones are of no use: their windows are gone.
  std::erase_if(g_browsers, [](HANDLE h) {
    if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return false;
    CloseHandle(h);
    return true;
  });
  if (g_browsers.size() >= kBrowsersKept) {
    CloseHandle(g_browsers.front());
    g_browsers.erase(g_browsers.begin());
  }
  g_browsers.push_back(process);
}

// keep_process: remember the started program as one showing our pages.
bool shell_execute(const std::wstring& file, const std::wstring& parameters, bool keep_process = false) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  // NOASYNC: this thread may end right after; NO_UI: no error boxes.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (keep_process ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool started = ShellExecuteExW(&info) != FALSE;
  if (started && info.hProcess != nullptr) remember_browser(info.hProcess);
  return started;
}

}  // namespace

bool open_app_window(std::string_view url) {
  // Only the program's own loopback pages: the text goes onto a command line.
  if (!url.starts_with("http://127.0.0.1:") || url.find_first_of("\" \t\r\n") != std::string_view::npos) {
    return false;
  }
  const std::wstring wide_url = win32::to_utf16(url);
  // ShellExecute may hand over to shell extensions, which need COM here.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  // A profile of its own keeps the window apart from the user's browsing.
  std::wstring parameters = L"--app=\"" + wide_url + L"\" --no-first-run --no-default-browser-check";
  if (const auto data = data_folder()) {
    parameters += L" --user-data-dir=\"" + (*data / "app-window").wstring() + L"\"";
  }
  const auto chosen = environment(L"VELKRIN_BROWSER");
  // Set but empty: no browser; the caller prints the address.
  if (chosen && chosen->empty()) {
    if (SUCCEEDED(com)) CoUninitialize();
    return false;
  }
  bool opened = chosen && shell_execute(*chosen, parameters, true);
  // "msedge.exe" is found through the system's App Paths registration.
  if (!opened) opened = shell_execute(L"msedge.exe", parameters, true);
  if (!opened) opened = shell_execute(wide_url, L"");

  if (SUCCEEDED(com)) CoUninitialize();
  return opened;
}

namespace {

bool own_browser_process(DWORD pid) {  // under g_browsers_mu
  for (HANDLE h : g_browsers) {
    // A handle held keeps the number from going to another process.
    if (GetProcessId(h) == pid && WaitForSingleObject(h, 0) == WAIT_TIMEOUT) return true;
  }
  return false;
}

}  // namespace

bool is_own_page_window(std::uint64_t window) {
  DWORD pid = 0;
  if (window == 0 || GetWindowThreadProcessId(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)), &pid) == 0) {
    return false;
  }
  std::lock_guard lock(g_browsers_mu);
  return own_browser_process(pid);
}

std::uint64_t own_page_window() {
  std::vector<DWORD> pids;
  {
    std::lock_guard lock(g_browsers_mu);
    for (HANDLE h : g_browsers) {
      if (WaitForSingleObject(h, 0) == WAIT_TIMEOUT) pids.push_back(GetProcessId(h));
    }
  }
  if (pids.empty()) return 0;
  // Top-level windows come nearest the front first. A page window is shown
  // (minimised counts), owned by no other window and no tool window: the
  // browser's hidden helpers and pop-ups are none of these.
  const HWND found = win32::first_top_level_window([&](const win32::TopLevelWindow& w) {
    if (std::find(pids.begin(), pids.end(), w.process) == pids.end()) return false;
    if (!IsWindowVisible(w.hwnd) || GetWindow(w.hwnd, GW_OWNER) != nullptr) return false;
    return (GetWindowLongPtrW(w.hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) == 0;
  });
  return reinterpret_cast<std::uintptr_t>(found);
}

bool bring_page_window_forward() {
  const std::uint64_t window = own_page_window();
  if (window == 0) return false;
  restore_if_minimized(window);
  return bring_to_front(window);
}

}  // namespace velkrin::platform
