// The Windows shell: ShellExecuteExW with the default verb for files and
// links, FindExecutableW for the application, the "open" verb for folders
// and SHOpenFolderAndSelectItems for showing a file in its folder. In test
// runs (VELKRIN_SHELL_RECORD=1) nothing starts, as on Linux: folders "open",
// and files, links and mail find no application. A window opened by a test
// would outlive it on the test display.
#include "platform/shell_exec.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <optional>
#include <thread>

#include "platform/thread_name.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

constexpr std::string_view kNoApp = "no application is set up to open this";

bool recording() {
  static const bool on = [] {
    wchar_t value[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"VELKRIN_SHELL_RECORD", value, 8);
    return n == 1 && value[0] == L'1';
  }();
  return on;
}

std::expected<void, std::string> execute(const wchar_t* file, const wchar_t* parameters) {
  if (recording()) return std::unexpected(std::string(kNoApp));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = nullptr;  // the default verb
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(win32::system_message(GetLastError()));
  return {};
}

}  // namespace

std::expected<void, std::string> shell_open_file(const std::filesystem::path& file) {
  return execute(file.c_str(), nullptr);
}

std::expected<void, std::string> shell_open_url(std::string_view url) {
  if (!is_web_url(url)) return std::unexpected(std::string("only web links are opened"));
  const std::wstring wide = win32::to_utf16(url);
  return execute(wide.c_str(), nullptr);
}

std::expected<void, std::string> shell_open_mail_link(std::string_view url) {
  if (!is_mail_url(url)) return std::unexpected(std::string("only mail links are opened"));
  const std::wstring wide = win32::to_utf16(url);
  return execute(wide.c_str(), nullptr);
}

std::optional<std::string> shell_application_name(const std::filesystem::path& file) {
  if (recording()) return std::nullopt;
  wchar_t exe[MAX_PATH] = {};
  const auto rc = reinterpret_cast<INT_PTR>(FindExecutableW(file.c_str(), nullptr, exe));
  if (rc <= 32 || exe[0] == L'\0') return std::nullopt;
  return win32::to_utf8(std::filesystem::path(exe).stem().native());
}

std::expected<std::optional<std::string>, EditOpenFailure> shell_open_for_edit(const std::filesystem::path& file) {
  if (recording()) return std::unexpected(EditOpenFailure{});
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";  // never the file's default verb, which may run it
  info.lpFile = file.c_str();
  info.lpParameters = nullptr;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD error = GetLastError();
    const auto code = reinterpret_cast<INT_PTR>(info.hInstApp);
    if (error == ERROR_NO_ASSOCIATION || code == SE_ERR_NOASSOC || code == SE_ERR_ASSOCINCOMPLETE) {
      return std::unexpected(EditOpenFailure{});
    }
    return std::unexpected(EditOpenFailure{win32::system_message(error)});
  }
  return shell_application_name(file);
}

void shell_mark_from_outside(const std::filesystem::path& file) {
  // The Internet zone, as a browser marks its downloads.
  static constexpr char kMark[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
  const std::wstring stream = file.native() + L":Zone.Identifier";
  HANDLE h = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)WriteFile(h, kMark, sizeof kMark - 1, &written, nullptr);
  CloseHandle(h);
}

namespace {

// COM for the shell's extensions on this thread, released only when this
// call set it up.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

}  // namespace

std::expected<void, FolderOpenFailure> shell_open_folder(const std::filesystem::path& folder) {
  if (recording()) return {};
  // The "open" verb on a thread of its own with its own apartment, whatever
  // apartment the caller lives in; the caller waits for the outcome.
  const std::wstring target = folder.native();
  std::optional<INT_PTR> result;
  try {
    std::thread([&] {
      set_current_thread_name("velkrin-shell");
      const ComApartment com;
      result = reinterpret_cast<INT_PTR>(
          ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    }).join();
  } catch (const std::system_error&) {
  }
  if (!result) {
    return std::unexpected(FolderOpenFailure{FolderOpenFailure::Kind::failed, "could not start the shell thread"});
  }
  if (*result > 32) return {};
  if (*result == SE_ERR_ASSOCINCOMPLETE || *result == SE_ERR_NOASSOC) {
    return std::unexpected(FolderOpenFailure{FolderOpenFailure::Kind::no_app, "no application opens folders"});
  }
  return std::unexpected(
      FolderOpenFailure{FolderOpenFailure::Kind::failed, "ShellExecute failed (" + std::to_string(*result) + ")"});
}

std::expected<void, FolderOpenFailure> shell_show_file(const std::filesystem::path& file) {
  if (recording()) return {};
  const ComApartment com;
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT hr = SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr);
  if (SUCCEEDED(hr)) {
    hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    CoTaskMemFree(item);
  }
  if (FAILED(hr)) {
    return std::unexpected(
        FolderOpenFailure{FolderOpenFailure::Kind::failed, win32::system_message(static_cast<DWORD>(hr))});
  }
  return {};
}

std::expected<void, std::string> shell_reveal(const std::filesystem::path& file) {
  if (auto shown = shell_show_file(file); !shown) return std::unexpected(shown.error().detail);
  return {};
}

}  // namespace velkrin::platform
