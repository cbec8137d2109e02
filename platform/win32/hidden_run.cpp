// Running a system tool without a console window and with its standard
// streams on the NUL device.
#include <windows.h>

#include <vector>

#include "platform/process.h"
#include "platform/win32/owned_handle.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

using Handle = win32::OwnedHandle;

}  // namespace

// Returns nothing when the call fails (0) or the path does not fit, in which case the call reports
// the size it needs instead of a length.
std::optional<std::filesystem::path> system_program_folder() {
  // The system's answer, not %SystemRoot%: an elevated installer may run
  // with an environment its caller chose.
  wchar_t buffer[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer, n));
}

// Starts the program, waits up to the limit and returns its exit code. not_started means no
// process was created, timed_out that it was told to end, and lost that it ran but its result
// could not be read.
std::expected<int, HiddenRunFailure> run_hidden(const std::filesystem::path& program, std::string_view command_line,
                                                std::chrono::milliseconds limit) {
  const std::wstring file = program.wstring();
  // The quotes keep a path with spaces together as the first argument. command_line is appended as
  // given, so the caller must quote its own arguments.
  std::wstring line = L"\"" + file + L"\"";
  if (!command_line.empty()) line += L" " + win32::to_utf16(command_line);

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  Handle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (null_in.h == INVALID_HANDLE_VALUE || null_out.h == INVALID_HANDLE_VALUE) {
    return std::unexpected(HiddenRunFailure::not_started);
  }
  // Only these two handles reach the tool: the program's sockets and files
  // stay its own.
  HANDLE inherited[] = {null_in.h, null_out.h};
  SIZE_T attr_size = 0;
  // This first call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(HiddenRunFailure::not_started);
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  // The list keeps a pointer to the inherited array rather than a copy, so the array must outlive
  // attr_guard. The handles must also be inheritable, hence the SECURITY_ATTRIBUTES above.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return std::unexpected(HiddenRunFailure::not_started);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.h;
  si.StartupInfo.hStdOutput = null_out.h;
  si.StartupInfo.hStdError = null_out.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer.
  // Inheritance must be TRUE for the handle list to work.
  if (!CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return std::unexpected(HiddenRunFailure::not_started);
  }
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  const auto ms = limit.count() < 0 ? 0 : limit.count();
  // INFINITE would turn the limit off, so large values stop one below it: 5000000000 ms becomes
  // 4294967294. A negative limit becomes 0, a single check without waiting.
  const DWORD wait_ms = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  const DWORD w = WaitForSingleObject(process.h, wait_ms);
  if (w == WAIT_TIMEOUT) {
    TerminateProcess(process.h, 1);
    // Termination completes asynchronously; this gives the process up to five seconds to be gone
    // before the caller goes on.
    WaitForSingleObject(process.h, 5000);
    return std::unexpected(HiddenRunFailure::timed_out);
  }
  if (w != WAIT_OBJECT_0) return std::unexpected(HiddenRunFailure::lost);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.h, &code)) return std::unexpected(HiddenRunFailure::lost);
  // Codes above the int range come out negative: 0xC0000005 is returned as -1073741819.
  return static_cast<int>(code);
}

}  // namespace velkrin::platform
