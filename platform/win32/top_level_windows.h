#pragma once
// The desktop's top-level windows chosen by their process and class: the one
// walk of EnumWindows that the shell code and its tests share.
#include <windows.h>

#include <functional>
#include <string_view>
#include <vector>

namespace velkrin::platform::win32 {

struct TopLevelWindow {
  HWND hwnd;
  DWORD process;
  std::wstring_view window_class;
};

// The top-level windows for which keep(window) is true, nearest the front
// first; with first_only, at most the first of them.
inline std::vector<HWND> top_level_windows(const std::function<bool(const TopLevelWindow&)>& keep,
                                           bool first_only = false) {
  struct Search {
    const std::function<bool(const TopLevelWindow&)>* keep;
    bool first_only;
    std::vector<HWND> found;
  } search{&keep, first_only, {}};
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD process = 0;
        GetWindowThreadProcessId(hwnd, &process);
        wchar_t cls[256] = {};
        const int length = GetClassNameW(hwnd, cls, 256);
        if (!(*s->keep)(TopLevelWindow{hwnd, process, std::wstring_view(cls, length > 0 ? length : 0)})) return TRUE;
        s->found.push_back(hwnd);
        return s->first_only ? FALSE : TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The first of them, or none.
inline HWND first_top_level_window(const std::function<bool(const TopLevelWindow&)>& keep) {
  const auto found = top_level_windows(keep, true);
  return found.empty() ? nullptr : found.front();
}

}  // namespace velkrin::platform::win32
