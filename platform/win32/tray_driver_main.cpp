// A test's hand on the running program's tray icon: right-clicks it through
// the icon's callback message (as the notification area does), prints the
// menu that opens (one line per entry: its text, then " [disabled]" for an
// entry that cannot be chosen; "-" for a separator) and chooses the entry
// whose text is given with the keyboard, as a user would.
//
//   velkrin_tray_driver.exe ENTRY_TEXT [FROM_END]
//
// Wine keeps a menu inside the process that made it: there no entry can be
// read from here, nothing is printed, and the entry FROM_END places from the
// end (1: the last) is chosen when given.
// Exit status: 0 chosen, 1 no such entry, 2 no program or no menu in 60 s.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The program's icon message and its first icon's number.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kFirstIcon = 1;

struct Entry {
  std::wstring text;
  bool enabled = true;
  bool separator = false;
};

// The icon window of the program velkrin.exe (test programs make windows
// of the same class).
HWND program_shell_window() {
  HWND window = nullptr;
  while ((window = FindWindowExW(nullptr, window, L"VelkrinShell", nullptr)) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    const bool named = QueryFullProcessImageNameW(process, 0, image, &size) != FALSE;
    CloseHandle(process);
    const std::wstring path(image, named ? size : 0);
    if (path.size() >= 12 && _wcsicmp(path.c_str() + path.size() - 12, L"\\velkrin.exe") == 0) return window;
  }
  return nullptr;
}

HWND popup_menu_of(DWORD pid) {
  HWND menu = nullptr;
  while ((menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(menu, &owner);
    if (owner == pid && IsWindowVisible(menu)) return menu;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: velkrin_tray_driver ENTRY_TEXT [FROM_END]\n");
    return 2;
  }
  const int from_end = argc == 3 ? std::atoi(argv[2]) : 0;
  // The entries' texts the tests name are plain ASCII.
  const std::wstring wanted(argv[1], argv[1] + std::string(argv[1]).size());
  HWND popup = nullptr;
  for (int attempt = 0; attempt < 60 && popup == nullptr; ++attempt) {
    HWND shell = program_shell_window();
    if (shell != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(shell, &pid);
      // The icon may not be made yet: the click goes unanswered until it is.
      // The menu's message in the form the program asks the notification
      // area for: the event and the icon's number in lParam, the icon's
      // place in wParam.
      PostMessageW(shell, kTrayMessage, MAKEWPARAM(300, 300), MAKELPARAM(WM_CONTEXTMENU, kFirstIcon));
      for (int i = 0; i < 20 && popup == nullptr; ++i) {
        Sleep(50);
        popup = popup_menu_of(pid);
      }
    }
    if (popup == nullptr) Sleep(1000);
  }
  if (popup == nullptr) {
    std::fprintf(stderr, "no tray menu opened\n");
    return 2;
  }
  HMENU menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  if (GetMenuItemCount(menu) < 0) {
    std::fprintf(stderr, "the menu cannot be read from another process\n");
    if (from_end <= 0) {
      PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
      return 1;
    }
    for (int i = 0; i < from_end; ++i) PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
    return 0;
  }
  std::vector<Entry> entries;
  for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    const bool separator = (state & MF_SEPARATOR) != 0;
    entries.push_back({text, separator || (state & (MF_GRAYED | MF_DISABLED)) == 0, separator});
    if (separator) std::printf("-\n");
    else std::printf("%ls%s\n", text, entries.back().enabled ? "" : " [disabled]");
  }
  std::fflush(stdout);
  // Up from no selection reaches the last entry first; separators are
  // passed over.
  int ups = 0;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->separator) continue;
    ++ups;
    const std::wstring shown = it->text.substr(0, it->text.find(L'\t'));
    if (shown == wanted) {
      for (int i = 0; i < ups; ++i) PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
      PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
      return 0;
    }
  }
  PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  std::fprintf(stderr, "no entry \"%ls\"\n", wanted.c_str());
  return 1;
}
