// An elevated copy of a program through the shell's "runas" verb.
#include <windows.h>
#include <shellapi.h>

#include "platform/process.h"
#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

// Starts the program with its window hidden, blocks the calling thread with no time limit until it
// ends, and returns its exit code. A refused start gives not_started with the system's text and
// number; a start that yields no process handle gives no_process with no text.
std::expected<int, ElevatedRunFailure> run_elevated(const std::filesystem::path& program,
                                                    std::string_view parameters) {
  const std::wstring file = program.wstring();
  const std::wstring params = win32::to_utf16(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Without this flag the shell returns no process handle, leaving nothing to wait on.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD code = GetLastError();
    return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::not_started,
                                              win32::system_message(code) + " (os error " + std::to_string(code) + ")"});
  }
  if (!info.hProcess) return std::unexpected(ElevatedRunFailure{ElevatedRunFailure::Kind::no_process, {}});
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD exit_code = 1;
  // An unreadable exit code counts as 1, so it cannot pass for success.
  if (!GetExitCodeProcess(info.hProcess, &exit_code)) exit_code = 1;
  CloseHandle(info.hProcess);
  return static_cast<int>(exit_code);
}

}  // namespace velkrin::platform
