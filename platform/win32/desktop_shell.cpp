// The notification-area icon, its menu and balloons, the hot keys and the
// session's end live on one hidden top-level window owned by the thread
// "velkrin-shell" (top-level, not message-only: only top-level windows hear
// "TaskbarCreated" and the session-end messages). Calls from other threads
// that the system ties to the window's thread (hot keys) are sent to it.
#include "platform/desktop_shell.h"

#include <windows.h>
#include <windowsx.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/app_icon.h"
#include "platform/browser_window.h"
#include "platform/program_path.h"
#include "platform/theme.h"
#include "platform/thread_name.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/console_owner.h"
#include "platform/win32/plain_toast.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

constexpr wchar_t kWindowClass[] = L"VelkrinShell";
constexpr UINT kTrayMessage = WM_APP + 1;
// Wakes the window's thread for the calls queued for it; carries nothing.
constexpr UINT kRunMessage = WM_APP + 2;
// Ends the window when the desktop goes (WM_CLOSE is someone asking the
// program to quit).
constexpr UINT kEndMessage = WM_APP + 3;
// Closes the file dialog of the closer window's thread.
constexpr UINT kCloseDialogMessage = WM_APP + 4;
constexpr wchar_t kDialogCloserClass[] = L"VelkrinDialogCloser";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Task Manager's Startup tab keeps its "Disabled" here, by the Run value's
// name: 12 bytes, the first odd when disabled (the rest the time it was).
constexpr wchar_t kStartupApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// Windows gives WM_ENDSESSION about five seconds before it ends the program
// anyway; the quit keeps within that.
constexpr std::chrono::milliseconds kSessionEndAllowed{4500};
// A closed console ends the program after five seconds too.

ShellError shell_error(ShellErrorKind kind, std::string message) { return ShellError{kind, std::move(message)}; }

// Copies text into a fixed system field of n units with its terminating
// zero, cut at a character boundary.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = win32::to_utf16(text);
  if (wide.size() > N - 1) {
    wide.resize(N - 1);
    if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
  }
  std::fill(std::begin(field), std::end(field), L'\0');
  std::copy(wide.begin(), wide.end(), field);
}

// An icon from RGBA rows; nullptr when the system refuses it.
HICON icon_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // The mask is all zeros: the colour image's alpha decides. Its rows are
  // whole 16-bit words.
  const std::vector<std::uint8_t> clear(std::size_t{(image.width + 15) / 16 * 2} * image.height, 0);
  HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, clear.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

// The program's icon at side (16: the notification area's size at 100 %),
// scaled to the system's DPI: the image of that size in the icon file, not
// a small one stretched.
HICON program_icon(int side = 16) {
  const int px = MulDiv(side, static_cast<int>(system_dpi()), 96);
  return static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON, px, px, LR_DEFAULTCOLOR));
}

struct HotKeyCode {
  UINT modifiers = 0;
  UINT key = 0;
};

// "Ctrl+Shift+V": modifiers and one letter, digit or function key.
std::optional<HotKeyCode> parse_accelerator(std::string_view accelerator) {
  HotKeyCode code;
  while (!accelerator.empty()) {
    const auto plus = accelerator.find('+');
    const std::string_view part = accelerator.substr(0, plus);
    accelerator = plus == std::string_view::npos ? std::string_view() : accelerator.substr(plus + 1);
    if (code.key != 0) return std::nullopt;  // the key comes last
    if (part == "Ctrl" || part == "Control") code.modifiers |= MOD_CONTROL;
    else if (part == "Alt") code.modifiers |= MOD_ALT;
    else if (part == "Shift") code.modifiers |= MOD_SHIFT;
    else if (part == "Super" || part == "Win") code.modifiers |= MOD_WIN;
    else if (part.size() == 1 && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= '0' && part[0] <= '9')))
      code.key = static_cast<UINT>(part[0]);
    else if (part.size() >= 2 && part.size() <= 3 && part[0] == 'F') {
      int n = 0;
      for (char c : part.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
      }
      if (n < 1 || n > 24) return std::nullopt;
      code.key = static_cast<UINT>(VK_F1 + n - 1);
    } else {
      return std::nullopt;
    }
  }
  if (code.key == 0) return std::nullopt;
  return code;
}

struct TrayIcon {
  UINT uid = 0;
  std::string tooltip;
  HICON icon = nullptr;  // ours when owned
  bool owned = false;
  bool added = false;
  std::uint64_t balloon = 0;  // the balloon shown now; 0 once clicked or gone
};

// A menu text as the system shows it: '&' marks the next letter as the
// entry's key, so the program's own '&' (a phone named "Q&A") is doubled.
std::wstring menu_text(const std::string& text) {
  std::wstring out;
  for (const wchar_t c : win32::to_utf16(text)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// A call handed to the window's thread; its caller waits until it ran or
// the thread ended.
struct WindowCall {
  std::function<void()> fn;
  bool done = false;  // guarded by DesktopWindow::calls_mu_
  bool ran = false;   // guarded by DesktopWindow::calls_mu_
};

// The hidden window and everything its thread works on. The desktop and the
// thread share it: dropping the desktop on the window's own thread (its last
// owner let go inside a callback) only asks the thread to end, and the
// thread lets it go when its loop returns.
class DesktopWindow {
 public:
  explicit DesktopWindow(DesktopCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  ~DesktopWindow() {
    if (balloon_icon_ != nullptr) DestroyIcon(balloon_icon_);
    for (auto& [id, icon] : trays_) {
      if (icon.owned && icon.icon != nullptr) DestroyIcon(icon.icon);
    }
  }

  // Makes the window on the calling thread and serves it until the end.
  void run(std::promise<std::string>& made) {
    set_current_thread_name("velkrin-shell");
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DesktopWindow::wndproc;
    wc.hInstance = module;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      made.set_value("RegisterClassW failed");
      return;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    thread_id_ = GetCurrentThreadId();
    hwnd_ = CreateWindowExW(0, kWindowClass, L"Velkrin", 0, 0, 0, 0, 0, nullptr, nullptr, module, this);
    if (hwnd_ == nullptr) {
      made.set_value("CreateWindowExW failed");
      return;
    }
    made.set_value({});
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // However the loop ended, nothing more is done for the desktop: its
    // icons go, and calls still waiting are answered as not run.
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      for (auto& [id, icon] : trays_) remove_icon(icon);
    }
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    std::deque<std::shared_ptr<WindowCall>> left;
    {
      std::lock_guard lock(calls_mu_);
      loop_ended_ = true;
      left.swap(calls_);
      for (auto& c : left) c->done = true;
    }
    calls_cv_.notify_all();
  }

  // Asks the window's thread to end (any thread; once the desktop is gone).
  void end() {
    ending_ = true;
    std::lock_guard lock(mu_);
    for (auto& [id, icon] : trays_) remove_icon(icon);
    ended_ = true;
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kEndMessage, 0, 0);
  }

  DWORD thread_id() const { return thread_id_; }

  ShellResult<> set_tray(const std::string& id, const std::string& tooltip, const std::optional<Image>& image) {
    std::lock_guard lock(mu_);
    if (ended_) return std::unexpected(shell_error(ShellErrorKind::closed, "the desktop has ended"));
    auto [it, fresh] = trays_.try_emplace(id);
    TrayIcon& icon = it->second;
    if (fresh) icon.uid = next_uid_++;
    icon.tooltip = tooltip;
    HICON made = image ? icon_from_image(*image) : nullptr;
    if (made == nullptr && icon.icon == nullptr) made = program_icon();
    if (made != nullptr) {
      if (icon.owned && icon.icon != nullptr) DestroyIcon(icon.icon);
      icon.icon = made;
      icon.owned = true;
    }
    return show_icon(icon);
  }

  ShellResult<> remove_tray(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(shell_error(ShellErrorKind::not_found, "no tray icon " + id));
    remove_icon(it->second);
    if (it->second.owned && it->second.icon != nullptr) DestroyIcon(it->second.icon);
    trays_.erase(it);
    return {};
  }

  ShellResult<> show_balloon(const std::string& tray_id, const std::string& title, const std::string& text,
                             std::uint64_t balloon_id) {
    // A toast where Windows shows the program's own; its click is the
    // balloon's. The balloon otherwise.
    if (win32::show_plain_toast(title, text, balloon_id, [clicked = callbacks_.balloon_clicked, balloon_id] {
          if (clicked) clicked(balloon_id);
        })) {
      return {};
    }
    std::lock_guard lock(mu_);
    const auto it = trays_.find(tray_id);
    if (it == trays_.end()) return std::unexpected(shell_error(ShellErrorKind::not_found, "no tray icon " + tray_id));
    NOTIFYICONDATAW data = icon_data(it->second);
    data.uFlags = NIF_INFO;
    copy_field(data.szInfoTitle, title);
    copy_field(data.szInfo, text);
    // The program's icon beside the text, large where the system can.
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    data.hBalloonIcon = balloon_icon();
    if (data.hBalloonIcon == nullptr) data.hBalloonIcon = it->second.icon;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      return std::unexpected(shell_error(ShellErrorKind::failed, "the notification area refused the balloon"));
    }
    it->second.balloon = balloon_id;
    return {};
  }

  ShellResult<> register_hotkey(const Shortcut& shortcut) {
    const auto code = parse_accelerator(shortcut.accelerator);
    if (!code) return std::unexpected(shell_error(ShellErrorKind::failed, "cannot register " + shortcut.accelerator));
    ShellResult<> result;
    const bool ran = on_window_thread([&] {
      for (const auto& [id, held] : hotkeys_) {
        if (held == shortcut) {
          result = std::unexpected(shell_error(ShellErrorKind::failed, shortcut.accelerator + " is registered already"));
          return;
        }
      }
      const int id = next_hotkey_;
      if (!RegisterHotKey(hwnd_, id, code->modifiers | MOD_NOREPEAT, code->key)) {
        const DWORD why = GetLastError();
        if (why == ERROR_HOTKEY_ALREADY_REGISTERED) {
          result = std::unexpected(
              shell_error(ShellErrorKind::refused, shortcut.accelerator + " is held by another program"));
        } else {
          result = std::unexpected(shell_error(ShellErrorKind::failed, shortcut.accelerator +
                                                                           " cannot be registered (error " +
                                                                           std::to_string(why) + ")"));
        }
        return;
      }
      ++next_hotkey_;
      hotkeys_.emplace(id, shortcut);
    });
    if (!ran) return std::unexpected(shell_error(ShellErrorKind::closed, "the desktop has ended"));
    return result;
  }

  ShellResult<> unregister_hotkey(const Shortcut& shortcut) {
    ShellResult<> result = std::unexpected(shell_error(ShellErrorKind::not_found, shortcut.accelerator));
    const bool ran = on_window_thread([&] {
      for (auto it = hotkeys_.begin(); it != hotkeys_.end(); ++it) {
        if (it->second == shortcut) {
          UnregisterHotKey(hwnd_, it->first);
          hotkeys_.erase(it);
          result = {};
          return;
        }
      }
    });
    if (!ran) return std::unexpected(shell_error(ShellErrorKind::closed, "the desktop has ended"));
    return result;
  }

 private:
  NOTIFYICONDATAW icon_data(const TrayIcon& icon) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd_;
    data.uID = icon.uid;
    return data;
  }

  // Adds or changes the icon; under mu_.
  ShellResult<> show_icon(TrayIcon& icon) {
    NOTIFYICONDATAW data = icon_data(icon);
    data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_ICON | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon.icon;
    copy_field(data.szTip, icon.tooltip);
    if (icon.added && Shell_NotifyIconW(NIM_MODIFY, &data)) return {};
    // At logon the notification area may answer NIM_ADD late, after its time
    // is up, with the icon added all the same: a change then finds it.
    bool added = false;
    for (int attempt = 0; attempt < kAddAttempts && !added; ++attempt) {
      if (attempt > 0) Sleep(kAddRetryPause);
      if (Shell_NotifyIconW(NIM_ADD, &data)) {
        added = true;
        break;
      }
      const DWORD why = GetLastError();
      added = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
      // Only a time-out is worth another try; a missing taskbar answers at once.
      if (why != ERROR_TIMEOUT) break;
    }
    icon.added = added;
    if (!icon.added) {
      // Kept: the icon is added when the taskbar (re)starts.
      return std::unexpected(shell_error(ShellErrorKind::failed, "the notification area is not there"));
    }
    // The newer callback form: the icon's place comes with every event, so
    // that a menu opened from the keyboard opens at the icon.
    NOTIFYICONDATAW version = icon_data(icon);
    version.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &version);
    return {};
  }

  void remove_icon(TrayIcon& icon) {  // under mu_
    if (!icon.added) return;
    NOTIFYICONDATAW data = icon_data(icon);
    Shell_NotifyIconW(NIM_DELETE, &data);
    icon.added = false;
  }

  HICON balloon_icon() {  // under mu_
    if (balloon_icon_ == nullptr) balloon_icon_ = program_icon(kLargeIconSide);
    return balloon_icon_;
  }

  // Runs fn on the window's thread and waits for it; false when that thread
  // has ended and fn did not run. The message only wakes the thread: what
  // it runs comes from this queue, never from a message's parameters, which
  // any program may send.
  template <typename Fn>
  bool on_window_thread(Fn&& fn) {
    if (GetCurrentThreadId() == thread_id_) {
      fn();
      return true;
    }
    auto call = std::make_shared<WindowCall>();
    call->fn = std::forward<Fn>(fn);
    std::unique_lock lock(calls_mu_);
    if (loop_ended_) return false;
    calls_.push_back(call);
    lock.unlock();
    if (!PostMessageW(hwnd_, kRunMessage, 0, 0)) {
      lock.lock();
      const auto it = std::find(calls_.begin(), calls_.end(), call);
      if (it != calls_.end()) {
        calls_.erase(it);
        return false;
      }
      // Taken by a wake-up meant for another call: it runs all the same.
      lock.unlock();
    }
    lock.lock();
    calls_cv_.wait(lock, [&] { return call->done; });
    return call->ran;
  }

  void run_calls() {
    for (;;) {
      std::shared_ptr<WindowCall> call;
      {
        std::lock_guard lock(calls_mu_);
        if (calls_.empty()) return;
        call = std::move(calls_.front());
        calls_.pop_front();
      }
      call->fn();
      {
        std::lock_guard lock(calls_mu_);
        call->ran = true;
        call->done = true;
      }
      calls_cv_.notify_all();
    }
  }

  static LRESULT CALLBACK wndproc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<DesktopWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (const auto handled = self->handle(message, wparam, lparam)) return *handled;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kRunMessage:
        run_calls();
        return 0;
      case kTrayMessage:
        if (!ending_) tray_message(wparam, lparam);
        return 0;
      case WM_HOTKEY: {
        const auto it = hotkeys_.find(static_cast<int>(wparam));
        if (!ending_ && it != hotkeys_.end() && callbacks_.shortcut_pressed) callbacks_.shortcut_pressed(it->second);
        return 0;
      }
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The session really ends: save and close in order before Windows
        // ends the process.
        if (wparam != FALSE && !ending_ && callbacks_.end_requested) callbacks_.end_requested(kSessionEndAllowed);
        return 0;
      case WM_CLOSE:
        // Someone outside asks the program to close (taskkill without /F,
        // an installer): it quits in order, as from its menu. The window
        // itself goes only with the desktop.
        if (!ending_ && callbacks_.close_requested) callbacks_.close_requested();
        return 0;
      case kEndMessage:
        // Honoured only when the desktop ends: the message is no secret.
        if (ending_) DestroyWindow(hwnd_);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      // Explorer restarted: every icon is added afresh.
      std::lock_guard lock(mu_);
      if (ended_) return 0;
      for (auto& [id, icon] : trays_) {
        icon.added = false;
        (void)show_icon(icon);
      }
      return 0;
    }
    return std::nullopt;
  }

  std::optional<std::string> tray_id_of(UINT uid) {
    std::lock_guard lock(mu_);
    for (const auto& [id, icon] : trays_) {
      if (icon.uid == uid) return id;
    }
    return std::nullopt;
  }

  void tray_message(WPARAM wparam, LPARAM lparam) {
    // The newer form carries the icon's number in the high word and the
    // icon's place in wParam; the classic one the number in wParam and
    // nothing in the high word (numbers start at 1).
    const bool newer = HIWORD(lparam) != 0;
    const UINT uid = newer ? HIWORD(lparam) : static_cast<UINT>(wparam);
    const UINT event = LOWORD(lparam);
    std::optional<POINT> anchor;
    if (newer) anchor = POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
    const auto id = tray_id_of(uid);
    if (!id) return;
    const auto report = [&](TrayIconEvent::Kind kind, MouseButton button, ButtonState state) {
      if (callbacks_.tray_event) callbacks_.tray_event(*id, TrayIconEvent{kind, button, state});
    };
    switch (event) {
      case WM_LBUTTONDOWN: return report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::down);
      case WM_LBUTTONUP: return report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up);
      case WM_LBUTTONDBLCLK: return report(TrayIconEvent::Kind::double_click, MouseButton::left, ButtonState::up);
      // Enter or Space on the icon is its click.
      case NIN_KEYSELECT: return report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up);
      case WM_RBUTTONDOWN: return report(TrayIconEvent::Kind::click, MouseButton::right, ButtonState::down);
      case WM_RBUTTONUP:
        report(TrayIconEvent::Kind::click, MouseButton::right, ButtonState::up);
        // The newer form follows with WM_CONTEXTMENU, which opens the menu.
        if (!newer) open_menu(*id, std::nullopt);
        return;
      case WM_CONTEXTMENU:
        // The mouse's release or the keyboard's menu key: at the icon's place.
        return open_menu(*id, anchor);
      case NIN_BALLOONTIMEOUT:
      case NIN_BALLOONHIDE: {
        std::lock_guard lock(mu_);
        if (const auto it = trays_.find(*id); it != trays_.end()) it->second.balloon = 0;
        return;
      }
      case NIN_BALLOONUSERCLICK: {
        std::uint64_t balloon = 0;
        {
          std::lock_guard lock(mu_);
          if (const auto it = trays_.find(*id); it != trays_.end()) balloon = std::exchange(it->second.balloon, 0);
        }
        // 0: the balloon is no longer known; the click stands for the program.
        if (callbacks_.balloon_clicked) callbacks_.balloon_clicked(balloon);
        return;
      }
      default:
        return;
    }
  }

  void open_menu(const std::string& tray_id, std::optional<POINT> anchor) {
    if (!callbacks_.tray_menu) return;
    const auto menu = callbacks_.tray_menu(tray_id);
    if (!menu || menu->entries.empty()) return;
    HMENU popup = CreatePopupMenu();
    if (popup == nullptr) return;
    for (std::size_t i = 0; i < menu->entries.size(); ++i) {
      const MenuEntry& e = menu->entries[i];
      if (e.separator) {
        AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      std::wstring text = menu_text(e.text);
      if (e.accelerator) text += L"\t" + win32::to_utf16(*e.accelerator);
      AppendMenuW(popup, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), i + 1, text.c_str());
    }
    POINT at{};
    if (anchor) at = *anchor;
    else GetCursorPos(&at);
    // Without the window in front the menu would not close when the user
    // clicks elsewhere.
    SetForegroundWindow(hwnd_);
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenuEx(popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, hwnd_, nullptr));
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(popup);
    if (chosen == 0 || chosen > menu->entries.size()) return;
    const MenuEntry& entry = menu->entries[chosen - 1];
    if (entry.enabled && !entry.separator && callbacks_.menu_chosen) callbacks_.menu_chosen(tray_id, entry.id);
  }

  // At logon the notification area may time out a few times before it
  // answers; each try waits for it.
  static constexpr int kAddAttempts = 3;
  static constexpr DWORD kAddRetryPause = 500;
  static constexpr int kLargeIconSide = 32;

  const DesktopCallbacks callbacks_;
  HWND hwnd_ = nullptr;    // set before start() returns
  DWORD thread_id_ = 0;    // set before start() returns
  UINT taskbar_created_ = 0;
  std::atomic<bool> ending_{false};

  std::mutex mu_;
  std::map<std::string, TrayIcon> trays_;  // guarded by mu_
  UINT next_uid_ = 1;                      // guarded by mu_
  HICON balloon_icon_ = nullptr;           // guarded by mu_
  bool ended_ = false;                     // guarded by mu_: no icon is shown any more

  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::deque<std::shared_ptr<WindowCall>> calls_;  // guarded by calls_mu_
  bool loop_ended_ = false;                        // guarded by calls_mu_

  std::map<int, Shortcut> hotkeys_;  // the window's thread only
  int next_hotkey_ = 1;              // the window's thread only
};

// The file dialogs open now, each reached through a hidden window of its
// own thread: a dialog is closed on the thread that shows it.
class OpenDialogs {
 public:
  // Takes the dialog thread's closer window; false once the desktop closes
  // its dialogs (the dialog is then not shown).
  bool add(HWND closer) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closers_.push_back(closer);
    return true;
  }
  void remove(HWND closer) {
    std::lock_guard lock(mu_);
    std::erase(closers_, closer);
  }
  void close_all() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (HWND closer : closers_) PostMessageW(closer, kCloseDialogMessage, 0, 0);
  }

 private:
  std::mutex mu_;
  std::vector<HWND> closers_;  // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

class Win32Desktop final : public Desktop {
 public:
  explicit Win32Desktop(DesktopCallbacks callbacks)
      : window_(std::make_shared<DesktopWindow>(std::move(callbacks))), dialogs_(std::make_shared<OpenDialogs>()) {}

  ~Win32Desktop() override {
    dialogs_->close_all();
    window_->end();
    if (!thread_.joinable()) return;
    // Dropped on the window's own thread, the thread ends by itself once
    // this call returns to its loop; it holds the window's state till then.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }

  ShellResult<> start() {
    std::promise<std::string> made;
    auto made_future = made.get_future();
    thread_ = std::thread([window = window_, &made] { window->run(made); });
    const std::string failure = made_future.get();
    if (!failure.empty()) {
      thread_.join();
      return std::unexpected(shell_error(ShellErrorKind::failed, failure));
    }
    return {};
  }

  ShellResult<> set_tray(const std::string& id, const std::string& tooltip,
                         const std::optional<Image>& image) override {
    return window_->set_tray(id, tooltip, image);
  }
  ShellResult<> remove_tray(const std::string& id) override { return window_->remove_tray(id); }
  ShellResult<> show_balloon(const std::string& tray_id, const std::string& title, const std::string& text,
                             std::uint64_t balloon_id) override {
    return window_->show_balloon(tray_id, title, text, balloon_id);
  }
  ShellResult<> register_hotkey(const Shortcut& shortcut) override { return window_->register_hotkey(shortcut); }
  ShellResult<> unregister_hotkey(const Shortcut& shortcut) override { return window_->unregister_hotkey(shortcut); }

  void pick_paths(FileDialog dialog,
                  std::function<void(ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done) override;
  void close_dialogs() override { dialogs_->close_all(); }

 private:
  std::shared_ptr<DesktopWindow> window_;
  std::shared_ptr<OpenDialogs> dialogs_;
  std::thread thread_;
};

// ---- Dialogs ----------------------------------------------------------------

using PickResult = ShellResult<std::optional<std::vector<std::filesystem::path>>>;

std::string hresult_text(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string(what) + " failed (" + code + ")";
}

std::optional<std::filesystem::path> item_path(IShellItem* item) {
  wchar_t* name = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) return std::nullopt;
  std::filesystem::path path(name);
  CoTaskMemFree(name);
  return path;
}

// The closer's window procedure: its user data is the dialog shown on its
// thread now.
LRESULT CALLBACK dialog_closer_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kCloseDialogMessage) {
    if (auto* fd = reinterpret_cast<IFileDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      fd->Close(HRESULT_FROM_WIN32(ERROR_CANCELLED));
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND make_dialog_closer() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &dialog_closer_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kDialogCloserClass;
  if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  return CreateWindowExW(0, kDialogCloserClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// The window the dialog belongs to: the program's page in front, else its
// page window nearest the front; none when no page is open. Owned by it, the
// dialog opens in front of the page and keeps it waiting while open.
HWND dialog_owner() {
  const HWND front = GetForegroundWindow();
  if (front != nullptr && is_own_page_window(reinterpret_cast<std::uintptr_t>(front))) return front;
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(own_page_window()));
}

PickResult run_dialog(const FileDialog& dialog, HWND closer, OpenDialogs& open_dialogs) {
  const bool save = dialog.save && !dialog.folders;
  win32::Com<IFileDialog> fd;
  HRESULT hr = save ? CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                       reinterpret_cast<void**>(&fd.p))
                    : CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                       reinterpret_cast<void**>(&fd.p));
  if (FAILED(hr)) return std::unexpected(shell_error(ShellErrorKind::failed, hresult_text("the file dialog", hr)));
  FILEOPENDIALOGOPTIONS options = 0;
  fd.p->GetOptions(&options);
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (save) {
    options |= FOS_OVERWRITEPROMPT;
  } else {
    options |= FOS_FILEMUSTEXIST;
    if (dialog.multiple) options |= FOS_ALLOWMULTISELECT;
    if (dialog.folders) options |= FOS_PICKFOLDERS;
  }
  fd.p->SetOptions(options);
  if (!dialog.title.empty()) fd.p->SetTitle(win32::to_utf16(dialog.title).c_str());
  // The filter texts must outlive the call that takes them.
  std::vector<std::pair<std::wstring, std::wstring>> filter_texts;
  for (const auto& f : dialog.filters) {
    std::wstring spec;
    for (const auto& ext : f.extensions) spec += (spec.empty() ? L"*." : L";*.") + win32::to_utf16(ext);
    if (!spec.empty()) filter_texts.emplace_back(win32::to_utf16(f.name), std::move(spec));
  }
  if (!filter_texts.empty() && !dialog.folders) {
    std::vector<COMDLG_FILTERSPEC> specs;
    for (const auto& [name, spec] : filter_texts) specs.push_back({name.c_str(), spec.c_str()});
    fd.p->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    if (save && !dialog.filters.front().extensions.empty()) {
      fd.p->SetDefaultExtension(win32::to_utf16(dialog.filters.front().extensions.front()).c_str());
    }
  }
  if (save && !dialog.file_name.empty()) fd.p->SetFileName(win32::to_utf16(dialog.file_name).c_str());
  if (dialog.start_folder) {
    win32::Com<IShellItem> folder;
    if (SUCCEEDED(SHCreateItemFromParsingName(dialog.start_folder->wstring().c_str(), nullptr, IID_IShellItem,
                                              reinterpret_cast<void**>(&folder.p)))) {
      fd.p->SetFolder(folder.p);
    }
  }
  // Closed by the desktop as the program ends (on this thread, through the
  // closer); not shown at all once it has begun to.
  if (!open_dialogs.add(closer)) return std::optional<std::vector<std::filesystem::path>>();
  SetWindowLongPtrW(closer, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(fd.p));
  hr = fd.p->Show(dialog_owner());
  SetWindowLongPtrW(closer, GWLP_USERDATA, 0);
  open_dialogs.remove(closer);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::vector<std::filesystem::path>>();
  if (FAILED(hr)) return std::unexpected(shell_error(ShellErrorKind::failed, hresult_text("the file dialog", hr)));

  std::vector<std::filesystem::path> paths;
  if (save) {
    win32::Com<IShellItem> item;
    if (SUCCEEDED(fd.p->GetResult(&item.p))) {
      if (auto p = item_path(item.p)) paths.push_back(std::move(*p));
    }
  } else {
    win32::Com<IFileOpenDialog> open;
    win32::Com<IShellItemArray> items;
    if (SUCCEEDED(fd.p->QueryInterface(IID_IFileOpenDialog, reinterpret_cast<void**>(&open.p))) &&
        SUCCEEDED(open.p->GetResults(&items.p))) {
      DWORD count = 0;
      items.p->GetCount(&count);
      for (DWORD i = 0; i < count; ++i) {
        win32::Com<IShellItem> item;
        if (SUCCEEDED(items.p->GetItemAt(i, &item.p))) {
          if (auto p = item_path(item.p)) paths.push_back(std::move(*p));
        }
      }
    }
  }
  if (paths.empty()) return std::optional<std::vector<std::filesystem::path>>();
  return std::optional<std::vector<std::filesystem::path>>(std::move(paths));
}

void Win32Desktop::pick_paths(FileDialog dialog, std::function<void(PickResult)> done) {
  // Each dialog on a thread of its own: its modal loop then holds up
  // neither the icon nor the program's other dialogs.
  try {
    std::thread([dialog = std::move(dialog), done = std::move(done), open_dialogs = dialogs_] {
      set_current_thread_name("velkrin-dialog");
      const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      PickResult result = std::unexpected(shell_error(ShellErrorKind::failed, "the dialog cannot be opened"));
      if (HWND closer = make_dialog_closer()) {
        result = run_dialog(dialog, closer, *open_dialogs);
        DestroyWindow(closer);
      }
      if (SUCCEEDED(com)) CoUninitialize();
      done(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    done(std::unexpected(shell_error(ShellErrorKind::failed, std::string("dialog thread: ") + e.what())));
  }
}

std::wstring quoted_program() {
  const auto program = program_path();
  if (!program) return {};
  return L"\"" + program->wstring() + L"\"";
}

}  // namespace

ShellResult<std::unique_ptr<Desktop>> start_desktop(DesktopCallbacks callbacks) {
  auto desktop = std::make_unique<Win32Desktop>(std::move(callbacks));
  if (auto started = desktop->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<Desktop>(std::move(desktop));
}

// Whether Task Manager's Startup tab has the entry disabled.
bool disabled_at_startup(const std::wstring& value_name) {
  std::uint8_t state[16] = {};
  DWORD bytes = sizeof state;
  const LSTATUS s =
      RegGetValueW(HKEY_CURRENT_USER, kStartupApprovedKey, value_name.c_str(), RRF_RT_REG_BINARY, nullptr, state, &bytes);
  return s == ERROR_SUCCESS && bytes >= 1 && (state[0] & 1) != 0;
}

ShellResult<> set_autostart_entry(const std::string& name, const std::vector<std::string>& args, bool enabled) {
  const std::wstring value_name = win32::to_utf16(name);
  if (!enabled) {
    HKEY key = nullptr;
    LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (s == ERROR_FILE_NOT_FOUND) return {};
    if (s != ERROR_SUCCESS) return std::unexpected(shell_error(ShellErrorKind::failed, "the Run key cannot be opened"));
    s = RegDeleteValueW(key, value_name.c_str());
    RegCloseKey(key);
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {
      return std::unexpected(shell_error(ShellErrorKind::failed, "the autostart entry cannot be removed"));
    }
    return {};
  }
  std::wstring command = quoted_program();
  if (command.empty()) return std::unexpected(shell_error(ShellErrorKind::failed, "the program's path is unknown"));
  for (const auto& a : args) command += L" " + win32::to_utf16(a);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return std::unexpected(shell_error(ShellErrorKind::failed, "the Run key cannot be opened"));
  }
  const LSTATUS s = RegSetValueExW(key, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) return std::unexpected(shell_error(ShellErrorKind::failed, "the autostart entry cannot be written"));
  // The user turns the switch on here: a "Disabled" left from Task Manager
  // would keep the entry from starting anything.
  if (disabled_at_startup(value_name)) {
    HKEY approved = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kStartupApprovedKey, 0, KEY_SET_VALUE, &approved) != ERROR_SUCCESS ||
        RegDeleteValueW(approved, value_name.c_str()) != ERROR_SUCCESS) {
      if (approved != nullptr) RegCloseKey(approved);
      return std::unexpected(shell_error(ShellErrorKind::failed, "the entry is disabled in Task Manager"));
    }
    RegCloseKey(approved);
  }
  return {};
}

ShellResult<bool> autostart_entry_enabled(const std::string& name) {
  const std::wstring value_name = win32::to_utf16(name);
  // Sized by a first look: another program may have written a long value.
  std::wstring value;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = 0;
    LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, kRunKey, value_name.c_str(),
                             RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &bytes);
    if (s == ERROR_FILE_NOT_FOUND) return false;
    if (s != ERROR_SUCCESS) return std::unexpected(shell_error(ShellErrorKind::failed, "the Run key cannot be read"));
    value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    s = RegGetValueW(HKEY_CURRENT_USER, kRunKey, value_name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, value.data(), &bytes);
    if (s == ERROR_MORE_DATA) continue;  // grown between the two looks
    if (s == ERROR_FILE_NOT_FOUND) return false;
    if (s != ERROR_SUCCESS) return std::unexpected(shell_error(ShellErrorKind::failed, "the Run key cannot be read"));
    value.resize(bytes / sizeof(wchar_t));
    break;
  }
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  // An entry left by a copy of the program elsewhere does not start this one.
  const std::wstring program = quoted_program();
  const bool ours = !program.empty() && value.size() >= program.size() &&
                    CompareStringOrdinal(value.c_str(), static_cast<int>(program.size()), program.c_str(),
                                         static_cast<int>(program.size()), TRUE) == CSTR_EQUAL;
  // Nor does one Task Manager disabled.
  return ours && !disabled_at_startup(value_name);
}

void attach_console(bool requested) {
  // Output redirected by whoever started the program stays where it goes.
  const auto usable = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
  };
  if (usable(STD_OUTPUT_HANDLE) || !requested) return;
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    // Ctrl+C there is for the next command the user runs in it.
    win32::note_borrowed_console();
  } else if (!AllocConsole()) {
    return;
  }
  FILE* ignored = nullptr;
  (void)freopen_s(&ignored, "CONOUT$", "w", stdout);
  (void)freopen_s(&ignored, "CONOUT$", "w", stderr);
}

}  // namespace velkrin::platform
