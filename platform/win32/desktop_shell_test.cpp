// The desktop under wine, on a virtual display (wine keeps its notification
// area, menus and dialogs only on one): the icon, its menu as the system
// shows it, balloons, hot keys, the Run value and the open dialog, each
// driven through the system's own windows and messages.
#include "platform/desktop_shell.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/program_path.h"

namespace velkrin::platform {
namespace {

using namespace std::chrono_literals;

// The icon's callback message, as the desktop asks the notification area
// to send it (the classic form: wParam the icon's number, lParam the mouse
// message).
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kFirstIcon = 1;

// What the desktop reported, for the test thread to wait on.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chosen;
  std::vector<std::uint64_t> balloons;
  std::vector<std::string> keys;
  std::vector<TrayIconEvent> icon_events;
  std::optional<std::chrono::milliseconds> end_allowed;
  std::optional<Menu> menu;

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
};

DesktopCallbacks callbacks_for(const std::shared_ptr<Reports>& r) {
  DesktopCallbacks c;
  c.tray_event = [r](const std::string&, TrayIconEvent e) {
    std::lock_guard lock(r->mu);
    r->icon_events.push_back(e);
    r->cv.notify_all();
  };
  c.tray_menu = [r](const std::string&) {
    std::lock_guard lock(r->mu);
    return r->menu;
  };
  c.menu_chosen = [r](const std::string& tray, const std::string& entry) {
    std::lock_guard lock(r->mu);
    r->chosen.push_back(tray + "/" + entry);
    r->cv.notify_all();
  };
  c.balloon_clicked = [r](std::uint64_t id) {
    std::lock_guard lock(r->mu);
    r->balloons.push_back(id);
    r->cv.notify_all();
  };
  c.shortcut_pressed = [r](const Shortcut& s) {
    std::lock_guard lock(r->mu);
    r->keys.push_back(s.accelerator);
    r->cv.notify_all();
  };
  c.end_requested = [r](std::chrono::milliseconds allowed) {
    std::lock_guard lock(r->mu);
    r->end_allowed = allowed;
    r->cv.notify_all();
  };
  return c;
}

Image square(std::uint32_t side) {
  Image image{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = 0x70;
    image.rgba[i + 1] = 0x40;
    image.rgba[i + 2] = 0xE0;
    image.rgba[i + 3] = 0xFF;
  }
  return image;
}

// The desktop's hidden window: the one of its class in this process.
HWND desktop_window() {
  struct Search {
    HWND found = nullptr;
  } search;
  EnumWindows(
      [](HWND hwnd, LPARAM param) -> BOOL {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        wchar_t cls[64] = {};
        GetClassNameW(hwnd, cls, 64);
        if (pid == GetCurrentProcessId() && std::wstring(cls) == L"VelkrinShell") {
          reinterpret_cast<Search*>(param)->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The popup menu window ("#32768") of this process once it is open.
HWND wait_for_popup_menu() {
  for (int i = 0; i < 200; ++i) {
    HWND menu = nullptr;
    while ((menu = FindWindowExW(nullptr, menu, L"#32768", nullptr)) != nullptr) {
      DWORD pid = 0;
      GetWindowThreadProcessId(menu, &pid);
      if (pid == GetCurrentProcessId() && IsWindowVisible(menu)) return menu;
    }
    Sleep(50);
  }
  return nullptr;
}

struct ShownEntry {
  std::wstring text;
  bool enabled = true;
  bool separator = false;
  bool operator==(const ShownEntry&) const = default;
};

void PrintTo(const ShownEntry& e, std::ostream* os) {
  *os << (e.separator ? "----" : std::string(e.text.begin(), e.text.end())) << (e.enabled ? "" : " (disabled)");
}

std::vector<ShownEntry> read_menu(HMENU menu) {
  std::vector<ShownEntry> out;
  const int n = GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    GetMenuStringW(menu, static_cast<UINT>(i), text, 256, MF_BYPOSITION);
    const UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
    const bool separator = (state & MF_SEPARATOR) != 0;
    // A separator is never chosen; whether the system calls it enabled says nothing.
    out.push_back({text, separator || (state & (MF_GRAYED | MF_DISABLED)) == 0, separator});
  }
  return out;
}

std::wstring run_value(const std::wstring& name) {
  std::wstring value(2048, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name.c_str(),
                   RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
    return L"<none>";
  }
  value.resize(bytes / sizeof(wchar_t) - 1);
  return value;
}

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_desktop(callbacks_for(reports_));
    ASSERT_TRUE(started) << started.error().message;
    desktop_ = std::move(*started);
    window_ = desktop_window();
    ASSERT_NE(window_, nullptr);
  }

  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  std::unique_ptr<Desktop> desktop_;
  HWND window_ = nullptr;
};

TEST_F(DesktopShellTest, IconIsAddedAndItsRightClickOpensTheModelsMenuWhoseChoiceComesBack) {
  ASSERT_TRUE(desktop_->set_tray("velkrin", "Velkrin \u00B7 Not connected", square(16)));
  // The notification area knows the icon: changing it is accepted only for
  // an icon it holds, and refused once the icon is gone.
  NOTIFYICONDATAW probe{};
  probe.cbSize = sizeof(probe);
  probe.hWnd = window_;
  probe.uID = kFirstIcon;
  probe.uFlags = NIF_TIP;
  wcscpy_s(probe.szTip, L"Velkrin \u00B7 Not connected");
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe));

  Menu menu;
  menu.entries = {{"status", "Not connected", false, std::nullopt, false},
                  {"", "", true, std::nullopt, true},
                  {"open", "Open Velkrin", true, std::nullopt, false},
                  {"send_clipboard", "Send clipboard", true, "Ctrl+Shift+V", false},
                  {"", "", true, std::nullopt, true},
                  {"quit", "Quit", true, std::nullopt, false}};
  {
    std::lock_guard lock(reports_->mu);
    reports_->menu = menu;
  }
  PostMessageW(window_, kTrayMessage, kFirstIcon, WM_RBUTTONUP);
  HWND popup = wait_for_popup_menu();
  ASSERT_NE(popup, nullptr) << "no menu opened";
  const auto shown = read_menu(reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0)));
  const std::vector<ShownEntry> expected = {{L"Not connected", false, false},
                                            {L"", true, true},
                                            {L"Open Velkrin", true, false},
                                            {L"Send clipboard\tCtrl+Shift+V", true, false},
                                            {L"", true, true},
                                            {L"Quit", true, false}};
  EXPECT_EQ(shown, expected);

  // The keyboard chooses as a user would: up from nothing is the last entry.
  PostMessageW(popup, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(reports_->wait([&] { return !reports_->chosen.empty(); }));
  EXPECT_EQ(reports_->chosen, std::vector<std::string>{"velkrin/quit"});

  // A left click is reported as the icon's own event.
  PostMessageW(window_, kTrayMessage, kFirstIcon, WM_LBUTTONUP);
  ASSERT_TRUE(reports_->wait([&] {
    return std::any_of(reports_->icon_events.begin(), reports_->icon_events.end(), [](const TrayIconEvent& e) {
      return e.button == MouseButton::left && e.state == ButtonState::up && e.kind == TrayIconEvent::Kind::click;
    });
  }));

  ASSERT_TRUE(desktop_->remove_tray("velkrin"));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe));
}

TEST_F(DesktopShellTest, BalloonIsShownFromTheIconAndItsClickReportsWhichOne) {
  EXPECT_FALSE(desktop_->show_balloon("velkrin", "t", "b", 1)) << "a balloon needs its icon";
  ASSERT_TRUE(desktop_->set_tray("velkrin", "Velkrin", square(16)));
  ASSERT_TRUE(desktop_->show_balloon("velkrin", "File received", "photo.jpg", 41));
  ASSERT_TRUE(desktop_->show_balloon("velkrin", "File received", "scan.pdf", 42));
  PostMessageW(window_, kTrayMessage, kFirstIcon, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(reports_->wait([&] { return !reports_->balloons.empty(); }));
  // The click belongs to the balloon shown last, which replaced the first.
  EXPECT_EQ(reports_->balloons, std::vector<std::uint64_t>{42});
}

TEST_F(DesktopShellTest, HotKeyHeldElsewhereIsRefusedAndAFreeOneIsDelivered) {
  // Held beforehand, as another program would.
  ASSERT_TRUE(RegisterHotKey(nullptr, 0x5EED, MOD_CONTROL | MOD_ALT | MOD_SHIFT, VK_F7));
  const auto held = desktop_->register_hotkey(Shortcut{"Ctrl+Alt+Shift+F7"});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ShellErrorKind::refused);
  UnregisterHotKey(nullptr, 0x5EED);

  const auto bad = desktop_->register_hotkey(Shortcut{"Ctrl+Shift+Banana"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ShellErrorKind::failed);

  ASSERT_TRUE(desktop_->register_hotkey(Shortcut{"Ctrl+Alt+Shift+F8"}));
  EXPECT_FALSE(desktop_->register_hotkey(Shortcut{"Ctrl+Alt+Shift+F8"})) << "registered twice";
  // The keys pressed as the keyboard would.
  std::vector<INPUT> keys;
  for (const WORD vk : std::initializer_list<WORD>{VK_CONTROL, VK_MENU, VK_SHIFT, VK_F8}) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    keys.push_back(in);
  }
  for (std::size_t i = keys.size(); i-- > 0;) {
    INPUT up = keys[i];
    up.ki.dwFlags = KEYEVENTF_KEYUP;
    keys.push_back(up);
  }
  ASSERT_EQ(SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT)), keys.size());
  ASSERT_TRUE(reports_->wait([&] { return !reports_->keys.empty(); }));
  EXPECT_EQ(reports_->keys, std::vector<std::string>{"Ctrl+Alt+Shift+F8"});
  ASSERT_TRUE(desktop_->unregister_hotkey(Shortcut{"Ctrl+Alt+Shift+F8"}));
  // Free again for anyone.
  ASSERT_TRUE(RegisterHotKey(nullptr, 0x5EEE, MOD_CONTROL | MOD_ALT | MOD_SHIFT, VK_F8));
  UnregisterHotKey(nullptr, 0x5EEE);
}

TEST_F(DesktopShellTest, SessionEndRunsTheQuitWithinTheTimeWindowsAllows) {
  EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, 0), TRUE);
  SendMessageW(window_, WM_ENDSESSION, FALSE, 0);  // the end was called off
  {
    std::lock_guard lock(reports_->mu);
    EXPECT_FALSE(reports_->end_allowed);
  }
  SendMessageW(window_, WM_ENDSESSION, TRUE, 0);
  std::lock_guard lock(reports_->mu);
  ASSERT_TRUE(reports_->end_allowed);
  EXPECT_GT(*reports_->end_allowed, 0ms);
  EXPECT_LT(*reports_->end_allowed, 5000ms);
}

TEST(DesktopAutostart, RunValueIsWrittenReadAndRemoved) {
  const std::string name = "VelkrinDesktopTest";
  ASSERT_TRUE(set_autostart_entry(name, {}, false));  // none yet: nothing to remove is no failure
  EXPECT_EQ(autostart_entry_enabled(name).value_or(true), false);

  ASSERT_TRUE(set_autostart_entry(name, {"--minimized"}, true));
  EXPECT_EQ(run_value(L"VelkrinDesktopTest"), L"\"" + program_path()->wstring() + L"\" --minimized");
  EXPECT_EQ(autostart_entry_enabled(name).value_or(false), true);

  ASSERT_TRUE(set_autostart_entry(name, {"--minimized"}, false));
  EXPECT_EQ(run_value(L"VelkrinDesktopTest"), L"<none>");
  EXPECT_EQ(autostart_entry_enabled(name).value_or(true), false);
}

TEST(DesktopAutostart, EntryOfAnotherCopyDoesNotCountAsThisProgramsOwn) {
  const std::wstring other = L"\"C:\\Elsewhere\\velkrin.exe\" --minimized";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, L"VelkrinOtherCopy", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                 static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  EXPECT_EQ(autostart_entry_enabled("VelkrinOtherCopy").value_or(true), false);
  ASSERT_TRUE(set_autostart_entry("VelkrinOtherCopy", {}, false));
}

// The dialog as the user drives it: names typed into its name field, then
// its Open button.
class DesktopDialogTest : public DesktopShellTest {
 protected:
  using Picked = ShellResult<std::optional<std::vector<std::filesystem::path>>>;

  std::optional<Picked> drive(FileDialog dialog, const std::wstring& typed, int button) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Picked> answer;
    const std::wstring title = L"Velkrin dialog test";
    dialog.title = "Velkrin dialog test";
    desktop_->pick_paths(std::move(dialog), [&](Picked p) {
      std::lock_guard lock(mu);
      answer = std::move(p);
      cv.notify_all();
    });
    HWND window = nullptr;
    for (int i = 0; i < 400 && window == nullptr; ++i) {
      Sleep(50);
      window = FindWindowW(nullptr, title.c_str());
    }
    if (window == nullptr) return std::nullopt;
    HWND name = nullptr;
    for (int i = 0; i < 100 && name == nullptr; ++i) {
      name = FindWindowExW(window, nullptr, L"Edit", nullptr);
      if (name == nullptr) Sleep(50);
    }
    if (name != nullptr) SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(window, button)));
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return answer.has_value(); });
    return answer;
  }

  void SetUp() override {
    DesktopShellTest::SetUp();
    folder_ = std::filesystem::temp_directory_path() / "velkrin dialog test";
    std::filesystem::create_directories(folder_);
    for (const char* name : {"first.txt", "second one.txt"}) std::ofstream(folder_ / name) << "x";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_F(DesktopDialogTest, OpenDialogAnswersTheChosenFilesAndCancelIsNoChoice) {
  FileDialog open;
  open.multiple = true;
  open.start_folder = folder_;
  const auto picked = drive(open, L"\"first.txt\" \"second one.txt\"", IDOK);
  ASSERT_TRUE(picked) << "the dialog never answered";
  ASSERT_TRUE(*picked) << picked->error().message;
  ASSERT_TRUE(picked->value());
  std::vector<std::filesystem::path> expected = {folder_ / "first.txt", folder_ / "second one.txt"};
  std::vector<std::filesystem::path> got;
  for (const auto& p : *picked->value()) got.push_back(std::filesystem::weakly_canonical(p));
  for (auto& p : expected) p = std::filesystem::weakly_canonical(p);
  EXPECT_EQ(got, expected);

  const auto cancelled = drive(open, L"first.txt", IDCANCEL);
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_FALSE(cancelled->value()) << "cancel is no choice";
}

TEST_F(DesktopDialogTest, SaveDialogAnswersTheNamedFileWithTheFiltersExtension) {
  FileDialog save;
  save.save = true;
  save.file_name = "note";
  save.filters = {{"Markdown", {"md"}}};
  save.start_folder = folder_;
  const auto picked = drive(save, L"my note", IDOK);
  ASSERT_TRUE(picked && *picked && picked->value());
  ASSERT_EQ(picked->value()->size(), 1u);
  EXPECT_EQ(std::filesystem::weakly_canonical(picked->value()->front()),
            std::filesystem::weakly_canonical(folder_ / "my note.md"));
}

}  // namespace
}  // namespace velkrin::platform
