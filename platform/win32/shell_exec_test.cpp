// The shell's own calls under wine, which every other test run only records
// (VELKRIN_SHELL_RECORD=1): this program runs without the record. A file
// type of the test's own, registered for the user, opens with the test
// opener (velkrin_open_probe.exe), which notes how it was started and ends
// at once; a folder window the shell opens is closed by the test, and its
// program ended, before the test ends. Nothing started here may outlive the
// test: it would hold the test run's output open.
#include "platform/shell_exec.h"

#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/program_path.h"
#include "platform/testing/eventually.h"
#include "platform/win32/text.h"
#include "platform/win32/top_level_windows.h"

namespace velkrin::platform {
namespace {

using testing::eventually;

constexpr wchar_t kClasses[] = L"Software\\Classes\\";
constexpr char kProbeName[] = "Velkrin Open Probe";

std::wstring quoted(const std::filesystem::path& p) { return L"\"" + p.wstring() + L"\""; }

void set_default(HKEY root, const std::wstring& key_path, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS)
      << win32::to_utf8(key_path);
  EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// A file type of the test's own for as long as it lives: EXTENSION opens
// with the test opener. Its default verb is not "open" but "run", whose
// command tells the opener so: a call that took the default verb would
// show. Registered for the current user, as a program without rights
// would; wine's shell reads only the machine's types, so there it is
// registered there too.
class ScopedFileType {
 public:
  ScopedFileType(std::wstring extension, const std::filesystem::path& opener)
      : extension_(std::move(extension)), prog_id_(L"Velkrin.ShellTest" + extension_) {
    remove();
    write(HKEY_CURRENT_USER, kClasses, opener);
    HKEY seen = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, extension_.c_str(), 0, KEY_READ, &seen) == ERROR_SUCCESS) {
      RegCloseKey(seen);
    } else {
      write(HKEY_CLASSES_ROOT, L"", opener);
    }
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }
  ~ScopedFileType() {
    remove();
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }
  ScopedFileType(const ScopedFileType&) = delete;
  ScopedFileType& operator=(const ScopedFileType&) = delete;

 private:
  void write(HKEY root, const std::wstring& classes, const std::filesystem::path& opener) {
    set_default(root, classes + extension_, prog_id_);
    set_default(root, classes + prog_id_ + L"\\shell", L"run");
    set_default(root, classes + prog_id_ + L"\\shell\\run\\command", quoted(opener) + L" run \"%1\"");
    set_default(root, classes + prog_id_ + L"\\shell\\open\\command", quoted(opener) + L" open \"%1\"");
  }
  void remove() {
    RegDeleteTreeW(HKEY_CURRENT_USER, (kClasses + extension_).c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, (kClasses + prog_id_).c_str());
    // Only wine lets a user's program write the machine's types; on
    // Windows these find nothing, or are refused.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, extension_.c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, prog_id_.c_str());
  }

  std::wstring extension_;
  std::wstring prog_id_;
};

// What the opener noted for FILE: "VERB\nFILE" as it was started; empty
// until it has run.
std::wstring probe_record(const std::filesystem::path& file) {
  std::filesystem::path record = file;
  record += L".probe";
  std::ifstream in(record, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

class ShellCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t value[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"VELKRIN_SHELL_RECORD", value, 8);
    ASSERT_FALSE(n == 1 && value[0] == L'1')
        << "the shell's calls are only recorded in this run (VELKRIN_SHELL_RECORD=1); these tests need the real ones";
    opener_ = program_path()->parent_path() / "velkrin_open_probe.exe";
    ASSERT_TRUE(std::filesystem::exists(opener_)) << path_utf8(opener_);
    // A folder name beyond ASCII and with a space: the path must reach the
    // application as it is.
    folder_ =
        std::filesystem::temp_directory_path() / (L"velkrin shell \u00FCber " + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path file(const std::wstring& name) {
    const auto path = folder_ / name;
    std::ofstream(path) << "x";
    return path;
  }

  std::filesystem::path opener_;
  std::filesystem::path folder_;
};

TEST_F(ShellCallsTest, AFileOfARegisteredTypeOpensWithItsApplicationByTheOpenVerb) {
  const ScopedFileType type(L".velkrintestopen", opener_);
  struct Case {
    const char* call;
    std::function<bool(const std::filesystem::path&)> open;
  };
  const Case cases[] = {
      {"shell_open_file", [](const std::filesystem::path& f) { return shell_open_file(f).has_value(); }},
      {"shell_open_for_edit",
       [](const std::filesystem::path& f) {
         const auto opened = shell_open_for_edit(f);
         EXPECT_TRUE(opened && *opened == std::optional<std::string>(kProbeName))
             << "the application's name did not come back";
         return opened.has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const auto opened = file(win32::to_utf16(c.call) + L" report.velkrintestopen");
    ASSERT_TRUE(c.open(opened));
    ASSERT_TRUE(eventually([&] { return !probe_record(opened).empty(); })) << "the application never ran";
    EXPECT_EQ(probe_record(opened), L"open\n" + opened.wstring());
  }
}

TEST_F(ShellCallsTest, TheApplicationsNameIsTheOneItGivesItselfForTheNamesLastType) {
  const ScopedFileType type(L".velkrintestopen", opener_);
  const std::pair<std::wstring, std::optional<std::string>> cases[] = {
      {L"report.velkrintestopen", kProbeName},
      {L"report.VelkrinTestOpen", kProbeName},         // types are named in any case
      {L"archive.tar.velkrintestopen", kProbeName},    // the last dot's
      {L"report.velkrintestopen.txt2", std::nullopt},  // not the first's
      {L".velkrintestopen", std::nullopt},             // a leading dot is a hidden name, not a type
      {L"report.velkrintestopen.", std::nullopt},
      {L"velkrintestopen", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(shell_application_name(folder_ / name), expected) << win32::to_utf8(name);
  }
}

TEST_F(ShellCallsTest, AFileOfATypeNoApplicationOpensFindsNone) {
  // A type no one registered: the test's own, named for this run.
  const std::wstring type = L".velkrinnone" + std::to_wstring(GetCurrentProcessId());
  const auto unknown = file(L"orphan" + type);
  const auto opened = shell_open_file(unknown);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ShellOpenFailure::Kind::no_app) << opened.error().detail;
  EXPECT_EQ(shell_application_name(unknown), std::nullopt);
  const auto edited = shell_open_for_edit(unknown);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), EditOpenFailure{}) << "no application is not the shell's failure";
}

TEST_F(ShellCallsTest, AMissingFileOfARegisteredTypeIsAFailureNotAnOpening) {
  const ScopedFileType type(L".velkrintestopen", opener_);
  const auto missing = folder_ / L"gone.velkrintestopen";
  const auto opened = shell_open_file(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ShellOpenFailure::Kind::failed) << opened.error().detail;
  const auto edited = shell_open_for_edit(missing);
  ASSERT_FALSE(edited);
  EXPECT_TRUE(edited.error().text) << "a failure told as no application";
}

// The file manager's folder windows (wine's explorer; Windows' own
// File Explorer is "CabinetWClass") of other processes.
std::vector<HWND> folder_windows() {
  return win32::top_level_windows([](const win32::TopLevelWindow& w) {
    return w.process != GetCurrentProcessId() &&
           (w.window_class == L"ExplorerWClass" || w.window_class == L"CabinetWClass");
  });
}

std::wstring window_text(HWND hwnd) {
  wchar_t text[512] = {};
  GetWindowTextW(hwnd, text, 512);
  return text;
}

// The running copies of the file manager's program.
std::set<DWORD> explorer_processes() {
  std::set<DWORD> found;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, L"explorer.exe") == 0) found.insert(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return found;
}

// Closes, when it goes, every folder window that opened while it lived, and
// ends each copy of the file manager started meanwhile that the close did
// not end (wine starts one per folder window, and it keeps the test run's
// output open while it runs). The desktop's own copy, which Windows' folder
// windows live in, is never ended.
class FolderWindowsClosedAtEnd {
 public:
  FolderWindowsClosedAtEnd() : explorers_before_(explorer_processes()) {
    for (HWND hwnd : folder_windows()) before_.insert(hwnd);
  }
  ~FolderWindowsClosedAtEnd() {
    for (HWND hwnd : opened()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    std::set<DWORD> desktop;
    for (HWND shell : {GetShellWindow(), GetDesktopWindow(), FindWindowW(L"Shell_TrayWnd", nullptr)}) {
      DWORD pid = 0;
      if (shell != nullptr && GetWindowThreadProcessId(shell, &pid) != 0) desktop.insert(pid);
    }
    for (const DWORD pid : explorer_processes()) {
      if (explorers_before_.contains(pid) || desktop.contains(pid)) continue;
      HANDLE program = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
      if (program == nullptr) continue;
      if (WaitForSingleObject(program, 20000) != WAIT_OBJECT_0) TerminateProcess(program, 1);
      WaitForSingleObject(program, 20000);
      CloseHandle(program);
    }
  }
  FolderWindowsClosedAtEnd(const FolderWindowsClosedAtEnd&) = delete;
  FolderWindowsClosedAtEnd& operator=(const FolderWindowsClosedAtEnd&) = delete;

  // The folder windows opened since this was made.
  std::vector<HWND> opened() const {
    std::vector<HWND> fresh;
    for (HWND hwnd : folder_windows()) {
      if (!before_.contains(hwnd)) fresh.push_back(hwnd);
    }
    return fresh;
  }

  // The one opened window that shows a folder named TITLE, once it is shown.
  HWND wait_for(const std::wstring& title) const {
    HWND found = nullptr;
    eventually([&] {
      for (HWND hwnd : opened()) {
        if (IsWindowVisible(hwnd) && window_text(hwnd) == title) found = hwnd;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  std::set<DWORD> explorers_before_;
  std::set<HWND> before_;
};

HWND child_of_class(HWND parent, const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    HWND found = nullptr;
  } search{cls};
  EnumChildWindows(
      parent,
      [](HWND hwnd, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (std::wstring(name) == s->cls) {
          s->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The texts of the selected items of another program's list view: the
// item and its text buffer live in that program's memory.
std::vector<std::wstring> selected_items(HWND list) {
  std::vector<std::wstring> names;
  DWORD pid = 0;
  GetWindowThreadProcessId(list, &pid);
  HANDLE program = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
  if (program == nullptr) return names;
  constexpr int kChars = 512;
  auto* remote = static_cast<char*>(VirtualAllocEx(program, nullptr, sizeof(LVITEMW) + kChars * sizeof(wchar_t),
                                                   MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (remote != nullptr) {
    int i = -1;
    while ((i = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(i), LVNI_SELECTED))) != -1) {
      LVITEMW item{};
      item.cchTextMax = kChars;
      item.pszText = reinterpret_cast<wchar_t*>(remote + sizeof(LVITEMW));
      wchar_t text[kChars] = {};
      if (WriteProcessMemory(program, remote, &item, sizeof item, nullptr) &&
          SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote)) >= 0 &&
          ReadProcessMemory(program, item.pszText, text, sizeof text - sizeof(wchar_t), nullptr)) {
        names.emplace_back(text);
      }
    }
    VirtualFreeEx(program, remote, 0, MEM_RELEASE);
  }
  CloseHandle(program);
  return names;
}

TEST_F(ShellCallsTest, ShowingAFileOpensItsFolderWithTheFileSelected) {
  // Neighbours before and after it: the selection must be the file's own.
  for (const wchar_t* name : {L"a first.txt", L"photo.jpg", L"zebra.txt"}) file(name);
  const auto shown = folder_ / L"photo.jpg";
  const FolderWindowsClosedAtEnd windows;
  const auto result = shell_show_file(shown);
  ASSERT_TRUE(result) << result.error().detail;
  const HWND window = windows.wait_for(folder_.filename().wstring());
  ASSERT_NE(window, nullptr) << "no window shows the folder";
  const HWND list = child_of_class(window, L"SysListView32");
  ASSERT_NE(list, nullptr) << "the folder window shows no items";
  std::vector<std::wstring> selected;
  eventually([&] {
    selected = selected_items(list);
    return !selected.empty();
  });
  EXPECT_EQ(selected, std::vector<std::wstring>{L"photo.jpg"});
}

TEST_F(ShellCallsTest, AFileThatIsNotThereIsAFailureToShow) {
  const auto missing = folder_ / L"gone.jpg";
  const FolderWindowsClosedAtEnd windows;
  const auto shown = shell_show_file(missing);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind, ShellOpenFailure::Kind::failed);
  EXPECT_FALSE(shown.error().detail.empty());
  const auto revealed = shell_reveal(missing);
  ASSERT_FALSE(revealed);
  EXPECT_FALSE(revealed.error().empty());
}

TEST_F(ShellCallsTest, OpeningAFolderShowsItsItemsInTheFileManager) {
  for (const wchar_t* name : {L"one.txt", L"two.txt"}) file(name);
  std::filesystem::create_directories(folder_ / L"inner");
  const FolderWindowsClosedAtEnd windows;
  const auto opened = shell_open_folder(folder_);
  ASSERT_TRUE(opened) << opened.error().detail;
  const HWND window = windows.wait_for(folder_.filename().wstring());
  ASSERT_NE(window, nullptr) << "no window shows the folder";
  const HWND list = child_of_class(window, L"SysListView32");
  ASSERT_NE(list, nullptr) << "the folder window shows no items";
  EXPECT_TRUE(eventually([&] { return SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 3; }))
      << SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) << " items shown";
}

}  // namespace
}  // namespace velkrin::platform
