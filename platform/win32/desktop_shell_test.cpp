// The desktop under wine, on a virtual display (wine keeps its notification
// area, menus and dialogs only on one): the icon, its menu as the system
// shows it, balloons, hot keys, the Run value and the open dialog, each
// driven through the system's own windows and messages.
#include "platform/desktop_shell.h"

#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/browser_window.h"
#include "platform/path_text.h"
#include "platform/program_path.h"
#include "platform/win32/top_level_windows.h"

// Freed memory is overwritten here, so that a use after free shows in what
// the program does next rather than passing unseen while the old bytes stay.
void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  std::memset(p, 0xDD, _msize(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace velkrin::platform {
namespace {

using namespace std::chrono_literals;

// The icon's callback message, as the desktop asks the notification area
// to send it: the classic form (wParam the icon's number, lParam the mouse
// message) and the newer one (lParam the event and, in its high word, the
// icon's number; wParam the icon's place on the screen).
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kFirstIcon = 1;
LPARAM newer_form(UINT event) { return MAKELPARAM(event, kFirstIcon); }

// What the desktop reported, for the test thread to wait on.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> chosen;
  std::vector<std::uint64_t> balloons;
  std::vector<std::string> keys;
  std::vector<TrayIconEvent> icon_events;
  std::optional<std::chrono::milliseconds> end_allowed;
  int close_requests = 0;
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
  c.close_requested = [r] {
    std::lock_guard lock(r->mu);
    ++r->close_requests;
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
  return win32::first_top_level_window([](const win32::TopLevelWindow& w) {
    return w.process == GetCurrentProcessId() && w.window_class == L"VelkrinShell";
  });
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

// What a user meets: `taskkill` without /F and installers close a program
// by WM_CLOSE to its top-level windows. The program quits in order; its
// window (icon, hot keys) stays until then.
TEST_F(DesktopShellTest, AnOutsideCloseAsksForTheQuitAndKeepsTheWindow) {
  ASSERT_TRUE(desktop_->set_tray("velkrin", "Velkrin", square(16)));
  SendMessageW(window_, WM_CLOSE, 0, 0);
  {
    std::lock_guard lock(reports_->mu);
    EXPECT_EQ(reports_->close_requests, 1);
  }
  Sleep(200);
  EXPECT_TRUE(IsWindow(window_)) << "the window went with the close: the program would run on headless";
  EXPECT_TRUE(desktop_->register_hotkey(Shortcut{"Ctrl+Alt+Shift+F9"}));
  EXPECT_TRUE(desktop_->unregister_hotkey(Shortcut{"Ctrl+Alt+Shift+F9"}));
}

// Any program may send the window's messages with parameters of its
// choosing; none of them is taken as something to run.
TEST_F(DesktopShellTest, ForeignParametersOnTheWakeUpMessageRunNothing) {
  for (const LPARAM junk : {LPARAM{0}, LPARAM{0x1234}, LPARAM{-1}}) {
    SendMessageW(window_, WM_APP + 2, 0x5EED, junk);
    PostMessageW(window_, WM_APP + 2, 0x5EED, junk);
  }
  // The private end is no one else's either.
  SendMessageW(window_, WM_APP + 3, 0, 0);
  ASSERT_TRUE(IsWindow(window_));
  EXPECT_TRUE(desktop_->register_hotkey(Shortcut{"Ctrl+Alt+Shift+F10"}));
  EXPECT_TRUE(desktop_->unregister_hotkey(Shortcut{"Ctrl+Alt+Shift+F10"}));
}

TEST_F(DesktopShellTest, HotKeysFailOnceTheWindowIsGone) {
  DWORD pid = 0;
  const DWORD thread = GetWindowThreadProcessId(window_, &pid);
  ASSERT_TRUE(PostThreadMessageW(thread, WM_QUIT, 0, 0));
  for (int i = 0; i < 400 && IsWindow(window_); ++i) Sleep(50);
  ASSERT_FALSE(IsWindow(window_));
  const auto late = desktop_->register_hotkey(Shortcut{"Ctrl+Alt+Shift+F11"});
  ASSERT_FALSE(late) << "a key registered for no window";
  EXPECT_EQ(late.error().kind, ShellErrorKind::closed);
  EXPECT_FALSE(desktop_->set_tray("velkrin", "Velkrin", square(16)));
}

TEST_F(DesktopShellTest, TheMenuOpenedFromTheIconsPlaceStandsThereAndShowsAmpersandsAsTyped) {
  ASSERT_TRUE(desktop_->set_tray("velkrin", "Velkrin", square(16)));
  Menu menu;
  menu.entries = {{"status", "Connected to Q&A", false, std::nullopt, false},
                  {"quit", "Quit", true, std::nullopt, false}};
  {
    std::lock_guard lock(reports_->mu);
    reports_->menu = menu;
  }
  // The keyboard's menu key on the icon: the newer form names the icon's
  // place, away from where the mouse is.
  SetCursorPos(900, 700);
  PostMessageW(window_, kTrayMessage, MAKEWPARAM(200, 300), newer_form(WM_CONTEXTMENU));
  HWND popup = wait_for_popup_menu();
  ASSERT_NE(popup, nullptr) << "no menu opened";
  RECT at{};
  GetWindowRect(popup, &at);
  EXPECT_EQ(at.left, 200);
  EXPECT_EQ(at.top, 300);
  const auto shown = read_menu(reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0)));
  // Stored doubled, so that the system shows one '&' and no mnemonic.
  const std::vector<ShownEntry> expected = {{L"Connected to Q&&A", false, false}, {L"Quit", true, false}};
  EXPECT_EQ(shown, expected);
  PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  for (int i = 0; i < 100 && IsWindowVisible(popup); ++i) Sleep(50);

  // The newer form's release of the right button is reported; the menu
  // opens on the WM_CONTEXTMENU that follows it, not twice.
  PostMessageW(window_, kTrayMessage, MAKEWPARAM(200, 300), newer_form(WM_RBUTTONUP));
  ASSERT_TRUE(reports_->wait([&] {
    return std::any_of(reports_->icon_events.begin(), reports_->icon_events.end(),
                       [](const TrayIconEvent& e) { return e.button == MouseButton::right; });
  }));
  Sleep(300);
  HWND none = nullptr;
  while ((none = FindWindowExW(nullptr, none, L"#32768", nullptr)) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(none, &pid);
    EXPECT_FALSE(pid == GetCurrentProcessId() && IsWindowVisible(none)) << "a menu opened on the release";
  }
}

TEST_F(DesktopShellTest, ABalloonsClickIsItsOwnOnceAndNoLongerAfterItWent) {
  ASSERT_TRUE(desktop_->set_tray("velkrin", "Velkrin", square(16)));
  const auto click = [&] {
    const std::size_t before = reports_->balloons.size();
    PostMessageW(window_, kTrayMessage, 0, newer_form(NIN_BALLOONUSERCLICK));
    EXPECT_TRUE(reports_->wait([&] { return reports_->balloons.size() > before; }));
    std::lock_guard lock(reports_->mu);
    return reports_->balloons.back();
  };
  ASSERT_TRUE(desktop_->show_balloon("velkrin", "File received", "photo.jpg", 51));
  EXPECT_EQ(click(), 51u);
  EXPECT_EQ(click(), 0u) << "a second click on a balloon already answered";
  ASSERT_TRUE(desktop_->show_balloon("velkrin", "File received", "scan.pdf", 52));
  PostMessageW(window_, kTrayMessage, 0, newer_form(NIN_BALLOONTIMEOUT));
  EXPECT_EQ(click(), 0u) << "a click after the balloon timed out";
  ASSERT_TRUE(desktop_->show_balloon("velkrin", "File received", "notes.txt", 53));
  PostMessageW(window_, kTrayMessage, 0, newer_form(NIN_BALLOONHIDE));
  EXPECT_EQ(click(), 0u) << "a click after the balloon was hidden";
}

// The program's last hold on its desktop may end inside one of the
// desktop's own callbacks, on its window's thread.
TEST(DesktopLifetime, DroppedOnItsOwnThreadTheDesktopEndsInOrder) {
  auto slot = std::make_shared<std::shared_ptr<Desktop>>();
  auto mu = std::make_shared<std::mutex>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  DesktopCallbacks c;
  c.tray_event = [slot, mu, dropped](const std::string&, TrayIconEvent) {
    std::shared_ptr<Desktop> last;
    {
      std::lock_guard lock(*mu);
      last = std::move(*slot);
    }
    last.reset();  // the desktop goes here, on its own thread
    *dropped = true;
  };
  auto started = start_desktop(c);
  ASSERT_TRUE(started) << started.error().message;
  {
    std::lock_guard lock(*mu);
    *slot = std::shared_ptr<Desktop>(std::move(*started));
    ASSERT_TRUE((*slot)->set_tray("velkrin", "Velkrin", square(16)));
  }
  HWND window = desktop_window();
  ASSERT_NE(window, nullptr);
  PostMessageW(window, kTrayMessage, kFirstIcon, WM_LBUTTONUP);
  for (int i = 0; i < 400 && !*dropped; ++i) Sleep(50);
  ASSERT_TRUE(*dropped);
  // The thread goes on to end the window with state it still owns.
  for (int i = 0; i < 400 && IsWindow(window); ++i) Sleep(50);
  EXPECT_FALSE(IsWindow(window)) << "the window outlived its desktop";
  // And the next desktop starts as the first did.
  auto next = start_desktop(callbacks_for(std::make_shared<Reports>()));
  ASSERT_TRUE(next) << next.error().message;
}

// The program's page window once the browser shows it: looked for every
// 50 ms, at most TRIES times; 0 when it never came.
std::uint64_t page_window_once_shown(int tries) {
  std::uint64_t found = 0;
  for (int i = 0; i < tries && found == 0; ++i) {
    Sleep(50);
    found = own_page_window();
  }
  return found;
}

// The browser's stand-in next to this program shows the page; the program
// finds it again and brings it forward.
TEST(PageWindow, ThePageWindowIsFoundRestoredAndBroughtForwardAndNoOtherIsTaken) {
  const auto stub = program_path()->parent_path() / "velkrin_page_window_stub.exe";
  ASSERT_TRUE(std::filesystem::exists(stub)) << path_utf8(stub);
  // An empty choice is no browser: the address is only printed.
  SetEnvironmentVariableW(L"VELKRIN_BROWSER", L"");
  EXPECT_FALSE(open_app_window("http://127.0.0.1:1/launch"));
  EXPECT_EQ(own_page_window(), 0u);

  SetEnvironmentVariableW(L"VELKRIN_BROWSER", stub.wstring().c_str());
  ASSERT_TRUE(open_app_window("http://127.0.0.1:1/launch"));
  const std::uint64_t found = page_window_once_shown(400);
  ASSERT_NE(found, 0u) << "the page window was not found";
  const HWND page = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(found));
  wchar_t title[64] = {};
  GetWindowTextW(page, title, 64);
  EXPECT_EQ(std::wstring(title), L"Velkrin") << "a helper window was taken for the page";
  EXPECT_TRUE(is_own_page_window(found));
  EXPECT_FALSE(is_own_page_window(reinterpret_cast<std::uintptr_t>(GetDesktopWindow())));

  ShowWindow(page, SW_MINIMIZE);
  for (int i = 0; i < 100 && !IsIconic(page); ++i) Sleep(50);
  ASSERT_TRUE(IsIconic(page));
  EXPECT_EQ(own_page_window(), found) << "a minimised page is still the page";
  (void)bring_page_window_forward();
  for (int i = 0; i < 100 && IsIconic(page); ++i) Sleep(50);
  EXPECT_FALSE(IsIconic(page)) << "the page stayed minimised";
  EXPECT_TRUE(IsWindowVisible(page));

  PostMessageW(page, WM_CLOSE, 0, 0);
  for (int i = 0; i < 400 && IsWindow(page); ++i) Sleep(50);
  SetEnvironmentVariableW(L"VELKRIN_BROWSER", nullptr);
}

// A program the test started, ended when the test ends however it ends: a
// browser's stand-in left running would hold the test run's output.
class EndedAtExit {
 public:
  explicit EndedAtExit(HANDLE process) : process_(process) {}
  ~EndedAtExit() {
    if (process_ == nullptr) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 20000);
    CloseHandle(process_);
  }
  EndedAtExit(const EndedAtExit&) = delete;
  EndedAtExit& operator=(const EndedAtExit&) = delete;

 private:
  HANDLE process_;
};

// Ends, when it goes, every running copy of the browser's stand-in: the
// page a test opened through the program is not the test's own child, and
// it may not have shown a window yet when the test ends.
class StandInsEndedAtExit {
 public:
  StandInsEndedAtExit() = default;
  ~StandInsEndedAtExit() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (_wcsicmp(entry.szExeFile, L"velkrin_page_window_stub.exe") == 0) {
        const EndedAtExit ended(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, entry.th32ProcessID));
      }
    }
    CloseHandle(snapshot);
  }
  StandInsEndedAtExit(const StandInsEndedAtExit&) = delete;
  StandInsEndedAtExit& operator=(const StandInsEndedAtExit&) = delete;
};

// The shown top-level window titled TITLE of process PID, once there.
HWND wait_for_window_of(DWORD pid, const wchar_t* title) {
  HWND found = nullptr;
  for (int i = 0; i < 1200 && found == nullptr; ++i) {
    found = win32::first_top_level_window([&](const win32::TopLevelWindow& w) {
      wchar_t text[64] = {};
      GetWindowTextW(w.hwnd, text, 64);
      return w.process == pid && IsWindowVisible(w.hwnd) && std::wstring(text) == title;
    });
    if (found == nullptr) Sleep(50);
  }
  return found;
}

// Whether FRONT comes before BEHIND among the top-level windows.
bool in_front_of(HWND front, HWND behind) {
  for (HWND w = GetWindow(front, GW_HWNDNEXT); w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    if (w == behind) return true;
  }
  return false;
}

// The user's own copy of the same browser shows a window just like the
// page: it stays another program's window (one a capture may be aimed at),
// and the program's page is still found when that window is in front of it.
TEST(PageWindow, TheSameBrowserStartedByTheUserIsNotThePage) {
  const auto stub = program_path()->parent_path() / "velkrin_page_window_stub.exe";
  ASSERT_TRUE(std::filesystem::exists(stub)) << path_utf8(stub);
  const StandInsEndedAtExit stand_ins_end;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION users_copy{};
  std::wstring command = L"\"" + stub.wstring() + L"\"";
  ASSERT_TRUE(
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &users_copy));
  CloseHandle(users_copy.hThread);
  const EndedAtExit users_copy_ends(users_copy.hProcess);
  const HWND users = wait_for_window_of(users_copy.dwProcessId, L"Velkrin");
  ASSERT_NE(users, nullptr) << "the user's copy showed no window";
  EXPECT_FALSE(is_own_page_window(reinterpret_cast<std::uintptr_t>(users)));
  EXPECT_EQ(own_page_window(), 0u) << "the user's window was taken for the page";

  SetEnvironmentVariableW(L"VELKRIN_BROWSER", stub.wstring().c_str());
  ASSERT_TRUE(open_app_window("http://127.0.0.1:1/launch"));
  SetEnvironmentVariableW(L"VELKRIN_BROWSER", nullptr);
  const std::uint64_t found = page_window_once_shown(1200);
  ASSERT_NE(found, 0u) << "the page window was not found";
  const HWND page = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(found));
  DWORD page_pid = 0;
  GetWindowThreadProcessId(page, &page_pid);
  EXPECT_NE(page, users);
  EXPECT_NE(page_pid, users_copy.dwProcessId);
  EXPECT_TRUE(is_own_page_window(found));

  // The user's copy brought in front of the page, and kept there while the
  // page is looked for: the page's own start (its activation, which a busy
  // machine delays) may still bring it forward, so until the order held from
  // before the look to after it, the user's window is put in front again.
  bool held = false;
  std::uint64_t looked = 0;
  for (int i = 0; i < 200 && !held; ++i) {
    if (i > 0) Sleep(50);
    SetWindowPos(users, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    if (!in_front_of(users, page)) continue;
    looked = own_page_window();
    held = in_front_of(users, page);
  }
  ASSERT_TRUE(held) << "the user's window could not be kept in front";
  EXPECT_EQ(looked, found) << "the user's window in front was taken for the page";
  EXPECT_FALSE(is_own_page_window(reinterpret_cast<std::uintptr_t>(users)));

  PostMessageW(page, WM_CLOSE, 0, 0);
  PostMessageW(users, WM_CLOSE, 0, 0);
}

// Explorer restarting forgets every icon; the desktop adds its own again
// when told the taskbar is back.
TEST_F(DesktopShellTest, IconsComeBackWhenTheTaskbarIsMadeAgain) {
  ASSERT_TRUE(desktop_->set_tray("velkrin", "Velkrin", square(16)));
  NOTIFYICONDATAW probe{};
  probe.cbSize = sizeof(probe);
  probe.hWnd = window_;
  probe.uID = kFirstIcon;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &probe));  // as a restarted Explorer has none
  probe.uFlags = NIF_TIP;
  wcscpy_s(probe.szTip, L"Velkrin");
  ASSERT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe));
  SendMessageW(window_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe)) << "the icon was not added again";

  // As Explorer tells it: a broadcast, which only top-level windows hear.
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &probe));
  ASSERT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &probe));
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0, SMTO_ABORTIFHUNG, 20000,
                      &ignored);
  EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe)) << "the broadcast did not reach the desktop's window";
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

void set_value(const wchar_t* key_path, const std::wstring& name, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  RegCloseKey(key);
}

constexpr wchar_t kApprovedKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Task Manager's Startup tab disables an entry without touching the Run
// value: the switch must show it off, and turning it on must undo that.
TEST(DesktopAutostart, TaskManagersDisabledIsReadAndTurningTheSwitchOnClearsIt) {
  const std::string name = "VelkrinDisabledTest";
  ASSERT_TRUE(set_autostart_entry(name, {}, true));
  EXPECT_EQ(autostart_entry_enabled(name).value_or(false), true);
  const std::uint8_t disabled[12] = {0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01};
  set_value(kApprovedKey, L"VelkrinDisabledTest", REG_BINARY, disabled, sizeof disabled);
  EXPECT_EQ(autostart_entry_enabled(name).value_or(true), false) << "disabled in Task Manager";
  const std::uint8_t enabled[12] = {0x02};
  set_value(kApprovedKey, L"VelkrinDisabledTest", REG_BINARY, enabled, sizeof enabled);
  EXPECT_EQ(autostart_entry_enabled(name).value_or(false), true) << "enabled again in Task Manager";
  set_value(kApprovedKey, L"VelkrinDisabledTest", REG_BINARY, disabled, sizeof disabled);

  ASSERT_TRUE(set_autostart_entry(name, {}, true));
  EXPECT_EQ(autostart_entry_enabled(name).value_or(false), true) << "the switch turned on left it disabled";
  ASSERT_TRUE(set_autostart_entry(name, {}, false));
  EXPECT_EQ(autostart_entry_enabled(name).value_or(true), false);
}

TEST(DesktopAutostart, ALongRunValueIsReadWhole) {
  // This program, then arguments longer than any fixed buffer would hold.
  const std::wstring value = L"\"" + program_path()->wstring() + L"\" " + std::wstring(5000, L'x');
  set_value(L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"VelkrinLongValue", REG_SZ, value.c_str(),
            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  const auto enabled = autostart_entry_enabled("VelkrinLongValue");
  ASSERT_TRUE(enabled) << enabled.error().message;
  EXPECT_TRUE(*enabled);
  ASSERT_TRUE(set_autostart_entry("VelkrinLongValue", {}, false));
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

TEST_F(DesktopDialogTest, FolderDialogAnswersTheChosenFolder) {
  FileDialog pick;
  pick.folders = true;
  pick.start_folder = folder_;
  std::filesystem::create_directories(folder_ / "photos");
  const auto picked = drive(pick, L"photos", IDOK);
  ASSERT_TRUE(picked) << "the dialog never answered";
  ASSERT_TRUE(*picked) << picked->error().message;
  ASSERT_TRUE(picked->value()) << "no folder came back";
  ASSERT_EQ(picked->value()->size(), 1u);
  EXPECT_EQ(std::filesystem::weakly_canonical(picked->value()->front()),
            std::filesystem::weakly_canonical(folder_ / "photos"));
}

// Quitting with a dialog open: the dialog closes, answers as cancelled, and
// a dialog asked for afterwards does not open.
TEST_F(DesktopDialogTest, DialogsOpenAtTheEndCloseAndAnswerAsCancelled) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Picked> answer;
  FileDialog folder;
  folder.folders = true;
  folder.title = "Velkrin closing dialog test";
  folder.start_folder = folder_;
  desktop_->pick_paths(folder, [&](Picked p) {
    std::lock_guard lock(mu);
    answer = std::move(p);
    cv.notify_all();
  });
  HWND window = nullptr;
  for (int i = 0; i < 400 && window == nullptr; ++i) {
    Sleep(50);
    window = FindWindowW(nullptr, L"Velkrin closing dialog test");
  }
  ASSERT_NE(window, nullptr) << "the dialog never opened";
  desktop_->close_dialogs();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return answer.has_value(); })) << "the dialog stayed open";
    ASSERT_TRUE(*answer) << answer->error().message;
    EXPECT_FALSE(answer->value()) << "a closed dialog is no choice";
    answer.reset();
  }
  desktop_->pick_paths(folder, [&](Picked p) {
    std::lock_guard lock(mu);
    answer = std::move(p);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return answer.has_value(); }));
  EXPECT_TRUE(*answer && !answer->value());
  EXPECT_EQ(FindWindowW(nullptr, L"Velkrin closing dialog test"), nullptr);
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
