// The notification-area icon, its menu and balloons, the hot keys and the
// session's end live on one hidden top-level window owned by the thread
// "velkrin-shell" (top-level, not message-only: only top-level windows hear
// "TaskbarCreated" and the session-end messages). Calls from other threads
// that the system ties to the window's thread (hot keys) are sent to it.
#include "platform/desktop_shell.h"

#include <windows.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/app_icon.h"
#include "platform/program_path.h"
#include "platform/thread_name.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/plain_toast.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

constexpr wchar_t kWindowClass[] = L"VelkrinShell";
constexpr UINT kTrayMessage = WM_APP + 1;
// lParam: a std::function<void()>* to run on the window's thread.
constexpr UINT kRunMessage = WM_APP + 2;
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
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
  HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

HICON program_icon() {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource), IMAGE_ICON,
                                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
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
  std::uint64_t balloon = 0;  // the last balloon's id
};

class Win32Desktop final : public Desktop {
 public:
  explicit Win32Desktop(DesktopCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  ~Win32Desktop() override {
    {
      std::lock_guard lock(mu_);
      for (auto& [id, icon] : trays_) remove_icon(icon);
    }
    if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
  }

  ShellResult<> start() {
    std::promise<std::string> made;
    auto made_future = made.get_future();
    thread_ = std::thread([this, &made] { loop(made); });
    const std::string failure = made_future.get();
    if (!failure.empty()) {
      thread_.join();
      return std::unexpected(shell_error(ShellErrorKind::failed, failure));
    }
    return {};
  }

  ShellResult<> set_tray(const std::string& id, const std::string& tooltip,
                         const std::optional<Image>& image) override {
    std::lock_guard lock(mu_);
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

  ShellResult<> remove_tray(const std::string& id) override {
    std::lock_guard lock(mu_);
    const auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(shell_error(ShellErrorKind::not_found, "no tray icon " + id));
    remove_icon(it->second);
    if (it->second.owned && it->second.icon != nullptr) DestroyIcon(it->second.icon);
    trays_.erase(it);
    return {};
  }

  ShellResult<> show_balloon(const std::string& tray_id, const std::string& title, const std::string& text,
                             std::uint64_t balloon_id) override {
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

  ShellResult<> register_hotkey(const Shortcut& shortcut) override {
    const auto code = parse_accelerator(shortcut.accelerator);
    if (!code) return std::unexpected(shell_error(ShellErrorKind::failed, "cannot register " + shortcut.accelerator));
    ShellResult<> result;
    on_window_thread([&] {
      for (const auto& [id, held] : hotkeys_) {
        if (held == shortcut) {
          result = std::unexpected(shell_error(ShellErrorKind::failed, shortcut.accelerator + " is registered already"));
          return;
        }
      }
      const int id = next_hotkey_;
      if (!RegisterHotKey(hwnd_, id, code->modifiers | MOD_NOREPEAT, code->key)) {
        result = std::unexpected(
            shell_error(ShellErrorKind::refused, shortcut.accelerator + " is held by another program"));
        return;
      }
      ++next_hotkey_;
      hotkeys_.emplace(id, shortcut);
    });
    return result;
  }

  ShellResult<> unregister_hotkey(const Shortcut& shortcut) override {
    ShellResult<> result = std::unexpected(shell_error(ShellErrorKind::not_found, shortcut.accelerator));
    on_window_thread([&] {
      for (auto it = hotkeys_.begin(); it != hotkeys_.end(); ++it) {
        if (it->second == shortcut) {
          UnregisterHotKey(hwnd_, it->first);
          hotkeys_.erase(it);
          result = {};
          return;
        }
      }
    });
    return result;
  }

  void pick_paths(FileDialog dialog,
                  std::function<void(ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done) override;

  // The system asks the program to end; waits as long as allowed.
  void end_requested(std::chrono::milliseconds allowed) {
    if (callbacks_.end_requested) callbacks_.end_requested(allowed);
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
    icon.added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    if (!icon.added) {
      // Kept: the icon is added when the taskbar (re)starts.
      return std::unexpected(shell_error(ShellErrorKind::failed, "the notification area is not there"));
    }
    return {};
  }

  void remove_icon(TrayIcon& icon) {  // under mu_
    if (!icon.added) return;
    NOTIFYICONDATAW data = icon_data(icon);
    Shell_NotifyIconW(NIM_DELETE, &data);
    icon.added = false;
  }

  HICON balloon_icon() {
    if (balloon_icon_ == nullptr) {
      balloon_icon_ = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource),
                                                    IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                    GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    }
    return balloon_icon_;
  }

  template <typename Fn>
  void on_window_thread(Fn&& fn) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return;
    }
    std::function<void()> call = std::forward<Fn>(fn);
    SendMessageW(hwnd_, kRunMessage, 0, reinterpret_cast<LPARAM>(&call));
  }

  void loop(std::promise<std::string>& made) {
    set_current_thread_name("velkrin-shell");
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Win32Desktop::wndproc;
    wc.hInstance = module;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      made.set_value("RegisterClassW failed");
      return;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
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
  }

  static LRESULT CALLBACK wndproc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Desktop*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) {
      if (const auto handled = self->handle(message, wparam, lparam)) return *handled;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case kRunMessage:
        (*reinterpret_cast<std::function<void()>*>(lparam))();
        return 0;
      case kTrayMessage:
        tray_message(static_cast<UINT>(wparam), static_cast<UINT>(LOWORD(lparam)));
        return 0;
      case WM_HOTKEY: {
        const auto it = hotkeys_.find(static_cast<int>(wparam));
        if (it != hotkeys_.end() && callbacks_.shortcut_pressed) callbacks_.shortcut_pressed(it->second);
        return 0;
      }
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The session really ends: save and close in order before Windows
        // ends the process.
        if (wparam != FALSE) end_requested(kSessionEndAllowed);
        return 0;
      case WM_CLOSE:
        DestroyWindow(hwnd_);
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

  void tray_message(UINT uid, UINT event) {
    const auto id = tray_id_of(uid);
    if (!id) return;
    const auto report = [&](TrayIconEvent::Kind kind, MouseButton button, ButtonState state) {
      if (callbacks_.tray_event) callbacks_.tray_event(*id, TrayIconEvent{kind, button, state});
    };
    switch (event) {
      case WM_LBUTTONDOWN: return report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::down);
      case WM_LBUTTONUP: return report(TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up);
      case WM_LBUTTONDBLCLK: return report(TrayIconEvent::Kind::double_click, MouseButton::left, ButtonState::up);
      case WM_RBUTTONDOWN: return report(TrayIconEvent::Kind::click, MouseButton::right, ButtonState::down);
      case WM_RBUTTONUP:
        report(TrayIconEvent::Kind::click, MouseButton::right, ButtonState::up);
        return open_menu(*id);
      case NIN_BALLOONUSERCLICK: {
        std::uint64_t balloon = 0;
        {
          std::lock_guard lock(mu_);
          if (const auto it = trays_.find(*id); it != trays_.end()) balloon = std::exchange(it->second.balloon, 0);
        }
        if (balloon != 0 && callbacks_.balloon_clicked) callbacks_.balloon_clicked(balloon);
        return;
      }
      default:
        return;
    }
  }

  void open_menu(const std::string& tray_id) {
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
      std::wstring text = win32::to_utf16(e.text);
      if (e.accelerator) text += L"\t" + win32::to_utf16(*e.accelerator);
      AppendMenuW(popup, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), i + 1, text.c_str());
    }
    POINT at{};
    GetCursorPos(&at);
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

  DesktopCallbacks callbacks_;
  std::thread thread_;
  HWND hwnd_ = nullptr;  // set before start() returns
  UINT taskbar_created_ = 0;

  std::mutex mu_;
  std::map<std::string, TrayIcon> trays_;  // guarded by mu_
  UINT next_uid_ = 1;                      // guarded by mu_
  HICON balloon_icon_ = nullptr;           // guarded by mu_

  std::map<int, Shortcut> hotkeys_;  // the window's thread only
  int next_hotkey_ = 1;              // the window's thread only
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

PickResult run_dialog(const FileDialog& dialog) {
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
  // Our pages live in a browser's window, whose handle is not ours to give:
  // the dialog stands on its own and comes to the front.
  hr = fd.p->Show(nullptr);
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
    std::thread([dialog = std::move(dialog), done = std::move(done)] {
      set_current_thread_name("velkrin-dialog");
      const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      PickResult result = run_dialog(dialog);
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
  return {};
}

ShellResult<bool> autostart_entry_enabled(const std::string& name) {
  std::wstring value(2048, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  const LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, kRunKey, win32::to_utf16(name).c_str(),
                                 RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value.data(), &bytes);
  if (s == ERROR_FILE_NOT_FOUND) return false;
  if (s != ERROR_SUCCESS) return std::unexpected(shell_error(ShellErrorKind::failed, "the Run key cannot be read"));
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  // An entry left by a copy of the program elsewhere does not start this one.
  const std::wstring program = quoted_program();
  return !program.empty() && value.size() >= program.size() &&
         CompareStringOrdinal(value.c_str(), static_cast<int>(program.size()), program.c_str(),
                              static_cast<int>(program.size()), TRUE) == CSTR_EQUAL;
}

void attach_console(bool requested) {
  // Output redirected by whoever started the program stays where it goes.
  const auto usable = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
  };
  if (usable(STD_OUTPUT_HANDLE) || !requested) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && !AllocConsole()) return;
  FILE* ignored = nullptr;
  (void)freopen_s(&ignored, "CONOUT$", "w", stdout);
  (void)freopen_s(&ignored, "CONOUT$", "w", stderr);
}

}  // namespace velkrin::platform
