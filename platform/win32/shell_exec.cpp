// The Windows shell: ShellExecuteExW with the default verb for files and
// links, FindExecutableW for the application, and Explorer's /select for
// showing a file in its folder.
#include "platform/shell_exec.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

std::expected<void, std::string> execute(const wchar_t* file, const wchar_t* parameters) {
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
  wchar_t exe[MAX_PATH] = {};
  const auto rc = reinterpret_cast<INT_PTR>(FindExecutableW(file.c_str(), nullptr, exe));
  if (rc <= 32 || exe[0] == L'\0') return std::nullopt;
  return win32::to_utf8(std::filesystem::path(exe).stem().native());
}

std::expected<std::optional<std::string>, EditOpenFailure> shell_open_for_edit(const std::filesystem::path& file) {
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

std::expected<void, std::string> shell_reveal(const std::filesystem::path& file) {
  const std::wstring parameters = L"/select,\"" + file.native() + L"\"";
  return execute(L"explorer.exe", parameters.c_str());
}

}  // namespace velkrin::platform
