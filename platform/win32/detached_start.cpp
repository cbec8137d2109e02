// A detached start of a program by its path while the caller holds the
// file open without write sharing, so nobody can change it in between.
#include <windows.h>

#include <string>

#include "platform/process.h"
#include "platform/win32/error.h"
#include "platform/win32/owned_handle.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

// One argument as CommandLineToArgvW reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::expected<void, std::error_code> start_detached(const File& held, const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
  if (!held.is_open()) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::wstring line;
  append_quoted(line, program.wstring());
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, win32::to_utf16(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si,
                      &pi)) {
    return std::unexpected(win32::last_error());
  }
  win32::OwnedHandle process(pi.hProcess), thread(pi.hThread);
  return {};
}

}  // namespace velkrin::platform
